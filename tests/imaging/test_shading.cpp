// Shading planes: constants, the live calculation with its white points, codes and KV82 border, the raw
// calculation, and the raw correction of a loaded snapshot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/context.h"
#include "frame_fixture.h"
#include "imaging/imaging_alloc.h"
#include "imaging/shading_planes.h"
#include "raw_fixture.h"
#include "tqcam/kv.h"

namespace {

using tq::test::FrameShape;
using tq::test::HeapCamera;
using tq::test::Snapshot;
using tq::test::TestFrame;
using tq::test::Unloaded;

// Exactly width x lines samples: AddressSanitizer sees any read past the frames.
struct Frames {
    uint32_t width, lines;
    std::vector<uint16_t> dark, flat;
    // Samples lie line by line, width of them to a line, with no padding. Both frames start
    // uniform so that a test changes just the samples it is about.
    Frames(uint32_t w, uint32_t l, uint16_t d, uint16_t f) : width(w), lines(l), dark(w * l, d), flat(w * l, f) {}
    uint16_t& dark_at(uint32_t i, uint32_t y) { return dark[y * width + i]; }
    uint16_t& flat_at(uint32_t i, uint32_t y) { return flat[y * width + i]; }
};

// Owns the two planes of one KVSHADING and frees them on scope exit, also when an ASSERT leaves
// the test early. A copy would free the same planes twice, so pass it by reference. A record whose
// pointers are still null, or were nulled by a release, also goes through this destructor.
struct Planes {
    KVSHADING r{};
    ~Planes() { free_shading_planes(r); }
    int16_t gain(uint32_t i, uint32_t y) const { return r.gains[y * r.width + i]; }
    int16_t offset(uint32_t i, uint32_t y) const { return r.offsets[y * r.width + i]; }
    // Takes the line count from the caller, not from r.lines. With a width of 0 it returns true
    // without reading a gain, so check the calculation's return code as well.
    bool all_gains(int16_t v, uint32_t lines) const {
        for (uint32_t i = 0; i < r.width * lines; ++i)
            if (r.gains[i] != v) return false;
        return true;
    }
};

class LiveShading : public ::testing::Test {
  protected:
    // The handle is kept a second time as _DEVICE so that tests can change the access mode, the
    // camera pointer and the model code behind the API.
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        dev_ = static_cast<_DEVICE*>(h_);
    }
    void TearDown() override { EXPECT_EQ(kvUninitialize(h_), 0); }
    int calculate(Planes& p, Frames& f) {
        return kvCalculateShading(h_, &p.r, f.width, f.lines, f.dark.data(), f.flat.data());
    }
    void* h_ = nullptr;
    _DEVICE* dev_ = nullptr;
};

// Dark 100 and white point 2999 give a target of 2899, while each sample has a difference of 3000
// - 100 = 2900. The gain is therefore a little under unity, 16384: 16378.35, truncated to 16378.
// The offset plane takes the dark value itself.
TEST_F(LiveShading, UniformFlatGivesOneGainEverywhere) {
    Frames f(64, 32, 100, 3000); // 512 samples per channel: the white points are 2999
    Planes p;
    ASSERT_EQ(calculate(p, f), 0);
    EXPECT_EQ(p.r.width, 64u);
    EXPECT_EQ(p.r.lines, 32u);
    EXPECT_TRUE(p.all_gains(16378, 32)) << "trunc(2899 x 16384 / 2900)";
    EXPECT_EQ(p.offset(5, 7), 100);
}

// The planes of the live path have no snapshot behind them; they are released all the same.
TEST_F(LiveShading, PlanesAreReleasedWithoutALoadedSnapshot) {
    Unloaded guard;
    Frames f(64, 32, 100, 3000);
    // Covers both ways of getting live planes, filled with constants and calculated from frames. 1
    // << 14 is unity gain.
    for (bool initialise : {true, false}) {
        Planes p;
        ASSERT_EQ(initialise ? kvInitializeShading(h_, &p.r, 64, 32, 0, 1 << 14) : calculate(p, f), 0);
        ASSERT_NE(p.r.gains, nullptr);
        EXPECT_EQ(kvReleaseShadingRaw(&p.r), 0);
        // Both pointers must be null after the release: the second call relies on it to answer 38,
        // and the destructor of Planes runs on the same record afterwards.
        EXPECT_EQ(p.r.gains, nullptr);
        EXPECT_EQ(p.r.offsets, nullptr);
        EXPECT_EQ(kvReleaseShadingRaw(&p.r), 38) << "nothing left to release";
    }
}

