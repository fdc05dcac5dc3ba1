// SAL mode application: SetMode's checks and ring entries, the order SetMode2Device pushes a request in, the
// FPGA slot and format registers, and the single-value setters, against the recording handler set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/tq_device_setup.h"
#include "sal/recording_sal.h"
#include "sal/sal_access.h"
#include "sal/sal_dio.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

using Slots = std::vector<int>;

// Applies camera modes and single settings against recording handlers and a simulated device, then
// reads the result in three places: the handler calls, the FPGA register writes, and the camera's
// own record with its request ring, current entry and stored window. An accepted request fills the
// ring entry at iXModeRing and moves the index on; a refused one leaves the index and the current
// entry as they were. The single setters build on the request in force, so a mode must be applied
// before them. Handler answers persist until changed, while rec_.clear() drops the recorded calls.
class SalMode : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
        rec_.install(h_, RecordingSal::Fill::All);
        _CAMERA* c = camera();
        std::memset(c->modes, 0, sizeof c->modes);
        // An iSeq of -1 marks an entry without a request. Request numbers start at 0 here, so a
        // zeroed entry could be mistaken for the first request.
        for (tXMODE& e : c->XModeRing)
            e.iSeq = -1;
        c->XModeCurrent.iSeq = c->XModePrevious.iSeq = -1;
        c->iXModeRing = 0;
        c->iSetMode = 0;
        c->ModeCnt = 2;
        c->bAltModeBank = 0;
        c->iModelFamily = kFamilyKD;
        c->dwOutBits = 12;
        c->bDataPacking = 0;
        // Column 1 selects Gain[1], Clamp[1], Vsub[1] and MULT[1] of a mode, and dGainValue is
        // added to the gain: 6.0 + 1.5 = 7.5 for mode 0 and 3.0 + 1.5 = 4.5 for mode 1.
        c->dwGainColumn = 1;
        c->dGainValue = 1.5;
        // Larger than the binned mode's VgapB of 2, so the total line count shows which of the two
        // was used.
        c->MinGap = 3;
        c->iBusSpeed = 3600;
        c->bAcquisitionRunning = 0;
        io().dwDirectUpdate = 0;
        tq_device_setup(c).dwAcqTimingMode = 0;
        // Mode 0: the full sensor without borders; mode 1: 2x2 with gap and black borders.
        KBMODE& full = c->modes[0];
        full.dwCx = 1280;
        full.dwCy = 1024;
        full.dwRDO = 0x10;
        full.effSkpX = full.effSkpY = 1;
        full.dwBinX = full.dwBinY = full.dwSkpX = full.dwSkpY = 1;
        full.Gain[1] = 6.0;
        full.Clamp[1] = 7.0;
        full.Vsub[1] = 8.5;
        full.MULT[1] = 65536;
        KBMODE& binned = c->modes[1];
        binned.dwCx = 640;
        binned.dwCy = 480;
        binned.effSkpX = binned.effSkpY = 2;
        binned.dwBinX = binned.dwBinY = 2;
        binned.dwSkpX = 0x101; // only the low byte reaches the handler
        binned.dwSkpY = 3;
        binned.HblackL = 4, binned.HgapL = 2, binned.HgapR = 2, binned.HblackR = 4;
        binned.VblackT = 2, binned.VgapT = 2, binned.VgapB = 2, binned.VblackB = 2, binned.VdummyB = 1;
        binned.Vorigin = 4;
        binned.Horigin = 6;
        binned.Gain[1] = 3.0;
        // The first rate ends up behind modeTiming[3], the second behind modeTiming[2]. Because
        // they differ, an exposure change also calls SetTriggerMode; equal rates leave that call
        // out.
        rec_.fps(20.0f, 50.0f);
        rec_.clear();
        sim_->clear_commands();
    }
    // Width or height 0 asks for the full size of the mode, so set_mode(0) is the whole 1280 x
    // 1024 frame. The exposure is fixed at 1000 microseconds, which the entry also holds as 0.001
    // s. The extra word ends up in bKfExposureOnly.
    int set_mode(uint32_t mode, uint32_t x0 = 0, uint32_t y0 = 0, uint32_t w = 0, uint32_t hgt = 0, int extra = 0) {
        return SAL_KD_TQCAM_SetMode(h_, camera(), 1000, mode, x0, y0, w, hgt, extra);
    }
    // The FPGA registers 8 and 9 as last written.
    std::pair<int, int> slot_registers() {
        // -1 stands for a register with no write; 0 could not, since 16-bit output expects 0 in
        // register 8 and in register 9. Later writes replace earlier ones, so after several
        // requests the pair shows the latest.
        int r8 = -1, r9 = -1;
        for (const auto& [reg, value] : fpga_writes()) {
            if (reg == 8) r8 = value;
            if (reg == 9) r9 = value;
        }
        return {r8, r9};
    }
    // The slots SetGPIO_SAL calls for line 1 with the present settings.
    Slots gpio_slots() {
        // The GPIO step inside a mode push is recorded from a direct run and spliced into the
        // expected lists, so those lists need not spell it out. Clearing afterwards keeps this run
        // out of the caller's record.
        rec_.clear();
        SetGPIO_SAL(h_, camera(), 0);
        Slots s = rec_.slots();
        rec_.clear();
        return s;
    }
    RecordingSal rec_;
};

