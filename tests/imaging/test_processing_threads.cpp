// Two processing passes at once share nothing: each thread's processed frame equals its sequential result.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "frame_fixture.h"
#include "imaging/process_frame.h"

namespace {

using tq::test::FrameShape;
using tq::test::TestFrame;

// Builds zeroed settings and sets only what the test needs; the caller varies format, sharpness,
// luma gamma and red gain.
KVFILTER filter_of(uint32_t format, double sharpness, double gamma, double red) {
    KVFILTER f{};
    f.format = format;
    f.red_gain = red;
    f.green_gain = 1.0;
    f.blue_gain = 1.3;
    for (int i = 0; i < 4; ++i)
        f.matrix[i][i] = 1.0;
    f.matrix[0][1] = 0.1;
    f.sharpness = sharpness;
    f.gamma_y = gamma;
    f.gamma_c = 0.5;
    f.bits = 8;
    return f;
}

// Copies stride x lines bytes out, so the result stays valid once the processed frame is freed or
// written by the next pass. The pointer must not be null.
std::vector<uint8_t> rows_of(const void* processed) {
    const CW* cw = static_cast<const CW*>(processed);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cw->data);
    return {p, p + static_cast<size_t>(cw->stride) * cw->lines};
}

TEST(ProcessingThreads, ConcurrentPassesGiveTheSequentialBytes) {
    FrameShape a;
    a.lineLength = 160;
    a.lines = a.lineTotal = 24;
    a.bits = 12;
    // The second frame differs in line length, depth and binning, so state leaking between passes
    // is likelier to change bytes.
    FrameShape b = a;
    b.lineLength = 96;
    b.bits = 14;
    b.bin = 2;
    TestFrame fa(a), fb(b);
    std::mt19937 rng(41);
    // Samples span the full depth: 4095 is 2^12 - 1, 16383 below is 2^14 - 1.
    fa.randomize(rng, 4095);
    fb.randomize(rng, 16383);
    fb.rec().darkStats[0] = 256.0;
    const KVFILTER filters[2] = {filter_of(1, 1.0, 0.45, 1.2), filter_of(2, -1.0, 0.7, 0.8)};
    tFLW* frames[2] = {fa.get(), fb.get()};

    std::vector<uint8_t> sequential[2];
    for (int i = 0; i < 2; ++i) {
        void* cw = nullptr;
        // A failure here ends the test before any thread compares against an empty baseline.
        ASSERT_EQ(process_kb_layout(filters[i], 16, 4000, frames[i], cw, i), 0);
        sequential[i] = rows_of(cw);
        free(cw);
    }

    // Each thread writes only its own element, read after the joins, so no lock is needed.
    bool same[2] = {true, true};
    auto run = [&](int i) {
        void* cw = nullptr;
        for (int pass = 0; pass < 20; ++pass) {
            // The same cw goes into all 20 passes and is freed once; a failed pass short-circuits
            // before rows_of reads it.
            if (process_kb_layout(filters[i], 16, 4000, frames[i], cw, i) != 0 || rows_of(cw) != sequential[i])
                same[i] = false;
        }
        free(cw);
    };
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

} // namespace
