// kv modes and the timing program: descriptors, the mode request, the step writer and the composer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ccd/kv_fixture.h"

namespace {

using kbfake::device;
using kvtest::KvCamera;

class KvModes : public KvCamera {
  protected:
    void SetUp() override {
        KvCamera::SetUp();
        bring_up();
    }
    const tKVPROGRAM& p() const { return camera->kv; }
    // The sequence a step's successor runs, from the pattern address the step carries.
    std::string next_name(uint32_t step) const {
        const uint32_t* s = p().KvSteps[step];
        const uint32_t address = ((s[0] >> 12) & 0xF) | (((s[1] >> 12) & 0xF) << 4);
        for (int k = 0; k < camera->nSeq; ++k)
            if ((static_cast<uint32_t>(camera->Seq[k].start) & 0xFF) == address) return camera->Seq[k].name;
        return "?";
    }
    void dump() const {
        for (uint32_t k = 0; k < p().nKvSteps; ++k)
            printf("%2u: %08X %08X %08X %08X rep %d sec %g next %s\n", k, p().KvSteps[k][0], p().KvSteps[k][1],
                   p().KvSteps[k][2], p().KvSteps[k][3], p().KvStepInfo[k].repeats, p().KvStepInfo[k].seconds,
                   next_name(k).c_str());
    }
};

// Mode 1 with 10 ms from the shipped ticks: R0 = 975 lines of the field's packets (974 lines x 2624 pixels
// in 3072-pixel packets, plus one), D8 = 0, firstLine 0; pattern addresses of the successor in bits 12-15
// of words 0 and 1 (SWP1 at 289, RP1F0 at 382, H7US at 347, H1US at 353); steps with bit 15 in their
// flags restart the end count; the loop count 906 is what is left of the block after 10 ms.
const uint32_t kMode1Short[][4] = {
    {0x00001001, 0x00002000, 0x00000001, 0x00000000}, {0x0000E002, 0x00007000, 0x0000C402, 0x00000000},
    {0x00005001, 0x00001000, 0x00008003, 0x00000000}, {0x00000002, 0x00000000, 0x00000004, 0x0000838A},
    {0x00005005, 0x00001000, 0x00000005, 0x00000000}, {0x00000007, 0x00000000, 0x00000006, 0x00000000},
    {0x000013D6, 0x00002000, 0x00000007, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000008, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C009, 0x00000000}, {0x0000D00C, 0x00008000, 0x0000C00A, 0x00000000},
    {0x00005001, 0x00001000, 0x0000800B, 0x00000000}, {0x00000002, 0x00000000, 0x0000000C, 0x0000838A},
    {0x00005005, 0x00001000, 0x0000000D, 0x00000000}, {0x00000007, 0x00000000, 0x0000000E, 0x00000000},
    {0x000013D6, 0x00002000, 0x0000000F, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000010, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C011, 0x00000000}, {0x0000E00C, 0x00007000, 0x0000E412, 0x00000000},
    {0x00005001, 0x00001000, 0x00008013, 0x00000000}, {0x00000002, 0x00000000, 0x00000014, 0x0000838A},
    {0x00005005, 0x00001000, 0x00000015, 0x00000000}, {0x00000007, 0x00000000, 0x00001016, 0x00000000},
    {0x000013D6, 0x00002000, 0x00000017, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000018, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C019, 0x00000000}, {0x0000D00C, 0x00008000, 0x0000E01A, 0x00000000},
    {0x00005001, 0x00001000, 0x0000801B, 0x00000000}, {0x00000002, 0x00000000, 0x0000001C, 0x0000838A},
    {0x00005005, 0x00001000, 0x0000001D, 0x00000000}, {0x00000007, 0x00000000, 0x0000101E, 0x00000000},
    {0x000013D6, 0x00002000, 0x0000001F, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000020, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C021, 0x00000000}, {0x0000E00C, 0x00007000, 0x0000E412, 0x00000000},
};

TEST_F(KvModes, DescriptorsFollowTheTimingText) {
    const uint32_t expected[10][7] = {
        {1280, 960, 1, 2, 2, 1, 0}, {2560, 1920, 2, 1, 1, 1, 2}, {2560, 1920, 2, 1, 1, 1, 3},
        {1280, 960, 2, 2, 2, 1, 2}, {854, 640, 2, 3, 3, 1, 2},   {640, 480, 2, 4, 4, 1, 2},
        {1280, 960, 1, 2, 2, 0, 1}, {640, 480, 1, 4, 4, 0, 1},   {426, 320, 1, 6, 6, 0, 1},
        {426, 320, 1, 6, 6, 3, 0},
    };
    for (uint32_t m = 0; m < 10; ++m) {
        KVMODE d{};
        ASSERT_EQ(kv_GetModeDescriptor(h, camera, m, &d), 0);
        const uint32_t got[7] = {d.dwCx, d.dwCy, d.dwFields, d.dwBinX, d.dwBinY, d.kvMosaic, d.dwRDO};
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(got[k], expected[m][k]) << "mode " << m << " word " << k;
    }
    KVMODE d;
    memset(&d, 0xA5, sizeof d);
    EXPECT_EQ(kv_GetModeDescriptor(h, camera, 10, &d), KV_ERR_INVALID_ARG);
    EXPECT_EQ(d.dwCx, 0xA5A5A5A5u);
}

TEST_F(KvModes, ModeOneFillsTheIdleBlockAndComposesTheShippedProgram) {
    ASSERT_EQ(kv_SetMode(h, camera, 10000, 1, nullptr, 0, 0, 0, 1920), 0);
    const tKVBLOCK& b = p().KvBlock[0]; // the running half is 1 after bring-up
    EXPECT_EQ(b.fieldLines, 974u);
    EXPECT_EQ(b.firstLine, 0u);
    EXPECT_EQ(b.roiWidth, 2560u); // a width of 0 asks for the whole mode
    EXPECT_EQ(b.roiHeight, 1920u);
    EXPECT_EQ(b.lineLength, 2624u);
    EXPECT_DOUBLE_EQ(b.exposure, 0.01);
    EXPECT_EQ(b.mode, 1u);
    EXPECT_EQ(b.readout, 2u);
    EXPECT_EQ(b.pixelBits, 12u);
    ASSERT_EQ(p().nKvSteps, std::size(kMode1Short));
    for (size_t s = 0; s < std::size(kMode1Short); ++s)
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(p().KvSteps[s][w], kMode1Short[s][w]) << "step " << s << " word " << w;
    EXPECT_EQ(p().bProgramReady, 1);
    // The core's fields report the request.
    EXPECT_EQ(camera->dwModeIndex, 1u);
    EXPECT_EQ(camera->dwExposure, 10000u);
    EXPECT_EQ(camera->dwRegion[3], 1920u);
    EXPECT_EQ(camera->iChunk, 4640);
    EXPECT_EQ(family_table(h)->IsSetModeComplete(h, camera), 1);
    // Mode timing is recomputed from the ticks: the cycle runs from block 1's transfer to its last step.
    double cycle = 0;
    for (int s = 18; s <= 33; ++s)
        cycle += p().KvStepInfo[s].repeats * p().KvStepInfo[s].seconds;
    EXPECT_FLOAT_EQ(camera->modeTiming[3], static_cast<float>(cycle));
    EXPECT_FLOAT_EQ(camera->modeTimingMax[3], camera->modeTiming[3]);
    float fps = 0;
    ASSERT_EQ(kvGetFPS(handle, &fps), 0);
    EXPECT_FLOAT_EQ(fps, 1.0f / camera->modeTiming[3]);
}

TEST_F(KvModes, RegionIsTakenWhenBothSizesAreGiven) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 64, 101, 640, 480), 0);
    const tKVBLOCK& b = p().KvBlock[0];
    EXPECT_EQ(b.roiX, 64u);
    EXPECT_EQ(b.roiY, 101u);
    EXPECT_EQ(b.roiWidth, 640u);
    // L = ceil(30 / 2) + 240 = 255, even 254; firstLine = (100 + 1) / 2 = 50.
    EXPECT_EQ(b.fieldLines, 254u);
    EXPECT_EQ(b.firstLine, 50u);
}

