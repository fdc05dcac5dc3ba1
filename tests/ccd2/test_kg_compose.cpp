// kg TG composition: the step emitters' kg rules, the readout line-end stretch, and the triggered and
// free-run programs word for word against hand-derived tables on the small text (1 tick = 1 us).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "kg_context.h"

namespace kgtest {
namespace {

using Step = std::array<uint32_t, 4>;

std::vector<Step> program(const tkgTWORK& w) {
    std::vector<Step> out;
    for (int i = 0; i < w.stepCount; ++i)
        out.push_back({w.steps[i][0], w.steps[i][1], w.steps[i][2], w.steps[i][3]});
    return out;
}

void expect_program(const tkgTWORK& w, const std::vector<Step>& expected) {
    const std::vector<Step> got = program(w);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got[i][k], expected[i][k]) << "step " << i << " word " << k;
}

using KgSteps = KgContext;

TEST_F(KgSteps, ValueWord6000TakesTheLinkedStepsFlagBitsAndAPastTheArrayLinkCopiesNothing) {
    tkgTWORK& w = up();
    w.tgFreq = 1e6;
    nb_ClearSteps(&w);
    for (int i = 0; i < 6; ++i)
        SAL_KG_PT1(&w, 1, "H1US", 0, -1, 0);
    w.steps[5][2] = 0x3FC06; // bits 10-17: 0xFF
    const int n = SAL_KG_PT1(&w, 0x1234, "H1US", 0, -1, 0x6005);
    EXPECT_EQ(w.steps[n][1], 0xFFu) << "the high count 1 gives way to the linked bits";
    EXPECT_EQ(w.steps[n][3], 0x6005u);
    // A value word that is no link keeps the count; a link past the 129 steps copies nothing.
    const int m = SAL_KG_PT1(&w, 0x1234, "H1US", 0, -1, 0x7005);
    EXPECT_EQ(w.steps[m][1], 0x2u);
    const int k = SAL_KG_PT1(&w, 0x1000, "H1US", 0, -1, 0x60FF);
    EXPECT_EQ(w.steps[k][1], 0x3u);
}

TEST_F(KgSteps, TheStepEndingAtTheShutterDropsFlag800AndKeepsTheClockReset) {
    struct Case {
        uint32_t repeat; // with splitAt 3, after a step that ran once
        uint32_t flags;
        uint32_t cut_flags; // the entry flags the cut step leaves in the step before it
        int steps;
    };
    const Case cases[] = {
        {3, 0x8800, 0x8000, 3}, // the clock reset: ends exactly at the shutter
        {5, 0x8800, 0x8000, 4}, // cut: the remainder runs after the shutter
        {5, 0x0800, 0x0000, 4}, // no reset: the shutter comes after 2 runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags + c.repeat);
        tkgTWORK& w = up();
        w.tgFreq = 1e6;
        nb_ClearSteps(&w);
        w.splitOn = 1;
        w.splitAt = 3;
        w.splitDone = 0;
        SAL_KG_PT1(&w, 1, "H10US", 0, -1, 0);
        const int last = SAL_KG_PT(&w, c.repeat, "SWP1", c.flags, -1, 0xC003);
        ASSERT_EQ(w.stepCount, c.steps);
        EXPECT_EQ(last, c.steps - 1);
        EXPECT_EQ(w.steps[0][2] & 0x3FF00, c.cut_flags);
        EXPECT_EQ(w.steps[1][3], 0xC003u);
        EXPECT_EQ(w.steps[1][2] & 0x3FF00, 0x0800u) << "the shutter step: the flags without 0x8000";
        EXPECT_STREQ(w.log[2].name, "SHT");
        EXPECT_EQ(w.log[2].repeat, 2);
        if (c.steps == 4) {
            EXPECT_EQ(w.steps[2][2] & 0x3FF00, 0x0800u) << "the remainder likewise";
        }
    }
}

using KgLineEnd = KgContext;

TEST_F(KgLineEnd, TheLastWordBeforeTheEndWordTakesTheLargerOfTheLinkAndTheAfeTerms) {
    struct Case {
        int bandwidth;
        int32_t hto; // largest HTO of the mode's pattern row
        uint32_t ch_rev;
        uint32_t expected; // the stretched word
        int ticks;
    };
    const Case cases[] = {
        {100, 0, 0x00, 0x00010, 17},                             // link: 100 px x 2 B x 1 MHz / 12.5 MB/s = 16
        {100, 0, 0x80, 0x00020, 33},                             // four bytes a pixel
        {100, 200, 0x00, 0x00034, 53},                           // AFE: tick 2 + 200 / 4 = 52
        {0, 0, 0x00, 0x00002, 3},                                // no bandwidth: no link term
        {-5, 0, 0x00, 0x00002, 3},     {1, 0, 0x00, 0x00008, 0}, // 1600 ticks fit; see below for the refusal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        camera_->iBusSpeed = c.bandwidth;
        camera_->APAT[0].HTO[2] = c.hto;
        copy0().mode.CH_REV = static_cast<int32_t>(c.ch_rev);
        uint32_t words[4] = {0x01000, 0x00002, 0xC5008, 0xFFFFF};
        const int t = SAL_KG_AdjRD(&ctx_, words, 4, 0);
        if (c.ticks == 0) {
            EXPECT_EQ(t, 1601);
            EXPECT_EQ(words[2], 0xC5640u);
            continue;
        }
        EXPECT_EQ(t, c.ticks);
        EXPECT_EQ(words[2], 0xC5000u | (c.expected & 0xFFF)) << "the levels of bits 12-19 stay";
        EXPECT_EQ(words[3], 0xFFFFFu);
    }
    // A line end past the 12-bit tick would wrap to an early tick: refused, words unchanged.
    camera_->iBusSpeed = 1;
    copy0().dwOutWidth = 3000;
    uint32_t words[4] = {0x01000, 0x00002, 0x00008, 0xFFFFF};
    EXPECT_EQ(SAL_KG_AdjRD(&ctx_, words, 4, 0), 0);
    EXPECT_EQ(words[2], 0x00008u);
    // Only the last word closes the sequence: a second end word before it is the line end, timed from the
    // word before it (tick 8, 16 ticks for the link).
    camera_->iBusSpeed = 100;
    copy0().dwOutWidth = 100;
    camera_->APAT[0].HTO[2] = 0;
    uint32_t padded[4] = {0x01000, 0x00008, 0xFFFFF, 0xFFFFF};
    EXPECT_EQ(SAL_KG_AdjRD(&ctx_, padded, 4, 0), 17);
    EXPECT_EQ(padded[1], 0x00008u);
    EXPECT_EQ(padded[2], 0xFF010u);
    EXPECT_EQ(padded[3], 0xFFFFFu);
}

// ---- Triggered program ----

using KgTriggered = KgContext;

// Addresses of the small text in a step's word 0: H1US 0, H10US 0x1000, SHT 0x2000, SWP1 0x3000,
// HSWP 0x4000, RP0 0x5000, RD10 0x6000, RD11 0x8000 (word 1's address bits are 0 for all).
TEST_F(KgTriggered, WithoutExposureTheProgramJumpsBackTwiceAndLinksStepFourToTheStepTenBefore) {
    copy0().dExposure = 0.0;
    ASSERT_EQ(SAL_KG_CalculateTG_Trig(&ctx_, &up()), 0);
    expect_program(up(), {
                             {0x1001, 0, 0x8001, 0},         // 1 H1US
                             {0x0001, 0, 0x8002, 0x8000},    // 2 H10US, AFE slot 0
                             {0x1001, 0, 0x8003, 0},         // 3 H1US (A)
                             {0x1001, 0x20, 0x8004, 0x6009}, // 4 H10US: linked to step 10 (index 9) of pass 1
                             {0x1001, 0, 0xC005, 0},         // 5 H10US (B)
                             {0x2001, 0, 0x0006, 0xC005},    // 6 H10US
                             {0x8002, 0, 0x0007, 0},         // 7 SHT
                             {0x100C, 0, 0x0008, 0},         // 8 RD11 x 10
                             {0x100D, 0, 0x8004, 0},         // 9 H10US, back to B
                             {0x2001, 0, 0x800A, 0},         // 10 H1US
                             {0x5001, 0, 0xC40B, 0xC005},    // 11 SHT (C)
                             {0x3001, 0, 0x000C, 0},         // 14 RP0
                             {0x4003, 0, 0x000D, 0},         // 15 SWP1 x 2
                             {0x8004, 0, 0x100E, 0},         // 16 HSWP
                             {0x3008, 0, 0x000F, 0},         // 17 RD11 x 4
                             {0x100A, 0, 0x8010, 0},         // 18 SWP1 x 2
                             {0x0001, 0, 0x8002, 0x4000},    // 19 H10US (D), back to A
                             {0x0001, 0, 0x0012, 0},         // 20 H1US, never reached
                         });
    const uint32_t mask[6] = {0, 3, 7, 0, 0, 0};
    EXPECT_EQ(0, memcmp(copy0().dwLinePos, mask, sizeof mask));
    // C to D: SHT 2 + RP0 30 + 2 x SWP1 5 + HSWP 20 + 4 x RD11 17 + 2 x SWP1 5 + H10US 10.
    for (float f : up().frameTime)
        EXPECT_NEAR(f, 150e-6f, 1e-9f);
    EXPECT_EQ(up().rdWords, 8);
}

TEST_F(KgTriggered, AnExposurePlacesWholeLinesAndMicrosecondsAfterTheShutter) {
    copy0().dExposure = 60e-6; // less RP_offs 2 us: 58 us = (3 - 1) lines of 17 us + 24 us
    ASSERT_EQ(SAL_KG_CalculateTG_Trig(&ctx_, &up()), 0);
    const tkgTWORK& w = up();
    ASSERT_EQ(w.stepCount, 20);
    const std::vector<Step> got = program(w);
    EXPECT_EQ(got[10], (Step{0x8001, 0, 0x080B, 0xC005})); // C, then the lines with entry flag 0x800
    EXPECT_EQ(got[11], (Step{0x0003, 0, 0x080C, 0}));      // RD11 x 2
    EXPECT_EQ(got[12], (Step{0x501B, 0, 0xC40D, 0}));      // H1US x 24
    EXPECT_EQ(got[18], (Step{0x0001, 0, 0x8002, 0x4000})); // D jumps back to A
    EXPECT_EQ(got[8][2], 0x8004u);                         // step 9 back to B
    for (float f : w.frameTime)
        EXPECT_NEAR(f, 208e-6f, 1e-9f);
}

TEST_F(KgTriggered, ExposureCountsPast24BitsAndMissingReadoutsAreRefused) {
    copy0().dExposure = 400.0; // 400 s in 1 us units
    EXPECT_EQ(SAL_KG_CalculateTG_Trig(&ctx_, &up()), 1);
    copy0().dExposure = 0.0;
    strcpy(copy0().mode.RD, "RDX");
    EXPECT_EQ(SAL_KG_CalculateTG_Trig(&ctx_, &up()), 1);
}

// ---- Free-run program ----

using KgFreeRun = KgContext;

TEST_F(KgFreeRun, TheFirstPassMeasuresAndTheSecondPlacesTheExposure) {
    // 100 us: w = 100 - RP_offs 2 - H1US 1 = 97 us; the frame's end covers 79 us (1 + 2 x 5 + 4 x 17), so
    // one more line (17) and two 1 us units; the shutter sits 9 runs before the end (A: 4 runs).
    copy0().dExposure = 100e-6;
    copy1() = copy0();
    ASSERT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0);
    expect_program(up(), {
                             {0x0001, 0, 0x8801, 0},      // P1 H1US
                             {0x3001, 0, 0x0002, 0xC004}, // P2 H1US, A = 4
                             {0x4003, 0, 0x0003, 0},      // P3 SWP1 x 2
                             {0x6004, 0, 0x1804, 0},      // P4 HSWP
                             {0x6008, 0, 0x0805, 0},      // P5 RD10 x 4
                             {0x3009, 0, 0x0806, 0},      // P6 RD10 x 1 (extraPrev)
                             {0x000B, 0, 0x0807, 0},      // P7 SWP1 x 2
                             {0x000D, 0, 0x8808, 0},      // P8 H1US x 2 (fillPrev)
                             {0x5001, 0, 0x4409, 0xC009}, // C1 H1US, B = 9
                             {0x1002, 0, 0x000A, 0x8000}, // C2 RP0, AFE slot 0
                             {0x3006, 0, 0x000B, 0x4000}, // C3 H10US x 4
                             {0x4008, 0, 0x000C, 0},      // C4 SWP1 x 2
                             {0x8009, 0, 0x180D, 0},      // C5 HSWP
                             {0x800D, 0, 0x080E, 0},      // C6 RD11 x 4
                             {0x300E, 0, 0x080F, 0},      // C7 RD11 x 1 (extraCur)
                             {0x0010, 0, 0x0810, 0},      // C8 SWP1 x 2
                             {0x0012, 0, 0x8808, 0},      // C9 H1US x 2, back to C1
                         });
    const uint32_t mask[6] = {0, 3, 8, 0, 0, 0};
    EXPECT_EQ(0, memcmp(copy0().dwLinePos, mask, sizeof mask));
    // Readout only: 1 + 30 + 40 + 10 + 20 + 68 + 10 + 1 us; with the exposure 17 + 1 more.
    EXPECT_NEAR(up().frameTime[0], 180e-6f, 1e-9f);
    EXPECT_NEAR(up().frameTime[1], 198e-6f, 1e-9f);
    EXPECT_EQ(up().frameTime[2], up().frameTime[0]);
    EXPECT_EQ(up().frameTime[3], up().frameTime[1]);
}