// A refusal has to come before the first side effect, so after each case the test reads the ring
// index, the request counter, the stored window, the entry, the handler calls and the register
// writes.
TEST_F(SalMode, SetModeRefusesBadModesAndWindowsWithNothingChanged) {
    // Some rows pass one limit and fail the next. With the alternate bank on, indexes may run up
    // to twice the count: 4 fails for a count of 2, while 70 is below 80 for a count of 40 but
    // past the 64 records. The offset 0xFFFFFFFE plus 4 wraps to 2 in 32 bits, so a plain sum
    // would seem to lie inside the sensor.
    struct Case {
        const char* what;
        uint32_t mode, x0, y0, w, h;
        int mode_count = 2;
        int alt = 0;
    } cases[] = {
        {"wider than the mode", 0, 0, 0, 1282, 0},
        {"window past the right edge", 0, 4, 0, 1280, 0},
        {"width not a multiple of 4", 0, 0, 0, 1278, 0},
        {"odd offset", 0, 1, 0, 4, 4},
        {"odd height", 0, 0, 0, 4, 5},
        {"window past the bottom", 0, 0, 2, 0, 1024},
        {"offset with the whole width", 0, 4, 0, 0, 0},
        {"offset with the whole height", 0, 0, 2, 0, 0},
        {"mode past the count", 2, 0, 0, 0, 0},
        {"alternate mode past twice the count", 4, 0, 0, 0, 0, 2, 1},
        {"offset that wraps the sum", 0, 0xFFFFFFFE, 0, 4, 4},
        {"row offset that wraps the sum", 0, 0, 0xFFFFFFFE, 4, 4},
        {"record past the context's 64", 70, 0, 0, 0, 0, 40, 1},
        {"no pixel step", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera()->ModeCnt = c.mode_count;
        camera()->bAltModeBank = c.alt;
        // The cases share one camera, so the step is written in each round: 0 for the last row, 1
        // for the others.
        camera()->modes[0].effSkpX = std::strcmp(c.what, "no pixel step") == 0 ? 0 : 1;
        // 77 is no width in the table, so a write to the stored window would show.
        camera()->dwRegion[2] = 77;
        EXPECT_EQ(set_mode(c.mode, c.x0, c.y0, c.w, c.h), 11);
        EXPECT_EQ(camera()->iXModeRing, 0u);
        EXPECT_EQ(camera()->iSetMode, 0);
        EXPECT_EQ(camera()->dwRegion[2], 77u);
        EXPECT_EQ(camera()->XModeRing[0].iSeq, -1);
        EXPECT_TRUE(rec_.calls().empty());
        EXPECT_TRUE(fpga_writes().empty());
    }
    // The companion step may also point past the records.
    camera()->ModeCnt = 63;
    // Mode 1 with 0x20 in dwRDO is moved up by the mode count: 1 + 63 = 64, one past the last
    // record, 63.
    camera()->bAltModeBank = 1;
    camera()->modes[1].dwRDO = 0x20;
    EXPECT_EQ(set_mode(1), 11);
}

TEST_F(SalMode, SetModeFullFrameWithoutBordersFillsTheEntryAndPushesIt) {
    camera()->bModeChanged = 1;
    // Starting away from 0 shows how the counter is used: the entry takes 7, the value before the
    // call, and the counter becomes 8.
    camera()->iSetMode = 7;
    EXPECT_EQ(set_mode(0, 0, 0, 0, 0, 1), 0);
    const tXMODE& e = camera()->XModeRing[0];
    EXPECT_EQ(e.dwRoiWidth, 1280u);
    EXPECT_EQ(e.dwRoiHeight, 1024u);
    EXPECT_EQ(e.dwOutWidth, 1280u);
    EXPECT_EQ(e.dwOutLines, 1024u);
    EXPECT_EQ(e.dwTotalLines, 1024u);
    EXPECT_EQ(e.mode.Vtotal, 1024);
    EXPECT_EQ(e.iSeq, 7);
    EXPECT_EQ(camera()->iSetMode, 8);
    EXPECT_EQ(e.bySlot, 0);
    EXPECT_EQ(e.bKfExposureOnly, 1u); // the extra word
    EXPECT_DOUBLE_EQ(e.dGain, 7.5);   // Gain[1] + the camera's gain value
    EXPECT_DOUBLE_EQ(e.dClamp, 7.0);
    EXPECT_DOUBLE_EQ(e.dVsub, 8.5);
    EXPECT_EQ(e.dwMult, 65536);
    EXPECT_EQ(e.dwExposure, 1000u);
    EXPECT_DOUBLE_EQ(e.dExposure, 0.001);
    EXPECT_EQ(e.bModeChanged, 1u);
    EXPECT_EQ(camera()->bModeChanged, 0);
    EXPECT_EQ(camera()->lastSetMode, 1u);
    EXPECT_EQ(camera()->iXModeRing, 1u);
    EXPECT_EQ(camera()->XModeCurrent.iSeq, 7);
    EXPECT_EQ(camera()->XModePrevious.iSeq, 7); // the mode changed: both are the new request
    // Register 8 holds the slot in its upper byte and the format in the lower one: slot 0 with 12
    // bits is 0x00C. The second request below takes slot 1 and gives 0x10C.
    EXPECT_EQ(slot_registers(), std::make_pair(12, 3));
    EXPECT_EQ(io().dwTransferBits, 16u);

    // Without bModeChanged the previous request is the ring entry before.
    EXPECT_EQ(set_mode(0, 4, 2, 8, 6), 0);
    EXPECT_EQ(camera()->XModeCurrent.iSeq, 8);
    EXPECT_EQ(camera()->XModePrevious.iSeq, 7);
    EXPECT_EQ(camera()->XModeRing[1].bySlot, 1);
    EXPECT_EQ(camera()->XModeRing[1].dwKfColStart, 4u);
    EXPECT_EQ(slot_registers(), std::make_pair(0x10C, 3));
}

TEST_F(SalMode, SetModeBorderedModeCountsGapsAndBlackInTheWindow) {
    camera()->dwOutBits = 14;
    EXPECT_EQ(set_mode(1, 4, 6, 320, 200), 0);
    const tXMODE& e = camera()->XModeRing[0];
    // Sensor words in sensor pixels (step 2), output window back in output pixels.
    EXPECT_EQ(e.dwKfColStart, 8u);
    // 4 + 2 + 320 + 2 + 4 = 332 output columns, and the step of 2 makes 664 sensor columns. The
    // rows go the same way: 208 output rows, 416 sensor rows.
    EXPECT_EQ(e.dwKfColCount, (4u + 2 + 320 + 2 + 4) * 2);
    EXPECT_EQ(e.dwKfRowStart, 12u);
    EXPECT_EQ(e.dwKfRowCount, (2u + 2 + 200 + 2 + 2) * 2);
    EXPECT_EQ(e.dwOutX, 4u);
    EXPECT_EQ(e.dwOutWidth, 332u);
    EXPECT_EQ(e.dwOutY, 6u);
    EXPECT_EQ(e.dwOutLines, 208u);
    // The total is 210 where the output has 208 lines: the lower gap counts as 3 instead of 2, and
    // the dummy line adds 1.
    EXPECT_EQ(e.dwTotalLines, 4u + 200 + 3 + 2 + 1); // MinGap 3 beats VgapB 2
    EXPECT_EQ(e.dwFieldLines, e.dwTotalLines);
    EXPECT_DOUBLE_EQ(e.dGain, 4.5);
    EXPECT_EQ(e.dwBitDepth, 14u);
    // In the kd family 14 output bits come down to 12 effective bits, while dwBitDepth keeps the
    // request.
    EXPECT_EQ(e.dwEffBitDepth, 12u);
    EXPECT_EQ(camera()->Horigin, 6);
    EXPECT_EQ(camera()->Vorigin, 4);
    // The stored window keeps the caller's numbers, without borders and without the pixel step.
    EXPECT_EQ((std::vector<uint32_t>(camera()->dwRegion, camera()->dwRegion + 4)),
              (std::vector<uint32_t>{4, 6, 320, 200}));
    // The kg family keeps 14 bits.
    camera()->iModelFamily = 6;
    EXPECT_EQ(set_mode(1, 4, 6, 320, 200), 0);
    EXPECT_EQ(camera()->XModeRing[1].dwEffBitDepth, 14u);
}

TEST_F(SalMode, AlternateModeBankAcceptsTheUpperModesAndSwitchesToTheCompanion) {
    camera()->ModeCnt = 4;
    camera()->bAltModeBank = 1;
    // The copy is made before 0x20 is set in mode 1, so record 5 does not carry that bit. Its
    // width of 320 tells it apart from mode 1 with 640.
    camera()->modes[5] = camera()->modes[1];
    camera()->modes[5].dwCx = 320;
    EXPECT_EQ(set_mode(5), 0);
    EXPECT_EQ(camera()->dwModeIndex, 5u);
    // With the bank on, bit 0x20 sends mode 1 to its companion at 1 + 4 = 5, and the entry records
    // 5 rather than the mode that was asked for.
    camera()->modes[1].dwRDO = 0x20;
    EXPECT_EQ(set_mode(1), 0);
    EXPECT_EQ(camera()->dwModeIndex, 5u);
    EXPECT_EQ(camera()->XModeRing[1].dwModeIndex, 5u);
    EXPECT_EQ(camera()->XModeRing[1].dwRoiWidth, 320u);
    camera()->bAltModeBank = 0; // the switch off: mode 1 stays itself
    EXPECT_EQ(set_mode(1), 0);
    EXPECT_EQ(camera()->XModeRing[2].dwModeIndex, 1u);
}

TEST_F(SalMode, SlotAndFormatRegistersFollowBitDepthPackingAndEightBitReadout) {
    // Packing matters at 10 bits, where 0x0A becomes 0x1A and 2 becomes 34; packed 12 bits give
    // the same pair as 14. Bit 0x08 in rdo selects 8-bit readout and overrides both settings: 12
    // bits unpacked and 10 bits packed end in the same format values and an 8-bit transfer.
    struct Case {
        uint32_t bits;
        int packing;
        uint32_t rdo;
        int reg8, reg9;
        uint32_t transfer_bits;
    } cases[] = {
        {8, 0, 0x10, 0x08, 1, 16},           {10, 0, 0x10, 0x0A, 2, 16},   {10, 1, 0x10, 0x1A, 34, 16},
        {12, 1, 0x10, 0x0C, 3, 16},          {14, 0, 0x10, 0x0C, 3, 16},   {16, 0, 0x10, 0, 0, 16},
        {12, 0, 0x10 | 0x08, 0x08, 0x11, 8}, {10, 1, 0x18, 0x08, 0x11, 8},
    };
    // An accepted request takes the next ring entry, so the row number is also the slot number.
    uint32_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits * 100 + c.rdo);
        camera()->dwOutBits = c.bits;
        camera()->bDataPacking = c.packing;
        camera()->modes[0].dwRDO = c.rdo;
        sim_->clear_commands();
        EXPECT_EQ(set_mode(0), 0);
        // A format of 0 is written without the slot: the 16-bit row sits in slot 5 and still
        // expects 0, where the 14-bit row before it expects 0x40C.
        const int expected8 = c.reg8 == 0 ? 0 : static_cast<int>(slot << 8) | c.reg8;
        EXPECT_EQ(slot_registers(), std::make_pair(expected8, c.reg9));
        EXPECT_EQ(io().dwTransferBits, c.transfer_bits);
        if (c.rdo & 8) {
            EXPECT_EQ(camera()->XModeRing[slot].dwEffBitDepth, 8u);
        }
        ++slot;
    }
}

