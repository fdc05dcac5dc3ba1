// Statistics: the means and dark-border kernels against their references, the sub-channel means of kb and kv
// frames with their refused windows, and frame averaging (cumulative, running, restarts, 8-bit frames, the
// merge calls' step).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/acquisition.h"
#include "core/context.h"
#include "frame_fixture.h"
#include "guarded.h"
#include "imaging/averaging.h"
#include "imaging/imaging_alloc.h"
#include "imaging/means.h"
#include "kv_frame_fixture.h"
#include "reference/reference.h"
#include "tqcam/kernels.h"
#include "tqcam/kv.h"

namespace {

using tq::test::FrameShape;
using tq::test::TestFrame;
using tq::test::TestKvFrame;

// Checks the statistics code at three levels. The kernels run on random words from fixed seeds and
// must match their ref:: counterparts bit for bit, while small hand-worked inputs pin the values
// themselves. The window means are compared with expected_means, which adds up sample by sample,
// for the kb and the kv frame layout. Averaging is fed directly through Averager, whose state
// lives from one feed to the next, and then through kvUpdateFrame in AveragingMerge, where a stub
// hands over the test's own frame. The mean is written back into the frame, so each step needs
// freshly filled samples.
std::vector<uint16_t> random_words(std::mt19937& rng, size_t n, uint16_t max) {
    std::vector<uint16_t> v(n);
    // The modulus is max + 1 so that max itself can come up; for 65535 it is 65536, which needs
    // more than 16 bits.
    for (auto& w : v)
        w = static_cast<uint16_t>(rng() % (uint32_t{max} + 1));
    return v;
}

// ---- Kernels against their references --------------------------------------------------------------------

TEST(StatsKernels, LaneSumsEqualTheReference) {
    std::mt19937 rng(11);
    for (int blocks = 1; blocks <= 9; ++blocks)
        for (int distance : {16 * blocks, 16 * blocks + 48, 512}) {
            // Distances are in bytes. The first puts the odd half right behind the even one; the
            // other two leave a gap that must not be summed, such as 48 bytes between the halves.
            SCOPED_TRACE(testing::Message() << blocks << " blocks, odd half at " << distance);
            // Exactly the bytes the kernel may read: the even blocks and the odd blocks.
            std::vector<uint16_t> words = random_words(rng, (distance + 16 * blocks) / 2, 65535);
            uint32_t e[4], o[4], re[4], ro[4];
            M16MEAN_x64(words.data(), distance, e, o, blocks);
            ref::M16MEAN_x64(words.data(), distance, re, ro, blocks);
            EXPECT_EQ(std::memcmp(e, re, sizeof e), 0);
            EXPECT_EQ(std::memcmp(o, ro, sizeof o), 0);
        }
    // The documented ceiling: 32767 blocks of the largest sample still sum exactly in every lane.
    std::vector<uint16_t> full(2 * 8 * 32767, 0xFFFF);
    uint32_t e[4], o[4];
    // A block is 16 bytes, eight samples over four lanes, so each lane takes two samples per
    // block. The odd half starts straight after the even one, at byte 16 * 32767.
    M16MEAN_x64(full.data(), 16 * 32767, e, o, 32767);
    for (int k = 0; k < 4; ++k) {
        // The product is 4294770690, which fits 32 unsigned bits with 196605 to spare. The u
        // suffixes matter: the same product in signed int would overflow.
        EXPECT_EQ(e[k], 2u * 32767u * 65535u);
        EXPECT_EQ(o[k], 2u * 32767u * 65535u);
    }
}

// Twelve cleared output arrays of `bands` bands and the constant vectors of one kb gathering.
struct KbGather {
    // Entries 0 to 3 hold the sums, 4 to 7 the squares and 8 to 11 the counts, one per region,
    // each with four lanes per band.
    std::vector<float> arrays[12];
    float limit[4], zero[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1};
    // Points into this object's own vectors and arrays, so a copied KbGather would still make the
    // kernel write to the original.
    KB_DARKSIDE_PARAMS p{};