TEST_F(KgFreeRun, AResetGivesTwoCurrentPartsOnlyTheSecondLoopingAndKeepsThePreviousFillers) {
    copy0().dExposure = 100e-6;
    copy0().bModeChanged = 1; // reset pending
    copy1() = copy0();
    ASSERT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0);
    const std::vector<Step> got = program(up());
    // P1-P8 without P6 (extraPrev stays 0), then C1-C9 twice.
    ASSERT_EQ(got.size(), 7u + 9 + 9);
    EXPECT_EQ(got[3][2] & 0x3FF00, 0x0800u) << "P5 enters with 0x800 under a reset";
    EXPECT_EQ(got[6][0] & 0xFFF, 0x00Bu) << "fillPrev stays 1";
    EXPECT_EQ(got[15][2] & 0xFF, 16u) << "the first current part falls through";
    EXPECT_EQ(got[24][2] & 0xFF, 16u) << "the second loops to its own C1";
    EXPECT_EQ(got[9][3], 0x4001u) << "C3 carries aux 1";
    EXPECT_EQ(got[11][2] & 0x3FF00, 0x0800u) << "C6 of the first part: 0x800";
    EXPECT_EQ(got[20][2] & 0x3FF00, 0x1800u) << "C6 of the second part: 0x1800";
}