TEST_F(SalMode, SetMode2DevicePushesARequestInItsFixedOrder) {
    const Slots gpio = gpio_slots();
    for (const int acquiring : {0, 1}) {
        SCOPED_TRACE(acquiring);
        camera()->bAcquisitionRunning = acquiring;
        // The data rate handler gets bytes per second: 40000 x 125000 = 5,000,000,000.
        camera()->iBusSpeed = 40000; // 5e9 B/s needs more than 32 bits
        rec_.clear();
        EXPECT_EQ(set_mode(1, 4, 6, 320, 200), 0);
        // Both stops come first even when nothing is acquiring, while the restarts at the end
        // depend on bAcquisitionRunning. The line functions follow the image settings, and the
        // frame rates are read after both.
        Slots expected{kStopAcquisition, kStopStreaming, kSetDataRate, kSetSensorSpecificStuff,
                       kSetDownsampling, kSetOffsetX,    kSetOffsetY,  kSetWidth,
                       kSetHeight,       kSetExposure,   kSetGain,     kSetDefaultBlackShift};
        expected.insert(expected.end(), gpio.begin(), gpio.end());
        expected.push_back(kGetFPS);
        if (acquiring) {
            expected.push_back(kStartStreaming);
            expected.push_back(kStartAcquisition);
        }
        EXPECT_EQ(rec_.slots(), expected);
        const std::vector<Call> calls = rec_.calls();
        EXPECT_EQ(calls[2].args, (std::vector<double>{1, 5000000000.0}));
        // The third argument is 1, the low byte of 0x101. The width and height below are the
        // output size with borders, 332 and 208, not the requested 320 and 200.
        EXPECT_EQ(calls[4].args, (std::vector<double>{2, 2, 1, 3}));
        EXPECT_EQ(calls[5].args, (std::vector<double>{4}));
        EXPECT_EQ(calls[7].args, (std::vector<double>{332}));
        EXPECT_EQ(calls[8].args, (std::vector<double>{208}));
        EXPECT_EQ(calls[9].args, (std::vector<double>{1000}));
        // The handler takes gain as a linear factor: the entry's 4.5 dB becomes about 1.68.
        EXPECT_NEAR(calls[10].args[0], std::pow(10.0, 4.5 / 20), 1e-6);
    }
    // Frame timing from GetFPS.
    EXPECT_FLOAT_EQ(camera()->modeTiming[3], 1 / 20.0f);
    EXPECT_FLOAT_EQ(camera()->modeTiming[2], 1 / 50.0f);
}

