// kb timing-generator programs: steps, shutter insertion, composition of whole programs (golden
// tables worked out by hand), exposure placement, line positions and mode timing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ccd/kb_mode_fixture.h"
#include "core/status_thread.h"

namespace {

using namespace kbmodes;
using kbfake::device;

struct Words {
    uint32_t w[4];
};

constexpr uint32_t kUnknown = 0xFF;
// The sequence a step runs: the step before it names it when it falls through to it (the
// program's first step is H1US; a step after a jump is not named).
uint32_t pattern_of(const tTWORK& tw, int k) {
    if (k == 0) return kH1US;
    const uint32_t* prev = tw.Steps[k - 1];
    if ((prev[2] & 0xFF) != static_cast<uint32_t>(k)) return kUnknown;
    return ((prev[1] >> 12) & 0xF) << 4 | ((prev[0] >> 12) & 0xF);
}
// The flag word a step runs with, held by the step before it.
uint32_t flags_of(const tTWORK& tw, int k) {
    return k == 0 ? 0 : tw.Steps[k - 1][2] & ~0xFFu;
}
std::vector<uint32_t> patterns(const tTWORK& tw) {
    std::vector<uint32_t> out;
    for (int k = 0; k < tw.pc; ++k)
        out.push_back(pattern_of(tw, k));
    return out;
}
int count(const std::vector<uint32_t>& v, uint32_t p) {
    return static_cast<int>(std::count(v.begin(), v.end(), p));
}

class KbCompose : public KbModes {
  protected:
    void SetUp() override {
        KbModes::SetUp();
        tw = std::make_unique<tTWORK>();
    }
    // A request for the mode as SetMode builds it (its preview is in twPreview).
    tXMODE request(uint32_t mode, uint32_t exposure_us) {
        camera->dwModeIndex = mode; // not a mode change
        EXPECT_EQ(kb::SetMode(h, camera, exposure_us, mode, 0, 0, 0, 0), 0);
        return *head();
    }
    // A work area bound to the text's sequences and a request, for single steps.
    tTWORK& bare(tXMODE& r) {
        *tw = tTWORK{};
        tw->pSeq = camera->Seq;
        tw->nSeq = static_cast<uint32_t>(camera->nSeq);
        tw->pMode = &r;
        return *tw;
    }
    void expect_steps(const tTWORK& t, const std::vector<Words>& golden) {
        ASSERT_EQ(t.pc, static_cast<int>(golden.size()));
        for (size_t k = 0; k < golden.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "step " << k);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(t.Steps[k][i], golden[k].w[i]) << "word " << i;
        }
    }
    void expect_timing(const float* t, double t0, double t1, double t2, double t3) {
        EXPECT_NEAR(t[0], t0, 1e-9);
        EXPECT_NEAR(t[1], t1, 1e-9);
        EXPECT_NEAR(t[2], t2, 1e-9);
        EXPECT_NEAR(t[3], t3, 1e-9);
    }
    std::unique_ptr<tTWORK> tw;
};

