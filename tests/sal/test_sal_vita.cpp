// VITA1300 driver against the simulated sensor: PLL lock and register upload, training, clock choice, window
// and subsampling, exposure, gain, trigger mode with its frame-rate step, software trigger and frame rate, and the
// first failure's status of a data-rate change.
#include <gtest/gtest.h>

#include <algorithm>

#include "sal/sensor_fixture.h"

namespace saltest {
namespace {

// Calls the VITA1300 driver functions directly on a simulated camera and checks the returned
// status against what reached the sensor and FPGA registers. A test first puts its inputs where
// the driver looks for them: the stored clock, the current mode through geometry(), and the
// trigger or HDR fields. enable() also empties the list of recorded sensor writes, so the list
// then holds one bring-up only. Registers are often preset to a marker such as 0xBEEF, which tells
// an untouched register from a rewritten one. Rows of a case table share one camera, so state left
// by one row is visible to the next.
class Vita : public SensorTest {
  protected:
    void SetUp() override {
        SensorTest::SetUp();
        open_model(kKDNO, serial_);
    }
    int enable(uint32_t mhz) {
        set_clock(mhz);
        link().clear_sensor_writes();
        return SAL_KD_VITA1300_EnableSensor(ctx());
    }
    void geometry(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t d) {
        tXMODE& m = camera()->XModeCurrent;
        m.dwOutX = x;
        m.dwOutY = y;
        m.dwOutWidth = w;
        m.dwOutLines = h;
        m.mode.Htotal = 1280;
        m.mode.Vtotal = 1024;
        m.mode.effSkpX = d;
    }
    uint32_t serial_ = kMonoSerial;
};

// The serial is chosen in the constructor because SetUp, which opens the camera with it, runs
// after construction; setting it in a test body would be too late.
class VitaColour : public Vita {
  public:
    VitaColour() { serial_ = kSerial; }
};

TEST_F(Vita, BringUpLocksThePllThenUploadsInOrder) {
    ASSERT_EQ(enable(40), kSalOk);
    EXPECT_TRUE(link().pll_locked());
    EXPECT_TRUE(link().trained());
    EXPECT_TRUE(ready());
    EXPECT_EQ(fpga(32), 0x2763);
    const Writes w = link().sensor_writes();
    // Gives the index of the first write to a register at or after a starting point, and w.size()
    // when there is none. The checks below use that value both for order and for absence.
    const auto at = [&](uint16_t reg, size_t from = 0) {
        for (size_t i = from; i < w.size(); ++i)
            if (w[i].first == reg) return i;
        return w.size();
    };
    // Colour flag, the PLL set-up, then the upload from register 9 on.
    const size_t upload = at(9);
    ASSERT_LT(upload, w.size());
    EXPECT_EQ(upload, 8u);
    EXPECT_EQ(w[0], (std::pair<uint16_t, uint16_t>{2, 0}));
    EXPECT_EQ(std::count_if(w.begin(), w.end(), [](auto& p) { return p.first == 176; }), 2);
    EXPECT_EQ(w[at(176)].second, 0x00F5);
    // Register 176 is written twice, so the second search starts one past the first hit.
    EXPECT_EQ(w[at(176, at(176) + 1)].second, 0x0144);
    // The three writes must be neighbours in the order 397, 217, 399; another write slipped in
    // between would break one of the two sums.
    EXPECT_EQ(at(217), at(397) + 1);
    EXPECT_EQ(at(399), at(217) + 1);
    EXPECT_EQ(at(398), w.size()) << "398 is not written";
    EXPECT_EQ(w[at(112)], (std::pair<uint16_t, uint16_t>{112, 7}));
    EXPECT_EQ(w[at(112) + 1], (std::pair<uint16_t, uint16_t>{128, 0x430A}));
    EXPECT_EQ(w.back(), (std::pair<uint16_t, uint16_t>{192, 0x0840}));
    EXPECT_EQ(w.size(), 8u + static_cast<size_t>(kVita1300UploadCount) + 2u);
}

// Two separate causes give the same status, so the log and the upload tell them apart: without a
// lock nothing reaches register 9, while failed training is logged.
TEST_F(Vita, NoPllLockOrNoTrainingEndsWith4) {
    // One write passes and the next one fails. The failure is then used up, so the second enable()
    // below gets past the PLL and fails in training alone.
    sim_->fail_requests(kU3SensorWrite, 1, 1); // 32 <- 0x2004: the PLL never locks
    EXPECT_EQ(enable(40), kSalTimeout);
    EXPECT_FALSE(link().pll_locked());
    EXPECT_EQ(writes_to(9), std::vector<uint16_t>{}) << "no upload";
    EXPECT_EQ(log().find("PLLLOCK"), std::string::npos);
    EXPECT_FALSE(ready());

    link().script_training({}, SensorLink::Attempt{SensorLink::kNever});
    EXPECT_EQ(enable(40), kSalTimeout);
    EXPECT_EQ(count(log(), "Couldn't train data path"), 1u) << log();
    EXPECT_FALSE(ready());
}

TEST_F(Vita, BringUpClampsItsOwnCopyOfTheClock) {
    struct Case {
        uint32_t mhz;
        uint16_t dll;
        bool minimum;
    };
    // The high byte of FPGA register 32 is the clock in use less one: 25 gives 0x18 and 62 gives
    // 0x3D. So 20 MHz runs as 25 and 70 MHz runs as 62, and only the raised one logs a message.
    const Case cases[] = {{20, 0x1863, true}, {25, 0x1863, false}, {62, 0x3D63, false}, {70, 0x3D63, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        // The log keeps growing over the rows, so each row compares the count before and after its
        // own bring-up.
        const size_t before = count(log(), "Minimum freq reached");
        ASSERT_EQ(enable(c.mhz), kSalOk);
        EXPECT_EQ(fpga(32), c.dll);
        EXPECT_EQ(clock(), c.mhz) << "the stored clock stays";
        EXPECT_EQ(count(log(), "Minimum freq reached") - before, c.minimum ? 1u : 0u);
    }
}

TEST_F(Vita, WorstCaseBringUpWaits) {
    link().script_training({}, SensorLink::Attempt{SensorLink::kNever});
    const uint64_t before = virtual_ms();
    EXPECT_EQ(enable(40), kSalTimeout);
    // The terms add up to 80 ms of simulated time, an upper bound for a bring-up whose training
    // never succeeds.
    EXPECT_LE(virtual_ms() - before, 10u + 10u + 10u + 10u + 10u * 2u + 20u);
}

TEST_F(Vita, DataRateChoosesClockAndRowOverhead) {
    geometry(0, 0, 1280, 1024, 1);
    io().dwTransferBits = 8;
    struct Case {
        const char* what;
        uint64_t mbit;
        int status;
        uint32_t clock;
    };
    // f = B x (1280 / 4 + 74.4) / (1280 x 8) + 1.
    const Case cases[] = {
        {"399 Mbit/s is too little for 8 bits", 399, kSalInvalid, 0},
        {"400 Mbit/s is enough, 25 MHz at least", 400, kSalOk, 25},
        {"1600 Mbit/s", 1600, kSalOk, 62},
        {"1000 Mbit/s", 1000, kSalOk, 39},
        {"above 3180 counts as 3180", 5000, kSalOk, 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 33 is a clock that no row produces, so finding it afterwards shows that a refused rate
        // left the stored clock alone.
        set_clock(33);
        // The rate goes in as bytes per second: 1 Mbit/s is 125000 bytes/s.
        EXPECT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, c.mbit * 125000), c.status);
        EXPECT_EQ(clock(), c.status == kSalOk ? c.clock : 33u);
    }
    // XSM at 1000 Mbit/s: 8 x 1280 x 39 / 970 - 394.4 = 17.3.
    set_clock(33);
    ASSERT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, 1000ull * 125000), kSalOk);
    // The 17.3 is cut to 17 and sits in the high byte of register 193.
    EXPECT_EQ(sensor(193), 17 << 8);
}