// The first failure's status is the answer, and a request the handlers did not all take leaves the one in force: its
// values go to the handlers again, it keeps its slot (the FPGA's slot register is not written) and the camera's
// record of it.
TEST_F(SalMode, SetMode2DeviceAnswersTheFirstFailureAndARefusedRequestLeavesTheOneInForce) {
    ASSERT_EQ(set_mode(0), 0);
    const tXMODE in_force = camera()->XModeCurrent;
    sim_->clear_commands();
    // Three handlers fail with different answers: alone, 1 would come back as 11, 4 as 40 and 3 as
    // 3. StopStreaming is called before the other two, so 3 is the result. The push still goes on
    // to the width, as the recorded 332 below shows.
    rec_.answer(kSetWidth, 1);
    rec_.answer(kSetExposure, 4);
    rec_.answer(kStopStreaming, 3);
    rec_.clear();
    EXPECT_EQ(set_mode(1, 4, 6, 320, 200), 3) << "the stop's failed write, before the width and exposure";
    EXPECT_EQ(camera()->iXModeRing, 1u);
    EXPECT_TRUE(fpga_writes().empty());
    EXPECT_EQ(camera()->XModeCurrent.iSeq, in_force.iSeq);
    EXPECT_EQ(camera()->XModeCurrent.dwOutWidth, 1280u);
    // One request was accepted so far, so the counter stands at 1; the refused one does not use up
    // a number.
    EXPECT_EQ(camera()->iSetMode, 1);
    EXPECT_EQ(camera()->dwModeIndex, 0u);
    EXPECT_EQ(camera()->dwRegion[0], 0u);
    // The first mode was asked for with width 0, and the stored window holds the resolved 1280.
    EXPECT_EQ(camera()->dwRegion[2], 1280u);
    std::vector<double> widths;
    for (const Call& call : rec_.calls())
        if (call.slot == kSetWidth) widths.push_back(call.args[0]);
    EXPECT_EQ(widths, (std::vector<double>{332, 1280})) << "the refused width, then the one in force";
    // The next request starts from the one in force.
    rec_.answer(kSetWidth, 0);
    rec_.answer(kSetExposure, 0);
    rec_.answer(kStopStreaming, 0);
    ASSERT_EQ(set_mode(1, 4, 6, 320, 200), 0);
    EXPECT_EQ(camera()->iXModeRing, 2u);
    EXPECT_EQ(camera()->XModeRing[1].dwOutWidth, 332u);

    // Without a request in force there is nothing to push again.
    camera()->iXModeRing = 5;
    rec_.answer(kSetHeight, 1);
    rec_.clear();
    EXPECT_EQ(set_mode(0), 11);
    EXPECT_EQ(camera()->iXModeRing, 5u);
    int heights = 0;
    for (const Call& call : rec_.calls())
        heights += call.slot == kSetHeight;
    EXPECT_EQ(heights, 1);
}