    KbGather(const void* line, uint32_t stride, const uint32_t positions[4], uint32_t per_band, uint32_t bands,
             const float lim[4]) {
        // The arrays get their final size before their data pointers are taken below; resizing one
        // later could leave p with a stale pointer.
        for (auto& a : arrays)
            a.assign(4 * bands, 0.0f);
        std::memcpy(limit, lim, sizeof limit);
        std::memcpy(p.position, positions, sizeof p.position);
        p.line = static_cast<const uint16_t*>(line);
        for (int r = 0; r < 4; ++r) {
            p.sums[r].array = arrays[r].data();
            p.squares[r].array = arrays[4 + r].data();
            p.counts[r].array = arrays[8 + r].data();
        }
        p.limit.vector = limit;
        p.zero.vector = zero;
        p.one.vector = one;
        p.stride = stride;
        p.lines_per_band = per_band;
        p.bands = bands;
    }
    // Compares bytes, not float values, so even a 0 against a -0 counts as a difference. Both
    // objects must be built with the same number of bands, as the sizes come from this one.
    bool same_as(const KbGather& other) const {
        for (int i = 0; i < 12; ++i)
            if (std::memcmp(arrays[i].data(), other.arrays[i].data(), arrays[i].size() * sizeof(float)) != 0)
                return false;
        return true;
    }
};

TEST(StatsKernels, KbDarkSideEqualsTheReferenceForBandsAndLimits) {
    std::mt19937 rng(23);
    for (uint32_t per_band = 1; per_band <= 5; ++per_band)
        for (uint32_t bands : {1u, 3u})
            for (int limit_kind = 0; limit_kind < 3; ++limit_kind) {
                SCOPED_TRACE(testing::Message()
                             << per_band << " lines per band, " << bands << " bands, limit " << limit_kind);
                // Each pair is a line and the one below it, so the last pair needs one extra line:
                // 2 lines per band and 3 bands take 7 lines.
                const uint32_t stride = 128, lines = 1 + per_band * bands;
                // Small values so that some pairs fall below a random limit and some above.
                std::vector<uint16_t> frame = random_words(rng, stride / 2 * lines, 40);
                float lim[4];
                // The limit is compared with the squared difference. 0 accepts nothing, 1 accepts
                // equal samples, and a random value below 900 splits the pairs, whose squares
                // reach 40 * 40 = 1600.
                for (float& l : lim)
                    l = limit_kind == 0 ? 0.0f : limit_kind == 1 ? 1.0f : static_cast<float>(rng() % 900);
                uint32_t positions[4];
                for (uint32_t& pos : positions)
                    pos = 2 * (rng() % ((stride / 2 - 4) / 2)); // even byte offsets; 4 bytes per half read
                // Both gatherings read the same frame but write to arrays of their own, so neither
                // run can disturb the other.
                KbGather ours(frame.data(), stride, positions, per_band, bands, lim);
                KbGather theirs(frame.data(), stride, positions, per_band, bands, lim);
                kb_DarkSideInfo_x64(&ours.p);
                ref::kb_DarkSideInfo_x64(&theirs.p);
                EXPECT_TRUE(ours.same_as(theirs));
                if (limit_kind == 0) {
                    // Entries 8 to 11 are the pair counts of the four regions.
                    for (int i = 8; i < 12; ++i)
                        for (float c : ours.arrays[i])
                            EXPECT_EQ(c, 0.0f) << "a limit of 0 accepts no pair";
                }
            }
}

TEST(StatsKernels, KbDarkSideCountsOnlyPairsBelowTheLimit) {
    // Region 0 at column 0; the column reads 10, 12, 40 down three lines; every other sample is 0.
    const uint32_t stride = 64;
    std::vector<uint16_t> frame(stride / 2 * 3, 0);
    frame[0] = 10, frame[stride / 2] = 12, frame[stride] = 40;
    // Byte offsets: the regions start at columns 0, 4, 8 and 12, four samples apart.
    const uint32_t positions[4] = {0, 8, 16, 24};
    const float lim[4] = {100, 100, 100, 100};
    KbGather g(frame.data(), stride, positions, 2, 1, lim);
    kb_DarkSideInfo_x64(&g.p);
    EXPECT_EQ(g.arrays[8][0], 1.0f) << "(10, 12) counted, (12, 40) left out";
    // An accepted pair adds both of its samples, 10 + 12.
    EXPECT_EQ(g.arrays[0][0], 22.0f);
    // The squared difference of (10, 12). The pair (12, 40) would give 28 * 28 = 784, above the
    // limit of 100, although 28 itself is below it.
    EXPECT_EQ(g.arrays[4][0], 4.0f);
    EXPECT_EQ(g.arrays[8][1], 2.0f) << "the zero columns beside it pair twice";
}

TEST(StatsKernels, KvDarkSideEqualsTheReference) {
    std::mt19937 rng(31);
    for (int n = 1; n <= 5; ++n)
        for (int stride : {16, 48, 256}) {
            SCOPED_TRACE(testing::Message() << n << " rows per band, stride " << stride);
            std::vector<uint16_t> rows = random_words(rng, static_cast<size_t>(stride) / 2 * 3 * n, 4095);
            KV_DARKSIDE_BLOCK ours{}, theirs{};
            // DV is an input, the number of rows in a band as a float, and has to be set before
            // the kernel runs.
            for (int k = 0; k < 4; ++k)
                ours.DV[k] = theirs.DV[k] = static_cast<float>(n);
            kv_DarkSideInfo_x64(rows.data(), stride, n, &ours);
            ref::kv_DarkSideInfo_x64(rows.data(), stride, n, &theirs);
            // The comparison stops where DV begins, so it covers the results laid out before it
            // and not the inputs.
            EXPECT_EQ(std::memcmp(&ours, &theirs, offsetof(KV_DARKSIDE_BLOCK, DV)), 0);
        }
    // One band of two rows 100 and 104 in every column: mean 102, noise sqrt(16 / 4) = 2.
    std::vector<uint16_t> rows(8 * 6, 0);
    // Fills the first of the three bands; the other four rows stay 0. A row is 8 words, the
    // 16-byte stride passed below.
    for (int r = 0; r < 2; ++r)
        for (int w = 0; w < 8; ++w)
            rows[r * 8 + w] = static_cast<uint16_t>(100 + 4 * r);
    KV_DARKSIDE_BLOCK b{};
    for (float& d : b.DV)
        d = 2;
    kv_DarkSideInfo_x64(rows.data(), 16, 2, &b);
    EXPECT_EQ(b.B_D[0][0], 102.0f);
    EXPECT_EQ(b.N_L[0][3], 2.0f);
    EXPECT_EQ(b.B_R[0][0], 102.0f) << "R: the last four words of the row, here words 4 to 7";
}

// ---- Means --------------------------------------------------------------------------------------------------

FrameShape mean_shape(uint32_t length, uint32_t lines) {
    // Fields not set here keep the defaults of FrameShape; the 8-bit merge test sets rdo on top of
    // this shape.
    FrameShape s;
    s.lineLength = length;
    s.lines = lines;
    s.lineTotal = static_cast<int32_t>(lines);
    return s;
}

// The four outputs computed sample by sample: 2 x (sum of line means of the parity) / height.
void expected_means(TestFrame& f, uint32_t x, uint32_t y, uint32_t width, uint32_t height, double out[4]) {
    // The start goes up and the width down to a multiple of 16. For x = 3 and width = 40 the
    // columns are 16 to 47, which runs past the requested end at 43.
    const uint32_t first = (x + 15) / 16 * 16, columns = width / 16 * 16;
    double acc[4] = {0, 0, 0, 0};
    for (uint32_t line = y; line < y + height; ++line)
        for (int odd = 0; odd < 2; ++odd) {
            double sum = 0;
            for (uint32_t c = first + odd; c < first + columns; c += 2)
                sum += f.at(c, line);
            // The slot follows the parity of the absolute line and column, not the position inside
            // the window: 0 and 1 belong to even lines, 2 and 3 to odd ones.
            acc[(line % 2) * 2 + odd] += sum / (columns / 2);
        }
    // Both parities are divided by half the height, whatever their real line count. A window of
    // one even line of 100s therefore gives 200 for the even line outputs and 0 for the odd ones.
    for (int k = 0; k < 4; ++k)
        out[k] = 2 * acc[k] / height;
}

TEST(Means, BayerPhasesOfASmallWindow) {
    TestFrame f(mean_shape(64, 4));
    // Gives every combination of line and column parity its own value, so a swapped output shows
    // up at once.
    f.fill([](uint32_t c, uint32_t y) -> uint16_t { return y % 2 ? (c % 2 ? 20 : 60) : (c % 2 ? 50 : 100); });
    float out[4];
    ASSERT_EQ(KB16MEAN(f.get(), 0, 0, 16, 2, out), 0);
    EXPECT_EQ(out[0], 100.0f);
    EXPECT_EQ(out[1], 50.0f);
    EXPECT_EQ(out[2], 60.0f);
    EXPECT_EQ(out[3], 20.0f);
}

TEST(Means, StartColumnRoundsUpAndWidthRoundsDown) {
    // Columns 16 to 47 read 1000 + column, every other column 9 (which must not count).
    TestFrame f(mean_shape(128, 2));
    f.fill([](uint32_t c, uint32_t) -> uint16_t { return c >= 16 && c < 48 ? static_cast<uint16_t>(1000 + c) : 9; });
    float out[4];
    // Start 3 becomes 16 and width 40 becomes 32, exactly the columns filled with 1000 and up.
    ASSERT_EQ(KB16MEAN(f.get(), 3, 0, 40, 2, out), 0);
    EXPECT_EQ(out[0], 1000.0f + 31.0f) << "even columns 16 .. 46";
    EXPECT_EQ(out[1], 1000.0f + 32.0f) << "odd columns 17 .. 47";
}

TEST(Means, RandomWindowsMatchThePerSampleMeans) {
    std::mt19937 rng(5);
    TestFrame f(mean_shape(320, 40));
    f.randomize(rng, 4095);
    TestKvFrame kv(320, 40);
    // Copies the same samples into the kv layout, so that the two calls can be compared directly.
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t c = 0; c < 320; ++c)
            kv.at(c, y) = f.at(c, y);
    for (int i = 0; i < 200; ++i) {
        // The width is at least 16, which leaves one block. As 320 is a multiple of 16, rounding
        // cannot push a window over the edge: x = 1 with width 319 reads columns 16 to 319.
        const uint32_t x = rng() % 200, width = 16 + rng() % (320 - x - 16 + 1);
        const uint32_t y = rng() % 39, height = 1 + rng() % (40 - y);
        SCOPED_TRACE(testing::Message() << x << "," << y << " " << width << "x" << height);
        double want[4];
        expected_means(f, x, y, width, height, want);
        float out[4], kv_out[4];
        ASSERT_EQ(KB16MEAN(f.get(), x, y, width, height, out), 0);
        // The two calls report differently: KB16MEAN answers 0 for success and 11 for a refusal,
        // M16MEAN answers 1 and 0.
        ASSERT_EQ(M16MEAN(kv.get(), x, y, width, height, kv_out), 1);
        for (int k = 0; k < 4; ++k) {
            // The tolerance grows with the mean to allow for float rounding, and the added 1 keeps
            // it above zero when the mean is 0.
            EXPECT_NEAR(out[k], want[k], 1e-3 * (1 + want[k]));
            EXPECT_EQ(kv_out[k], out[k]) << "both layouts give the same means";
        }
    }
}

