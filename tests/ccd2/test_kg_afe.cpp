// kg AFE programming: the bit packer, the gain steps, the 128-byte block of a synthetic mode entry by
// entry, its half width, substrate code and tap calibration, and the AFE initialisation on the simulated
// camera.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kg_context.h"
#include "kg_fixture.h"

namespace kgtest {
namespace {

TEST(KgBitPacker, OrsTheLowBitsFromAnyBitPosition) {
    uint8_t b[8] = {};
    BF(b, 5, 3, 6);
    EXPECT_EQ(b[0], 0x40);
    EXPECT_EQ(b[1], 0x01);
    BF(b, 0x1FFFF, 17, 19); // bits 19-35
    EXPECT_EQ(b[2], 0xF8);
    EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(b[4], 0x0F);
    BF(b, 0xFF, 4, 60); // only the low 4 bits
    EXPECT_EQ(b[7], 0xF0);
    EXPECT_EQ(b[5], 0x00);
}

TEST(KgAfeGain, PgaStepsAndVgaCodes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double db;
        uint32_t pga, vga;
    };
    const Case cases[] = {
        {10.0, 2, 38},  // m 5 -> step 2 with 7.1: round(1.35 x 27.93)
        {20.0, 3, 258}, // round(9.25 x 27.93)
        {6.0, 1, 7},    // 1 -> 3.1 -> 6.0
        {2.0, 0, 0},    // taken as 3.05: down to step 0 at 5.75
        {3.05, 0, 0},
        {50.0, 3, 1021}, // taken as 47.3
        {nan, 0, 0},     // no number: 3.05
        {std::numeric_limits<double>::infinity(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        uint32_t pga = 9, vga = 9;
        kg_AfeGain(c.db, &pga, &vga);
        EXPECT_EQ(pga, c.pga);
        EXPECT_EQ(vga, c.vga);
    }
}

class KgAfeBlock : public KgContext {
  protected:
    void SetUp() override {
        KgContext::SetUp();
        _CAMERA* c = camera_;
        c->APatCnt = 2;
        c->AFldCnt = 2;
        c->HScnt = 2;
        c->PX0pos = 3;
        c->HBLKMASK = 3;
        c->kVsub = 17.0;
        c->AFLD[1].SEL[0] = 1;
        KBHST& s = c->HST[1];
        const KBHST sync{{1, 33, 1}, {32, 0, 1}, {0, 32, 1}, {0, 8, 1}, {24, 56, 5}, {1, 2, 3, 4, 5, 0x6F}, {0, 0}};
        s = sync;
        tXMODE& x = copy0();
        x.mode.FSEL = 1;
        x.mode.HSSEL = 1;
        x.mode.SynPos = 10;
        x.mode.CH_REV = 0x40;
        x.mode.HW_BinX = 2;
        x.mode.HW_Aux = 5;
        x.mode.MULT[0] = 65536;
        x.mode.Dac0 = 180;
        x.mode.Dac1 = 90;
        x.mode.Dac2 = 40;
        x.dGain = 20.0;
        x.dClamp = 64.7;
        x.dVsub = 12.0;
        x.bySlot = 7;
        const uint32_t mask[6] = {0, 3, 7, 0, 0, 0};
        memcpy(x.dwLinePos, mask, sizeof mask);
    }
    // Builds the block and answers entry i as {code, value}.
    struct Entry {
        uint32_t code;
        uint64_t v;
        bool operator==(const Entry&) const = default;
    };
    const uint8_t* build(uint32_t value = 0) {
        const int slot = up().afeSlot;
        EXPECT_EQ(SAL_KG_LoadAR(&ctx_, &up(), value), 0);
        EXPECT_EQ(up().afeSlot, (slot + 1) % 16);
        return up().afe[slot];
    }
    static Entry entry(const uint8_t* block, int i) {
        uint64_t e = 0;
        for (int b = 0; b < 5; ++b)
            e |= uint64_t{block[5 * i + b]} << (8 * b);
        return {static_cast<uint32_t>(e & 7), e >> 3};
    }
    static uint64_t reg(uint32_t address, uint64_t data) { return address | data << 12; }
};

TEST_F(KgAfeBlock, TwentyFourEntriesAndTheTrailerOfASyntheticMode) {
    up().afeSlot = 15;
    const uint8_t* b = build(0xA1B2C3D4);
    EXPECT_EQ(up().afeSlot, 0) << "the ring wraps";
    const uint64_t unity = 65536; // MULT[0] x gain 1.0
    const Entry expected[24] = {
        {7, reg(0x004, 3)},
        {5, reg(0x005, 258)},
        {6, reg(0x005, 258)},
        {7, reg(0x02B, 1)},
        {7, reg(0x04D, 0x400D)},   // SynPos 10 + PX0pos 3
        {6, reg(0x819, 0x601FFF)}, // pattern row SEL[0] = 1; HBLKMASK 3
        {7, reg(0x839, 3 << 13)},  // field row 1 after 2 pattern rows: CP 0, 3
        {7, reg(0x83A, 7)},        // CP 7, 0
        {7, reg(0x83B, 0)},
        {7, reg(0x006, 64)},      // clamp 64.7
        {7, reg(0x030, 0x02101)}, // H1LOC 1, 33, polarity 1 inverted
        {5, reg(0x031, 0x00020)}, // H2LOC inverted
        {6, reg(0x031, 0x00020)}, // CH_REV 0x40: inverted too
        {7, reg(0x032, 0x12000)},
        {7, reg(0x033, 0x10800)},
        {7, reg(0x035, 0x6F54321)}, // drive strengths
        {2, 0},                     // no calibration: offsets 0
        {2, unity << 18},
        {7, reg(0x036, 0x5E18)}, // SHLOC 24, 56, 5
        {2, unity | unity << 18},
        {2, 25 | 1 << 12 | 5 << 15 | unity << 19}, // half width 100 / 2 / 2 (0x40), HW_BinX - 1, HW_Aux
        {7, reg(0x014, 0)},
        {7, reg(0x014, 1)},
        {4, 0x285AB4CC}, // Vsub 17 x 12 = 204, Dac0, Dac1, Dac2
    };
    // An entry keeps the low 37 bits of its value: the top of a wide drive-strength word is lost.
    const uint64_t kept = (uint64_t{1} << 37) - 1;
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(entry(b, i), (Entry{expected[i].code, expected[i].v & kept})) << "entry " << i + 1;
    const uint8_t trailer[8] = {0x6C, 7, 0x39, 0x30, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, memcmp(b + 120, trailer, 8));
}

TEST_F(KgAfeBlock, HalfWidthAndTheSecondH2Polarity) {
    struct Case {
        int32_t ch_rev;
        uint64_t half, h2;
    };
    const Case cases[] = {{0x00, 50, 0x10020}, {0x40, 25, 0x20}, {0x80, 25, 0x20}, {0xC0, 12, 0x20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch_rev);
        copy0().mode.CH_REV = c.ch_rev;
        const uint8_t* b = build();
        EXPECT_EQ(entry(b, 20).v & 0xFFF, c.half);
        EXPECT_EQ(entry(b, 12).v >> 12, c.h2);
    }
}

TEST_F(KgAfeBlock, SubstrateCodeRoundsAtPointFourAndCapsAt255) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double kvsub, vsub;
        uint64_t code;
    };
    const Case cases[] = {{17.0, 12.0, 204},  {10.0, 2.06, 21},  {10.0, 2.05, 20}, {25.6, 10.0, 255},
                          {10.0, 25.55, 255}, {17.0, -1.0, 255}, {17.0, nan, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vsub);
        camera_->kVsub = c.kvsub;
        copy0().dVsub = c.vsub;
        EXPECT_EQ(entry(build(), 23).v & 0xFF, c.code);
    }
}

TEST_F(KgAfeBlock, ClampLevelTruncatesAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double clamp;
        uint64_t level;
    } cases[] = {{64.7, 64}, {0.0, 0}, {-5.0, 0}, {nan, 0}, {1e12, 0x1FFFFFF}};
    for (const auto& c : cases) {
        copy0().dClamp = c.clamp;
        EXPECT_EQ(entry(build(), 9).v >> 12, c.level) << c.clamp;
    }
}