// A request refused for its transfer depth (here the data rate takes 8-bit transfers only, as a link too slow for
// 16-bit ones does) pushes the 8-bit request in force again at its own depth, which the handlers take.
TEST_F(SalMode, ARefusedRequestIsPushedAgainAtTheDepthInForce) {
    // The handler is a plain function pointer, so the lambda cannot capture; a static vector can
    // be reached without that. It keeps its contents if the test runs again in the same process,
    // hence the clear.
    static std::vector<uint32_t> depths;
    depths.clear();
    // Replaces the recorder's entry for this one slot. It notes the transfer depth at the moment
    // of the call, which shows whether the depth was put back before the old request was pushed.
    SAL_GetHandlers(h_)->SetDataRate_Bps = [](SAL_ctx_t* ctx, uint8_t, uint64_t) {
        depths.push_back(SAL_GetBitsPerPixel(ctx));
        return depths.back() == 8 ? kSalOk : kSalInvalid;
    };
    camera()->modes[0].dwRDO |= 0x08; // 8-bit readout
    ASSERT_EQ(set_mode(0), 0);
    // Mode 1 lacks the 8-bit readout bit, so its 12-bit output is transferred as 16 bits, which
    // the handler above refuses.
    EXPECT_EQ(set_mode(1), KV_ERR_INVALID_ARG);
    EXPECT_EQ(depths, (std::vector<uint32_t>{8, 16, 8})) << "in force, refused, in force again";
    EXPECT_EQ(kd_sal(camera()).dwTransferBits, 8u);
    EXPECT_EQ(camera()->dwModeIndex, 0u);
}

TEST_F(SalMode, KgFamilyAppliesThroughUpdateCameraSettingsOnly) {
    camera()->iModelFamily = 6;
    const Slots gpio = gpio_slots();
    rec_.answer(kUpdateCameraSettings, 3);
    // A failed UpdateCameraSettings ends the request there: no GPIO step, no GetFPS and no ring
    // advance.
    EXPECT_EQ(set_mode(0), 3);
    EXPECT_EQ(rec_.slots(), Slots{kUpdateCameraSettings});
    EXPECT_EQ(camera()->iXModeRing, 0u);
    rec_.answer(kUpdateCameraSettings, 0);
    rec_.clear();
    EXPECT_EQ(set_mode(0), 0);
    Slots expected{kUpdateCameraSettings};
    expected.insert(expected.end(), gpio.begin(), gpio.end());
    expected.push_back(kGetFPS);
    EXPECT_EQ(rec_.slots(), expected);
    EXPECT_EQ(camera()->iXModeRing, 1u);
    EXPECT_TRUE(fpga_writes().empty());
}

