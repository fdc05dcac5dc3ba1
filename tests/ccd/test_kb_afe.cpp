// kb AFE programming: gain codes, the bring-up register set and the per-program AFE block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ccd/kb_mode_fixture.h"

namespace {

using kbfake::AfePacket;
using kbfake::device;
using kbmodes::KbModes;

using KbAfe = KbModes;

// Checks how the camera's analog front end is programmed, from single values up to whole register
// sets. kb_setGain turns decibels into register codes; kb_afeInit sends the bring-up packets to
// the fake device, whose record is compared with a hand-built list; kb::LoadAR packs a mode
// request into a block of the 16-slot AfeRing, which entry_of unpacks again. The tests alter the
// fixture's camera or request fields directly before each call, so an expected value follows from
// the fields set just above it.
TEST_F(KbAfe, GainCodes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double min, max;
        int32_t offset_b;
        double gain;
        uint32_t pga, a, b;
    } cases[] = {
        {0.0, 34.0, 0, 9.5, 2, 24, 24},       {0.0, 34.0, 3, 9.5, 2, 24, 108}, // channel B 3 dB higher
        {3.05, 47.3, 0, 3.05, 0, 0, 0},       {3.05, 47.3, 0, 10.75, 3, 0, 0},
        {3.05, 47.3, 0, 60.0, 3, 1021, 1021},                                // coded as 47.3 dB
        {3.05, 47.3, 0, -8.0, 0, 0, 0},                                      // coded as MinGain
        {0.0, 100.0, 0, 50.0, 3, 1023, 1023},                                // more VGA codes than there are
        {0.0, 34.0, 0, 6.0, 1, 7, 7},         {3.05, 47.3, 0, nan, 0, 0, 0}, // not a gain: MinGain
        {3.05, 47.3, 0, inf, 0, 0, 0},        {3.05, 47.3, 0, -inf, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gain << " dB, offset " << c.offset_b);
        camera->MinGain = c.min;
        camera->MaxGain = c.max;
        camera->iGainOffsetB = c.offset_b;
        // No case expects 99, so an output that kb_setGain leaves unwritten shows up as a
        // mismatch.
        uint32_t a = 99, b = 99, pga = 99;
        kb_setGain(camera, c.gain, &a, &b, &pga);
        EXPECT_EQ(pga, c.pga);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

// Packs a clock's two positions and its polarity into one register value: loc(0, 32, 1) is
// 0x12000.
uint32_t loc(uint32_t pos, uint32_t edge, uint32_t polarity) {
    return pos | edge << 8 | polarity << 16;
}

// The bring-up register set of the synthetic text: one pattern row and one field row.
std::vector<AfePacket> synthetic_bring_up() {
    // The order matters as much as the values, since the test compares whole lists. These 24
    // packets, the seven zeros and the three after them make up the 34 that precede the rows.
    std::vector<AfePacket> p = {
        {0x10, 1},
        {0x04, 1},
        {0x05, 0},
        {0x06, 0x200},
        {0x0D, 0},
        {0x17, 0},
        {0x21, 0},
        {0x23, 0},
        {0x28, 1},
        {0x2A, 1},
        {0x2B, 0},
        {0x2C, 0},
        {0x30, loc(0, 32, 1)},
        {0x31, loc(32, 0, 1)},
        {0x32, loc(0, 32, 1)},
        {0x33, loc(0, 8, 1)},
        {0x34, 7},
        {0x35, 0x333333},
        {0x36, 24 | 56 << 6},
        {0x37, 0x4020},
        {0x42, 0},
        {0x43, 3},
        {0x44, 0},
        {0x45, 0xFFFF},
    };
    for (uint32_t r = 0x46; r <= 0x4C; ++r)
        p.push_back({r, 0});
    p.insert(p.end(), {{0x4D, 0x401C}, {0x4E, 0}, {0x4F, 0}});
    // Positions are 13 bits wide and packed two to a word, so 4 | 24 << 13 holds the pair 4 and
    // 24, and full holds 0x1FFF twice.
    const uint32_t full = 0x1FFF | 0x1FFF << 13;
    // Pattern row 0: HTO and HTE 4 24, CT 2 6 0, PT 0 10.
    const uint32_t pattern[16] = {4 | 24 << 13, 0,    0,    4 | 24 << 13, 0,    0,        full, 0x1FFF, 0,
                                  0x1FFF,       full, full, 2 | 6 << 13,  full, 10 << 13, full};
    // Field row 0: SCP 0 4 12, SEL all 0, PBM 0 10.
    const uint32_t field[16] = {4 << 13, 12, 0, 0, 0, 0, 0, full, 0x1FF, 0, 0, 0, 0, 10 << 13, 0, 0};
    for (uint32_t j = 0; j < 16; ++j)
        p.push_back({0x800 + j, pattern[j]});
    // Field rows follow the pattern rows directly, 16 registers to a row; with one pattern row
    // they begin at 0x810.
    for (uint32_t j = 0; j < 16; ++j)
        p.push_back({0x810 + j, field[j]});
    p.insert(p.end(),
             {{0x00, 0xC8}, {0x01, 8}, {0x41, 0x283}, {0x14, 0}, {0x14, 1}, {0x40, 2}, {0x11, 1}, {0x37, 0x4000}});
    return p;
}

TEST_F(KbAfe, BringUpRegisterSet) {
    ASSERT_EQ(camera->APatCnt, 1);
    ASSERT_EQ(camera->AFldCnt, 1);
    EXPECT_EQ(kb_afeInit(h, camera), 0);
    const auto sent = device().afe_packets();
    // 34 leading packets, 16 for each row and 8 closing ones: 74 here.
    EXPECT_EQ(sent.size(), 34u + 16 * 1 + 16 * 1 + 8);
    EXPECT_EQ(sent, synthetic_bring_up());

    // Scalars and more rows move into their places.
    device() = kbfake::Device{};
    // Wider than its register field: only the low four bits arrive, as 0xF << 3 in register 0x41.
    camera->LVDel = 0x1F;
    // Also too wide: 0x41 keeps its low six bits and arrives as 1 in register 0x37, with the
    // second phase placed at bit 6.
    camera->DOutPhase[0] = 0x41;
    camera->DOutPhase[1] = 3;
    camera->HCLKMODE = 1;
    camera->APatCnt = 3;
    camera->AFldCnt = 2;
    camera->AFLD[1].SEL[0] = 1;
    camera->AFLD[1].SEL[4] = 2;
    camera->AFLD[1].SEL[5] = 3;
    camera->AFLD[1].SEL[8] = 0x2001; // masked to 13 bits, shifted by 15
    EXPECT_EQ(kb_afeInit(h, camera), 0);
    const auto more = device().afe_packets();
    ASSERT_EQ(more.size(), 34u + 16 * 3 + 16 * 2 + 8);
    EXPECT_EQ(more[7], (AfePacket{0x23, 1}));
    EXPECT_EQ(more[8], (AfePacket{0x28, 3}));
    // Index of field row 1's first packet: 34 leading ones, 48 for three pattern rows and 16 for
    // field row 0.
    const size_t field1 = 34 + 48 + 16;
    // The row's registers start at 0x840, as four rows lie before it. SEL values sit five bits
    // apart, so SEL[4] lands at bit 20.
    EXPECT_EQ(more[field1 + 5], (AfePacket{0x800 + 16 * 4 + 5, 1 | 2 << 20}));
    // SEL[5] opens the next word, and three places later SEL[8] arrives as 1 at bit 15.
    EXPECT_EQ(more[field1 + 6], (AfePacket{0x800 + 16 * 4 + 6, 3 | 1 << 15}));
    EXPECT_EQ(more[more.size() - 6], (AfePacket{0x41, 0x283 | 0xF << 3}));
    EXPECT_EQ(more.back(), (AfePacket{0x37, 1 | 3 << 6 | 0x4000}));
}

TEST_F(KbAfe, EveryPacketIsSentAfterAFailure) {
    // The third and the fortieth packet are refused with different status bits, so the result
    // shows whether both were kept.
    device().fail_nth = {{kKbAfeSerial, 3, 1}, {kKbAfeSerial, 40, 4}};
    // Statuses are combined with OR; returning just the first or the last would give 1 or 4
    // instead of 5.
    EXPECT_EQ(kb_afeInit(h, camera), 1 | 4);
    int attempts = 0;
    for (const auto& a : device().log)
        attempts += a.kind == 'w' && a.address == kKbAfeSerial;
    // All 74 packets are attempted, and the record of accepted ones lacks just the two refused.
    EXPECT_EQ(attempts, 74);
    EXPECT_EQ(device().afe_packets().size(), 72u);
}

TEST_F(KbAfe, UnsupportedTypeWritesNothing) {
    // The values lie close to accepted ones or differ in sign or leading digit, which catches a
    // loose comparison of the type.
    for (int32_t type : {0, 11, 9971, 29971, -9970}) {
        SCOPED_TRACE(type);
        camera->AFE = type;
        tqtest::CaptureStderr quiet;
        EXPECT_EQ(kb_afeInit(h, camera), 11);
        EXPECT_TRUE(device().writes.empty());
    }
    // The counterpart to the refusals: without it, a function that rejected everything would pass.
    camera->AFE = 29970;
    EXPECT_EQ(kb_afeInit(h, camera), 0);
}

// A block entry: code, register and data.
struct Entry {
    uint32_t code, reg, data;
    bool operator==(const Entry&) const = default;
};
Entry entry_of(const uint8_t* block, int i) {
    // An entry is five bytes, lowest first, gathered into a 40-bit number.
    uint64_t v = 0;
    for (int b = 0; b < 5; ++b)
        v |= uint64_t{block[5 * i + b]} << (8 * b);
    // The low 3 bits are the code, the next 12 the register and the top 25 the data. Bytes 27 80
    // 00 00 00 (hex) make 0x8027: code 7, register 4, data 1.
    return {static_cast<uint32_t>(v & 7), static_cast<uint32_t>((v >> 3) & 0xFFF), static_cast<uint32_t>(v >> 15)};
}

class KbAfeBlock : public KbModes {
  protected:
    void SetUp() override {
        KbModes::SetUp();
        // A real mode request supplies consistent values; the tests then edit a copy of it and
        // leave the queued one alone.
        ASSERT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), 0);
        r = *head();
        // A slot number other than 0 makes its byte in the block recognizable.
        r.bySlot = 7;
        tw = std::make_unique<tTWORK>();
    }
    // Each call fills the next ring slot, so the returned block stays intact until the ring has
    // gone all the way round.
    const uint8_t* load(int32_t skip = 0) {
        const int slot = kb::LoadAR(camera, &r, *tw, skip);
        return tw->AfeRing[slot];
    }
    tXMODE r;
    std::unique_ptr<tTWORK> tw;
};

