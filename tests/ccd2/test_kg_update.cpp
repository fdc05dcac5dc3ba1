// The kg camera update and handlers on the simulated link-board camera: the upload order, the TG restart,
// the readout cache, the step runs and the ring's end, failures, the step budget, and every handler.
#include <gtest/gtest.h>

#include "ccd2/families.h"
#include "kg_fixture.h"
#include "sal/sal_access.h"
#include "core/tq_device_setup.h"
#include <functional>

namespace kgtest {
namespace {

using tqsim::CcdAddressSpace;
using tqsim::CcdControl;

using KgUpdate = KgSimTest;

TEST_F(KgUpdate, ModeRequestRestartsTheTGAndUploadsBlockReadoutAndSteps) {
    open();
    ASSERT_EQ(set_mode(1, 20000), 0);
    const CcdAddressSpace s = kg_->space();
    const std::vector<CcdControl> c = s.controls();
    ASSERT_GE(c.size(), 4u);
    // The TG is held in reset first and released last.
    EXPECT_FALSE(c.front().field);
    EXPECT_EQ(c.front().line, 3u);
    EXPECT_TRUE(c.front().level);
    EXPECT_EQ(c.back().line, 3u);
    EXPECT_FALSE(c.back().level);
    EXPECT_FALSE(s.line(3));
    // Free run: lines 5 and 4 low, field 0 = 10.
    EXPECT_EQ(s.field(0), 10u);
    EXPECT_FALSE(s.line(4));
    // The program from step 0, its last step marked, its AFE block in slot 0 (the second since the open).
    const tkgTWORK& w = up();
    ASSERT_GT(w.stepCount, 0);
    for (int i = 0; i < w.stepCount; ++i) {
        const auto step = s.step(static_cast<unsigned>(i));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(step[k], w.steps[i][k] & 0x3FFFF) << i << " " << k;
    }
    EXPECT_TRUE(w.steps[w.stepCount - 1][3] & kKgProgramEnd);
    EXPECT_EQ(w.stepAddr, w.stepCount);
    const auto slot = s.slot(static_cast<unsigned>((w.afeSlot + 15) % 16));
    EXPECT_EQ(0, memcmp(slot.data(), w.afe[(w.afeSlot + 15) % 16], 128));
    EXPECT_EQ(kg_->unknown_frames(), 0);
    EXPECT_EQ(kg_->overwrites(), 0);
}

// The TG RAM writes since the log was cleared, as the camera tells them apart: pattern words while line 7
// is raised, steps otherwise. Steps as {step address, steps} per call.
struct TgWrites {
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    int pattern_calls = 0;
};
TgWrites tg_writes() {
    TgWrites out;
    bool loading = false;
    for (const WriterCall& c : WriterLog::calls()) {
        if (c.kind == WriterCall::Bit && c.a == kNbLineLoad) loading = c.b != 0;
        if (c.kind != WriterCall::Fr18) continue;
        if (loading)
            ++out.pattern_calls;
        else
            out.steps.push_back({c.b / 8, c.length / 16});
    }
    return out;
}
std::vector<std::pair<uint32_t, uint32_t>> step_runs() {
    return tg_writes().steps;
}
int pattern_calls() {
    return tg_writes().pattern_calls;
}

TEST_F(KgUpdate, ABusyCameraRefusesTheUpdateAndNothingIsWritten) {
    open();
    const int afe = up().afeSlot, at = up().stepAddr;
    kg_->set_held(0x0F);
    EXPECT_EQ(SAL_KG_UpdateCamera(ctx()), kSalBusy);
    EXPECT_EQ(WriterLog::calls().size(), 1u) << "only the status read";
    EXPECT_TRUE(kg_->space().writes.empty());
    EXPECT_EQ(up().afeSlot, afe);
    EXPECT_EQ(up().stepAddr, at);
    // Through the mode request: the kv code of 6.
    EXPECT_EQ(set_mode(0), 49);
}

TEST_F(KgUpdate, TheRestartClearsTheBookkeepingAndAMatchingReadoutPairIsNotSentAgain) {
    open();
    up().historyPos = 5;
    up().history[3] = 99;
    ASSERT_EQ(set_mode(0), 0);
    // The same pair again after the restart: slot 0 holds it, so no pattern words travel.
    EXPECT_EQ(pattern_calls(), 0);
    EXPECT_EQ(up().historyPos, 1);
    EXPECT_EQ(up().history[0], up().stepCount);
    EXPECT_EQ(up().history[3], 0);
    const auto runs = step_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().first, 0u) << "steps from address 0";
    // A new pair is sent, 32 words a call, under line 7.
    clear();
    ASSERT_EQ(set_mode(3), 0);
    EXPECT_EQ(pattern_calls(), 1); // 24 words
    const std::vector<tqsim::CcdWrite> w = kg_->space().writes;
    int under7 = 0;
    for (const tqsim::CcdWrite& x : w)
        under7 += x.tg_words ? 1 : 0;
    EXPECT_EQ(under7, 24 + 1) << "24 words and the byte that lowers line 7";
    EXPECT_FALSE(kg_->space().line(7));
}

TEST_F(KgUpdate, StepsGoInRunsOfFourAndARunSplitsAtTheRingsEnd) {
    open();
    kd_sal(camera()).dwDirectUpdate = 1; // the setters append behind the running program
    ASSERT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 15000), 0);
    const int n = up().stepCount;
    auto runs = step_runs();
    uint32_t at = runs.front().first, total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, at);
        EXPECT_EQ(runs[i].second, i + 1 < runs.size() ? 4u : static_cast<uint32_t>((n - 1) % 4 + 1));
        at += runs[i].second;
        total += runs[i].second;
    }
    EXPECT_EQ(total, static_cast<uint32_t>(n));
    EXPECT_FALSE(kg_->space().controls().empty());
    for (const CcdControl& c : kg_->space().controls())
        EXPECT_FALSE(!c.field && c.line == 3) << "no restart";

    // From step 254: two steps, then the rest from step 0.
    clear();
    up().stepAddr = 254;
    ASSERT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 16000), 0);
    runs = step_runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::pair<uint32_t, uint32_t>{254, 2}));
    EXPECT_EQ(runs[1].first, 0u);
    EXPECT_EQ(up().stepAddr, (254 + up().stepCount) % 256);
    EXPECT_EQ(kg_->space().overrun_bytes(), 0);
    const auto last = kg_->space().step(static_cast<unsigned>((up().stepAddr + 255) % 256));
    EXPECT_TRUE(last[3] & kKgProgramEnd);
}