TEST_F(SalMode, KgFourChannelReadoutCentresTheRows) {
    camera()->iModelFamily = 6;
    KBMODE& m = camera()->modes[1];
    m.CH_REV = 0x80;
    m.minCy = 100;
    // The entry is built by hand and passed straight to the geometry function, so no request is
    // applied and the ring is not involved.
    tXMODE e{};
    e.mode = m;
    // 200 of 480 rows from row 40: the window shrinks symmetrically to rows 40..440.
    SAL_UpdateImageResolutionDesc(camera(), 4, 40, 320, 200, &e);
    EXPECT_EQ(e.dwKfRowStart, 40u);
    EXPECT_EQ(e.dwRowShift, 0u);
    // The window ends at row 240, 240 rows above the bottom, so the top edge is nearer at 40.
    // Cutting 40 rows from both ends leaves 400, and the borders add 8: 408.
    EXPECT_EQ(e.dwKfRowCount, 2u + 2 + (480 - 80) + 2 + 2);
    EXPECT_EQ(e.dwKfColStart, 0u);
    // The columns do not follow the requested 320 at offset 4: the full 640 plus 12 of borders
    // make 652.
    EXPECT_EQ(e.dwKfColCount, 4u + 2 + 640 + 2 + 4);
    EXPECT_EQ(e.dwOutLines, e.dwKfRowCount);
    EXPECT_EQ(e.dwTotalLines, e.dwKfRowCount);
    // Near the bottom the distance to the far edge is the start.
    SAL_UpdateImageResolutionDesc(camera(), 0, 300, 0, 100, &e);
    // The window ends at row 400, 80 rows above the bottom, so the readout starts at 80 and the
    // wanted rows begin 300 - 80 = 220 further down.
    EXPECT_EQ(e.dwKfRowStart, 80u);
    EXPECT_EQ(e.dwRowShift, 220u);
    // The full height: no shift.
    SAL_UpdateImageResolutionDesc(camera(), 0, 0, 0, 480, &e);
    EXPECT_EQ(e.dwRowShift, 0u);
    EXPECT_EQ(e.dwKfRowCount, 2u + 2 + 480 + 2 + 2);
}

TEST_F(SalMode, UpdateFpsInfoByTimingMode) {
    // 3.0 equals neither rate, so it shows whether the limit was written: timing mode 1 leaves it,
    // timing mode 0 replaces it with the first rate, 10.
    camera()->fFrameRateLimit = 3.0f;
    tq_device_setup(camera()).dwAcqTimingMode = 1;
    UpdateFpsInfo(camera(), 10.0f, 40.0f);
    // Times are the inverse of the rates: 1 / 40 = 0.025 and 1 / 10 = 0.1. modeTimingMax[3]
    // follows the first rate in timing mode 0 but not in timing mode 1.
    EXPECT_FLOAT_EQ(camera()->modeTiming[0], 0.025f);
    EXPECT_FLOAT_EQ(camera()->modeTimingMax[2], 0.025f);
    EXPECT_FLOAT_EQ(camera()->modeTiming[1], 0.1f);
    EXPECT_FLOAT_EQ(camera()->modeTimingMax[3], 1.3421773f);
    EXPECT_FLOAT_EQ(camera()->fFrameRateLimit, 3.0f);
    tq_device_setup(camera()).dwAcqTimingMode = 0;
    UpdateFpsInfo(camera(), 10.0f, 40.0f);
    EXPECT_FLOAT_EQ(camera()->modeTimingMax[3], 0.1f);
    EXPECT_FLOAT_EQ(camera()->fFrameRateLimit, 10.0f);
}

enum Setter { kExposure, kGain, kWidth, kHeight, kOffX, kOffY };

// Lets the tables name a setter together with a whole number; the gain is converted to float here.
// The -1 after the switch matches no expected result, so an unknown setter would fail the
// comparison.
int call_setter(_DEVICE* h, _CAMERA* c, Setter s, uint32_t v) {
    switch (s) {
    case kExposure:
        return SAL_KD_TQCAM_SetExposure(h, c, v);
    case kGain:
        return SAL_KD_TQCAM_SetGain(h, c, static_cast<float>(v));
    case kWidth:
        return SAL_KD_TQCAM_SetWidth(h, c, v);
    case kHeight:
        return SAL_KD_TQCAM_SetHeight(h, c, v);
    case kOffX:
        return SAL_KD_TQCAM_SetOffsetX(h, c, v);
    case kOffY:
        return SAL_KD_TQCAM_SetOffsetY(h, c, v);
    }
    return -1;
}

