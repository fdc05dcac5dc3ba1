// nb TG programs word for word on L814.TM's strip mode (mode 3): free run with and without the shutter cut
// and with a resettling frame, the triggered idle and exposure programs, the PIV program. The tables were
// derived from the text and the composition rules, not from this code's output; how the telling words come
// about is worked out beside each table.
#include <gtest/gtest.h>

#include <string>

#include "ccd2/nb.h"
#include "ccd2/nb_compose_fixture.h"

namespace {

// What the words are made of (mode 3, 24 MHz TG clock, one channel, 12 bits per pixel):
// - Sequence addresses: the reader packs the ordinary sequences' words in text order, two words an
//   address from 256: H1US 256, H10US 258, SHT 261, SWP1 263 (SWP2 267), HSWP 274, RP0 277; 48 words.
//   The readout pair goes to cache slot 2 (slots of twice the longest readout, 28 words): words
//   48 + 2 x 28 = 104 on, so RD10 (the previous mode's RD1) at 256 + 104 / 2 = 0x134 and RD11 at
//   256 + (104 + 12) / 2 = 0x13A.
// - A step carries its successor's address: the low nibble in word 0 bits 12-15 and
//   ((address & 0x1F0) ^ 0x100) << 8 in word 1: H1US 0/0, H10US 0x2000/0, SHT 0x5000/0, SWP1 0x7000/0,
//   HSWP 0x2000/0x1000, RP0 0x5000/0x1000, RD10 0x4000/0x3000, RD11 0xA000/0x3000. Word 2 is the
//   successor's index with the successor's entry flags; words 0 and 1 also hold the running count.
// - RD1 (3500 ticks in the text) ends its line at its eleventh word, before its end word: the AFE term
//   puts it at 0x71A + (3350 + 12) / 2 = 3499 ticks, past the link term of 3472 x 1.5 B x 24 MHz /
//   40.32 MB/s = 3100: the pair runs the text's 3500 ticks, 145.833 us a line.
// - Lines: n = 64 + 1 = 65 readout runs; the field is mode 0's 10 + 2504 + 2 + 2 = 2518 lines, so the rest
//   of a free-run frame is 2518 - 65 = 2453 SWP1 runs (2.375 us each). A transfer holds
//   ceil(100 x 5040 x 8 / (3472 x 12)) = 97 lines.
struct Step {
    uint32_t w0, w1, w2, w3;
};

// Free run, 5 ms, previous = current (no splice change). The exposure E = 5000 - 2 (RP_offs) - 1 (the
// first H1US) = 4997 us, measured back from the loop's end: 1 us of H1US and 2103 SWP1 runs make
// 4995.625 us, the 2104th passes E. So the exposure starts after 350 of the 2453 SWP1 runs, at running
// count 1 + 1 + 4 + 1 + 65 + 350 = 422 of the current frame (417 of the previous frame: H1US, HSWP, 65
// readout runs, 350); the 1.375 us left give trunc(1.375 + 0.5) + 1 = 2 H1US runs at the frame ends.
// With the shutter cut (NCR 1 and an SHT sequence) the cut is the two-run SHT step after count 417 and
// 422 (steps 5 and 14, counts 0x1A3 and 0x1A8) and steps 1 and 8 carry 0xCFFF.
const Step kFreeRunCut[] = {
    {0x00001, 0x00000, 0x08001, 0x00000}, //  0 H1US x1
    {0x02001, 0x01000, 0x00002, 0x0CFFF}, //  1 H1US x1
    {0x04002, 0x03000, 0x31003, 0x00000}, //  2 HSWP x1
    {0x07043, 0x00000, 0x00004, 0x00000}, //  3 RD10 x65
    {0x051A1, 0x00000, 0x00005, 0x00000}, //  4 SWP1 x350
    {0x071A3, 0x00000, 0x00006, 0x00000}, //  5 SHT x2
    {0x009DA, 0x00000, 0x00007, 0x00000}, //  6 SWP1 x2103
    {0x009DC, 0x00000, 0x08008, 0x00000}, //  7 H1US x2
    {0x05001, 0x01000, 0x04C09, 0x0CFFF}, //  8 H1US x1
    {0x02002, 0x00000, 0x0080A, 0x08005}, //  9 RP0 x1
    {0x02006, 0x01000, 0x0080B, 0x04000}, // 10 H10US x4
    {0x0A007, 0x03000, 0x3180C, 0x00000}, // 11 HSWP x1
    {0x07048, 0x00000, 0x0080D, 0x00000}, // 12 RD11 x65
    {0x051A6, 0x00000, 0x0080E, 0x00000}, // 13 SWP1 x350
    {0x071A8, 0x00000, 0x0080F, 0x00000}, // 14 SHT x2
    {0x009DF, 0x00000, 0x00810, 0x00000}, // 15 SWP1 x2103
    {0x009E1, 0x00000, 0x08008, 0x00000}, // 16 H1US x2
};

// Without the cut (NCR 0) the counts ride in the value words: 0xC000 + 417 = 0xC1A1, 0xC000 + 422 = 0xC1A6.
const Step kFreeRunValueCut[] = {
    {0x00001, 0x00000, 0x08001, 0x00000}, //  0 H1US x1
    {0x02001, 0x01000, 0x00002, 0x0C1A1}, //  1 H1US x1
    {0x04002, 0x03000, 0x31003, 0x00000}, //  2 HSWP x1
    {0x07043, 0x00000, 0x00004, 0x00000}, //  3 RD10 x65
    {0x009D8, 0x00000, 0x00005, 0x00000}, //  4 SWP1 x2453
    {0x009DA, 0x00000, 0x08006, 0x00000}, //  5 H1US x2
    {0x05001, 0x01000, 0x04C07, 0x0C1A6}, //  6 H1US x1
    {0x02002, 0x00000, 0x00808, 0x08005}, //  7 RP0 x1
    {0x02006, 0x01000, 0x00809, 0x04000}, //  8 H10US x4
    {0x0A007, 0x03000, 0x3180A, 0x00000}, //  9 HSWP x1
    {0x07048, 0x00000, 0x0080B, 0x00000}, // 10 RD11 x65
    {0x009DD, 0x00000, 0x0080C, 0x00000}, // 11 SWP1 x2453
    {0x009DF, 0x00000, 0x08006, 0x00000}, // 12 H1US x2
};

// A substrate step above 0.1 V resettles: one frame of the current mode before the loop (steps 8-16, its
// readout entered without the active-line flags 0x31000), the loop from step 17; the H10US value carries
// the reset flag (0x4001) and the previous frame's end keeps its single H1US.
const Step kFreeRunResettle[] = {
    {0x00001, 0x00000, 0x08001, 0x00000}, //  0 H1US x1
    {0x02001, 0x01000, 0x00002, 0x0CFFF}, //  1 H1US x1
    {0x04002, 0x03000, 0x31003, 0x00000}, //  2 HSWP x1
    {0x07043, 0x00000, 0x00004, 0x00000}, //  3 RD10 x65
    {0x051A1, 0x00000, 0x00005, 0x00000}, //  4 SWP1 x350
    {0x071A3, 0x00000, 0x00006, 0x00000}, //  5 SHT x2
    {0x009DA, 0x00000, 0x00007, 0x00000}, //  6 SWP1 x2103
    {0x009DB, 0x00000, 0x08008, 0x00000}, //  7 H1US x1
    {0x05001, 0x01000, 0x04C09, 0x0CFFF}, //  8 H1US x1
    {0x02002, 0x00000, 0x0080A, 0x08005}, //  9 RP0 x1
    {0x02006, 0x01000, 0x0080B, 0x04001}, // 10 H10US x4
    {0x0A007, 0x03000, 0x0080C, 0x00000}, // 11 HSWP x1
    {0x07048, 0x00000, 0x0080D, 0x00000}, // 12 RD11 x65
    {0x051A6, 0x00000, 0x0080E, 0x00000}, // 13 SWP1 x350
    {0x071A8, 0x00000, 0x0080F, 0x00000}, // 14 SHT x2
    {0x009DF, 0x00000, 0x00810, 0x00000}, // 15 SWP1 x2103
    {0x009E1, 0x00000, 0x08011, 0x00000}, // 16 H1US x2
    {0x05001, 0x01000, 0x04C12, 0x0CFFF}, // 17 H1US x1
    {0x02002, 0x00000, 0x00813, 0x08005}, // 18 RP0 x1
    {0x02006, 0x01000, 0x00814, 0x04001}, // 19 H10US x4
    {0x0A007, 0x03000, 0x31815, 0x00000}, // 20 HSWP x1
    {0x07048, 0x00000, 0x00816, 0x00000}, // 21 RD11 x65
    {0x051A6, 0x00000, 0x00817, 0x00000}, // 22 SWP1 x350
    {0x071A8, 0x00000, 0x00818, 0x00000}, // 23 SHT x2
    {0x009DF, 0x00000, 0x00819, 0x00000}, // 24 SWP1 x2103
    {0x009E1, 0x00000, 0x08011, 0x00000}, // 25 H1US x2
};

// Triggered idle program (flip word 0): the AFE slot 5 in step 1 (0x8005), 97 lines to flush (0x61 + 1 =
// count 0x62 of step 3), the loop from step 8 back to step 4 (word 2 0x08804: index 4, flags 0x8000 + A).
const Step kTriggeredIdle[] = {
    {0x02001, 0x00000, 0x08801, 0x00000}, //  0 H1US x1
    {0x02001, 0x00000, 0x08802, 0x08005}, //  1 H10US x1
    {0x0A001, 0x03000, 0x31803, 0x07000}, //  2 H10US x1
    {0x02062, 0x00000, 0x08804, 0x00000}, //  3 RD11 x97
    {0x02001, 0x00000, 0x0C805, 0x00000}, //  4 H10US x1
    {0x05001, 0x00000, 0x00806, 0x0C005}, //  5 H10US x1
    {0x0A002, 0x03000, 0x00807, 0x00000}, //  6 SHT x1
    {0x0200C, 0x00000, 0x00808, 0x00000}, //  7 RD11 x10
    {0x0200D, 0x00000, 0x08804, 0x00000}, //  8 H10US x1
};

// Triggered exposure, 10 ms: d = 9998 us; k = trunc(9998 / 145.833) - 1 = 67 readout runs, then
// trunc(9998 - 67 x 145.833 + 0.5) = 227 H1US runs; the transfer of 2 + 64 + 2 + 2 + 1 = 71 lines and the
// rest 2518 - 71 - 97 = 2350 SWP1 runs. Only step 0 enters with the phase flags A (0x800), and no step
// carries the first step's entry: every word 2 holds B (0) with 0x8000, 0xC400 or 0x31000.
const Step kTriggeredExposure[] = {
    {0x05001, 0x00000, 0x08001, 0x00000}, //  0 H1US x1
    {0x0A001, 0x03000, 0x00002, 0x0C005}, //  1 SHT x1
    {0x00044, 0x00000, 0x00003, 0x00000}, //  2 RD11 x67
    {0x05127, 0x01000, 0x0C404, 0x00000}, //  3 H1US x227
    {0x02001, 0x01000, 0x00005, 0x08005}, //  4 RP0 x1
    {0x0A002, 0x03000, 0x31006, 0x00000}, //  5 HSWP x1
    {0x07049, 0x00000, 0x00007, 0x00000}, //  6 RD11 x71
    {0x02977, 0x00000, 0x00008, 0x00000}, //  7 SWP1 x2350
    {0x00978, 0x00000, 0x00009, 0x05001}, //  8 H10US x1
};

// PIV, exposure 1 ms (P0 18, P1 7, P2 = T3 29, T1 5, T2 21 ms): T4 = 8 ms, T5 = max(24.00 ms, 47 ms).
// The early readout of trunc(7000 / 145.833 - 2) = 46 runs is cut at T1: 34 runs end at 4960.33 us,
// 39 H1US at 4999.33, the H10US marker (flags 0x800), the other 12 runs; trunc(7000 - 6759.33 + 0.5) = 241
// H1US, the SHT exposure start at 7 ms, trunc((8000 - 7002.33) / 145.833 - 2) = 4 runs, 414 H1US, the
// first transfer; T2 falls in its SWP1 rest: 1087 runs end at 20999.5 us, no H1US, the marker, 1263 runs;
// then trunc(47000 - 24009.13 + 0.5) = 22991 H1US (count 0x64EA across words 0 and 1) and the second
// transfer.
const Step kPiv[] = {
    {0x00001, 0x00000, 0x08001, 0x00000}, //  0 H1US x1
    {0x0A001, 0x03000, 0x00002, 0x08005}, //  1 H1US x1
    {0x00023, 0x00000, 0x00003, 0x00000}, //  2 RD11 x34
    {0x0204A, 0x00000, 0x00804, 0x00000}, //  3 H1US x39
    {0x0A04B, 0x03000, 0x00005, 0x00000}, //  4 H10US x1
    {0x00057, 0x00000, 0x00006, 0x00000}, //  5 RD11 x12
    {0x05148, 0x00000, 0x08007, 0x00000}, //  6 H1US x241
    {0x0A001, 0x03000, 0x00008, 0x0C005}, //  7 SHT x1
    {0x00005, 0x00000, 0x00009, 0x00000}, //  8 RD11 x4
    {0x051A3, 0x01000, 0x0400A, 0x00000}, //  9 H1US x414
    {0x021A4, 0x01000, 0x0000B, 0x08005}, // 10 RP0 x1
    {0x0A1A5, 0x03000, 0x3100C, 0x00000}, // 11 HSWP x1
    {0x071EC, 0x00000, 0x0000D, 0x00000}, // 12 RD11 x71
    {0x0262B, 0x00000, 0x0080E, 0x00000}, // 13 SWP1 x1087
    {0x0762C, 0x00000, 0x0000F, 0x00000}, // 14 H10US x1
    {0x00B1B, 0x00000, 0x00010, 0x00000}, // 15 SWP1 x1263
    {0x054EA, 0x01006, 0x04011, 0x00000}, // 16 H1US x22991
    {0x024EB, 0x01006, 0x00012, 0x08005}, // 17 RP0 x1
    {0x0A4EC, 0x03006, 0x31013, 0x00000}, // 18 HSWP x1
    {0x07533, 0x00006, 0x00014, 0x00000}, // 19 RD11 x71
    {0x02E61, 0x00006, 0x00015, 0x00000}, // 20 SWP1 x2350
    {0x00E62, 0x00006, 0x00016, 0x05001}, // 21 H10US x1
};

// Mode 3 with the readout pair in cache slot 2 and the next AFE block in slot 5; phase flags A 0x800, B 0.
struct L814Strip : nbtest::L814Compose {
    L814Strip() {
        w->rdSlot = 2;
        w->afeSlot = 5;
    }
    tXMODE request(double exposure_s, uint32_t trigger = 0, uint32_t flip = 0) const {
        tXMODE x = L814Compose::request(3, exposure_s, trigger, flip);
        x.dwStepFlagsOld = 0;
        return x;
    }
    template <size_t N> void expect_program(const Step (&golden)[N]) const {
        ASSERT_EQ(w->stepCount, static_cast<int>(N));
        for (size_t i = 0; i < N; ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i << " " << w->log[i].name << " x" << w->log[i].repeat);
            EXPECT_EQ(w->steps[i][0], golden[i].w0);
            EXPECT_EQ(w->steps[i][1], golden[i].w1);
            EXPECT_EQ(w->steps[i][2], golden[i].w2);
            EXPECT_EQ(w->steps[i][3], golden[i].w3);
        }
    }
};