// A bring-up that times out (4) and a lost row-overhead write (3) answer the time-out, the first failure: ORed they
// made 7, a status the layer does not know (the kv calls answered 1000).
TEST_F(Vita, DataRateAnswersAFailedBringUpBeforeALostWrite) {
    geometry(0, 0, 1280, 1024, 1);
    io().dwTransferBits = 8;
    set_clock(33);
    // No skip is given and the count is far above what the call can use up, so both the PLL set-up
    // and the later row-overhead write are hit.
    sim_->fail_requests(kU3SensorWrite, 1000); // the PLL never locks, and register 193 is not written
    EXPECT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, 1000ull * 125000), kSalTimeout);
    EXPECT_FALSE(ready());
    sim_->clear_failures();
}

TEST_F(Vita, DataRateAtTheSameClockSkipsTheBringUpButWrites193) {
    geometry(0, 0, 1280, 1024, 1);
    io().dwTransferBits = 8;
    ASSERT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, 1000ull * 125000), kSalOk);
    const int starts = link().dll_starts();
    // Clearing the register behind the driver's back proves that the second call writes it again,
    // even though the equal clock saves the bring-up.
    sim_->set_sensor_register(193, 0);
    EXPECT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, 1000ull * 125000), kSalOk);
    EXPECT_EQ(link().dll_starts(), starts);
    EXPECT_EQ(sensor(193), 17 << 8);

    // A zero width or depth, or a downsampling of 0, is refused without a change.
    for (auto [w, bits, d] : {std::tuple{0u, 8u, 1u}, {1280u, 0u, 1u}, {1280u, 8u, 0u}}) {
        geometry(0, 0, w, 1024, d);
        io().dwTransferBits = bits;
        set_clock(33);
        // The command list still holds the earlier calls; emptied here, it shows whether the
        // refused call wrote anything to the sensor.
        sim_->clear_commands();
        EXPECT_EQ(SAL_KD_VITA1300_SetDataRate_Bps(ctx(), 1, 1000ull * 125000), kSalInvalid);
        EXPECT_EQ(clock(), 33u);
        EXPECT_TRUE(sim_->commands(kU3SensorWrite).empty());
    }
}