TEST_F(SalMode, SettersStopChangeAndRestartByTheirRules) {
    // With the EV sensor both stops run even when idle, but acquisition starts again just where it
    // was running. Size and exposure changes read the frame rates again, while offsets and gain do
    // not. A refused exposure still runs the black shift, GetFPS and trigger mode calls, whereas a
    // refused width skips GetFPS.
    struct Case {
        Setter setter;
        uint32_t value;
        bool ev;
        bool direct;
        bool acquiring;
        int answer; // of the setter's handler
        Slots expected;
        int result;
    } cases[] = {
        // CMV2000: streaming stopped and restarted, acquisition untouched, also when not acquiring.
        {kWidth, 320, false, false, false, 0, {kStopStreaming, kSetWidth, kGetFPS, kStartStreaming}, 0},
        {kOffX, 8, false, false, true, 0, {kStopStreaming, kSetOffsetX, kStartStreaming}, 0},
        // EV sensor while acquiring: acquisition too.
        {kHeight,
         100,
         true,
         false,
         true,
         0,
         {kStopAcquisition, kStopStreaming, kSetHeight, kGetFPS, kStartStreaming, kStartAcquisition},
         0},
        {kOffY, 2, true, false, false, 0, {kStopAcquisition, kStopStreaming, kSetOffsetY, kStartStreaming}, 0},
        // Direct update: exposure and gain touch nothing else; the window setters ignore it.
        {kExposure, 500, true, true, true, 0, {kSetExposure, kSetDefaultBlackShift, kGetFPS, kSetTriggerMode}, 0},
        {kGain, 6, false, true, true, 0, {kSetGain}, 0},
        {kWidth, 320, false, true, false, 0, {kStopStreaming, kSetWidth, kGetFPS, kStartStreaming}, 0},
        {kExposure,
         500,
         false,
         false,
         false,
         0,
         {kStopStreaming, kSetExposure, kSetDefaultBlackShift, kGetFPS, kSetTriggerMode, kStartStreaming},
         0},
        // A refused change: no entry, the restart still runs.
        {kExposure,
         500,
         false,
         false,
         false,
         1,
         {kStopStreaming, kSetExposure, kSetDefaultBlackShift, kGetFPS, kSetTriggerMode, kStartStreaming},
         11},
        {kGain,
         6,
         true,
         false,
         true,
         3,
         {kStopAcquisition, kStopStreaming, kSetGain, kStartStreaming, kStartAcquisition},
         3},
        {kWidth, 320, false, false, false, 1, {kStopStreaming, kSetWidth, kStartStreaming}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setter << " ev " << c.ev << " direct " << c.direct << " acq "
                                          << c.acquiring << " answer " << c.answer);
        ASSERT_EQ(set_mode(1, 0, 0, 320, 240), 0); // with room for the offsets
        h_->sal.sensor_type = c.ev ? kSensorEV76C560 : kSensorCMV2000;
        io().dwDirectUpdate = c.direct;
        camera()->bAcquisitionRunning = c.acquiring;
        const int handler = c.setter == kExposure ? kSetExposure
                            : c.setter == kGain   ? kSetGain
                            : c.setter == kWidth  ? kSetWidth
                            : c.setter == kHeight ? kSetHeight
                            : c.setter == kOffX   ? kSetOffsetX
                                                  : kSetOffsetY;
        rec_.answer(handler, c.answer);
        // Read after set_mode(), which has used a ring entry itself, so this is the slot the
        // setter is due to fill.
        const uint32_t ring = camera()->iXModeRing;
        const int seq = camera()->XModeCurrent.iSeq;
        rec_.clear();
        EXPECT_EQ(call_setter(h_, camera(), c.setter, c.value), c.result);
        EXPECT_EQ(rec_.slots(), c.expected);
        const bool applied = c.answer == 0;
        EXPECT_EQ(camera()->iXModeRing, applied ? (ring + 1) % 256 : ring);
        if (applied) {
            const tXMODE& e = camera()->XModeRing[ring];
            EXPECT_EQ(e.bySlot, ring);
            EXPECT_EQ(e.iSeq, seq); // a setter's entry continues its request
            EXPECT_EQ(camera()->XModeCurrent.bySlot, ring);
            const bool value_setter = c.setter == kExposure || c.setter == kGain;
            EXPECT_EQ(e.bDirectUpdate, value_setter && c.direct ? 1u : 0u);
        } else {
            // Adding 255 modulo 256 steps back one entry without going below zero: 1 gives 0, and
            // 0 gives 255. After a refusal that earlier entry is still the current one.
            EXPECT_EQ(camera()->XModeCurrent.bySlot, (ring + 255) % 256);
        }
        // The answer outlasts the round, and a refusal left in place would also make the next
        // case's set_mode() fail.
        rec_.answer(handler, 0);
        h_->sal.sensor_type = kSensorCMV2000;
    }
}

TEST_F(SalMode, SetterEntriesCarryTheirValues) {
    ASSERT_EQ(set_mode(1, 4, 6, 320, 200), 0);
    EXPECT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 2500), 0);
    EXPECT_EQ(camera()->dwExposure, 2500u);
    EXPECT_EQ(camera()->XModeCurrent.dwExposure, 2500u);
    EXPECT_DOUBLE_EQ(camera()->XModeCurrent.dExposure, 0.0025);
    camera()->dGainValue = 2.0;
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_SetGain(h_, camera(), 20.0f), 0);
    // Index 1, because the stop is call 0. The argument of 20 dB becomes 10^(20 / 20) = 10, while
    // the entry holds 3.0 + 2.0 = 5.0.
    EXPECT_NEAR(rec_.calls()[1].args[0], 10.0, 1e-5);
    EXPECT_DOUBLE_EQ(camera()->XModeCurrent.dGain, 5.0); // Gain[1] + the camera's value, not the argument
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_SetWidth(h_, camera(), 400), 0);
    EXPECT_EQ(rec_.calls()[1].args, (std::vector<double>{412})); // output width with the borders
    EXPECT_EQ(camera()->dwRegion[2], 400u);
    EXPECT_EQ(camera()->XModeCurrent.dwRoiWidth, 400u);
    // The exposure set earlier is carried over, because a setter's entry continues from the one in
    // force.
    EXPECT_EQ(camera()->XModeCurrent.dwExposure, 2500u);
    // Equal rates: the frame-rate registers are left.
    rec_.fps(30.0f, 30.0f);
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 100), 0);
    EXPECT_EQ(rec_.slots(), (Slots{kStopStreaming, kSetExposure, kSetDefaultBlackShift, kGetFPS, kStartStreaming}));
    // A failed black shift after a good exposure fails the change.
    rec_.answer(kSetDefaultBlackShift, 3);
    // The exposure handler itself takes 200, yet 100 stays on record: the camera's value follows
    // the result of the whole change.
    EXPECT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 200), 3);
    EXPECT_EQ(camera()->dwExposure, 100u);
}