TEST(NbComposeGolden, FreeRunWithTheShutterCut) {
    L814Strip k;
    tXMODE p = k.request(0.005), c = k.request(0.005);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 1), 0);
    k.expect_program(kFreeRunCut);
    // Frame times from the loop start: 1 + 21.375 + 40 + 42.667 + 65 x 145.833 + 2453 x 2.375 + 1 us in the
    // measuring pass; the shutter step (2 x 2 us) and the second H1US run add 5 us in the second.
    EXPECT_FLOAT_EQ(k.w->frameTime[0], 15411.083333e-6f);
    EXPECT_FLOAT_EQ(k.w->frameTime[1], 15416.083333e-6f);
    EXPECT_EQ(c.dwLinePos[2], 3u + 65u) << "no filler readout runs";
}

TEST(NbComposeGolden, FreeRunWithTheCutInTheValueWords) {
    L814Strip k;
    k.c->NCR = 0;
    tXMODE p = k.request(0.005), c = k.request(0.005);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 1), 0);
    k.expect_program(kFreeRunValueCut);
    EXPECT_FLOAT_EQ(k.w->frameTime[1], 15412.083333e-6f);
}

TEST(NbComposeGolden, FreeRunWithAResettlingFrame) {
    L814Strip k;
    tXMODE p = k.request(0.005), c = k.request(0.005);
    c.dVsub = p.dVsub + 0.2;
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &p, &c, k.w, 1), 0);
    k.expect_program(kFreeRunResettle);
}