TEST_F(Vita, WindowChecksAndRegisters) {
    struct Case {
        const char* what;
        int (*set)(SAL_ctx_t*, uint32_t);
        uint32_t x, y, w, h, d, value;
        int status;
        uint16_t reg;
        int expected; // -1: not written
    };
    // The field under test is 0 in the geometry and arrives as the value instead. Positions are
    // scaled by d before they are written. For x 8 with d 2 the start is 16 / 8 = 2 and the end is
    // 1296 / 8 - 1 = 161. The last line is (100 + 400) x 2 - 1 = 999. The refused height is 100 +
    // 925 = 1025, one more than the 1024 lines of the mode.
    const Case cases[] = {
        {"x 8 with d 1", SAL_KD_VITA1300_SetOffsetX, 0, 0, 640, 512, 1, 8, kSalInvalid, 256, -1},
        {"x 8 with d 2", SAL_KD_VITA1300_SetOffsetX, 0, 0, 640, 512, 2, 8, kSalOk, 256,
         (((8 + 640) * 2 / 8 - 1) << 8) | 2},
        {"full width", SAL_KD_VITA1300_SetWidth, 0, 0, 0, 1024, 1, 1280, kSalOk, 256, 159 << 8},
        {"past the width", SAL_KD_VITA1300_SetWidth, 16, 0, 0, 1024, 1, 1280, kSalInvalid, 256, -1},
        {"width not aligned", SAL_KD_VITA1300_SetWidth, 0, 0, 0, 1024, 1, 1000, kSalInvalid, 256, -1},
        {"first line", SAL_KD_VITA1300_SetOffsetY, 0, 0, 1280, 512, 2, 100, kSalOk, 257, 200},
        {"last line", SAL_KD_VITA1300_SetHeight, 0, 100, 1280, 0, 2, 400, kSalOk, 258, 999},
        {"past the height", SAL_KD_VITA1300_SetHeight, 0, 100, 1280, 0, 1, 925, kSalInvalid, 258, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        geometry(c.x, c.y, c.w, c.h, c.d);
        sim_->set_sensor_register(c.reg, 0xBEEF);
        EXPECT_EQ(c.set(ctx(), c.value), c.status);
        EXPECT_EQ(sensor(c.reg), c.expected < 0 ? 0xBEEF : c.expected);
    }
}

TEST_F(VitaColour, DownsamplingSetsSubsamplingAndTheFormat) {
    struct Case {
        uint8_t factors[4];
        int status;
        uint16_t r192, fpga104;
    };
    // The last two factors are the subsampling and must be equal here: 2 by 2 sets bit 0x80 of
    // register 192, 1 by 1 leaves it clear. Binning of 2 by 2 with subsampling of 1 by 1 is
    // refused, and a refusal leaves both registers at their preset values.
    const Case cases[] = {
        {{1, 1, 2, 2}, kSalOk, 0x0880, 0x30},
        {{2, 2, 2, 2}, kSalOk, 0x0880, 0x30}, // binning factors are not looked at
        {{1, 1, 1, 1}, kSalOk, 0x0800, 0},
        {{2, 2, 1, 1}, kSalInvalid, 0x0800, 7},
        {{1, 1, 2, 1}, kSalInvalid, 0x0800, 7},
    };
    for (const Case& c : cases) {
        sim_->set_sensor_register(192, 0x0800);
        sim_->set_fpga_register(104, 7);
        EXPECT_EQ(SAL_KD_VITA1300_SetDownsampling(ctx(), c.factors), c.status);
        EXPECT_EQ(sensor(192), c.r192);
        EXPECT_EQ(fpga(104), c.fpga104);
    }
    EXPECT_EQ(SAL_KD_VITA1300_SetDownsampling(ctx(), nullptr), kSalInvalid);
}

TEST_F(Vita, MonochromeSubsamplingFormat) {
    const uint8_t skip[4] = {1, 1, 2, 2};
    EXPECT_EQ(SAL_KD_VITA1300_SetDownsampling(ctx(), skip), kSalOk);
    // A colour camera gets 0x30 for the same factors; the monochrome format lacks the 0x10.
    EXPECT_EQ(fpga(104), 0x20);
}

TEST_F(Vita, ExposureGranularityAndHdr) {
    set_clock(40);
    geometry(0, 0, 1280, 1024, 1);
    struct Case {
        uint32_t exposure;
        int status;
        uint16_t r199, r201;
        uint32_t stored;
    };
    // Register 199 holds the clocks per exposure step and 201 the number of steps, at most 65534.
    // At 40 MHz the steps are 1, 4 and 16 microseconds, and the smallest one that fits is taken.
    // 65535 needs 4: 65535 / 4 is cut to 16383, so 65532 is stored. 1048560 / 16 is 65535, one
    // step too many. That refused row expects the stored value of the row before it, so the order
    // of the last two rows matters.
    const Case cases[] = {
        {65534, kSalOk, 40, 65534, 65534},      {65535, kSalOk, 160, 16383, 65532},
        {262139, kSalOk, 160, 65534, 262136},   {262140, kSalOk, 640, 16383, 262128},
        {1048559, kSalOk, 640, 65534, 1048544}, {1048560, kSalInvalid, 0xBEEF, 0xBEEF, 1048544},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure);
        sim_->set_sensor_register(199, 0xBEEF);
        sim_->set_sensor_register(201, 0xBEEF);
        sim_->set_sensor_register(192, 0);
        EXPECT_EQ(SAL_KD_VITA1300_SetExposure(ctx(), c.exposure), c.status);
        EXPECT_EQ(sensor(199), c.r199);
        EXPECT_EQ(sensor(201), c.r201);
        EXPECT_EQ(sensor(192), 0x0840) << "written before the range check";
        EXPECT_EQ(SAL_GetExposureTime(ctx()), c.stored);
    }

    io().dwHdrEnable = 1;
    io().byHdrT1 = 60;
    io().byHdrT2 = 30;
    io().wHdrKneePoint1 = 40;
    io().wHdrKneePoint2 = 60;
    ASSERT_EQ(SAL_KD_VITA1300_SetExposure(ctx(), 10000), kSalOk);
    EXPECT_EQ(sensor(194), 11);
    EXPECT_EQ(sensor(41), 0x1B00 + 6 + 0x90);
    EXPECT_EQ(sensor(203), 1000);
    EXPECT_EQ(sensor(202), 4000);
    // With both knee points at 100 the low byte of register 41 becomes 0, although HDR is still
    // enabled and the times are unchanged.
    io().wHdrKneePoint1 = 100;
    io().wHdrKneePoint2 = 100;
    ASSERT_EQ(SAL_KD_VITA1300_SetExposure(ctx(), 10000), kSalOk);
    EXPECT_EQ(sensor(41), 0x1B00);
}