TEST_F(SalMode, WindowSetterChecksAndAFailedWidthKeepsTheStoredWindow) {
    // Nothing applied yet: no geometry to derive from.
    EXPECT_EQ(SAL_KD_TQCAM_SetWidth(h_, camera(), 320), 11);
    EXPECT_TRUE(rec_.calls().empty());
    ASSERT_EQ(set_mode(1, 4, 6, 320, 200), 0);
    rec_.clear();
    // Width must be a non-zero multiple of 4 and height a non-zero even number: 322 leaves 2, and
    // 101 leaves 1. Offsets must be even. These checks come before the stop, so the recorder stays
    // empty.
    const struct {
        Setter setter;
        uint32_t value;
    } refused[] = {{kWidth, 0}, {kWidth, 322}, {kHeight, 0}, {kHeight, 101}, {kOffX, 3}, {kOffY, 1}};
    for (const auto& c : refused) {
        EXPECT_EQ(call_setter(h_, camera(), c.setter, c.value), 11);
    }
    EXPECT_TRUE(rec_.calls().empty());
    EXPECT_EQ(call_setter(h_, camera(), kOffX, 0), 0); // offset 0 is allowed
    rec_.answer(kSetWidth, 1);
    // After the refusal the stored window and the current entry agree on 320, the width the
    // handlers last took.
    EXPECT_EQ(SAL_KD_TQCAM_SetWidth(h_, camera(), 200), 11);
    EXPECT_EQ(camera()->dwRegion[2], 320u);
    EXPECT_EQ(camera()->XModeCurrent.dwRoiWidth, 320u);
}

TEST_F(SalMode, AStopFailureSkipsTheChangeButRestarts) {
    ASSERT_EQ(set_mode(1), 0);
    rec_.answer(kStopStreaming, 4);
    rec_.clear();
    // The stop's answer 4 comes back as 40. SetHeight and GetFPS are missing from the recorded
    // calls, and the stored height stays at the mode's 480.
    EXPECT_EQ(SAL_KD_TQCAM_SetHeight(h_, camera(), 100), 40);
    EXPECT_EQ(rec_.slots(), (Slots{kStopStreaming, kStartStreaming}));
    EXPECT_EQ(camera()->dwRegion[3], 480u);
    // A restart that fails too leaves the stop's time-out the answer (ORed, 40 and 3 would answer 43).
    rec_.answer(kStartStreaming, 3);
    EXPECT_EQ(SAL_KD_TQCAM_SetHeight(h_, camera(), 100), 40);
    // So does a refused change before a failed restart.
    rec_.answer(kStopStreaming, 0);
    rec_.answer(kSetHeight, 1);
    EXPECT_EQ(SAL_KD_TQCAM_SetHeight(h_, camera(), 100), 11);
}

TEST_F(SalMode, TwoHundredFiftySixSettersBringTheRingBack) {
    ASSERT_EQ(set_mode(1), 0);
    const uint32_t start = camera()->iXModeRing;
    // set_mode() used entry 0, so the index starts at 1. The setters fill 1 to 255 and then 0,
    // which brings the index back to 1 and makes slot 0 current.
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(SAL_KD_TQCAM_SetExposure(h_, camera(), 100 + k), 0);
    EXPECT_EQ(camera()->iXModeRing, start);
    EXPECT_EQ(camera()->XModeCurrent.bySlot, (start + 255) % 256);
}

TEST_F(SalMode, KgWindowSettersFillTheSlotAndOnlyAdvanceTheRing) {
    ASSERT_EQ(set_mode(1), 0);
    // The family changes after the mode was applied with the kd steps, so the setter below has a
    // request in force to work from.
    camera()->iModelFamily = 6;
    const tXMODE current = camera()->XModeCurrent;
    const uint32_t ring = camera()->iXModeRing;
    // The kd push above wrote the slot registers; without this clear the check for no FPGA writes
    // at the end would fail.
    sim_->clear_commands();
    rec_.clear();
    EXPECT_EQ(SAL_KD_TQCAM_SetWidth(h_, camera(), 320), 0);
    // No stop or restart surrounds the change here, unlike the kd window setters.
    EXPECT_EQ(rec_.slots(), (Slots{kSetWidth, kGetFPS}));
    EXPECT_EQ(camera()->iXModeRing, ring + 1);
    // The kg handlers read the new window from the current slot: a copy of the one before with it.
    EXPECT_EQ(camera()->XModeRing[ring].iSeq, current.iSeq);
    EXPECT_EQ(camera()->XModeRing[ring].dwRoiWidth, 320u);
    EXPECT_EQ(camera()->XModeCurrent.iSeq, current.iSeq);
    EXPECT_TRUE(fpga_writes().empty());
}

} // namespace
} // namespace saltest