TEST(Means, RefusedWindowsLeaveTheOutputUnchanged) {
    TestFrame f(mean_shape(64, 8)); // pitch 128 bytes: 64 columns
    TestKvFrame kv(64, 8);
    // The two huge cases catch range checks done in 32 bits: 0xFFFFFFF0 + 16 and 1 + 0xFFFFFFFF
    // both wrap to 0 and would look as if they were inside.
    struct Case {
        const char* what;
        uint32_t x, y, width, height;
    } cases[] = {
        {"width 15", 0, 0, 15, 2},
        {"width 0", 0, 0, 0, 2},
        {"height 0", 0, 0, 16, 0},
        {"past the right edge", 40, 0, 32, 2},
        {"rounded start past it", 49, 0, 16, 2},
        {"past the last line", 0, 7, 16, 2},
        {"huge x", 0xFFFFFFF0u, 0, 16, 2},
        {"huge height", 0, 1, 16, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Negative markers cannot be means of unsigned samples, so any write to the checked
        // entries would show.
        float out[4] = {-1, -2, -3, -4};
        EXPECT_EQ(KB16MEAN(f.get(), c.x, c.y, c.width, c.height, out), 11);
        EXPECT_EQ(M16MEAN(kv.get(), c.x, c.y, c.width, c.height, out), 0);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[3], -4.0f);
    }
    float out[4] = {-1, -2, -3, -4};
    EXPECT_EQ(KB16MEAN(nullptr, 0, 0, 16, 2, out), 11);
    EXPECT_EQ(M16MEAN(nullptr, 0, 0, 16, 2, out), 0);
    EXPECT_EQ(out[1], -2.0f);
    // Ends are exclusive: 48 + 16 = 64 columns and 6 + 2 = 8 lines just touch the limits.
    EXPECT_EQ(KB16MEAN(f.get(), 48, 6, 16, 2, out), 0) << "the last block of the last lines is inside";
}