TEST_F(KvModes, RegionOutsideTheModeIsRefusedAndChangesNothing) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 64, 100, 640, 480), 0);
    struct Case {
        const char* name;
        uint32_t x, y, width, height;
    };
    const Case cases[] = {
        {"an offset with the whole mode", 64, 0, 0, 0},
        {"wider than the mode", 0, 0, 2564, 480},
        {"x plus width past the mode", 1924, 0, 640, 480},
        {"y plus height past the mode", 0, 1442, 640, 480},
        {"an offset that wraps the sum", 0xFFFFFF00u, 0, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tKVPROGRAM before = p();
        EXPECT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, c.x, c.y, c.width, c.height), KV_ERR_INVALID_ARG);
        EXPECT_EQ(memcmp(&before, &p(), sizeof before), 0);
        EXPECT_EQ(camera->dwRegion[0], 64u);
        EXPECT_EQ(camera->dwRegion[1], 100u);
        EXPECT_EQ(camera->dwRegion[2], 640u);
        EXPECT_EQ(camera->dwRegion[3], 480u);
    }
    EXPECT_EQ(kv_SetMode(h, camera, 1000, 1, nullptr, 1920, 1440, 640, 480), 0) << "touching two edges";
}

// Counts of the readout steps (RD-name) and the closing H1US steps, and the loop counts.
struct Counts {
    std::vector<int> readout, closing, loops;
};