TEST_F(KgUpdate, AFailedLinkFrameAnswers3AndTheNextUpdateRestartsTheTG) {
    open();
    kd_sal(camera()).dwDirectUpdate = 1;
    ASSERT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 15000), 0); // no restart now
    clear();
    kg_->usb().fail_requests(0xEF, 1, 140); // within the steps: the AFE block is 128 frames, a step 4
    EXPECT_EQ(SAL_KG_UpdateCamera(ctx()), kSalTransfer);
    EXPECT_EQ(camera()->bModeChanged, 1);
    clear();
    ASSERT_EQ(set_mode(0), 0);
    const auto c = kg_->space().controls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front().line, 3u);
    EXPECT_TRUE(c.front().level);
    EXPECT_EQ(step_runs().front().first, 0u);
}

TEST_F(KgUpdate, TheTriggerModeArmsTheCamera) {
    open();
    struct Case {
        int32_t trigger;
        unsigned field0;
        bool line4;
    };
    const Case cases[] = {{1, 6, true}, {4, 6, true}, {0, 10, false}, {2, 6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        camera()->iTriggerMode = c.trigger;
        ASSERT_EQ(set_mode(0), 0);
        EXPECT_EQ(kg_->space().field(0), c.field0);
        EXPECT_EQ(kg_->space().line(4), c.line4);
        EXPECT_FALSE(kg_->space().line(5));
        EXPECT_FALSE(kg_->space().line(3));
    }
}

TEST_F(KgUpdate, AProgramThatDoesNotFitBesideTheHeldOnesIsRefusedWith6) {
    open();
    // Triggered programs of 20 steps, appended behind each other; the camera takes up none of them, so
    // twelve are held (240 steps, status nibble 12) when the thirteenth would need 20 more.
    camera()->iTriggerMode = 1;
    ASSERT_EQ(kd_SetMode(h_, camera(), 15000, 0, nullptr, 0, 100, 0, 1000), 0); // lines skipped before and after
    kd_sal(camera()).dwDirectUpdate = 1;
    ASSERT_EQ(up().stepCount, 20);
    int rc = 0, uploads = 1;
    for (int i = 0; i < 20 && rc == 0; ++i) {
        rc = SAL_KD_TQCAM_SetExposure(h_, camera(), 15000 + 100 * static_cast<uint32_t>(i));
        if (rc == 0) ++uploads;
    }
    EXPECT_EQ(rc, 49) << "6, as the kv code";
    EXPECT_EQ(uploads, 12);
    EXPECT_EQ(kg_->held(), 12) << "not busy: the budget refused it";
    EXPECT_EQ(kg_->overwrites(), 0) << "no held program was overwritten";
    EXPECT_EQ(kg_->programs(), uploads + 1) << "and the one of the open";
    // Once the camera took one up there is room again.
    kg_->frame_sent();
    EXPECT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 30000), 0);
    EXPECT_EQ(kg_->overwrites(), 0);
}