// ---- Averaging ------------------------------------------------------------------------------------------------

struct Averager {
    KVAVERAGE settings{};
    // Carries the accumulator and the frame count between feeds, so every test or case needs an
    // Averager of its own.
    AveragingState state{};
    ~Averager() { release_averaging(state); }
    // Averages a frame of `n` samples all holding `value`; answers the first sample afterwards.
    uint16_t feed(uint16_t value, uint32_t lines = 2, uint32_t samples = 8) {
        std::vector<uint16_t> frame(size_t{lines} * samples, value);
        // The last argument is the size of a sample in bytes. The result replaces the samples in
        // the frame.
        average_samples(settings, state, frame.data(), lines, samples, 2);
        for (uint16_t v : frame)
            EXPECT_EQ(v, frame[0]);
        return frame[0];
    }
};

TEST(Averaging, CumulativeMeanThenFrozen) {
    Averager a;
    // The first value selects the cumulative mean (1) or the running average (0), the fourth is
    // the number of frames to average and the last is the weight in percent.
    a.settings = {1, 1, 0, 3, 0};
    EXPECT_EQ(a.feed(10), 10) << "the first frame passes unchanged";
    EXPECT_EQ(a.feed(20), 15);
    EXPECT_EQ(a.feed(30), 20);
    EXPECT_EQ(a.feed(90), 20) << "complete: the stored mean of the three frames";
    EXPECT_EQ(a.feed(0), 20);
    a.settings.dwRestart = 1;
    EXPECT_EQ(a.feed(40), 40);
    EXPECT_EQ(a.settings.dwRestart, 0u) << "the restart request is taken";
    // (40 + 60) / 2: the mean counts from the restart frame, and nothing of the earlier three is
    // left.
    EXPECT_EQ(a.feed(60), 50);
}