TEST_F(KbCompose, SingleStepsAndJumps) {
    tXMODE r = request(0, 50);
    tTWORK& t = bare(r);
    EXPECT_EQ(kb::getTS(t, "RD1"), 7);
    EXPECT_EQ(kb::getTS(t, "RD"), -1);
    // Nothing for 0 repeats or an unknown name.
    EXPECT_EQ(kb::PT1(t, 0, "RD1", 0, -1, 0), 0);
    EXPECT_EQ(kb::PT1(t, 3, "NOPE", 0, -1, 0), 0);
    EXPECT_EQ(t.pc, 0);

    EXPECT_EQ(kb::PT1(t, 1, "H1US", kStepCountReset, -1, 0), 0);
    EXPECT_EQ(kb::PT1(t, 5, "RD1", kStepActiveLines | kStepUserFlag, -1, 0x77), 1);
    EXPECT_EQ(t.Steps[0][0], 0xE001u) << "end count 1, RD1's pattern low nibble";
    EXPECT_EQ(t.Steps[0][2], 0x31801u) << "falls through to step 1 with its flags";
    EXPECT_EQ(t.Steps[1][0], 6u);
    EXPECT_EQ(t.Steps[1][3], 0x77u);
    EXPECT_EQ(t.StepInfo[1].repeats, 5u);
    EXPECT_DOUBLE_EQ(t.StepInfo[1].seconds, 100e-6);
    // A jump back to step 1 carries bits 12-15 of words 0 and 1 and bits 8-15 of word 2 of step 0,
    // not its end count and not flag bits 16 and 17.
    EXPECT_EQ(kb::PT1(t, 2, "RP0", 0, 1, 0), 2);
    EXPECT_EQ(t.Steps[1][0], 6u | 0x0000u) << "RP0's low nibble is 0";
    EXPECT_EQ(t.Steps[1][1], 0x1000u) << "RP0's high nibble";
    EXPECT_EQ(t.Steps[2][0], 8u | 0xE000u);
    EXPECT_EQ(t.Steps[2][1], 0u);
    EXPECT_EQ(t.Steps[2][2], 1u | 0x1800u);
    // A jump to step 0 copies nothing; the step after a jump is not fallen through to.
    EXPECT_EQ(kb::PT1(t, 1, "H10US", 0, 0, 0), 3);
    EXPECT_EQ(t.Steps[3][2], 0u);
    EXPECT_EQ(t.Steps[3][0], 9u);
    EXPECT_EQ(t.Steps[2][0], 8u | 0xE000u) << "step 2 jumps, so step 3's pattern is not added";
}

TEST_F(KbCompose, ShutterGoesBeforeOrInsideTheStepThatReachesIt) {
    tXMODE r = request(0, 50);
    add_shutter_sequence();
    tTWORK& t = bare(r);
    t.bShutter = 1;
    // Position 1 right after a count reset: "SHT" first, the step whole after it.
    t.dwShutterPos = 1;
    EXPECT_EQ(kb::PT(t, 5, "RD1", kStepCountReset, -1, 0x1234), 1);
    ASSERT_EQ(t.pc, 2);
    EXPECT_EQ(t.StepInfo[0].repeats, 2u);
    EXPECT_DOUBLE_EQ(t.StepInfo[0].seconds, 3e-6);
    EXPECT_EQ(t.Steps[0][3], 0u);
    EXPECT_EQ(t.StepInfo[1].repeats, 5u) << "not shortened";
    EXPECT_EQ(t.Steps[1][3], 0x1234u);
    EXPECT_EQ(t.Steps[0][2] & ~0xFFu, kStepCountReset);
    EXPECT_EQ(t.bShutterDone, 1u);

    // A step across the position is cut in three; only the first piece resets the count and
    // carries the value word.
    tTWORK& u = bare(r);
    u.bShutter = 1;
    kb::PT(u, 1, "H1US", 0, -1, 0);
    u.dwShutterPos = 4;
    EXPECT_EQ(kb::PT(u, 10, "RD1", kStepCountReset | kStepUserFlag, 9, 0x55), 3);
    ASSERT_EQ(u.pc, 4);
    EXPECT_EQ(u.StepInfo[1].repeats, 3u);
    EXPECT_EQ(u.StepInfo[2].repeats, 2u);
    EXPECT_EQ(u.StepInfo[3].repeats, 7u);
    EXPECT_EQ(u.Steps[1][3], 0x55u);
    EXPECT_EQ(u.Steps[3][3], 0u);
    EXPECT_EQ(u.Steps[0][2] & ~0xFFu, kStepCountReset | kStepUserFlag);
    EXPECT_EQ(u.Steps[1][2] & ~0xFFu, kStepUserFlag);
    EXPECT_EQ(u.Steps[2][2] & ~0xFFu, kStepUserFlag);
    EXPECT_EQ(u.Steps[1][0] & 0xFFF, 3u) << "end counts run on from the reset";
    EXPECT_EQ(u.Steps[2][0] & 0xFFF, 5u);
    EXPECT_EQ(u.Steps[3][0] & 0xFFF, 12u);
    EXPECT_EQ(u.Steps[3][2] & 0xFF, 9u) << "the last piece keeps the jump";
    // Once per count period.
    u.dwShutterPos = 14;
    kb::PT(u, 10, "RD1", 0, -1, 0);
    EXPECT_EQ(u.pc, 5);
}