TEST_F(KgFreeRun, ShortExposuresAndTheShutterStep) {
    // Shorter than RP_offs + one H1US: w = 0, nothing covered, every run after: B = 16 runs.
    copy0().dExposure = 1e-6;
    copy1() = copy0();
    ASSERT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0);
    EXPECT_EQ(up().steps[7][3], 0xC000u | 16) << "B counts the runs C9 back to C1";
    EXPECT_EQ(up().log[up().stepCount - 1].repeat, 1) << "fillCur 1";
    EXPECT_EQ(up().stepCount, 15) << "no extra lines before or after";

    // All but one run inside the exposure (w = 178.2 us: RP0's run ends at 179, C1's at 178 once
    // RP_offs is taken off): B = 0, so C3-C5 enter with 0x800 and C1's value is 0xC000.
    copy0().dExposure = 181.2e-6;
    copy1() = copy0();
    ASSERT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0);
    EXPECT_EQ(up().steps[8][3] & 0xFFF, 0u);
    EXPECT_EQ(up().steps[9][2] & 0x3FF00, 0x0800u);
    EXPECT_EQ(up().steps[10][2] & 0x3FF00, 0x0800u);
    EXPECT_EQ(up().steps[11][2] & 0x3FF00, 0x0800u);

    // With NCR and an "SHT" sequence the positions are 0xFFF and the shutter step is cut in at B.
    camera_->NCR = 1;
    copy0().dExposure = 100e-6;
    copy1() = copy0();
    ASSERT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0);
    EXPECT_EQ(up().splitOn, 1);
    EXPECT_EQ(up().steps[1][3], 0xCFFFu);
    int shutters = 0;
    for (int i = 0; i < up().stepCount; ++i)
        shutters += strcmp(up().log[i].name, "SHT") == 0 ? 1 : 0;
    EXPECT_EQ(shutters, 2) << "one in the previous-mode part, one in the current one";
}

} // namespace
} // namespace kgtest