TEST(NbComposeGolden, TriggeredIdleAndExposure) {
    L814Strip k;
    tXMODE idle = k.request(0.01, 1, 0);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &idle, &idle, k.w, 1), 0);
    k.expect_program(kTriggeredIdle);
    k.w->afeSlot = 5;
    tXMODE expo = k.request(0.01, 1, 1);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &expo, &expo, k.w, 1), 0);
    k.expect_program(kTriggeredExposure);
    // 1 (SHT, 2 us) + 67 x 145.833 + 227 + 21.375 + 42.667 + 71 x 145.833 + 2350 x 2.375 + 10 us.
    EXPECT_FLOAT_EQ(k.w->frameTime[0], 26009.291667e-6f);
}

TEST(NbComposeGolden, PivMarksItsEventsOnTheMicrosecondGrid) {
    L814Strip k;
    tXMODE c = k.request(0.001, 1 | 0x20, 1);
    ASSERT_EQ(SetMode2Device(nullptr, k.c, &c, &c, k.w, 1), 0);
    k.expect_program(kPiv);
    EXPECT_DOUBLE_EQ(c.dNbTiming[kNbPivT4], 8e-3);
    EXPECT_FLOAT_EQ(k.w->frameTime[0], 63009.583333e-6f);
}

} // namespace
