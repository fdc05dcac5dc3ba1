// CMV2000 and CMV300 run-time handlers against the simulated camera: exposure counts with and without HDR,
// gain codes, window checks, triggers and frame rate.
#include <gtest/gtest.h>

#include <cmath>

#include "sal/sensor_fixture.h"

namespace saltest {
namespace {

// Drives the CMV2000 and CMV300 handlers against a simulated camera and checks the status they
// return and the register values they leave behind. A test opens a model, sets the inputs the
// handlers work from (clock, frame size, trigger selector, HDR setup, current mode), calls the
// handler with ctx(), and reads the result back through sensor() or fpga(). The table-driven tests
// reuse one open camera for their rows, so registers and camera fields carry over from row to row
// unless the loop presets them. Refused calls are checked twice, by status and by registers or a
// command record that must not have changed.
class CmvOps : public SensorTest {
  protected:
    // Joins three 8-bit registers, lowest byte first. A count of 4000 (0x0FA0) from register 42 on
    // is 0xA0 in 42, 0x0F in 43 and 0 in 44.
    uint32_t count_at(uint16_t first) { return sensor(first) | sensor(first + 1) << 8 | sensor(first + 2) << 16; }
    // The arguments run in pairs, T1 with knee point 1 and then T2 with knee point 2, and they are
    // all uint8_t, so a swapped pair still compiles. The knees are stored even when HDR is off;
    // dwHdrEnable alone tells the rows apart.
    void hdr(bool on, uint8_t t1 = 60, uint8_t kp1 = 40, uint8_t t2 = 30, uint8_t kp2 = 60) {
        io().dwHdrEnable = on ? 1 : 0;
        io().byHdrT1 = t1;
        io().byHdrT2 = t2;
        io().wHdrKneePoint1 = kp1;
        io().wHdrKneePoint2 = kp2;
    }
};

// The numbers fit a unit of 129 clocks: 1000 us at 48 MHz is 48000 clocks, 372 whole units. These
// last 372 x 129 / 48 = 999.75 us, and 999 is stored, so the stored time follows the count and not
// the request. In the HDR row 12900 us at 40 MHz is exactly 4000 units and nothing is lost.
TEST_F(CmvOps, Cmv2000ExposureCounts) {
    open_model(kKD2C);
    struct Case {
        const char* what;
        uint32_t mhz, selector, r73, exposure;
        bool hdr;
        uint32_t count, stored;
        uint16_t r41, r54, r118;
    };
    // With the exposure-active selector the requested 50000 us is ignored: the count is 1 and the
    // stored time is one unit, 129 / 48 = 2.69 us, cut to 2.
    const Case cases[] = {
        {"48 MHz, 1000 us", 48, 0, 0, 1000, false, 372, 999, 4, 1, 4},
        {"R73 takes its share", 48, 0, 100, 10000, false, 3677, 9924, 4, 1, 0},
        {"exposure-active trigger", 48, 1, 0, 50000, false, 1, 2, 1, 1, 0},
        {"tiny exposure counts 1", 48, 0, 10, 1, false, 1, 6, 4, 1, 4},
        {"HDR", 40, 0, 0, 12900, true, 4000, 12900, 0, 3, 0},
    };
    // The HDR row has to stay last, because the knee checks after the loop read what it left in
    // the registers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_clock(c.mhz);
        set_frame(2048, 1088, 8);
        setup().dwTriggerSelector = c.selector;
        hdr(c.hdr);
        sim_->set_sensor_register(73, static_cast<uint16_t>(c.r73));
        // Register 41 starts from 0 so that a value left by the row before cannot pass for this
        // row's result.
        sim_->set_sensor_register(41, 0);
        EXPECT_EQ(SAL_KD_CMV2000_SetExposure(ctx(), c.exposure), kSalOk);
        EXPECT_EQ(count_at(42), c.count);
        EXPECT_EQ(SAL_GetExposureTime(ctx()), c.stored);
        EXPECT_EQ(sensor(41), c.r41);
        EXPECT_EQ(sensor(54), c.r54);
        EXPECT_EQ(sensor(118), c.r118);
    }
    // HDR knees at 40 MHz, 12900 us, T1 60 % and T2 30 %: 10 % and 40 % of 4000 counts; levels 40 % and 60 %.
    EXPECT_EQ(count_at(48), 400u);
    EXPECT_EQ(count_at(51), 1600u);
    // The levels are taken on a scale of 63 and cut to whole numbers: 40 % is 25.2, so 25, and 60
    // % is 37.8, so 37. Register 90 then holds 38 | 0x40 = 102.
    EXPECT_EQ(sensor(90), (63 - 25) | 0x40);
    EXPECT_EQ(sensor(89), (63 - 37) | 0x40);
}

// Here the first count lasts 975 clocks and each further one 325. 100 us at 40 MHz is 4000 clocks,
// and (4000 - 975) / 325 + 1 = 10.3 gives 10. The stored time runs the sum backwards: 975 + 9 x
// 325 = 3900 clocks, 97.5 us, kept as 97. A count of 1 is 24.4 us, hence the 24 in the short rows.
TEST_F(CmvOps, Cmv300ExposureCounts) {
    open_model(kKD3C);
    struct Case {
        const char* what;
        uint32_t mhz, selector, exposure;
        bool hdr;
        uint32_t count, stored;
        uint16_t r41, r54;
    };
    const Case cases[] = {
        {"40 MHz, 100 us", 40, 0, 100, false, 10, 97, 0, 1},
        {"short exposure counts 1", 40, 0, 10, false, 1, 24, 0, 1},
        {"exposure-active trigger", 40, 1, 5000, false, 1, 24, 1, 1},
        {"HDR", 40, 0, 1000, true, 123, 1015, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_clock(c.mhz);
        setup().dwTriggerSelector = c.selector;
        hdr(c.hdr);
        // A value that no row expects from the handler, which makes an untouched register 41
        // visible.
        sim_->set_sensor_register(41, 0x55);
        EXPECT_EQ(SAL_KD_CMV300_SetExposure(ctx(), c.exposure), kSalOk);
        EXPECT_EQ(count_at(42), c.count);
        EXPECT_EQ(SAL_GetExposureTime(ctx()), c.stored);
        // With HDR on the handler leaves register 41 alone, so the preset must still be there;
        // without HDR it is overwritten.
        EXPECT_EQ(sensor(41), c.hdr ? 0x55 : c.r41);
        EXPECT_EQ(sensor(54), c.r54);
    }
    // HDR knee: (1000 x (1 - 0.6 + 0.3) x 40 - 975) / 325 + 1 = 84.2 in both knee registers.
    EXPECT_EQ(count_at(48), 84u);
    EXPECT_EQ(count_at(51), 84u);
    // 127 - 25 = 102 is the same code as the CMV2000's (63 - 25) | 0x40, so equal knee points give
    // equal level codes on both sensors, only in registers 114 and 113.
    EXPECT_EQ(sensor(114), 127 - 25);
    EXPECT_EQ(sensor(113), 127 - 37);
}

TEST_F(CmvOps, GainCodesAtTheirThresholds) {
    open_model(kKD2C);
    struct Case {
        float gain;
        uint16_t r102, r121;
    };
    // NaN compares false with everything and is expected to end at the lowest codes with kSalOk.
    // Its row follows 4.0, whose codes are 1 and 1, so the zeros have to be written and cannot be
    // left over.
    const Case cmv2000[] = {{0.5f, 0, 0},   {0.917f, 0, 0},  {0.95f, 1, 0}, {1.0715f, 2, 0},      {1.3f, 3, 0},
                            {1.496f, 0, 1}, {1.8197f, 1, 1}, {4.0f, 1, 1},  {std::nanf(""), 0, 0}};
    for (const Case& c : cmv2000) {
        SCOPED_TRACE(c.gain);
        EXPECT_EQ(SAL_KD_CMV2000_SetGain(ctx(), c.gain), kSalOk);
        EXPECT_EQ(sensor(102), c.r102);
        EXPECT_EQ(sensor(121), c.r121);
    }
    struct Case300 {
        float gain;
        uint16_t r80;
    };
    // The CMV300 has a single code from 0 to 7 in register 80. NaN again comes after the highest
    // code to show that 0 is really written.
    const Case300 cmv300[] = {{0.75f, 0}, {0.8f, 1}, {0.92f, 2}, {1.08f, 3},        {1.25f, 4},
                              {1.5f, 5},  {1.8f, 6}, {2.16f, 7}, {std::nanf(""), 0}};
    for (const Case300& c : cmv300) {
        SCOPED_TRACE(c.gain);
        EXPECT_EQ(SAL_KD_CMV300_SetGain(ctx(), c.gain), kSalOk);
        EXPECT_EQ(sensor(80), c.r80);
    }
}

// An earlier failed write in the same handler must not be hidden by a later good one.
TEST_F(CmvOps, ExposureAndGainReportAnyFailedWrite) {
    open_model(kKD2C);
    set_clock(48);
    set_frame(2048, 1088, 8);
    sim_->fail_requests(kU3SensorWrite, 1, 0); // register 41, the first write
    EXPECT_EQ(SAL_KD_CMV2000_SetExposure(ctx(), 1000), kSalTransfer);
    sim_->fail_requests(kU3SensorWrite, 1, 0); // register 102 before 121
    EXPECT_EQ(SAL_KD_CMV2000_SetGain(ctx(), 1.0f), kSalTransfer);
    // The last argument lets one sensor write pass first, so the failure hits the second write and
    // the count registers that follow it succeed.
    sim_->fail_requests(kU3SensorWrite, 1, 1); // register 54 before 42-44
    EXPECT_EQ(SAL_KD_CMV300_SetExposure(ctx(), 1000), kSalTransfer);
}

TEST_F(CmvOps, ExposureWithoutAClockIsRefused) {
    open_model(kKD2C);
    set_clock(0);
    // The record is emptied after the camera is set up, so a sensor write found at the end can
    // only come from the refused calls.
    sim_->clear_commands();
    EXPECT_EQ(SAL_KD_CMV2000_SetExposure(ctx(), 1000), kSalInvalid);
    EXPECT_EQ(SAL_KD_CMV300_SetExposure(ctx(), 1000), kSalInvalid);
    float now = 0, max = 0;
    EXPECT_EQ(SAL_KD_CMV2000_GetFPS(ctx(), &now, &max), kSalInvalid);
    EXPECT_TRUE(sim_->commands(kU3SensorWrite).empty());
}

TEST_F(CmvOps, Cmv2000WindowChecks) {
    // x and w are the window the camera already has, value is what the setter is asked for.
    struct Case {
        const char* what;
        bool capability;
        int (*set)(SAL_ctx_t*, uint32_t);
        uint32_t x, w, value;
        int status;
        int first, last; // FPGA 50 and 51 afterwards, -1: not written
    };
    // Register 50 takes the first column and 51 the last one with 0x8000 set: offset 64 with width
    // 1024 ends at 64 + 1024 - 1 = 1087. The offset 1028 is a multiple of 4, so that row is
    // refused by the bound alone, 1028 + 1024 = 2052 being more than Htotal.
    const Case cases[] = {
        {"x not a multiple of 4", true, SAL_KD_CMV2000_SetOffsetX, 0, 1024, 2, kSalInvalid, -1, -1},
        {"x without capability 2", false, SAL_KD_CMV2000_SetOffsetX, 0, 1024, 8, kSalInvalid, -1, -1},
        {"x past the width", true, SAL_KD_CMV2000_SetOffsetX, 0, 1024, 1028, kSalInvalid, -1, -1},
        {"x inside", true, SAL_KD_CMV2000_SetOffsetX, 0, 1024, 64, kSalOk, 64, 0x8000 | 1087},
        {"full width without capability", false, SAL_KD_CMV2000_SetWidth, 0, 0, 2048, kSalOk, 0, 0x87FF},
        {"narrow without capability", false, SAL_KD_CMV2000_SetWidth, 0, 0, 1024, kSalInvalid, -1, -1},
        {"width not a multiple of 4", true, SAL_KD_CMV2000_SetWidth, 0, 0, 1022, kSalInvalid, -1, -1},
        {"width inside", true, SAL_KD_CMV2000_SetWidth, 16, 0, 1024, kSalOk, 16, 0x8000 | 1039},
    };
    open_model(kKD2C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset, capability 2 from an earlier row would still hold in the rows that
        // test its absence.
        SAL_ResetCameraCapability(ctx());
        if (c.capability) SAL_UpdateCameraCapability(ctx(), 2);
        camera()->XModeCurrent.mode.Htotal = 2048;
        camera()->XModeCurrent.dwOutX = c.x;
        camera()->XModeCurrent.dwOutWidth = c.w;
        // No accepted row writes 0xFFFF to either register, so finding it again proves that
        // nothing was written.
        sim_->set_fpga_register(50, 0xFFFF);
        sim_->set_fpga_register(51, 0xFFFF);
        EXPECT_EQ(c.set(ctx(), c.value), c.status);
        EXPECT_EQ(fpga(50), c.first < 0 ? 0xFFFF : c.first);
        EXPECT_EQ(fpga(51), c.last < 0 ? 0xFFFF : c.last);
    }
}

TEST_F(CmvOps, VerticalWindow) {
    open_model(kKD2C);
    camera()->XModeCurrent.mode.Vtotal = 1088;
    camera()->XModeCurrent.dwOutLines = 1000;
    // The last line has to fit in Vtotal: 88 + 1000 = 1088 is accepted, 89 is one too many.
    EXPECT_EQ(SAL_KD_CMV2000_SetOffsetY(ctx(), 89), kSalInvalid);
    EXPECT_EQ(SAL_KD_CMV2000_SetOffsetY(ctx(), 88), kSalOk);
    EXPECT_EQ(sensor(3), 88);
    EXPECT_EQ(sensor(4), 0);
    camera()->XModeCurrent.dwOutY = 300;
    // The height is checked against the current offset, 300 + 788 = 1088, and not against the 1000
    // lines set before.
    EXPECT_EQ(SAL_KD_CMV2000_SetHeight(ctx(), 789), kSalInvalid);
    EXPECT_EQ(SAL_KD_CMV2000_SetHeight(ctx(), 788), kSalOk);
    EXPECT_EQ(sensor(1), 788 & 0xFF);
    EXPECT_EQ(sensor(2), 788 >> 8);
    // The CMV300 writes the same registers without a bound.
    EXPECT_EQ(SAL_KD_CMV300_SetOffsetY(ctx(), 0x123), kSalOk);
    EXPECT_EQ(sensor(3), 0x23);
    EXPECT_EQ(sensor(4), 0x01);
}

TEST_F(CmvOps, AcquisitionAndSoftwareTrigger) {
    open_model(kKD2C);
    struct Case {
        const char* what;
        int32_t trigger_mode; // the camera's iTriggerMode: 0 free run, 1 input, 4 software
        uint32_t selector;
        int level;
        bool busy;
        int status;
        int fpga4; // afterwards, from 7
    };
    // Selectors 1 and 3 pass the level on (2 for high, 0 for low) when the trigger mode is 4;
    // otherwise a nonzero level is a pulse that leaves 1. The preset 7 marks rows where register 4
    // was not written, which for level 0 still counts as success.
    const Case cases[] = {
        {"pulse", 4, 0, 1, false, kSalOk, 1},
        {"pulse while busy", 4, 0, 1, true, kSalBusy, 7},
        {"level high", 4, 1, 1, false, kSalOk, 2},
        {"level low", 4, 3, 0, false, kSalOk, 0},
        {"no pulse for 0", 4, 0, 0, false, kSalOk, 7},
        {"level selector with an input trigger pulses", 1, 1, 1, false, kSalOk, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera()->iTriggerMode = c.trigger_mode;
        setup().dwTriggerSelector = c.selector;
        sim_->set_fpga_register(3, c.busy ? 0x100 : 0);
        sim_->set_fpga_register(4, 7);
        EXPECT_EQ(SAL_KD_CMV2000_SoftwareTrigger(ctx(), c.level), c.status);
        EXPECT_EQ(fpga(4), c.fpga4);
    }
    camera()->iTriggerMode = 0;
    // The low bits 0x0123 must survive. Starting adds 0x8000 and 0x2000, stopping takes back
    // 0x8000 alone, so 0x2123 remains.
    sim_->set_fpga_register(98, 0x0123);
    EXPECT_EQ(SAL_KD_CMV2000_StartAcquisition(ctx()), kSalOk);
    EXPECT_EQ(fpga(98), 0xA123);
    EXPECT_EQ(fpga(4), 2);
    EXPECT_EQ(SAL_KD_CMV2000_StopAcquisition(ctx()), kSalOk);
    EXPECT_EQ(fpga(98), 0x2123);
    EXPECT_EQ(fpga(4), 0);
    camera()->iTriggerMode = 4;
    EXPECT_EQ(SAL_KD_CMV300_StartAcquisition(ctx()), kSalOk);
    EXPECT_EQ(fpga(4), 0) << "a triggered camera waits";
}

// The readout of 1088 lines takes 258 x 1088 / 48 MHz = 5.85 ms and the overhead 0.06 ms, about
// 169 frames per second at most. An exposure of 100 ms outlasts the readout and takes its place in
// the sum, which leaves just under 10.
TEST_F(CmvOps, FrameRateFromExposureAndReadout) {
    open_model(kKD2C);
    set_clock(48);
    set_frame(2048, 1088, 8);
    const double overhead = 3096.0 / 48e6, readout = 258.0 * 1088 / 48e6;
    float now = 0, max = 0;
    SAL_UpdateExposureTime(ctx(), 1000);
    ASSERT_EQ(SAL_KD_CMV2000_GetFPS(ctx(), &now, &max), kSalOk);
    EXPECT_FLOAT_EQ(max, static_cast<float>(1.0 / (overhead + readout)));
    EXPECT_EQ(now, max) << "an exposure shorter than the readout";
    SAL_UpdateExposureTime(ctx(), 100000);
    ASSERT_EQ(SAL_KD_CMV2000_GetFPS(ctx(), &now, &max), kSalOk);
    EXPECT_NEAR(now, 1.0 / (0.1 + overhead), 1e-3);

    set_clock(40);
    set_frame(640, 480, 8);
    SAL_UpdateExposureTime(ctx(), 10);
    ASSERT_EQ(SAL_KD_CMV300_GetFPS(ctx(), &now, &max), kSalOk);
    // The 480 lines count half here: 325 x 480 / 2 = 78000 clocks, 1.95 ms at 40 MHz, and with the
    // overhead of 4225 clocks about 486 frames per second.
    EXPECT_FLOAT_EQ(max, static_cast<float>(1.0 / (4225.0 / 40e6 + 325.0 * 480 / 2 / 40e6)));
    EXPECT_EQ(now, max);
}

} // namespace
} // namespace saltest