TEST_F(KgAfeBlock, TapCalibrationCountsOnlyWhenAllEightValuesAreNumbers) {
    KdCornerGains& cal = kd_sal(camera_).kdCornerGains;
    cal = KdCornerGains{0xFF, 0, 1.5f, 0.5f, 2.0f, 1.0f, -3.2f, 4.7f, 0.0f, -0.1f};
    const uint8_t* b = build();
    // gain[0..3] = LB, RB, LT, RT: 98304, 32768, 131072 saturated to 17 bits, 65536.
    EXPECT_EQ(entry(b, 16).v, uint64_t{0} | uint64_t{0} << 12 | uint64_t{9} << 24);
    EXPECT_EQ(entry(b, 17).v, 6u | 0x8000u | 0x1000u | uint64_t{65536} << 18);
    EXPECT_EQ(entry(b, 19).v, 0x1FFFFu | uint64_t{32768} << 18);
    EXPECT_EQ(entry(b, 20).v >> 19, 98304u);

    // Seven of eight set, a gain that is no number, an offset past 12 bits.
    struct Case {
        uint16_t mask;
        float gain0, offset0;
        uint64_t product0, offset2x;
    };
    const Case cases[] = {{0x7F, 1.5f, -3.2f, 65536, 0},
                          {0xFF, std::numeric_limits<float>::quiet_NaN(), -3.2f, 65536, 0},
                          {0xFF, 1.5f, std::numeric_limits<float>::infinity(), 65536, 0},
                          {0xFF, 1.5f, 5000.0f, 98304, 0xFFF},
                          {0xFF, -1.0f, 0.0f, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask + c.offset0);
        cal.mask = c.mask;
        cal.MULT_LB = c.gain0;
        cal.OFFSET_LB = c.offset0;
        const uint8_t* k = build();
        EXPECT_EQ(entry(k, 20).v >> 19, c.product0);
        EXPECT_EQ(entry(k, 17).v & 0xFFF, c.offset2x);
    }
}

