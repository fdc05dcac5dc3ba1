// The NOR flash model itself: AND programming, sector erase, counters and log, the k-th failure, and
// power cuts whose frozen images replay from their seed.
#include <gtest/gtest.h>

#include <vector>

#include "support/nor_flash.h"

namespace {

using tqtest::NorFlash;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;

// Erase unit of every device in these tests, and device sizes are whole multiples of it.
constexpr uint32_t kSector = 4096;

// Programming can clear bits but not set them: the stored byte is the old value ANDed with the new
// one. 0xF3 then 0x33 leaves 0x33, and 0x0F then 0x0C leaves 0x0C, so the second write asks for no
// 0 to become 1 and records no violation.
TEST(NorFlash, ProgramAndsBitsInAndRecordsRaisedBits) {
    NorFlash f(2 * kSector, kSector);
    const uint8_t a[2] = {0xF3, 0x0F};
    const uint8_t b[2] = {0x33, 0x0C}; // clears further bits only
    ASSERT_TRUE(f.program(10, 2, a));
    ASSERT_TRUE(f.program(10, 2, b));
    EXPECT_EQ(f.image()[10], 0x33);
    EXPECT_EQ(f.image()[11], 0x0C);
    EXPECT_TRUE(f.violations().empty());

    const uint8_t up[1] = {0xFF};
    EXPECT_TRUE(f.program(10, 1, up)); // the device accepts it, but the bits stay 0
    EXPECT_EQ(f.image()[10], 0x33);
    ASSERT_EQ(f.violations().size(), 1u);
    EXPECT_NE(f.violations()[0].find("0 bits to 1"), std::string::npos);
}

TEST(NorFlash, EraseSetsTheSectorHoldingTheAddress) {
    NorFlash f(3 * kSector, kSector);
    std::vector<uint8_t> zeros(3 * kSector, 0);
    // The erased state is 0xFF, so zeros everywhere make it visible which bytes the erase touched.
    ASSERT_TRUE(f.program(0, 3 * kSector, zeros.data()));
    ASSERT_TRUE(f.erase(kSector, kSector));
    EXPECT_TRUE(f.violations().empty());
    for (uint32_t i = 0; i < 3 * kSector; ++i)
        ASSERT_EQ(f.image()[i], (i >= kSector && i < 2 * kSector) ? 0xFF : 0x00) << i;

    struct Case {
        uint32_t address, size;
    };
    // Each case breaks one rule: the first address is 16 bytes into sector 2 with the right size,
    // the second is aligned but asks for 256 bytes instead of 4096. Both calls still succeed and
    // leave one violation each, which is why the list is cleared on every pass.
    for (const Case c : {Case{2 * kSector + 16, kSector}, Case{2 * kSector, 256}}) {
        f.clear_violations();
        EXPECT_TRUE(f.erase(c.address, c.size));
        EXPECT_EQ(f.violations().size(), 1u) << c.address << " " << c.size;
        EXPECT_EQ(f.image()[2 * kSector], 0xFF); // the holding sector is erased all the same
    }
    f.clear_violations();
    // 3 * kSector is the first address past the device. No sector holds it, so this call fails as
    // well as recording a violation.
    EXPECT_FALSE(f.erase(3 * kSector, kSector));
    EXPECT_EQ(f.violations().size(), 1u);
    f.clear_violations();
}

TEST(NorFlash, CountsCallsBytesAndErasesAndLogsEveryCall) {
    NorFlash f(2 * kSector, kSector);
    uint8_t buf[64];
    f.read(0, 64, buf);
    f.read(100, 16, buf);
    const uint8_t data[8] = {};
    f.program(8, 8, data);
    f.erase(kSector, kSector);
    f.erase(kSector, kSector);
    EXPECT_EQ(f.calls(Op::Read), 2u);
    // 64 and 16 bytes from the two reads make 80.
    EXPECT_EQ(f.bytes(Op::Read), 80u);
    EXPECT_EQ(f.calls(Op::Program), 1u);
    EXPECT_EQ(f.bytes(Op::Program), 8u);
    EXPECT_EQ(f.calls(Op::Erase), 2u);
    EXPECT_EQ(f.erases_of_sector(0), 0u);
    EXPECT_EQ(f.erases_of_sector(1), 2u);
    // Two reads, one program and two erases, kept in call order, so index 2 is the program.
    ASSERT_EQ(f.log().size(), 5u);
    EXPECT_EQ(f.log()[2].op, Op::Program);
    EXPECT_EQ(f.log()[2].address, 8u);
    EXPECT_EQ(f.log()[2].count, 8u);
    EXPECT_TRUE(f.log()[2].ok);
    f.reset_counters();
    EXPECT_EQ(f.calls(Op::Read), 0u);
    EXPECT_EQ(f.erases_of_sector(1), 0u);
}

// Each block below uses a new device, because the k in fail_at counts calls of that kind on one
// device.
TEST(NorFlash, TheKthCallOfAKindFails) {
    const uint8_t zero[4] = {};
    uint8_t buf[4];
    {
        NorFlash f(kSector, kSector);
        // Without an effect argument the failing call leaves the flash untouched. The fault fires
        // once: the third program succeeds again.
        f.fail_at(Op::Program, 2);
        EXPECT_TRUE(f.program(0, 4, zero));
        EXPECT_FALSE(f.program(4, 4, zero));
        EXPECT_TRUE(f.program(8, 4, zero));
        EXPECT_EQ(f.image()[4], 0xFF); // failed with no effect
        EXPECT_EQ(f.image()[8], 0x00);
        EXPECT_FALSE(f.log()[1].ok);
        EXPECT_NE(f.fault_description().find("index=2"), std::string::npos);
    }
    {
        NorFlash f(kSector, kSector);
        f.fail_at(Op::Read, 1);
        EXPECT_FALSE(f.read(0, 4, buf));
        EXPECT_TRUE(f.read(0, 4, buf));
    }
    {
        NorFlash f(kSector, kSector, 7);
        std::vector<uint8_t> zeros(kSector, 0);
        f.program(0, kSector, zeros.data());
        // The count is per kind, so the program above does not use up the first erase. A prefix of
        // 100 covers offsets 0 to 99, which turn to 0xFF, while offset 100 keeps its 0x00.
        f.fail_at(Op::Erase, 1, Effect::Prefix, 100);
        EXPECT_FALSE(f.erase(0, kSector));
        EXPECT_EQ(f.image()[99], 0xFF); // the partial effect came first
        EXPECT_EQ(f.image()[100], 0x00);
    }
    {
        NorFlash f(kSector, kSector);
        // With a full effect the caller sees a failure although all four bytes were written, so a
        // failed status does not prove that the flash is unchanged.
        f.fail_at(Op::Program, 1, Effect::Full);
        EXPECT_FALSE(f.program(0, 4, zero));
        EXPECT_EQ(f.image()[3], 0x00);
    }
}

// Runs a fixed workload with a cut at the given call and returns the frozen image.
struct CutRun {
    std::vector<uint8_t> before; // the image just before the cut call
    std::vector<uint8_t> after;  // the live image after the workload
    // What the flash holds if power is lost during the cut call.
    std::vector<uint8_t> frozen;
};

// The first call of the workload completes and the second is cut. The live image carries on past
// the cut, so one run yields the state before the call, after it, and at the moment of power loss.
CutRun run_with_cut(Op op, Effect effect, uint64_t seed) {
    NorFlash f(2 * kSector, kSector, seed);
    std::vector<uint8_t> pattern(kSector);
    // 37 is odd, so any 256 neighbouring bytes hold 256 different values. Offset 0 gives 11,
    // offset 1 gives 48, and offset 7 gives 270, stored as 14.
    for (uint32_t i = 0; i < kSector; ++i)
        pattern[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> zeros(kSector, 0);
    f.program(kSector, kSector, zeros.data());       // sector 1 all zero: an erase has work to do
    // The setup above already used program call 1, so the second program of the workload is call
    // 3. No erase has run yet, so there the second one is call 2.
    f.cut_at(op, op == Op::Program ? 3 : 2, effect); // the second call of the workload below
    CutRun r;
    if (op == Op::Program) {
        f.program(0, 16, pattern.data());
        r.before = f.image();
        f.program(16, kSector - 16, pattern.data() + 16);
    } else {
        // Sector 0 is still erased, so this call changes nothing. The cut erase is the one on
        // sector 1, where all 4096 bytes go from 0x00 to 0xFF.
        f.erase(0, kSector);
        r.before = f.image();
        f.erase(kSector, kSector);
    }
    EXPECT_TRUE(f.cut_happened());
    r.after = f.image();
    r.frozen = f.frozen();
    EXPECT_TRUE(f.violations().empty());
    return r;
}

TEST(NorFlash, EveryCutVariantFreezesAReplayableImage) {
    struct Case {
        Op op;
        Effect effect;
        // True where the seed decides how much of the call takes effect, so that two seeds should
        // give different images.
        bool random;
    };
    const Case cases[] = {
        {Op::Program, Effect::Nothing, false},  {Op::Program, Effect::Prefix, true},
        {Op::Program, Effect::BitSubset, true}, {Op::Program, Effect::ByteSubset, true},
        {Op::Program, Effect::Full, false},     {Op::Erase, Effect::Nothing, false},
        {Op::Erase, Effect::Prefix, true},      {Op::Erase, Effect::ByteSubset, true},
        {Op::Erase, Effect::BitSubset, true},   {Op::Erase, Effect::Full, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tqtest::op_name(c.op)) + " " + tqtest::effect_name(c.effect));
        const CutRun a = run_with_cut(c.op, c.effect, 1);
        const CutRun b = run_with_cut(c.op, c.effect, 1);
        const CutRun other = run_with_cut(c.op, c.effect, 2);
        EXPECT_EQ(a.frozen, b.frozen);
        if (c.random) {
            EXPECT_NE(a.frozen, other.frozen);
        }
        // The live image ran the cut call to its end.
        EXPECT_EQ(a.after, other.after);
        // Every bit of the frozen image is the bit from before or from after the call.
        bool between = true;
        for (size_t i = 0; i < a.frozen.size(); ++i) {
            // With 0xFF before and 0x0B after, changed is 0xF4. A frozen 0xBF differs from before
            // in 0x40, which lies inside the mask. A frozen 0xFE would differ in 0x01, a bit the
            // call leaves alone, and would fail.
            const uint8_t changed = a.before[i] ^ a.after[i];
            if ((a.frozen[i] ^ a.before[i]) & ~changed) between = false;
        }
        EXPECT_TRUE(between);
        if (c.effect == Effect::Nothing) {
            EXPECT_EQ(a.frozen, a.before);
        }
        if (c.effect == Effect::Full) {
            EXPECT_EQ(a.frozen, a.after);
        }
        // A random cut has to stop partway. An image equal to either end would test no more than
        // Nothing or Full does.
        if (c.random) {
            EXPECT_NE(a.frozen, a.before);
            EXPECT_NE(a.frozen, a.after);
        }
    }
}

TEST(NorFlash, FailAfterCutStopsTheDeviceAtTheFrozenImage) {
    NorFlash f(kSector, kSector, 3);
    const uint8_t zero[8] = {};
    // In this mode the device goes dead at the cut, instead of letting the live image run on to
    // the end of the call.
    f.set_fail_after_cut(true);
    // The second program starts at address 8, so a prefix of 3 writes 8, 9 and 10 and leaves 11
    // erased.
    f.cut_at(Op::Program, 2, Effect::Prefix, 3);
    EXPECT_TRUE(f.program(0, 8, zero));
    EXPECT_FALSE(f.program(8, 8, zero));
    EXPECT_EQ(f.image(), f.frozen());
    EXPECT_EQ(f.image()[10], 0x00);
    EXPECT_EQ(f.image()[11], 0xFF);
    uint8_t buf[8];
    EXPECT_FALSE(f.read(0, 8, buf));
    EXPECT_FALSE(f.erase(0, kSector));
    // The description names the seed, the kind, the index and the effect, which together are what
    // a rerun needs.
    EXPECT_NE(f.fault_description().find("seed=3 op=program index=2 effect=prefix"), std::string::npos);
}

TEST(NorFlash, StartsFromAGivenImage) {
    std::vector<uint8_t> image(kSector, 0xA5);
    NorFlash f(image, kSector);
    uint8_t b = 0;
    ASSERT_TRUE(f.read(17, 1, &b));
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(f.size(), kSector);
    // Offsets 4095 and 4096 are asked for, and the second is one past the end, so the whole read
    // is refused.
    EXPECT_FALSE(f.read(kSector - 1, 2, &b));
    EXPECT_EQ(f.violations().size(), 1u);
}

} // namespace