TEST_F(Vita, ExposureSelectorOneOnlyStartsTheSequencer) {
    set_clock(40);
    // With this selector the exposure value is not written: register 201 keeps its marker and only
    // the sequencer bits and register 206 change.
    setup().dwTriggerSelector = 1;
    sim_->set_sensor_register(206, 0x073F);
    sim_->set_sensor_register(201, 0xBEEF);
    EXPECT_EQ(SAL_KD_VITA1300_SetExposure(ctx(), 1000), kSalOk);
    EXPECT_EQ(sensor(192) & 0x870, 0x870);
    EXPECT_EQ(sensor(206), 0x0737) << "bit 3 stays cleared";
    EXPECT_EQ(sensor(201), 0xBEEF);
}

TEST_F(Vita, GainCodes) {
    struct Case {
        float gain;
        int status;
        uint16_t coarse, fine;
    };
    // The coarse code picks a gain step and the fine code, where 128 means 1.0, makes up the rest.
    // For 1000 the step is 8, leaving 125, and 125 x 128 = 16000. For 1.5 the step is about 1.33,
    // leaving 1.125, and 1.125 x 128 = 144. Gains below the lowest step and NaN are refused before
    // either code is written.
    const Case cases[] = {{1.0f, kSalOk, 482, 128},
                          {0.66f, kSalOk, 483, 128},
                          {8.0f, kSalOk, 65, 128},
                          {1.5f, kSalOk, 98, 144},
                          {1000.0f, kSalOk, 65, 16000},
                          {INFINITY, kSalOk, 65, 0xFFFF}, // the top step, its fine code saturated
                          {0.65f, kSalInvalid, 0xBEEF, 0xBEEF},
                          {std::nanf(""), kSalInvalid, 0xBEEF, 0xBEEF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        sim_->set_sensor_register(204, 0xBEEF);
        sim_->set_sensor_register(205, 0xBEEF);
        sim_->set_sensor_register(206, 0x033F);
        EXPECT_EQ(SAL_KD_VITA1300_SetGain(ctx(), c.gain), c.status);
        EXPECT_EQ(sensor(204), c.coarse);
        EXPECT_EQ(sensor(205), c.fine);
        EXPECT_EQ(sensor(206), 0x033F) << "restored";
    }
}

// Exposure and gain report a failed register write instead of answering success.
TEST_F(Vita, ExposureAndGainReportAFailedWrite) {
    set_clock(40);
    geometry(0, 0, 1280, 1024, 1);
    // Three writes pass and only the fourth fails, so the error has to survive from the middle of
    // the sequence to the returned status.
    sim_->fail_requests(kU3SensorWrite, 1, 3); // register 194
    EXPECT_EQ(SAL_KD_VITA1300_SetExposure(ctx(), 1000), kSalTransfer);
    sim_->fail_requests(kU3SensorWrite, 1, 1); // register 204
    EXPECT_EQ(SAL_KD_VITA1300_SetGain(ctx(), 2.0f), kSalTransfer);
}

TEST_F(Vita, TriggerModeAndItsFrameRateStep) {
    struct Case {
        const char* what;
        int32_t trigger_mode;
        uint32_t selector, timing, burst;
        int status;
        int fpga99, fpga102; // -1: untouched (from 0x0BAD)
        uint16_t fpga98_bit8;
        uint16_t r206;
    };
    // A burst count that is too large is refused only after FPGA register 99 has been set, so that
    // row expects 1 there and an untouched 102. Frame-rate mode and the software trigger both add
    // 0x400 to register 206.
    const Case cases[] = {
        {"free run", 0, 0, 0, 0, kSalOk, 0, 0, 0, 0x033F},
        {"selector 1 in free run", 0, 1, 0, 0, kSalOk, 0, -1, 0x100, 0x033F},
        {"burst of 5000", 0, 2, 0, 5000, kSalInvalid, 1, -1, 0, 0x033F},
        {"burst of 10", 0, 2, 0, 10, kSalOk, 1, 10, 0, 0x033F},
        {"frame-rate mode", 0, 0, 1, 0, kSalOk, 1, 0, 0, 0x073F},
        {"software", 4, 0, 0, 0, kSalOk, 0, 0, 0, 0x073F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera()->iTriggerMode = c.trigger_mode;
        setup().dwTriggerSelector = c.selector;
        setup().dwAcqTimingMode = c.timing;
        setup().dwFrameBurstCount = c.burst;
        sim_->set_fpga_register(99, 0x0BAD);
        sim_->set_fpga_register(102, 0x0BAD);
        sim_->set_fpga_register(98, 0);
        // The sequencer bits start cleared with bit 0 set. The check for 0x0841 thus proves that
        // they were switched on and bit 0 was kept, for the refused burst as well.
        sim_->set_sensor_register(192, 0x0001);
        EXPECT_EQ(SAL_KD_VITA1300_SetTriggerMode(ctx()), c.status);
        EXPECT_EQ(fpga(99), c.fpga99 < 0 ? 0x0BAD : c.fpga99);
        EXPECT_EQ(fpga(102), c.fpga102 < 0 ? 0x0BAD : c.fpga102);
        EXPECT_EQ(fpga(98) & 0x100, c.fpga98_bit8);
        EXPECT_EQ(sensor(206), c.r206);
        EXPECT_EQ(sensor(192) & 0x0841, 0x0841) << "the sequencer runs again";
    }
}

TEST_F(Vita, SoftwareTriggerWhileBusy) {
    camera()->iTriggerMode = 4;
    // Bit 0x100 of FPGA register 3 makes the camera count as busy. The 7 in register 4 shows that
    // no trigger was sent until the bit is cleared.
    sim_->set_fpga_register(3, 0x100);
    sim_->set_fpga_register(4, 7);
    EXPECT_EQ(SAL_KD_VITA1300_SoftwareTrigger(ctx(), 1), kSalBusy);
    EXPECT_EQ(fpga(4), 7);
    sim_->set_fpga_register(3, 0);
    EXPECT_EQ(SAL_KD_VITA1300_SoftwareTrigger(ctx(), 1), kSalOk);
    EXPECT_EQ(fpga(4), 1);
}

TEST_F(Vita, FrameRateCountsAMissingDownsamplingAsOne) {
    set_clock(40);
    // A row overhead left in register 193 would lengthen each row, and the expected readout below
    // has none.
    sim_->set_sensor_register(193, 0);
    // An exposure this short does not limit the rate, which is why the current and the maximum
    // rate must come out equal.
    SAL_UpdateExposureTime(ctx(), 10);
    float now = 0, max = 0, now0 = 0, max0 = 0;
    geometry(0, 0, 1280, 1024, 1);
    ASSERT_EQ(SAL_KD_VITA1300_GetFPS(ctx(), &now, &max), kSalOk);
    geometry(0, 0, 1280, 1024, 0);
    ASSERT_EQ(SAL_KD_VITA1300_GetFPS(ctx(), &now0, &max0), kSalOk);
    EXPECT_EQ(max0, max);
    // Microseconds: 1027 rows of 394.4 clocks at 40 MHz take 10126.2. The further 7100 clocks add
    // 177.5, which gives about 97.05 frames per second.
    const double readout = (1024.0 + 3) * (320 + 74.4) / 40;
    EXPECT_FLOAT_EQ(max, static_cast<float>(1e6 / (readout + 7100.0 / 40)));
    EXPECT_EQ(now, max);
}

} // namespace
} // namespace saltest