using KgAfeInit = KgSimTest;

TEST_F(KgAfeInit, StaticRegistersEveryRowAndTheClosingWritesInOrder) {
    open(false);
    camera()->AFldCnt = 3; // a third field row: 16 more registers
    camera()->AFLD[2].SCP[0] = 5;
    camera()->AFLD[2].SCP[1] = 6;
    ASSERT_EQ(kg_afeInit(ctx()), 0);
    const std::vector<tqsim::AfePacket> p = kg_->space().afe_packets();
    ASSERT_EQ(p.size(), 34u + 80 + 8);
    EXPECT_EQ(p[0], (tqsim::AfePacket{0x010, 1}));
    EXPECT_EQ(p[8], (tqsim::AfePacket{0x028, 2})) << "the pattern row count";
    EXPECT_EQ(p[33], (tqsim::AfePacket{0x04F, 0}));
    EXPECT_EQ(p[34], (tqsim::AfePacket{0x800, 24u | 1650u << 13})) << "pattern row 0: HTO 24, 1650";
    EXPECT_EQ(p[34 + 9], (tqsim::AfePacket{0x809, 0x1FFFu | 2u << 20})) << "HBLKMASK 1";
    EXPECT_EQ(p[34 + 64], (tqsim::AfePacket{0x840, 5u | 6u << 13})) << "field row 2 after 2 pattern rows";
    EXPECT_EQ(p[34 + 80 + 2], (tqsim::AfePacket{0x041, 0x29B})) << "LVDel 3";
    EXPECT_EQ(p.back(), (tqsim::AfePacket{0x037, 0u | 32u << 6 | 0x4000u})) << "DOutPhase 0, 32";

    // The fifth write fails: four reach the camera and the answer is 1.
    clear();
    WriterLog::fail_at() = 5;
    EXPECT_EQ(kg_afeInit(ctx()), 1);
    EXPECT_EQ(kg_->space().afe_packets().size(), 4u);
    EXPECT_EQ(WriterLog::calls().size(), 5u);
}

} // namespace
} // namespace kgtest