TEST_F(KbCompose, AHundredAndTwentyNinthStepIsRefused) {
    tXMODE r = request(0, 50);
    tTWORK& t = bare(r);
    for (int k = 0; k < kTGMaxSteps; ++k)
        ASSERT_EQ(kb::PT1(t, 1, "H1US", 0, -1, 0), k);
    EXPECT_EQ(t.bOverflow, 0u);
    EXPECT_EQ(kb::PT1(t, 1, "H1US", 0, -1, 0), kTGMaxSteps);
    EXPECT_EQ(t.pc, kTGMaxSteps);
    EXPECT_EQ(t.bOverflow, 1u);
    EXPECT_EQ(t.Steps[kTGMaxSteps][0], 0u) << "the spare entry stays untouched";
}

// Mode 0, one field, exposure 50 us, the old request the same: see the fixture for the
// sequences. The charge-transfer flags 0xC400 include the count reset. Derivation in short: NB = NA = 11 lines, 9 lines
// dumped (SWP8 + SWP1); the exposure walk over the RP0 block fits H1US, H10US and SWP1 (best 18 us, 19 passes beyond),
// so the shutter sits at pass 19 and the 32 us left make 33 closing H1US passes (W, and Y1 for
// the old readout).
TEST_F(KbCompose, GoldenOneFieldProgram) {
    request(0, 50);
    const std::vector<Words> golden = {
        {0x0001, 0, 0x8001, 0},      {0x2001, 0, 0x8002, 0},      {0x2001, 0, 0x0003, 0xC013},
        {0xC002, 0, 0x0004, 0},      {0xE003, 0, 0x21005, 0},     {0xE005, 0, 0x31006, 0},
        {0x2010, 0, 0x0007, 0},      {0xA011, 0, 0x0008, 0},      {0x4012, 0, 0x0009, 0},
        {0x2013, 0, 0x000A, 0},      {0x0014, 0, 0x000B, 0},      {0x0035, 0x1000, 0xC40C, 0},
        {0x2001, 0, 0x800D, 0x8000}, {0x2001, 0, 0x000E, 0xC013}, {0xC002, 0, 0x000F, 0x4000},
        {0xE003, 0, 0x21010, 0},     {0xE005, 0, 0x31011, 0},     {0x2010, 0, 0x0012, 0},
        {0xA011, 0, 0x0013, 0},      {0x4012, 0, 0x0014, 0},      {0x2013, 0, 0x0015, 0},
        {0x0014, 0, 0x0016, 0},      {0x0035, 0x1000, 0xC40C, 0}, {0x0036, 0, 0x0018, 0},
    };
    const tTWORK& t = camera->twPreview;
    expect_steps(t, golden);
    EXPECT_EQ(t.StepInfo[11].repeats, 33u);
    EXPECT_EQ(t.StepInfo[22].repeats, 33u);
    expect_timing(camera->modeTiming, 1456e-6, 1488e-6, 1456e-6, 1488e-6);
    expect_timing(camera->modeTimingMax, 1456e-6, 1488e-6, 1456e-6, 1488e-6);
    expect_timing(t.fTiming, 1456e-6, 1488e-6, 1456e-6, 1488e-6);
    const uint32_t positions[6] = {0, 3, 5, 7, 16, 0};
    EXPECT_EQ(memcmp(head()->dwLinePos, positions, sizeof positions), 0);
}