// The gain is a signed 16-bit value, so it is held at 0x7FFF, just under x 2 with unity at 16384.
// A difference of 2 would ask for 23748608. The three dim samples leave the white point at 2999,
// so their neighbour (10, 6) keeps 16378.
TEST_F(LiveShading, FlatEqualToDarkGivesTheCap) {
    Frames f(64, 32, 100, 3000);
    f.flat_at(3, 4) = 100;  // difference 0
    f.flat_at(40, 5) = 101; // difference 1: still the divisor 1
    f.flat_at(9, 6) = 102;  // difference 2
    Planes p;
    ASSERT_EQ(calculate(p, f), 0);
    EXPECT_EQ(p.gain(3, 4), 0x7FFF);
    EXPECT_EQ(p.gain(40, 5), 0x7FFF);
    EXPECT_EQ(p.gain(9, 6), 0x7FFF) << "2899 x 16384 / 2 is still above the cap";
    EXPECT_EQ(p.gain(10, 6), 16378);
}

// The white point is one below a uniform flat value, so accepted white points run from 256 to
// 4000: flat 257 and 4001 pass, 256 answers 28 and 4002 answers 27. A 16 x 8 frame has 128
// samples, 32 for each of the four channels, and also answers 27. In a 64 x 32 frame half a
// percent of a channel is 2.56 samples, so the single bright one does not move the white point.
TEST_F(LiveShading, WhitePointsOutsideTheRangeGiveIdentityPlanes) {
    struct Case {
        const char* what;
        uint32_t width, lines;
        uint16_t flat;
        int expected;
    } cases[] = {
        {"saturated", 64, 32, 4002, 27},
        {"dim", 64, 32, 256, 28},
        {"just bright enough", 64, 32, 257, 0},
        {"just dark enough", 64, 32, 4001, 0},
        {"fewer than 200 samples per channel", 16, 8, 3000, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frames f(c.width, c.lines, 0, c.flat);
        f.flat_at(0, 0) = 60000; // one bright sample is within the brightest half percent
        Planes p;
        EXPECT_EQ(calculate(p, f), c.expected);
        // On success the planes hold computed gains, not unity. On 27 or 28 the planes are still
        // allocated and filled, so the caller gets a record that changes nothing when applied.
        if (c.expected == 0) continue;
        EXPECT_TRUE(p.all_gains(16384, c.lines)) << "unity gain";
        EXPECT_EQ(p.offset(0, 0), 0);
        EXPECT_EQ(p.offset(c.width - 1, c.lines - 1), 0);
    }
}

TEST_F(LiveShading, AnswersAndRefusedArguments) {
    Frames f(64, 32, 100, 3000);
    Planes p;
    EXPECT_EQ(kvCalculateShading(KV_NO_DEVICE, &p.r, 64, 32, f.dark.data(), f.flat.data()), 1);
    EXPECT_EQ(kvCalculateShading(h_, nullptr, 64, 32, f.dark.data(), f.flat.data()), 11);
    EXPECT_EQ(kvCalculateShading(h_, &p.r, 64, 32, nullptr, f.flat.data()), 11);
    EXPECT_EQ(kvCalculateShading(h_, &p.r, 64, 32, f.dark.data(), nullptr), 11);
    EXPECT_EQ(kvCalculateShading(h_, &p.r, 63, 32, f.dark.data(), f.flat.data()), 11) << "odd width";
    EXPECT_EQ(kvCalculateShading(h_, &p.r, 0, 32, f.dark.data(), f.flat.data()), 11);
    EXPECT_EQ(kvCalculateShading(h_, &p.r, 64, 0, f.dark.data(), f.flat.data()), 11);
    // One record went through all the refused calls above, so this one check covers them together.
    EXPECT_EQ(p.r.gains, nullptr) << "refused arguments allocate nothing";

    // Access and camera are broken one at a time, so that each code, 52 and then 20, has a single
    // cause.
    dev_->access = kAccessRestricted;
    EXPECT_EQ(calculate(p, f), 52);
    EXPECT_EQ(kvInitializeShading(h_, &p.r, 64, 32, 0, 16384), 52);
    dev_->access = kAccessOwner;
    _CAMERA* camera = dev_->camera;
    dev_->camera = nullptr;
    EXPECT_EQ(calculate(p, f), 20);
    EXPECT_EQ(kvInitializeShading(h_, &p.r, 64, 32, 0, 16384), 20);
    // The camera goes back before the next ASSERT, which could leave the test, so that TearDown
    // closes a device that has its camera again. The checks in between are EXPECTs and cannot skip
    // this line.
    dev_->camera = camera;

    // Gives the record planes to lose: the failing call below must free them and null both
    // pointers, or the destructor would free them a second time.
    ASSERT_EQ(calculate(p, f), 0);
    imaging_fail_next_allocations(1);
    EXPECT_EQ(calculate(p, f), 15) << "the planes of the earlier calculation are freed first";
    EXPECT_EQ(p.r.offsets, nullptr);
    EXPECT_EQ(p.r.gains, nullptr);
    EXPECT_EQ(calculate(p, f), 0) << "the next calculation allocates again";
}

TEST_F(LiveShading, OddLineCountReadsNoLinePastTheFrames) {
    Frames f(64, 33, 100, 3000);
    for (uint32_t i = 0; i < 64; ++i)
        f.flat_at(i, 32) = 1550; // the last line: its own flat samples, difference 1450
    Planes p;
    ASSERT_EQ(calculate(p, f), 0);
    EXPECT_EQ(p.gain(0, 32), 2899 * 16384 / 1450) << "channel 0 of the last line";
    EXPECT_EQ(p.gain(40, 32), 2899 * 16384 / 1450) << "channel 1 of the last line";
    EXPECT_EQ(p.gain(0, 31), 16378);
}

TEST_F(LiveShading, KV82GetsUnityGainsOnItsLeftBorderOnly) {
    _CAMERA* c = dev_->camera;
    // The model code holds its four characters with the first one in the lowest byte.
    c->dwModelCode = 'K' | 'V' << 8 | '8' << 16 | static_cast<uint32_t>('2') << 24;
    c->Hdummy = 6;
    c->HblackRight = 2; // 4 entries at the start of each half line
    Frames f(64, 32, 100, 3000);
    Planes p;
    ASSERT_EQ(calculate(p, f), 0);
    // Two lines at each end of the frame, so both even and odd lines are checked.
    for (uint32_t y : {0u, 1u, 30u, 31u})
        for (uint32_t i = 0; i < 32; ++i) {
            const int16_t want = i < 4 ? 0x4000 : 16378;
            EXPECT_EQ(p.gain(i, y), want) << i << "," << y;
            // The second half has its border at its own start, columns 32 to 35, and not at the
            // outer end of the line.
            EXPECT_EQ(p.gain(32 + i, y), want) << "second half " << i << "," << y;
        }
    // Hdummy and HblackRight keep their values, so the model code alone decides whether the border
    // is written.
    c->dwModelCode = 0;
    Planes other;
    ASSERT_EQ(calculate(other, f), 0);
    EXPECT_TRUE(other.all_gains(16378, 32)) << "other models keep every computed gain";
}

TEST_F(LiveShading, InitializeFillsConstants) {
    Planes p;
    ASSERT_EQ(kvInitializeShading(h_, &p.r, 64, 4, 33, 16384), 0);
    EXPECT_EQ(p.offset(63, 3), 33);
    EXPECT_TRUE(p.all_gains(16384, 4));
    // Index 4 x 64 lies past the four requested lines and can be read only because the planes are
    // allocated with spare ones.
    EXPECT_EQ(p.gain(0, 4), 0) << "the 16 spare lines are zero";
    EXPECT_EQ(kvInitializeShading(h_, nullptr, 64, 4, 0, 0), 11);
    // The record still holds the planes of the first call, so this also checks that a failed
    // allocation leaves no stale pointer.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kvInitializeShading(h_, &p.r, 64, 4, 0, 0), 15);
    EXPECT_EQ(p.r.offsets, nullptr);
    EXPECT_EQ(p.r.gains, nullptr);
}

// ---- Raw shading ------------------------------------------------------------------------------------------

FrameShape raw_shape() {
    // Matches the 64 x 32 planes used below; kvSetShadingRaw refuses planes of another width or
    // line count.
    FrameShape s;
    s.lineLength = 64;
    s.lines = 32;
    s.lineTotal = 32;
    return s;
}

TEST(RawShading, NeedsALoadedSnapshot) {
    Unloaded guard;
    Frames f(64, 32, 100, 3000);
    Planes p;
    EXPECT_EQ(kvCalculateShadingRaw(&p.r, 64, 32, f.dark.data(), f.flat.data()), 38);
    EXPECT_EQ(kvSetShadingRaw(&p.r), 38);
    EXPECT_EQ(kvReleaseShadingRaw(&p.r), 38);

    HeapCamera cam;
    TestFrame frame(raw_shape());
    tq::test::kb_family_lines(frame.rec());
    Snapshot snap(*cam, frame.get());
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    // A null record answers 38 here even with a snapshot loaded, where the live calculation
    // answers 11. A null frame answers 11 in both.
    EXPECT_EQ(kvCalculateShadingRaw(nullptr, 64, 32, f.dark.data(), f.flat.data()), 38);
    EXPECT_EQ(kvCalculateShadingRaw(&p.r, 64, 32, nullptr, f.flat.data()), 11);
    EXPECT_EQ(kvSetShadingRaw(&p.r), 38) << "no planes";
    ASSERT_EQ(kvCalculateShadingRaw(&p.r, 64, 32, f.dark.data(), f.flat.data()), 0);
    EXPECT_TRUE(p.all_gains(4094, 32)) << "trunc(2899 x 4096 / 2900)";
    EXPECT_EQ(kvReleaseShadingRaw(&p.r), 0);
    EXPECT_EQ(p.r.gains, nullptr);
    EXPECT_EQ(p.r.offsets, nullptr);
}

// Raw gains have unity at 4096 instead of 16384, so the same cap of 0x7FFF allows just under x 8.
// The white point codes are the same as in the live path.
TEST(RawShading, WhitePointsAndTheCapInTheRawFormat) {
    Unloaded guard;
    HeapCamera cam;
    TestFrame frame(raw_shape());
    tq::test::kb_family_lines(frame.rec());
    Snapshot snap(*cam, frame.get());
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    struct Case {
        const char* what;
        uint32_t width, lines;
        uint16_t flat;
        int expected;
    } cases[] = {
        {"saturated", 64, 32, 4002, 27},
        {"dim", 64, 32, 256, 28},
        {"fewer than 200 samples per channel", 16, 8, 3000, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frames f(c.width, c.lines, 0, c.flat);
        Planes p;
        EXPECT_EQ(kvCalculateShadingRaw(&p.r, c.width, c.lines, f.dark.data(), f.flat.data()), c.expected);
        EXPECT_TRUE(p.all_gains(4096, c.lines)) << "unity in the raw format";
    }
    Frames f(64, 32, 100, 3000);
    f.flat_at(3, 4) = 100;
    Planes p;
    ASSERT_EQ(kvCalculateShadingRaw(&p.r, 64, 32, f.dark.data(), f.flat.data()), 0);
    EXPECT_EQ(p.gain(3, 4), 0x7FFF);
    EXPECT_EQ(p.gain(4, 4), 4094);
}

TEST(RawShading, OddLineCountUsesTheEvenLinesOnly) {
    Unloaded guard;
    HeapCamera cam;
    TestFrame frame(raw_shape());
    tq::test::kb_family_lines(frame.rec());
    Snapshot snap(*cam, frame.get());
    ASSERT_EQ(kvSetRawData(snap.block), 0);
    Frames f(64, 33, 100, 3000);
    Planes p;
    ASSERT_EQ(kvCalculateShadingRaw(&p.r, 64, 33, f.dark.data(), f.flat.data()), 0);
    EXPECT_EQ(p.r.lines, 33u) << "the record keeps the line count given";
    EXPECT_EQ(p.gain(0, 31), 4094);
    EXPECT_EQ(p.gain(0, 32), 0) << "the last line is not in the passes";
}

TEST(RawShading, CorrectionAppliesInPlaceAndMarksTheBlackLevel) {
    Unloaded guard;
    HeapCamera cam;
    TestFrame frame(raw_shape());
    tq::test::kb_family_lines(frame.rec());
    // Values rise by 1 per column and 10 per line, so a sample written to the wrong place shows up
    // in the checks below.
    frame.fill([](uint32_t c, uint32_t y) { return static_cast<uint16_t>(100 + c + 10 * y); });
    // A marker: refused planes must leave it at 42, and a successful correction replaces it.
    frame.rec().darkStats[0] = 42.0;
    Snapshot snap(*cam, frame.get());
    ASSERT_EQ(kvSetRawData(snap.block), 0);

    Planes wrong;
    // The calculation itself must succeed, so that the 38 below comes from the width alone. The
    // frames are temporaries that are gone after this statement, so the record cannot depend on
    // them.
    ASSERT_EQ(kvCalculateShadingRaw(&wrong.r, 62, 32, std::vector<uint16_t>(62 * 32, 0).data(),
                                    std::vector<uint16_t>(62 * 32, 3000).data()),
              0);
    EXPECT_EQ(kvSetShadingRaw(&wrong.r), 38) << "a width other than the line pitch";
    Planes short_planes;
    Frames s(64, 30, 0, 3000);
    ASSERT_EQ(kvCalculateShadingRaw(&short_planes.r, 64, 30, s.dark.data(), s.flat.data()), 0);
    EXPECT_EQ(kvSetShadingRaw(&short_planes.r), 38) << "a line count other than the snapshot's";
    // Fetched once and used again after the correction, which shows that the snapshot's own
    // samples are overwritten. 32 * 128 is 32 lines of 64 two-byte samples.
    const uint16_t* pixels = raw_frame()->data;
    EXPECT_EQ(std::memcmp(pixels, frame.get()->data, 32 * 128), 0) << "refused planes change nothing";
    EXPECT_EQ(raw_frame()->darkStats[0], 42.0);

    Planes p;
    // Planes filled by hand instead of calculated, so that the expected samples follow from one
    // offset and one gain.
    ASSERT_EQ(allocate_shading_planes(p.r, 64, 32), 0);
    for (uint32_t i = 0; i < 64 * 32; ++i) {
        p.r.offsets[i] = 50;
        p.r.gains[i] = 8192; // x 2 in the raw format
    }
    ASSERT_EQ(kvSetShadingRaw(&p.r), 0);
    // In split layout, sample (c, y) lies at word (c % 2) * 32 + c / 2 of line y: (in - 50) x 2 + 16.
    EXPECT_EQ(pixels[0], (100 - 50) * 2 + 16);
    // Column 7 is odd, so it lies at word 32 + 3: (107 - 50) x 2 + 16 = 130.
    EXPECT_EQ(pixels[32 + 3], (100 + 7 - 50) * 2 + 16) << "column 7 of line 0";
    // Column 2 is even, so it lies at word 1 of its line: (412 - 50) x 2 + 16 = 740.
    EXPECT_EQ(pixels[31 * 64 + 1], (100 + 2 + 310 - 50) * 2 + 16) << "column 2 of line 31";
    EXPECT_EQ(raw_frame()->darkStats[0], 65535.0);
}

} // namespace