TEST_F(KgUpdate, AModeTheTextChecksRefusedIsNotUploaded) {
    open();
    nb_state(camera())->usable[2] = 0; // as when its readout overran the splice buffer
    clear();
    EXPECT_EQ(set_mode(2), 11);
    EXPECT_TRUE(kg_->space().writes.empty());
    EXPECT_TRUE(WriterLog::calls().empty()) << "not even the status read";
}

// ---- Handlers ----

using KgHandlers = KgSimTest;

TEST(KgHandlerTable, FillsTheSensorSlotsAndLeavesTriggerModeAndTheIoSlots) {
    SAL_Handlers h;
    memset(&h, 0xA5, sizeof h);
    const SAL_Handlers before = h;
    SAL_Fill_Handlers_KG(&h);
    void* const* got = reinterpret_cast<void* const*>(&h);
    void* const* was = reinterpret_cast<void* const*>(&before);
    for (int i = 0; i < 31; ++i) {
        const bool filled = i <= 22 && i != 8;
        EXPECT_EQ(got[i] != was[i], filled) << "slot " << i;
    }
    EXPECT_EQ(h.UpdateCameraSettings, SAL_KG_UpdateCameraSettings);
    EXPECT_EQ(h.GetFPS, SAL_KG_GetFPS);
    SAL_Fill_Handlers_KG(nullptr);
}

TEST_F(KgHandlers, ModeRequestsAndEverySetterReachExactlyOneUpdate) {
    open();
    auto updates = []() { return WriterLog::of(WriterCall::Read).size(); };
    ASSERT_EQ(set_mode(0), 0);
    EXPECT_EQ(updates(), 1u);
    const struct {
        const char* name;
        std::function<int()> call;
    } setters[] = {
        {"exposure", [&] { return SAL_KD_TQCAM_SetExposure(h_, camera(), 12000); }},
        {"gain", [&] { return SAL_KD_TQCAM_SetGain(h_, camera(), 3.0f); }},
        {"width", [&] { return SAL_KD_TQCAM_SetWidth(h_, camera(), 800); }},
        {"height", [&] { return SAL_KD_TQCAM_SetHeight(h_, camera(), 600); }},
        {"offset x", [&] { return SAL_KD_TQCAM_SetOffsetX(h_, camera(), 8); }},
        {"offset y", [&] { return SAL_KD_TQCAM_SetOffsetY(h_, camera(), 8); }},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(s.name);
        clear();
        const uint32_t ring = camera()->iXModeRing;
        EXPECT_EQ(s.call(), 0);
        EXPECT_EQ(updates(), 1u);
        EXPECT_EQ(camera()->iXModeRing, (ring + 1) % 256);
        EXPECT_EQ(camera()->XModeCurrent.bySlot, ring);
    }
    // The window setters' new values reached the composed program's request.
    EXPECT_EQ(camera()->XModeCurrent.dwRoiWidth, 800u);
    EXPECT_DOUBLE_EQ(camera()->XModeCurrent.dGain, camera()->modes[0].Gain[0] + camera()->dGainValue);
    for (auto* h : {SAL_KG_SetDataRate_Bps}) {
        clear();
        EXPECT_EQ(h(ctx(), 1, 1000), 0);
        EXPECT_EQ(updates(), 1u);
    }
    clear();
    const uint8_t f[4] = {1, 1, 1, 1};
    EXPECT_EQ(SAL_KG_SetDownsampling(ctx(), f), 0);
    EXPECT_EQ(updates(), 1u);
}