TEST(Averaging, RunningAverageByWeight) {
    // Each step moves the stored average by weight percent towards the new frame. With 25, 400
    // followed by 0 gives 300, and another 0 gives 225. The first frame is taken whole, which is
    // why a weight of 0 stays at 300.
    struct Case {
        uint32_t weight;
        std::vector<uint16_t> in, out;
    } cases[] = {
        {50, {0, 100, 100}, {0, 50, 75}},    {100, {5, 700, 9}, {5, 700, 9}},
        {0, {300, 700, 9}, {300, 300, 300}}, {150, {5, 700, 9}, {5, 700, 9}}, // above 100 acts as 100
        {25, {400, 0, 0}, {400, 300, 225}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weight);
        Averager a;
        a.settings = {0, 1, 0, 0, c.weight};
        for (size_t i = 0; i < c.in.size(); ++i)
            EXPECT_EQ(a.feed(c.in[i]), c.out[i]) << "frame " << i;
    }
}

TEST(Averaging, GeometryChangeRestartsWithTheNewFrame) {
    Averager a;
    a.settings = {1, 1, 0, 5, 0};
    a.feed(10);
    EXPECT_EQ(a.feed(30), 20);
    EXPECT_EQ(a.feed(100, 3), 100) << "a new line count restarts: k = 1";
    EXPECT_EQ(a.state.frames, 1u);
    // (100 + 200) / 2: the frames of the old geometry are out of the sum.
    EXPECT_EQ(a.feed(200, 3), 150);
    EXPECT_EQ(a.feed(50, 3, 16), 50) << "so does a new line length";
}

TEST(Averaging, OffKeepsTheStateAndOnContinues) {
    Averager a;
    a.settings = {1, 1, 0, 4, 0};
    a.feed(10);
    a.settings.dwEnable = 0;
    EXPECT_EQ(a.feed(70), 70);
    a.settings.dwEnable = 1;
    // Had the 70 been counted, the mean would be 110 / 3, about 36.
    EXPECT_EQ(a.feed(30), 20) << "frames 10 and 30: the frame taken while off does not count";
}

TEST(Averaging, FailedAccumulatorAllocationRestartsAtTheNextFrame) {
    Averager a;
    a.settings = {1, 1, 0, 4, 0};
    // Makes the accumulator's allocation fail for the first frame, which must still pass through
    // unchanged.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(a.feed(10), 10);
    imaging_fail_next_allocations(0);
    EXPECT_EQ(a.state.accumulator, nullptr);
    EXPECT_EQ(a.feed(30), 30) << "restarts with this frame";
    // (30 + 50) / 2; with the lost first frame included it would be 30.
    EXPECT_EQ(a.feed(50), 40);
}