// Mode 1, two fields, exposure 50 us: NB = NA = 6, 14 lines dumped (SWP8 + SWP4 + SWP2); the
// walk fits H1US, H10US, SWP2 and SWP4 (best 43 us, 14 passes beyond), 7 us left: W = Y1 = 8.
TEST_F(KbCompose, GoldenTwoFieldProgram) {
    request(1, 50);
    const std::vector<Words> golden = {
        {0x0001, 0, 0x8001, 0},      {0x2001, 0, 0x8002, 0},      {0x2001, 0, 0x0003, 0xC00E},
        {0xC002, 0, 0x0004, 0},      {0xE003, 0, 0x21005, 0},     {0xE005, 0, 0x31006, 0},
        {0x200B, 0, 0x0007, 0},      {0xA00C, 0, 0x0008, 0},      {0x800D, 0, 0x0009, 0},
        {0x600E, 0, 0x000A, 0},      {0x200F, 0, 0x000B, 0},      {0x0010, 0, 0x000C, 0},
        {0x2018, 0x1000, 0xC40D, 0}, {0x2001, 0, 0x800E, 0x8000}, {0x2001, 0, 0x000F, 0xC00E},
        {0xC002, 0, 0x0010, 0},      {0xE003, 0, 0x21011, 0},     {0xE005, 0, 0x31012, 0},
        {0x200B, 0, 0x0013, 0},      {0xA00C, 0, 0x0014, 0},      {0x800D, 0, 0x0015, 0},
        {0x600E, 0, 0x0016, 0},      {0x200F, 0, 0x0017, 0},      {0x0010, 0, 0x0018, 0},
        {0x0018, 0x1000, 0xC419, 0}, {0x2001, 0, 0x801A, 0x8000}, {0x2001, 0, 0x001B, 0xC00E},
        {0xC002, 0, 0x001C, 0x4000}, {0xE003, 0, 0x2101D, 0},     {0xE005, 0, 0x3101E, 0},
        {0x200B, 0, 0x001F, 0},      {0xA00C, 0, 0x0020, 0},      {0x800D, 0, 0x0021, 0},
        {0x600E, 0, 0x0022, 0},      {0x200F, 0, 0x0023, 0},      {0x0010, 0, 0x0024, 0},
        {0x2018, 0x1000, 0xC40D, 0}, {0x0019, 0, 0x0026, 0},
    };
    const tTWORK& t = camera->twPreview;
    expect_steps(t, golden);
    expect_timing(camera->modeTiming, 981e-6, 988e-6, 1962e-6, 1976e-6);
    const uint32_t positions[6] = {0, 3, 5, 7, 11, 0};
    EXPECT_EQ(memcmp(head()->dwLinePos, positions, sizeof positions), 0);
}