TEST_F(KgHandlers, EnableSensorOrderAndItsFirstFailure) {
    open(false);
    ASSERT_EQ(SAL_KG_EnableSensor(ctx()), 0);
    const std::vector<WriterCall>& calls = WriterLog::calls();
    // Line 3 up, line 8 down (NCR with an "SHT" sequence), line 7 up, the pattern words, line 7 down,
    // line 1 down, then the AFE.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0].kind, WriterCall::Bit);
    EXPECT_EQ(calls[0].a, 3u);
    EXPECT_EQ(calls[0].b, 1u);
    EXPECT_EQ(calls[1].a, 8u);
    EXPECT_EQ(calls[1].b, 0u);
    EXPECT_EQ(calls[2].a, 7u);
    EXPECT_EQ(calls[2].b, 1u);
    const int words = up().seqWords;
    const size_t runs = static_cast<size_t>((words + 31) / 32);
    for (size_t i = 0; i < runs; ++i) {
        EXPECT_EQ(calls[3 + i].kind, WriterCall::Fr18);
        EXPECT_EQ(calls[3 + i].b, kNbPatternOffset + 64 * i);
    }
    EXPECT_EQ(calls[3 + runs].a, 7u);
    EXPECT_EQ(calls[3 + runs].b, 0u);
    EXPECT_EQ(calls[4 + runs].a, 1u);
    EXPECT_EQ(calls[4 + runs].b, 0u);
    EXPECT_EQ(calls[5 + runs].kind, WriterCall::Afe);
    for (int i = 0; i < words; ++i)
        EXPECT_EQ(kg_->space().pattern_word(static_cast<unsigned>(i)), up().words[i] & 0x3FFFF);
    EXPECT_EQ(kg_->usb().fpga_register(96), 0);

    // NCR without "SHT": line 8 up.
    clear();
    strcpy(SAL_KG_GetTWORK(ctx(), 0)->seq[getTWORK_Number(SAL_KG_GetTWORK(ctx(), 0), "SHT")].name, "SHX");
    ASSERT_EQ(SAL_KG_EnableSensor(ctx()), 0);
    EXPECT_EQ(WriterLog::calls()[1].b, 1u);

    // A failed write ends it with 3.
    clear();
    WriterLog::fail_at() = 3; // raising line 7
    EXPECT_EQ(SAL_KG_EnableSensor(ctx()), kSalTransfer);
    EXPECT_EQ(WriterLog::calls().size(), 3u);
}

