// The EV76C5x0 pixel clock against a simulated KDEV and KDE2: line length and row time, bandwidth, the
// frequency search, DLL calibration and the data-rate handler with its sensor-ready word.
#include <deque>
#include <string>
#include <vector>

#include "sal/ev_fixture.h"
#include "support/capture_stderr.h"

namespace saltest {
namespace {

class EvClock : public EvTest {};

// The second argument of CalculateTRow decides whether the line length is also written to register
// 4; the row time is the same either way. Register 4 carries the length with mode bits on top,
// 0x8000 for the EV76C560 and 0x8800 for the EV76C570.
TEST_F(EvClock, LineLengthAndRowTime) {
    open_kdev();
    EXPECT_EQ(SAL_KD_EV76C560_CalculateLL(ctx(), 1280, 114, 57, 114), 111);
    EXPECT_EQ(SAL_KD_EV76C570_CalculateLL(ctx(), 1280, 140, 70, 122), 117);
    set_window(1280, 1024);
    set_clock(114);
    EXPECT_EQ(SAL_KD_EV76C560_CalculateTRow(ctx(), 0), 249u); // 15.6 µs per row
    EXPECT_TRUE(sensor_writes().empty());
    EXPECT_EQ(SAL_KD_EV76C560_CalculateTRow(ctx(), 1), 249u);
    set_clock(122);
    EXPECT_EQ(SAL_KD_EV76C570_CalculateTRow(ctx(), 1), 214u);
    EXPECT_EQ(sensor_writes(), (std::vector<RegWrite>{{4, 111 | 0x8000}, {4, 117 | 0x8800}}));
    // A zero clock (a text without one) gives a long line, not a crash.
    set_clock(0);
    EXPECT_GT(SAL_KD_EV76C560_CalculateTRow(ctx(), 0), 249u);
    // A failed write answers 0.
    sim_->fail_requests(kU3SensorWrite);
    // Zero is the error answer, so code that divides by the row time has to test for it first.
    EXPECT_EQ(SAL_KD_EV76C560_CalculateTRow(ctx(), 1), 0u);
}

TEST_F(EvClock, BandwidthAndFrequencySearch) {
    open_kdev();
    set_window(1280, 1024);
    EXPECT_EQ(SAL_KD_EV76C560_CalculateBandWidth(ctx(), 1280, 1024, 110, 16), 1300);
    EXPECT_EQ(SAL_KD_EV76C560_CalculateBandWidth(ctx(), 1280, 1024, 110, 8), 650);
    struct Case {
        bool ev570;
        int32_t target, bpp;
        uint32_t mhz;
    };
    // Targets are in megabits per second. A target of 3600 is far above what the sensor produces,
    // so the search ends at its ceiling: 110 for the EV76C560, although SetPCKFrequency accepts
    // 114, and 122 for the EV76C570. At 384, halving the bits per pixel about doubles the clock. A
    // target of 1305 gives 109, although 110 MHz is rated at 1300 above.
    const Case cases[] = {
        {false, 384, 16, 25},   {false, 384, 8, 50},   {true, 384, 16, 24},    {true, 384, 8, 50},
        {false, 3600, 16, 110}, {true, 3600, 16, 122}, {false, 1305, 16, 109}, {true, 1960, 16, 121},
        {false, 10, 16, 10}, // even the lowest clock is too fast: the lowest
    };
    for (const Case& c : cases) {
        const uint32_t mhz = c.ev570 ? SAL_KD_EV76C570_FindFrequency(ctx(), c.target, c.bpp)
                                     : SAL_KD_EV76C560_FindFrequency(ctx(), c.target, c.bpp);
        EXPECT_EQ(mhz, c.mhz) << c.ev570 << " " << c.target << " " << c.bpp;
    }
}

TEST_F(EvClock, CalibrationAttemptsAndTheirOutcomes) {
    struct Case {
        const char* name;
        std::deque<bool> script;
        bool never;
        int status, calibrations, resets;
    };
    // The script lists the outcome of successive attempts, and an empty one locks at once. Each
    // failed attempt is followed by a DLL reset and a log line, the last one included, so three
    // failures mean three resets. There is no fourth attempt.
    const Case cases[] = {
        {"locks at once", {}, false, kSalOk, 1, 0},
        {"locks on the second attempt", {false, true}, false, kSalOk, 2, 1},
        {"never locks", {}, true, kSalTimeout, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_kdev();
        sim_->dll()->script(c.script);
        sim_->dll()->set_never_lock(c.never);
        // The ready word is preset to the opposite of what is expected, so both setting it and
        // clearing it are proved.
        io().dwSensorReady = c.status == kSalOk ? 0 : 1;
        tqtest::CaptureStderr err;
        const uint64_t before = usbtest::virtual_ms();
        EXPECT_EQ(SAL_KD_EV76C560_SetPCKFrequency(ctx(), 1, 60), c.status);
        const std::string log = err.text();
        EXPECT_EQ(sim_->dll()->calibrations(), c.calibrations);
        EXPECT_EQ(sim_->dll()->resets(), c.resets);
        size_t lines = 0;
        for (size_t at = log.find("Couldn't calibrate DLL"); at != std::string::npos;
             at = log.find("Couldn't calibrate DLL", at + 1))
            ++lines;
        EXPECT_EQ(lines, static_cast<size_t>(c.resets));
        // The requested clock is programmed into the DLL even when it never locks; the status and
        // the ready word are what tell the caller that it is unusable.
        EXPECT_EQ(sim_->dll()->clock_mhz(), 60u);
        EXPECT_EQ(io().dwSensorReady, c.status == kSalOk ? 1u : 0u);
        if (c.never) {
            EXPECT_GE(usbtest::virtual_ms() - before, 3u * 1010u);
        } // 100 polls and the reset pause, thrice
        close();
        tqsim::reset();
    }
    // Disabled: nothing written.
    open_kdev();
    EXPECT_EQ(SAL_KD_EV76C560_SetPCKFrequency(ctx(), 0, 60), kSalOk);
    EXPECT_TRUE(sensor_writes().empty());
    EXPECT_TRUE(fpga_writes().empty());
}

TEST_F(EvClock, ClockOutsideTheAcceptedRangeFailsAfterRegisterEight) {
    struct Case {
        bool ev570;
        uint32_t mhz;
        int status, reg8;
    };
    // The EV76C560 accepts 114 and refuses 115 and 9; the EV76C570 accepts 122 and refuses 123. A
    // refused clock reports kSalTimeout, the same status as a failed lock, and has already changed
    // register 8, but the FPGA is not touched.
    const Case cases[] = {
        {false, 115, kSalTimeout, 0x5C21}, {false, 9, kSalTimeout, 0x5C21},  {false, 114, kSalOk, 0x5F21},
        {true, 122, kSalOk, 0x5C21},       {true, 123, kSalTimeout, 0x5C21},
    };
    for (const Case& c : cases) {
        if (c.ev570)
            open_kde2();
        else
            open_kdev();
        TraceLevel = 1; // the EV76C570's clock is traced below 2
        tqtest::CaptureStderr err;
        const int status = c.ev570 ? SAL_KD_EV76C570_SetPCKFrequency(ctx(), 1, c.mhz)
                                   : SAL_KD_EV76C560_SetPCKFrequency(ctx(), 1, c.mhz);
        // The global trace level is put back before the checks, so a failed expectation cannot
        // leak the lower level into later output.
        TraceLevel = 3;
        EXPECT_EQ(status, c.status) << c.mhz;
        EXPECT_EQ(values_of(sensor_writes(), 8), std::vector<int>{c.reg8});
        EXPECT_EQ(fpga_writes().empty(), c.status != kSalOk) << c.mhz;
        if (c.ev570) {
            EXPECT_NE(err.text().find("Frequency " + std::to_string(c.mhz) + "\n"), std::string::npos);
        }
        close();
        tqsim::reset();
    }
}

TEST_F(EvClock, DataRateChoosesTheClockAndCalibratesOnlyAChange) {
    open_kdev();
    set_window(1280, 1024);
    io().dwTransferBits = 16;
    set_clock(114);
    // A ready word of 0 would force a calibration by itself. With 1, the calibrations counted
    // below come from the change of clock.
    io().dwSensorReady = 1;
    // USB 3.0 link: 110 MHz, calibrated.
    ASSERT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalOk);
    EXPECT_EQ(SAL_GetClockFrequency(ctx()), 110u);
    EXPECT_EQ(sim_->dll()->calibrations(), 1);
    // The same link again: nothing written.
    sim_->clear_commands();
    ASSERT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalOk);
    EXPECT_TRUE(sensor_writes().empty());
    EXPECT_TRUE(fpga_writes().empty());
    // A USB 2.0 link: 25 MHz.
    ASSERT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 384ull * 125000), kSalOk);
    EXPECT_EQ(SAL_GetClockFrequency(ctx()), 25u);
    EXPECT_EQ(sim_->dll()->clock_mhz(), 25u);
    // Disabled: the stored clock is applied again unless it is the default.
    const int before = sim_->dll()->calibrations();
    // The stored clock is 25 here, not the default of 114, so it is calibrated once more even
    // though nothing changed. After set_clock(114) the same call leaves the count alone.
    ASSERT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 0, 0), kSalOk);
    EXPECT_EQ(sim_->dll()->calibrations(), before + 1);
    set_clock(114);
    ASSERT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 0, 0), kSalOk);
    EXPECT_EQ(sim_->dll()->calibrations(), before + 1);
}