// Mode 0 of the synthetic text, gain 6 dB (PGA 1, VGA 7), Vsub 10 V, clamp 64, line positions
// 0 3 5 7 16 0, SynPos 16, Htotal 28, channel option 2.
TEST_F(KbAfeBlock, EntriesOfARequest) {
    // Entry 4 of the table depends on this value, so a changed mode text fails here with a clear
    // cause.
    ASSERT_EQ(r.mode.SynPos, 16);
    // Codes 5 and 6 appear as pairs on one register, which lets it carry two values, such as the
    // gains of channels A and B. Entry 19 holds half of Htotal as its register, 28 / 2 = 14.
    const Entry golden[24] = {
        {7, 0x04, 1},
        {5, 0x05, 7},
        {6, 0x05, 7},
        {7, 0x2B, 0},
        {7, 0x4D, 16 | 0x4000},
        {6, 0x809, 0x1FFF | 2 << 21}, // pattern row 0's register 9; HBLKMASK 0 XOR channel option 2
        {7, 0x819, 0 | 3 << 13},      // field registers of field row 0 after one pattern row
        {7, 0x81A, 5 | 7 << 13},
        {7, 0x81B, 16},
        {7, 0x06, 64},
        {7, 0x30, loc(0, 32, 1)},
        {5, 0x31, loc(32, 0, 1)},
        {6, 0x31, loc(32, 0, 0)}, // inverted
        {7, 0x32, loc(0, 32, 1)},
        {7, 0x33, loc(0, 8, 1)},
        {7, 0x35, 0x333333},
        {0, 0, 0},
        {0, 0, 0},
        {7, 0x36, 24 | 56 << 6},
        {2, 14, 65536u << 7 & 0x1FFFFFF},
        {0, 0, 0},
        {7, 0x14, 0},
        {7, 0x14, 1},
        {4, 0, 0}, // no register: checked below
    };
    // A negative skip shows that all four bytes at the block's end carry the sign.
    const uint8_t* block = load(-2);
    for (int i = 0; i < 23; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry_of(block, i), golden[i]);
    }
    // Entry 23: code 4, then Vsub code 180 (18 x 10 V), Dac0 180, Dac1 90, Dac2 0.
    EXPECT_EQ(block[115] & 7, 4);
    uint64_t v = 0;
    for (int b = 0; b < 5; ++b)
        v |= uint64_t{block[115 + b]} << (8 * b);
    // Four 8-bit values follow the 3-bit code without gaps; 180, 180, 90 and 0 make 0x5AB4B4.
    EXPECT_EQ(v >> 3, uint64_t{180 | 180 << 8 | 90 << 16});
    EXPECT_EQ(block[120], 12) << "effective bit depth";
    EXPECT_EQ(block[121], 7) << "ring slot";
    EXPECT_EQ(block[122], 0x39);
    EXPECT_EQ(block[123], 0x30);
    EXPECT_EQ(block[124] | block[125] << 8 | block[126] << 16 | block[127] << 24, -2);
}