TEST_F(KgHandlers, StreamingAndTheTgResetHandlers) {
    open(false);
    kg_->usb().clear_commands();
    EXPECT_EQ(SAL_KG_StartStreaming(ctx()), 0);
    auto cmds = kg_->usb().commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].request, 0xD0);
    EXPECT_EQ(cmds[1].request, 0xE3);
    EXPECT_EQ(kg_->usb().fpga_register(2), 91);
    kg_->usb().clear_commands();
    EXPECT_EQ(SAL_KG_StopStreaming(ctx()), 0);
    cmds = kg_->usb().commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].request, 0xE3);
    EXPECT_EQ(cmds[1].request, 0xD1);
    EXPECT_EQ(kg_->usb().fpga_register(2), 0);
    // The results that count: the register after the start, the controller after the stop.
    kg_->usb().fail_requests(0xD0);
    EXPECT_EQ(SAL_KG_StartStreaming(ctx()), 0);
    kg_->usb().fail_requests(0xD1);
    EXPECT_EQ(SAL_KG_StopStreaming(ctx()), kSalTransfer);

    clear();
    EXPECT_EQ(SAL_KG_DisableSensor(ctx()), 0);
    EXPECT_TRUE(kg_->space().line(3));
    EXPECT_EQ(SAL_KG_ResetSensor(ctx()), 0);
    EXPECT_FALSE(kg_->space().line(3));
    EXPECT_EQ(kg_->space().control_bytes(), (std::vector<uint8_t>{0x83, 0x83, 0x03}));
    for (auto* h : {SAL_KG_Initialize, SAL_KG_StartAcquisition, SAL_KG_StopAcquisition, SAL_KG_SetDefaultBlackShift,
                    SAL_KG_SetSensorSpecificStuff})
        EXPECT_EQ(h(ctx()), 0);
}

TEST_F(KgHandlers, SoftwareTriggerBySelectorModeValueAndReadiness) {
    open(false);
    struct Case {
        uint32_t selector;
        int32_t trigger; // camera trigger mode: 4 is the SAL's software mode 3
        int value;
        bool ready;
        int expected;
        bool written;
    };
    const Case cases[] = {
        {1, 4, 1, true, 5, false}, {3, 4, 0, true, 5, false}, // no software trigger for these selectors
        {0, 4, 0, true, 0, false}, {0, 4, 1, true, 0, true},  {0, 4, 1, false, 6, false},
        {1, 1, 1, true, 0, true},  {2, 4, 1, true, 0, true},  {3, 0, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector * 1000 + c.trigger * 100 + c.value * 10 + c.ready);
        tq_device_setup(camera()).dwTriggerSelector = c.selector;
        camera()->iTriggerMode = c.trigger;
        kg_->set_trigger_ready(c.ready);
        kg_->usb().clear_commands();
        EXPECT_EQ(SAL_KG_SoftwareTrigger(ctx(), c.value), c.expected);
        EXPECT_EQ(!kg_->usb().commands(0xE3).empty(), c.written);
        if (c.written) {
            EXPECT_EQ(kg_->usb().fpga_register(4), 1);
        }
    }
    // A register that does not read is not ready.
    tq_device_setup(camera()).dwTriggerSelector = 0;
    kg_->set_trigger_ready(true);
    kg_->usb().fail_requests(0xE7);
    EXPECT_EQ(SAL_KG_SoftwareTrigger(ctx(), 1), kSalBusy);
}

TEST_F(KgHandlers, PixelDepthsAndFrameRates) {
    open(false);
    for (int bits : {8, 16})
        EXPECT_EQ(SAL_KG_SetPixelBitDepth(ctx(), bits), 0);
    for (int bits : {0, 10, 12, 14, 32})
        EXPECT_EQ(SAL_KG_SetPixelBitDepth(ctx(), bits), 1);
    float fps = -1, max = -1;
    // Before any composition: no rate (not an infinite one).
    EXPECT_EQ(SAL_KG_GetFPS(ctx(), &fps, &max), 0);
    EXPECT_EQ(fps, 0.0f);
    EXPECT_EQ(max, 0.0f);
    EXPECT_EQ(SAL_KG_GetFPS(ctx(), nullptr, &max), kSalInvalid);
    EXPECT_EQ(SAL_KG_GetFPS(ctx(), &fps, nullptr), kSalInvalid);
    ASSERT_EQ(set_mode(0, 20000), 0);
    EXPECT_EQ(SAL_KG_GetFPS(ctx(), &fps, &max), 0);
    EXPECT_FLOAT_EQ(fps, 1.0f / up().frameTime[1]);
    EXPECT_FLOAT_EQ(max, 1.0f / up().frameTime[0]);
    EXPECT_GT(max, fps);
    EXPECT_FLOAT_EQ(camera()->modeTiming[1], up().frameTime[1]) << "the SAL core took the rates";
}

} // namespace
} // namespace kgtest