TEST_F(EvClock, WithoutADllTheClockStaysAtItsDefault) {
    for (bool ev570 : {false, true}) {
        Usb30CameraConfig config = ev570 ? Usb30CameraConfig::kde2(kKde2Serial) : Usb30CameraConfig::kdev(kKdevSerial);
        config.dll.present = false;
        open_ev(config);
        set_window(1280, 1024);
        io().dwTransferBits = 16;
        // Starting from 50 MHz shows that the handler really puts the default back. The slow link
        // would call for about 25 MHz, but without a DLL that request is overridden.
        set_clock(50);
        ASSERT_EQ(slots().SetDataRate_Bps(ctx(), 1, 384ull * 125000), kSalOk);
        EXPECT_EQ(SAL_GetClockFrequency(ctx()), ev570 ? 122u : 114u);
        EXPECT_EQ(sim_->dll()->calibrations(), 0);
        close();
        tqsim::reset();
    }
}

TEST_F(EvClock, AFailedCalibrationIsRetriedAtTheSameClock) {
    open_kdev();
    set_window(1280, 1024);
    io().dwTransferBits = 16;
    set_clock(114);
    // The ready word records whether the last calibration held. Comparing clocks alone would skip
    // the retry, since 25 MHz is stored before the DLL is asked to lock.
    io().dwSensorReady = 1;
    sim_->dll()->set_never_lock(true);
    tqtest::CaptureStderr err;
    EXPECT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 384ull * 125000), kSalTimeout);
    EXPECT_EQ(SAL_GetClockFrequency(ctx()), 25u); // stored before the calibration
    EXPECT_EQ(io().dwSensorReady, 0u);
    // The clock is unchanged, but it never locked: it is calibrated again, and holds once the DLL locks.
    sim_->dll()->set_never_lock(false);
    sim_->clear_commands();
    EXPECT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 384ull * 125000), kSalOk);
    // A single 0xF0 in register 33 means one calibration took place, although the requested clock
    // equals the stored one. The third call then finds the clock unchanged and the ready word set,
    // and writes nothing to the FPGA.
    EXPECT_EQ(values_of(fpga_writes(), 33), std::vector<int>{0xF0});
    EXPECT_EQ(io().dwSensorReady, 1u);
    sim_->clear_commands();
    EXPECT_EQ(SAL_KD_EV76C560_SetDataRate_Bps(ctx(), 1, 384ull * 125000), kSalOk);
    EXPECT_TRUE(fpga_writes().empty());
}

} // namespace
} // namespace saltest