TEST_F(KbAfeBlock, LineParameterAndDacEntries) {
    // Half of this is 0x1234, of which the entry's 12-bit register field keeps 0x234.
    r.mode.Htotal = 0x2468;
    r.mode.HW_BinX = 10; // (10 - 1) & 7
    // Only the low four bits, 0xB, fit between the binning bits and the multiplier.
    r.mode.HW_Aux = 0x1B;
    // Cut to 17 bits, which turns it into 0x1ABCD.
    r.dwMult = 0x3ABCD;
    // Nine bits wide, so that losing the top one, leaving 0xAA, proves it cannot spill into Dac1's
    // byte.
    r.mode.Dac0 = 0x1AA;
    r.mode.Dac1 = 0x55;
    r.mode.Dac2 = 0x7F;
    struct Case {
        double vsub;
        uint32_t code;
    } cases[] = {{10.0, 180}, {0.0, 0}, {14.1, 254}, {14.2, 255}, {-5.0, 255}, {1e300, 255}};
    // The code is 18 per volt, rounded: 14.1 V gives 253.8 and so 254. From 14.2 V (255.6) on it
    // stays at 255, and a negative voltage yields 255 as well, not 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vsub);
        r.dVsub = c.vsub;
        const uint8_t* block = load();
        EXPECT_EQ(entry_of(block, 19), (Entry{2, 0x234, 1 | 0xB << 3 | uint32_t{0x1ABCD} << 7}));
        uint64_t v = 0;
        for (int b = 0; b < 5; ++b)
            v |= uint64_t{block[115 + b]} << (8 * b);
        EXPECT_EQ(v & 7, 4u);
        EXPECT_EQ(v >> 3, uint64_t{c.code | 0xAA << 8 | 0x55 << 16 | uint32_t{0x7F} << 24});
    }
}