TEST_F(KvModes, ExposureLengthensTheCountsItShould) {
    auto counts = [&]() {
        Counts c;
        for (uint32_t s = 0; s < p().nKvSteps; ++s) {
            const int rep = p().KvStepInfo[s].repeats;
            const bool readout = p().KvStepInfo[s].seconds > 1.1e-4 && rep > 3;
            if (readout) c.readout.push_back(rep);
            if (p().KvSteps[s][3] & 0x8000) c.loops.push_back(p().KvSteps[s][3] & 0x3FFF);
            if (s > 0 && p().KvStepInfo[s].seconds < 1e-6 && (p().KvSteps[s - 1][2] & 0xC000) == 0xC000)
                c.closing.push_back(rep);
        }
        return c;
    };
    // Long exposure (2 s, far above twice the tail): no loop, only the readout block's counts of pass 0 grow.
    ASSERT_EQ(kv_SetMode(h, camera, 2000000, 1, nullptr, 0, 0, 0, 0), 0);
    Counts c = counts();
    for (int loop : c.loops)
        EXPECT_EQ(loop, 0);
    ASSERT_EQ(c.readout.size(), 4u);
    EXPECT_EQ(c.readout[0], 975); // first-field readout of block 0
    EXPECT_GT(c.readout[1], 975); // its readout, lengthened
    EXPECT_EQ(c.readout[2], 975);
    EXPECT_EQ(c.readout[3], c.readout[1]); // free run: block 1 as block 0
    const double period = camera->modeTiming[3];
    EXPECT_NEAR(period, 2.0, 0.001); // the exposure is the cycle

    // Flash mode: the fitting sees no exposure, nothing grows and the loops are 0.
    camera->iFlashMode = 1;
    ASSERT_EQ(kv_SetMode(h, camera, 2000000, 1, nullptr, 0, 0, 0, 0), 0);
    c = counts();
    for (int loop : c.loops)
        EXPECT_EQ(loop, 0);
    for (int r : c.readout)
        EXPECT_EQ(r, 975);
    EXPECT_EQ(c.readout.size(), 3u); // block 0 has no first-field readout
}