TEST(Averaging, EightBitSamplesAveragePerByte) {
    Averager a;
    a.settings = {1, 1, 0, 2, 0};
    std::vector<uint8_t> frame = {200, 10, 255, 0};
    average_samples(a.settings, a.state, frame.data(), 1, 4, 1);
    std::vector<uint8_t> second = {100, 30, 255, 255};
    average_samples(a.settings, a.state, second.data(), 1, 4, 1);
    // 200 + 100 is more than a byte holds, so the sum has to be kept wider than the samples. The
    // last one, 255 / 2 = 127.5, is cut to 127.
    EXPECT_EQ(second, (std::vector<uint8_t>{150, 20, 255, 127}));
}

// The merge calls run the step on the camera's current frame.
class AveragingMerge : public ::testing::Test {
  protected:
    // Static because merge is installed as a plain function pointer and has no fixture object to
    // ask.
    static TestFrame* s_frame;
    static int merge(_CAMERA*, tFLW*& frame, FLD*) {
        frame = s_frame->get();
        return 0;
    }
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        dev_ = static_cast<_DEVICE*>(h_);
        dev_->camera->iModelFamily = kFamilyKB;
        family_table(dev_)->UpdateFrameBuffer = merge;
        // With these two entries empty, neither step can alter the samples that the tests compare.
        family_table(dev_)->DarkSideInfo = nullptr;
        family_table(dev_)->CorrectBadPixels = nullptr;
        dev_->camera->bDoBPC = 0;
    }
    void TearDown() override {
        // The frame belonged to the test body and is already destroyed here, so the pointer is
        // cleared before the library shuts down.
        camera_local(dev_)->current_frame = nullptr;
        EXPECT_EQ(kvUninitialize(h_), 0);
    }
    void merge_frame(TestFrame& f, uint16_t value) {
        // Refills the whole frame, because the previous call left its mean in the samples.
        f.fill([&](uint32_t, uint32_t) { return value; });
        s_frame = &f;
        FLD field{};
        ASSERT_EQ(kvUpdateFrame(h_, &field), 0);
    }
    void* h_ = nullptr;
    _DEVICE* dev_ = nullptr;
};
TestFrame* AveragingMerge::s_frame = nullptr;

TEST_F(AveragingMerge, KvUpdateFrameAveragesTheCurrentFrame) {
    KVAVERAGE p{1, 1, 1, 2, 0};
    ASSERT_EQ(kvAverageFrame(h_, &p), 0);
    TestFrame f(mean_shape(64, 4));
    merge_frame(f, 100);
    merge_frame(f, 300);
    // (100 + 300) / 2, checked inside the frame and, on the next line, in its last column.
    EXPECT_EQ(f.at(5, 3), 200);
    EXPECT_EQ(f.at(63, 0), 200);
    merge_frame(f, 1000);
    EXPECT_EQ(f.at(0, 0), 200) << "two frames complete the mean";
    p.dwEnable = 0;
    ASSERT_EQ(kvAverageFrame(h_, &p), 0);
    merge_frame(f, 1000);
    EXPECT_EQ(f.at(0, 0), 1000);
}

TEST_F(AveragingMerge, EightBitReadoutAveragesBytes) {
    KVAVERAGE p{1, 1, 1, 2, 0};
    ASSERT_EQ(kvAverageFrame(h_, &p), 0);
    FrameShape s = mean_shape(64, 4);
    s.rdo = 0x08; // one byte per sample: a 16-bit word holds two neighbouring samples
    TestFrame f(s);
    merge_frame(f, 0x0B64); // bytes 100 and 11
    merge_frame(f, 0x1EC9); // bytes 201 and 30
    // Each byte is averaged and cut by itself: (100 + 201) / 2 = 150 = 0x96 and (11 + 30) / 2 = 20
    // = 0x14.
    EXPECT_EQ(f.at(0, 0), 0x1496) << "bytes 150 and 20 (as 16-bit samples the mean would be 0x1516)";
    // The mean is complete after two frames, so the zeros are replaced by the stored result.
    merge_frame(f, 0x0000);
    EXPECT_EQ(f.at(0, 0), 0x1496);
}

} // namespace