TEST_F(KbAfeBlock, ChannelOptionsPlaceTheHorizontalClocks) {
    struct Case {
        // Option 1 splits register 0x30 into a code 5 and a code 6 entry, the second with its
        // polarity inverted; option 2 does this to 0x31. Option 0 writes 0x31 twice with equal
        // values.
        int32_t option;
        Entry e10, e11, e12;
        uint32_t x;
    } cases[] = {
        {0, {7, 0x30, loc(0, 32, 1)}, {5, 0x31, loc(32, 0, 1)}, {6, 0x31, loc(32, 0, 1)}, 0},
        {1, {5, 0x30, loc(0, 32, 1)}, {6, 0x30, loc(0, 32, 0)}, {7, 0x31, loc(32, 0, 1)}, 1},
        {2, {7, 0x30, loc(0, 32, 1)}, {5, 0x31, loc(32, 0, 1)}, {6, 0x31, loc(32, 0, 0)}, 2},
    };
    // XORed with options 0, 1 and 2 this gives 0x13, 0x12 and 0x11. Bit 4 would land on bit 25,
    // outside the data field, so the entries differ only in the low bits.
    camera->HBLKMASK = 0x13;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        r.mode.CH_REV = c.option;
        const uint8_t* block = load();
        EXPECT_EQ(entry_of(block, 10), c.e10);
        EXPECT_EQ(entry_of(block, 11), c.e11);
        EXPECT_EQ(entry_of(block, 12), c.e12);
        // Bits 21-25; the entry's data field ends at bit 24.
        EXPECT_EQ(entry_of(block, 5).data, (0x1FFFu | ((0x13 ^ c.x) & 0x1F) << 21) & 0x1FFFFFF);
    }
}

TEST_F(KbAfeBlock, SeventeenthBlockReusesSlotZero) {
    for (int i = 0; i < 17; ++i) {
        r.dVsub = i; // every block different
        // The skip value doubles as a stamp: byte 124 tells later which call filled a slot.
        const int slot = kb::LoadAR(camera, &r, *tw, i);
        EXPECT_EQ(slot, i % 16);
        const uint8_t* block = tw->AfeRing[slot];
        EXPECT_EQ(block[122], 0x39);
        EXPECT_EQ(block[123], 0x30);
        EXPECT_EQ(block[124], i);
    }
    // After 17 blocks the next free slot is 1, and slot 0 holds the last block, with stamp 16 in
    // place of 0.
    EXPECT_EQ(tw->iAfeSlot, 1);
    EXPECT_EQ(tw->AfeRing[0][124], 16) << "the seventeenth block in slot 0";
}

} // namespace