TEST_F(KvModes, TriggeredModeWaitsForTheTriggerAndAsksForAReload) {
    camera->iTriggerMode = 1;
    camera->kv.bModeChanged = 0;
    ASSERT_EQ(kv_SetMode(h, camera, 10000, 1, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(p().bModeChanged, 1);
    const uint32_t n = p().nKvSteps;
    // The trigger wait: ... RD1 x FL, TW = RP2P, HSWP loop 333, RD1 x 33, SWP1 jumping back to TW.
    const uint32_t tw = p().KvSteps[n - 1][2] & 0xFF;
    EXPECT_EQ(tw, n - 4);
    EXPECT_EQ(p().KvSteps[n - 3][3], 0x8000u + 333);
    EXPECT_EQ(p().KvStepInfo[n - 2].repeats, 33);
    // FL = (100 x 3072 + 1 + 2624) / 2624 lines of one transfer buffer.
    EXPECT_EQ(p().KvStepInfo[n - 5].repeats, (100 * 3072 + 1 + 2624) / 2624);
    // Step 0 jumps to the wait; KvFirstStep is step 0 of the first pass, running on into the program.
    EXPECT_EQ(p().KvSteps[0][2] & 0xFF, tw);
    EXPECT_EQ(next_name(0), "RP2P");                // the wait's pattern, not mixed with the next step's
    EXPECT_EQ(p().KvSteps[0][2] & 0xFF00, 0xC000u); // and its flags (B = 0, input not inverted)
    EXPECT_EQ(p().KvFirstStep[2] & 0xFF, 1u);
    EXPECT_EQ(p().KvFirstStep[0] & 0xFFF, 1u);
    // The wait's steps carry signal B, 0 when the input is not inverted: the flags of their predecessors.
    EXPECT_EQ(p().KvSteps[n - 6][2] & 0xFF00, 0x1000u);
    EXPECT_EQ(p().KvSteps[n - 5][2] & 0xFF00, 0xC000u);
    camera->iTriggerFlag = 1; // inverted input: B = 0x800
    ASSERT_EQ(kv_SetMode(h, camera, 10000, 1, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(p().KvSteps[n - 6][2] & 0xFF00, 0x1800u);
}

TEST_F(KvModes, SingleFieldModeHasNoFirstFieldReadout) {
    ASSERT_EQ(kv_SetMode(h, camera, 1000, 0, nullptr, 0, 0, 0, 0), 0);
    // H1US, SWP1, then per block: transfer and the 7 to 11 readout steps.
    EXPECT_LT(p().nKvSteps, 26u);
    EXPECT_FLOAT_EQ(camera->modeTiming[0], camera->modeTiming[2]); // tail = cycle
    EXPECT_EQ(p().KvBlock[0].fieldCount, 1u);
    EXPECT_EQ(p().KvBlock[0].binY, 2u);
}

TEST_F(KvModes, EveryModeComposesWithinOneHalf) {
    for (int trigger : {0, 1, 3, 4})
        for (int flash : {0, 1})
            for (uint32_t m = 0; m < 10; ++m) {
                camera->iTriggerMode = trigger;
                camera->iFlashMode = flash;
                ASSERT_EQ(kv_SetMode(h, camera, 50000, m, nullptr, 0, 0, 0, 0), 0) << m;
                EXPECT_LE(p().nKvSteps, 64u);
                EXPECT_GT(camera->modeTiming[3], 0.0f);
            }
}

TEST_F(KvModes, RequestsTheProgramCannotCarryAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        void (*spoil)(_CAMERA*);
        uint32_t mode;
        uint32_t exposure_us;
    };
    const Case cases[] = {
        {"mode 10", [](_CAMERA*) {}, 10, 1000},
        {"Fields 0", [](_CAMERA* c) { c->Fields = 0; }, 1, 1000},
        {"Vtotal 0", [](_CAMERA* c) { c->Vtotal = 0; }, 1, 1000},
        {"Vrecord -1", [](_CAMERA* c) { c->Vrecord = -1; }, 1, 1000},
        {"Htotal 0", [](_CAMERA* c) { c->Htotal = 0; }, 1, 1000},
        {"Htotal 2600", [](_CAMERA* c) { c->Htotal = 2600; }, 1, 1000},
        {"RD2 missing", [](_CAMERA* c) { strcpy(c->Seq[14].name, "RDX"); }, 3, 1000},
        {"RD1 without ticks", [](_CAMERA* c) { c->Seq[0].ticks = 0; }, 1, 1000},
        {"H1US missing", [](_CAMERA* c) { c->nSeq = 8; }, 1, 1000},
        {"an hour", [](_CAMERA*) {}, 1, 3600000000u},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(kv_SetMode(h, camera, 1000, 4, nullptr, 0, 0, 0, 0), 0);
        ASSERT_EQ(kv_LoadTG(h, camera), 0);
        _CAMERA* saved = static_cast<_CAMERA*>(malloc(sizeof(_CAMERA)));
        c.spoil(camera);
        memcpy(saved, camera, sizeof(_CAMERA));
        clear_log();
        EXPECT_EQ(kv_SetMode(h, camera, c.exposure_us, c.mode, nullptr, 0, 0, 0, 0), KV_ERR_INVALID_ARG) << c.name;
        EXPECT_EQ(memcmp(&saved->kv, &camera->kv, sizeof camera->kv), 0) << c.name;
        EXPECT_EQ(memcmp(saved->modeTiming, camera->modeTiming, sizeof camera->modeTiming), 0) << c.name;
        EXPECT_EQ(saved->dwModeIndex, camera->dwModeIndex) << c.name;
        EXPECT_TRUE(kvfake::writes().empty());
        EXPECT_TRUE(device().qlet_writes.empty());
        free(saved);
        bring_up(); // a fresh sequence table
    }
}

TEST(KvStepWriter, WritesCountsSuccessorsAndJumps) {
    auto* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    camera->nSeq = 3;
    camera->Seq[0] = {"A", 0x123, 2, 24576};
    camera->Seq[1] = {"B", 0x1AB, 2, 12288};
    camera->Seq[2] = {"C", 0x1CD, 2, 100};
    auto w = std::make_unique<kv::Work>();
    w->camera = camera;
    int i = 0, c = 0;
    EXPECT_EQ(kv::PT(*w, i, c, 3, "A", 0, -1, -1), 0);
    EXPECT_EQ(kv::PT(*w, i, c, 0, "B", 0x800, -1, -1), 1); // no repeats: nothing written
    EXPECT_EQ(i, 1);
    EXPECT_EQ(kv::PT(*w, i, c, 5, "B", 0x800, -1, 7), 1);
    EXPECT_EQ(w->steps[0][0], 3u | 0xB000);      // end count 3, B's address bits 0-3
    EXPECT_EQ(w->steps[0][1], 0xA000u);          // bits 4-7
    EXPECT_EQ(w->steps[0][2], 1u | 0x800);       // the successor's flags
    EXPECT_EQ(w->steps[1][0], 8u);               // counted on
    EXPECT_EQ(w->steps[1][3], 0x8000u + 7);      // loop count
    EXPECT_DOUBLE_EQ(w->info[0].seconds, 0.001); // 24576 ticks of 1/24576000 s
    EXPECT_EQ(kv::PT(*w, i, c, 4, "C", 0x8000 | 0x400, 1, -1), 2);
    EXPECT_EQ(w->steps[2][0] & 0xFFF, 4u);       // the count restarts at its own repeats
    EXPECT_EQ(w->steps[2][2] & 0xFF, 1u);        // jump to step 1 ...
    EXPECT_EQ(w->steps[2][0] & 0xF000, 0xB000u); // ... carrying B's address and flags
    EXPECT_EQ(w->steps[2][2] & 0xFF00, 0x800u);
    EXPECT_EQ(kv::PT(*w, i, c, 1, "missing", 0, -1, -1), 3); // unknown names: start 0, no ticks
    EXPECT_EQ(w->info[3].seconds, 0.0);
    EXPECT_FALSE(w->refused);
    EXPECT_EQ(kv::PT(*w, i, c, 1u << 24, "A", 0, -1, -1), 4);
    EXPECT_TRUE(w->refused); // beyond the 24-bit end count
    free(camera);
}
// Mode 0 (one field, 2x2 colour) with 1 ms: 980 field lines give R0 = 982, D8 = 0; no first-field readout,
// block 0 transfers with RP2P; the last step jumps to block 1's transfer (step 10) with its flags 0xE400.
const uint32_t kMode0[][4] = {
    {0x00001001, 0x00002000, 0x00000001, 0x00000000}, {0x00007002, 0x00000000, 0x0000C402, 0x00000000},
    {0x00005001, 0x00001000, 0x00008003, 0x00000000}, {0x00000002, 0x00000000, 0x00000004, 0x000083DC},
    {0x00005005, 0x00001000, 0x00000005, 0x00000000}, {0x00000007, 0x00000000, 0x00000006, 0x00000000},
    {0x000013DD, 0x00002000, 0x00000007, 0x00000000}, {0x0000B3E9, 0x00005000, 0x00000008, 0x00000000},
    {0x000013EA, 0x00006000, 0x0000C009, 0x00000000}, {0x0000700F, 0x00000000, 0x0000E40A, 0x00000000},
    {0x00005001, 0x00001000, 0x0000800B, 0x00000000}, {0x00000002, 0x00000000, 0x0000000C, 0x000083DC},
    {0x00005005, 0x00001000, 0x0000000D, 0x00000000}, {0x00000007, 0x00000000, 0x0000100E, 0x00000000},
    {0x000013DD, 0x00002000, 0x0000000F, 0x00000000}, {0x0000B3E9, 0x00005000, 0x00000010, 0x00000000},
    {0x000013EA, 0x00006000, 0x0000C011, 0x00000000}, {0x0000700F, 0x00000000, 0x0000E40A, 0x00000000},
};
// Mode 1 triggered (mode 1, input not inverted) with 1 ms: A = C = 0x800, B = 0. After the two field blocks
// (the last W2 not fitted: 1 repeat) the trigger wait: 118 x RD1 (FL for 100 packets per transfer), TW =
// RP2P at step 35, HSWP looping 333 times, 33 x RD1, SWP1 jumping back to TW. Step 0 jumps to TW carrying
// RP2P's address (263: 0x07) and TW's flags 0xC000.
const uint32_t kMode1Triggered[][4] = {
    {0x00007001, 0x00000000, 0x0000C023, 0x00000000}, {0x0000E002, 0x00007000, 0x0000CC02, 0x00000000},
    {0x00005001, 0x00001000, 0x00008803, 0x00000000}, {0x00000002, 0x00000000, 0x00000804, 0x000083D5},
    {0x00005005, 0x00001000, 0x00000805, 0x00000000}, {0x00000007, 0x00000000, 0x00000806, 0x00000000},
    {0x000013D6, 0x00002000, 0x00000807, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000808, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C809, 0x00000000}, {0x0000D00F, 0x00008000, 0x0000C80A, 0x00000000},
    {0x00005001, 0x00001000, 0x0000880B, 0x00000000}, {0x00000002, 0x00000000, 0x0000080C, 0x000083D5},
    {0x00005005, 0x00001000, 0x0000080D, 0x00000000}, {0x00000007, 0x00000000, 0x0000080E, 0x00000000},
    {0x000013D6, 0x00002000, 0x0000080F, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000810, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C811, 0x00000000}, {0x0000E00F, 0x00007000, 0x0000EC12, 0x00000000},
    {0x00005001, 0x00001000, 0x00008813, 0x00000000}, {0x00000002, 0x00000000, 0x00000814, 0x000083D5},
    {0x00005005, 0x00001000, 0x00000815, 0x00000000}, {0x00000007, 0x00000000, 0x00001816, 0x00000000},
    {0x000013D6, 0x00002000, 0x00000817, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000818, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C819, 0x00000000}, {0x0000D00F, 0x00008000, 0x0000E81A, 0x00000000},
    {0x00005001, 0x00001000, 0x0000881B, 0x00000000}, {0x00000002, 0x00000000, 0x0000081C, 0x000083D5},
    {0x00005005, 0x00001000, 0x0000081D, 0x00000000}, {0x00000007, 0x00000000, 0x0000181E, 0x00000000},
    {0x000013D6, 0x00002000, 0x0000081F, 0x00000000}, {0x0000B3E2, 0x00005000, 0x00000820, 0x00000000},
    {0x000013E3, 0x00006000, 0x0000C821, 0x00000000}, {0x00000001, 0x00000000, 0x00001022, 0x00000000},
    {0x00007077, 0x00000000, 0x0000C023, 0x00000000}, {0x00005001, 0x00001000, 0x00008024, 0x00000000},
    {0x00000002, 0x00000000, 0x00000025, 0x0000814D}, {0x00001023, 0x00002000, 0x00000026, 0x00000000},
    {0x00007024, 0x00000000, 0x0000C023, 0x00000000},
};

TEST_F(KvModes, ProgramsOfModeZeroAndOfATriggeredModeOne) {
    struct Case {
        uint32_t mode;
        int trigger;
        const uint32_t (*golden)[4];
        size_t steps;
    };
    for (const Case& c :
         {Case{0, 0, kMode0, std::size(kMode0)}, Case{1, 1, kMode1Triggered, std::size(kMode1Triggered)}}) {
        camera->iTriggerMode = c.trigger;
        ASSERT_EQ(kv_SetMode(h, camera, 1000, c.mode, nullptr, 0, 0, 0, 0), 0);
        ASSERT_EQ(p().nKvSteps, c.steps) << c.mode;
        for (size_t s = 0; s < c.steps; ++s)
            for (int w = 0; w < 4; ++w)
                EXPECT_EQ(p().KvSteps[s][w], c.golden[s][w]) << "mode " << c.mode << " step " << s << " word " << w;
    }
}

} // namespace