TEST_F(KbCompose, FieldBlocksFollowTheFieldCount) {
    struct Case {
        uint32_t mode, fields;
        int rp2, rp1, rp0;
    } cases[] = {{0, 1, 0, 0, 1}, {1, 2, 0, 1, 1}, {2, 3, 1, 1, 1}, {1, 4, 0, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        tXMODE r = request(c.mode, 50);
        r.mode.dwFields = c.fields; // four fields only by a direct call: requests refuse them
        EXPECT_EQ(kb::SetMode2Device(h, camera, &r, &r, *tw, 0), 0);
        const auto p = patterns(*tw);
        EXPECT_EQ(count(p, kRP2), c.rp2);
        EXPECT_EQ(count(p, kRP1), c.rp1);
        EXPECT_EQ(count(p, kRP0), c.rp0);
    }
}

TEST_F(KbCompose, SkippedOldReadoutKeepsOnlyItsFrameAndExtraReads) {
    camera->bSkipOldReadout = 1;
    request(0, 5000);
    const tTWORK& t = camera->twPreview;
    // H1US, H1US, H10US, H10US, then the extra reads (5 ms less 23 us: 49 lines, 77 us left).
    const std::vector<uint32_t> head_steps = {kH1US, kH1US, kH10US, kH10US, kRD1, kH1US, kRP0};
    const auto p = patterns(t);
    ASSERT_GE(p.size(), head_steps.size());
    EXPECT_EQ(std::vector<uint32_t>(p.begin(), p.begin() + 7), head_steps);
    EXPECT_EQ(t.StepInfo[4].repeats, 49u);
    EXPECT_EQ(t.StepInfo[5].repeats, 78u);
    EXPECT_EQ(flags_of(t, 4), 0u) << "X2 reads carry no line flags";
}

TEST_F(KbCompose, BusBitDepthLimitsTheRequest) {
    struct Case {
        int32_t chunk, payload;
        uint32_t bus;
        int result;
    } cases[] = {
        {3072, 3056, 16, 0}, // 698 bits a pixel's time: no limit
        {3072, 50, 10, 11},  // 8 * 50 / (28 * 1.25) = 11.4: 10
        {3072, 40, 8, 11},   // 9.1: 8
        {2000, 50, 16, 0},   // small chunks go twice per frame: 22.9
        {3072, 5, 8, 11},    // 1.1: at least 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << " " << c.payload);
        camera->iChunk = c.chunk;
        camera->iPayload = c.payload;
        EXPECT_EQ(kb::SetMode(h, camera, 50, 0, 0, 0, 0, 0), c.result);
        ASSERT_NE(head(), nullptr) << "queued all the same";
        EXPECT_EQ(head()->dwBusBitDepth, c.bus);
        EXPECT_EQ(head()->dwEffBitDepth, std::min(12u, c.bus));
    }
}

TEST_F(KbCompose, ExposureBelowTheReadoutOffsetCountsAsOffsetPlusOneMicrosecond) {
    std::vector<std::vector<uint32_t>> programs;
    for (uint32_t exposure : {0u, 1u, 2u}) {
        request(0, exposure);
        const tTWORK& t = camera->twPreview;
        programs.emplace_back(&t.Steps[0][0], &t.Steps[t.pc][0]);
    }
    EXPECT_EQ(programs[0], programs[1]);
    EXPECT_EQ(programs[0], programs[2]);
    // 3 us end inside the last H1US pass already: all 22 passes of the RP0 block lie beyond.
    EXPECT_EQ(camera->twPreview.Steps[13][3], 0xC000u | 22);
}

TEST_F(KbCompose, LongOneFieldExposureAddsReadsAndPasses) {
    camera->iPPTB = 1; // 73 lines per transfer buffer
    request(0, 20000);
    const tTWORK& t = camera->twPreview;
    // RP0 block: RP0, H10US (shutter at pass 1), H10US, HSWP, RD x 2, RD x 11, Z1, Z2, H10US,
    // SWP8, SWP1, H10US, W x H1US.
    const int r1 = 14; // after the old readout's 12 steps and its X1 and X2 reads
    ASSERT_EQ(pattern_of(t, r1), kRP0);
    EXPECT_EQ(t.Steps[r1][3] & 0xFFFF, 0x8000u);
    EXPECT_EQ(t.Steps[r1 + 1][3], 0xC001u) << "N = 1";
    EXPECT_EQ(pattern_of(t, r1 + 6), kRD1);
    EXPECT_EQ(t.StepInfo[r1 + 6].repeats, 73u) << "Z1 up to the lines of a buffer";
    EXPECT_EQ(flags_of(t, r1 + 6), kStepActiveLines);
    EXPECT_EQ(t.StepInfo[r1 + 7].repeats, 112u) << "Z2: the rest of the 185 reads";
    EXPECT_EQ(flags_of(t, r1 + 7), 0u);
    EXPECT_EQ(pattern_of(t, r1 + 12), kH1US);
    EXPECT_EQ(t.StepInfo[r1 + 12].repeats, 95u) << "W";
    // The old readout gets the same treatment: X1 73, X2 112, Y1 93.
    EXPECT_EQ(t.StepInfo[7].repeats, 73u);
    EXPECT_EQ(flags_of(t, 7), kStepActiveLines);
    EXPECT_EQ(t.StepInfo[8].repeats, 112u);
    EXPECT_EQ(t.StepInfo[13].repeats, 93u);
    // The frame period, from ticks at 1 MHz.
    const double ticks = 50 + 10 + 10 + 20 + 2 * 100 + 11 * 100 + 73 * 100 + 112 * 100 + 10 + 40 + 5 + 10 + 95 * 1;
    EXPECT_NEAR(camera->modeTiming[3], ticks / camera->modes[0].TG_Freq, 1e-9);
}

TEST_F(KbCompose, MultiFieldOverrunLengthensOnlyTheRP0Block) {
    request(1, 5000);
    const tTWORK& t = camera->twPreview;
    const auto p = patterns(t);
    EXPECT_EQ(count(p, kRP1), 2) << "the frame loop composed twice";
    EXPECT_EQ(count(p, kRP0), 2);
    for (int k = 1; k < t.pc; ++k) {
        if (p[k] == kRP1) {
            // RP1 block: RP1 .. H10US, then straight on to RP0: no extra reads, no H1US passes.
            int j = k + 1;
            while (p[j] != kRP0) {
                EXPECT_NE(p[j], kH1US) << "step " << j;
                if (p[j] == kRD1) {
                    EXPECT_TRUE(t.StepInfo[j].repeats == 2 || t.StepInfo[j].repeats == 6);
                }
                ++j;
            }
        }
    }
    // The second run's RP0 block: 30 extra reads (no Z1 step) and 39 closing passes; its trigger
    // tag counts the second run.
    std::vector<int> rp1, rp0;
    for (int k = 0; k < t.pc; ++k) {
        if (p[k] == kRP1) rp1.push_back(k);
        if (p[k] == kRP0) rp0.push_back(k);
    }
    ASSERT_EQ(rp1.size(), 2u);
    ASSERT_EQ(rp0.size(), 2u);
    const int last = rp0[1];
    EXPECT_EQ(t.Steps[last + 1][3], 0xC000u) << "N = 0";
    EXPECT_EQ(t.Steps[last + 2][3], 0x4001u);
    EXPECT_EQ(flags_of(t, last + 5), kStepActiveLines);
    EXPECT_EQ(t.StepInfo[last + 6].repeats, 30u);
    EXPECT_EQ(flags_of(t, last + 6), 0u) << "Z2 reads";
    EXPECT_EQ(pattern_of(t, last + 12), kH1US);
    EXPECT_EQ(t.StepInfo[last + 12].repeats, 39u);
    // Only the second run is sent.
    for (int k = rp1[0]; k < rp1[1]; ++k)
        EXPECT_EQ(flags_of(t, k) & 0x30000, 0u) << "step " << k;
    EXPECT_EQ(flags_of(t, rp1[1] + 5), kStepActiveLines);
}

TEST_F(KbCompose, FlashModePlacesNoShutterInTheFrameLoop) {
    camera->iFlashMode = 1;
    request(0, 50);
    const tTWORK& t = camera->twPreview;
    EXPECT_EQ(t.Steps[2][3], 0xC003u) << "old readout: M = 3";
    EXPECT_EQ(t.Steps[13][3], 0xC000u) << "hNew = 0";
    EXPECT_EQ(t.StepInfo[22].repeats, 1u) << "the minimal exposure only: W stays 1";
    EXPECT_EQ(t.StepInfo[11].repeats, 33u) << "the old frame's exposure is the requested one";
}

TEST_F(KbCompose, AfterAnArmedPreLoadTheFieldTimesRunFromTheExtraRead) {
    camera->dwTrigPhase = 1;
    tXMODE shot = request(1, 50);
    shot.dwTrigPhase = 1;
    tXMODE armed = shot;
    armed.dwTrigPhase = 3;
    armed.bArm = 1;
    ASSERT_EQ(kb::SetMode2Device(h, camera, &armed, &shot, *tw, 0), 0);
    // Old readout of the pre-load: 2 black and 1 data line, 19 lines dumped (SWP8 x 2, SWP2,
    // SWP1), 23 closing passes; T1 runs from its extra read (none: the H10US after it) to the
    // RP1 block's data step, T3 on to the RP0 block's.
    expect_timing(tw->fTiming, 981e-6, 1028e-6, 1962e-6, 2016e-6);
    expect_timing(camera->modeTiming, 981e-6, 1028e-6, 1962e-6, 2016e-6);
    // The pre-load itself keeps the timing the context holds.
    camera->modeTiming[3] = 0.5f;
    armed.dwTrigPhase = 3;
    ASSERT_EQ(kb::SetMode2Device(h, camera, &armed, &armed, *tw, 0), 0);
    EXPECT_EQ(camera->modeTiming[3], 0.5f);
}

TEST_F(KbCompose, LinePositions) {
    struct Case {
        int32_t vblack, ct;
        uint32_t positions[6];
    } cases[] = {
        {2, 0, {0, 3, 5, 7, 16, 0}},
        {2, 5, {0, 3, 5, 0, 0, 0}},
        {0, 0, {0, 3, 14, 0, 0, 0}}, // 3 + 11 data lines
        {0, 5, {0, 3, 14, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vblack << " " << c.ct);
        camera->modes[0].VblackT = c.vblack;
        camera->APAT[0].CT[2] = c.ct;
        request(0, 50);
        EXPECT_EQ(memcmp(head()->dwLinePos, c.positions, sizeof c.positions), 0)
            << head()->dwLinePos[2] << " " << head()->dwLinePos[3] << " " << head()->dwLinePos[4];
    }
    // The extra reads count too.
    camera->modes[0].VblackT = 2;
    camera->APAT[0].CT[2] = 0;
    camera->iPPTB = 1;
    request(0, 20000);
    EXPECT_EQ(head()->dwLinePos[4], 7u + 11 + 73 + 112 - 2);
}

TEST_F(KbCompose, ZeroLengthPassesAddNoReads) {
    tXMODE r = request(0, 20000);
    r.dwBitDepth = 8; // the bus limit falls to 8 bits without a line time
    for (int i = 0; i < camera->nSeq; ++i)
        if (strcmp(camera->Seq[i].name, "RD1") == 0 || strcmp(camera->Seq[i].name, "H1US") == 0)
            camera->Seq[i].ticks = 0;
    ASSERT_EQ(kb::SetMode2Device(h, camera, &r, &r, *tw, 0), 0);
    for (int k = 0; k < tw->pc; ++k)
        EXPECT_LE(tw->StepInfo[k].repeats, 11u) << "step " << k;
}

// kvSetMode through the status thread; kvGetModeTiming then reports the request's timing.
TEST_F(KbCompose, ModeTimingAfterKvSetMode) {
    ASSERT_EQ(camera_status_start(h), 0);
    camera->iPPTB = 1;
    ASSERT_EQ(kvSetMode(handle, 20000, 0, 0, 0, 0, 0), 0);
    int polls = 0;
    while (kvIsSetModeComplete(handle) != 1 && polls < 100)
        ++polls;
    ASSERT_LT(polls, 100);
    float t[4] = {};
    ASSERT_EQ(kvGetModeTiming(handle, &t[0], &t[1], &t[2], &t[3]), 0);
    int ticks = 0;
    for (const auto& [name, passes] : std::vector<std::pair<const char*, int>>{{"RP0", 1},
                                                                               {"H10US", 2},
                                                                               {"HSWP", 1},
                                                                               {"RD1", 2 + 11 + 73 + 112},
                                                                               {"H10US", 2},
                                                                               {"SWP8", 1},
                                                                               {"SWP1", 1},
                                                                               {"H1US", 95}})
        for (int i = 0; i < camera->nSeq; ++i)
            if (strcmp(camera->Seq[i].name, name) == 0) ticks += passes * camera->Seq[i].ticks;
    EXPECT_NEAR(t[3], ticks / camera->modes[0].TG_Freq, 1e-9);
    EXPECT_GT(t[0], 0.0f);
    EXPECT_EQ(camera_status_stop(h), 0);
}

} // namespace
