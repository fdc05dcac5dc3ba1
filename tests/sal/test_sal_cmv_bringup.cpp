// CMV2000 and CMV300 bring-up against the simulated sensor link: DLL settings, training writes and retries,
// calibration values with and without a table, clock choice from the link budget, sensor-ready word.
#include <gtest/gtest.h>

#include "sal/sensor_fixture.h"

namespace saltest {
namespace {

using Attempt = SensorLink::Attempt;

// The CMV2000 sensor writes of one good attempt and the two after it, for a clock's 114, 116 and 103.
Writes cmv2000_writes(uint16_t r114, uint16_t r116, uint16_t r103) {
    // Tests compare this list as a whole, so order counts as much as content. The final pair, 70
    // and 71, follows a successful training; the failure test relies on 70 being absent.
    return {{117, 8},  {111, 1},  {112, 0},    {114, r114}, {116, r116}, {72, 1},   {80, 85},
            {81, 85},  {82, 7},   {103, r103}, {74, 0},     {77, 0},     {86, 14},  {87, 12},
            {84, 4},   {85, 1},   {88, 64},    {91, 64},    {94, 101},   {98, 109}, {99, 109},
            {95, 106}, {123, 98}, {40, 2},     {118, 4},    {41, 4},     {70, 1},   {71, 0}};
}

class Cmv2000BringUp : public SensorTest {
  protected:
    void SetUp() override {
        SensorTest::SetUp();
        open_model(kKD2C);
    }
    // Clears the recorded writes before the call, so that a test sees just those of this bring-up.
    int enable(uint32_t mhz) {
        set_clock(mhz);
        link().clear_sensor_writes();
        return SAL_KD_CMV2000_EnableSensor(ctx());
    }
};

TEST_F(Cmv2000BringUp, WritesTheClocksRegistersWithoutCalibration) {
    struct Case {
        uint32_t mhz;
        uint16_t dll, r114, r116, r103;
    };
    // From 5 to 48 MHz the DLL setting is (clock - 1) in the high byte and 0x63 in the low one: 9
    // MHz gives 0x0863, and 48 MHz gives 0x2F63 = 12131. The clocks 4 and 49 lie outside and share
    // one fixed set of values.
    const Case cases[] = {
        {48, 12131, 0, 217, 46}, {9, 0x0863, 3, 169, 60}, {7, 0x0663, 3, 9, 61},
        {5, 0x0463, 3, 9, 62},   {4, 1048, 0, 25, 57},    {49, 1048, 0, 25, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        ASSERT_EQ(enable(c.mhz), kSalOk);
        EXPECT_EQ(link().dll_setting(), c.dll);
        EXPECT_EQ(link().sensor_writes(), cmv2000_writes(c.r114, c.r116, c.r103));
        EXPECT_EQ(fpga(104), 1);
        EXPECT_TRUE(link().trained());
        EXPECT_TRUE(ready());
        EXPECT_EQ(clock(), c.mhz) << "the CMV2000 bring-up never moves the clock";
    }
}

// The table has (40 - 20) / 4 + 1 = 6 entries, and the index is (clock - 20) / 4 rounded down: 28
// and 30 MHz both give entry 2. Register 103 takes the low byte of that entry's ADC word, so
// 0x1232 becomes 0x32. At 44 MHz the fixed values apply although that clock would be in range
// without a calibration.
TEST_F(Cmv2000BringUp, TakesAdcFromTheTableInsideItsRange) {
    // 20 to 40 MHz in steps of 4: entry i is {f, BL 0x100 + i, ADC 0x1230 + i}.
    calibrate({20, 40, 40, 4}, kKdTableCMV2000, [](uint16_t* e, uint32_t i, uint16_t) {
        e[1] = static_cast<uint16_t>(0x100 + i);
        e[2] = static_cast<uint16_t>(0x1230 + i);
    });
    struct Case {
        uint32_t mhz;
        uint16_t dll, r103;
    };
    const Case cases[] = {
        {28, 0x1B63, 0x32}, // entry 2
        {30, 0x1D63, 0x32}, // between steps: entry 2
        {40, 0x2763, 0x35}, // the last entry
        {44, 1048, 57},     // above freq_max
        {16, 1048, 57},     // below freq_min
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        ASSERT_EQ(enable(c.mhz), kSalOk);
        EXPECT_EQ(link().dll_setting(), c.dll);
        EXPECT_EQ(writes_to(103), std::vector<uint16_t>{c.r103});
    }
    // The log prints the clock in hexadecimal, 0x1C for 28, and bData is the low byte that went to
    // register 103.
    EXPECT_NE(log().find("Calib data: Freq 001C BL 0102 ADC 1232 bData 32"), std::string::npos) << log();
}

// Extension codes change the live frequency record after the table was sized: a clock inside the new range
// but past the table's entries, or a step of 0, must not index outside it.
TEST_F(Cmv2000BringUp, LookupsPastTheTableUseTheFixedValues) {
    calibrate({20, 40, 40, 4}, kKdTableCMV2000, [](uint16_t* e, uint32_t, uint16_t) {
        e[1] = 0x0200;
        e[2] = 0x0033;
    });
    io().kdCalibFreq.freq_max = 60; // as code 1081 would
    // 56 MHz passes the widened range check, but its index (56 - 20) / 4 = 9 is past the last
    // entry, 5. The lookup therefore needs a bound from the table itself.
    ASSERT_EQ(enable(56), kSalOk);
    EXPECT_EQ(writes_to(103), std::vector<uint16_t>{57});
    link().clear_sensor_writes();
    ASSERT_EQ(SAL_KD_CMV2000_SetDefaultBlackShift(ctx()), kSalOk);
    // The black shift is split low byte first over registers 100 and 101: 16320 is 0x3FC0.
    EXPECT_EQ(link().sensor_writes(), (Writes{{100, 0xC0}, {101, 0x3F}})) << "16320 without an entry";

    // Dividing by the live step would now be a division by zero. With the table's own step of 4,
    // 28 MHz still finds entry 2.
    io().kdCalibFreq.freq_step = 0; // as code 1206 would
    ASSERT_EQ(enable(28), kSalOk);
    EXPECT_EQ(writes_to(103), std::vector<uint16_t>{0x33}) << "the table keeps the step it was sized with";
    link().clear_sensor_writes();
    ASSERT_EQ(SAL_KD_CMV2000_SetDefaultBlackShift(ctx()), kSalOk);
    // 0x200 - 4 = 0x1FC, again low byte first.
    EXPECT_EQ(link().sensor_writes(), (Writes{{100, 0xFC}, {101, 0x01}})) << "BL 0x200 - 4";
}

TEST_F(Cmv2000BringUp, ADllThatNeverLocksEndsWith4AfterItsPolls) {
    link().set_dll_polls(SensorLink::kNever);
    const uint64_t before = virtual_ms();
    EXPECT_EQ(enable(48), kSalTimeout);
    const uint64_t waited = virtual_ms() - before;
    EXPECT_EQ(count(log(), "Couldn't calibrate DLL"), 1u);
    // Training depends on a locked DLL, so a lock failure must end the bring-up before the first
    // attempt, with the sensor held in reset.
    EXPECT_EQ(link().training_starts(), 0);
    EXPECT_TRUE(link().in_reset());
    EXPECT_FALSE(ready());
    // The lower bound, 1520 ms, proves that no poll was skipped; the upper one allows 100 ms on
    // top.
    EXPECT_GE(waited, 20u + 300u * 5u) << "300 polls 5 ms apart";
    EXPECT_LE(waited, 20u + 1500u + 100u);
}

TEST(Cmv2000BitSlips, CountsLaneChangesAndTheTopBits) {
    struct Case {
        uint16_t p, q;
        int slips;
    };
    // A lane is one hex digit, and a slip is a change between neighbouring lanes. The B in 0x3B33
    // differs from both sides and counts 2, the 4 at the end of 0x3334 counts 1, and the
    // alternating 0x3434 counts 3. Because of the top-bits rule, a readback of zeros is not taken
    // for a slip-free link even though its lanes agree.
    const Case cases[] = {
        {0x3333, 0x3333, 0}, // eight equal lanes, top bits 0x3000
        {0x0000, 0x0000, 1}, // top bits 0 add one
        {0x4444, 0x4444, 1}, // top bits 0x4000 add one
        {0x3B33, 0x3333, 2}, // 0xB is lane value 3 + 5 = 8 between two 3s
        {0x3334, 0x3333, 1}, {0x3434, 0x3333, 3}, {0x3333, 0x1234, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.p << " " << c.q);
        EXPECT_EQ(cmv2000_bit_slips(c.p, c.q), c.slips);
    }
}

TEST_F(Cmv2000BringUp, RetrainsOnBitSlipsAndTimeOutsThenAccepts) {
    // The first attempt completes with three slips, the second never completes and the third is
    // good, so both reasons for a retry occur in one bring-up.
    link().script_training({Attempt{0, 0x3434, 0x3333}, Attempt{SensorLink::kNever}, Attempt{0}});
    EXPECT_EQ(enable(40), kSalOk);
    EXPECT_EQ(link().training_starts(), 3);
    const std::string text = log();
    EXPECT_EQ(count(text, "retrain BitSlips 3434 3333 freq 40 temp 3"), 1u) << text;
    EXPECT_EQ(count(text, "retrain BitSlips"), 2u);
    EXPECT_EQ(count(text, "Couldn't train data path"), 1u);
    EXPECT_EQ(count(text, "OK\n"), 1u);
    EXPECT_EQ(fpga(104), 1);
    // Register 96 is set to 1 early in a bring-up, as the data-rate test shows, and must be back
    // at 0 once the sensor runs.
    EXPECT_EQ(fpga(96), 0);
    EXPECT_TRUE(ready());
}

// The last attempt timing out, or five attempts all rejected for bit slips: the sensor is left in reset, so
// the bring-up must not report success.
TEST_F(Cmv2000BringUp, FiveFailedAttemptsEndWith4WithTheSensorInReset) {
    struct Case {
        const char* what;
        Attempt attempt;
    };
    const Case cases[] = {{"timed out", Attempt{SensorLink::kNever}}, {"bit slips", Attempt{0, 0x1234, 0x5678}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With an empty script the second argument is used for each attempt.
        link().script_training({}, c.attempt);
        // The link's counter runs on across both rows, so the test compares a difference.
        const int starts = link().training_starts();
        // Clears the mark of a finished bring-up, so a 1 found afterwards could come just from
        // this call.
        sim_->set_fpga_register(104, 0);
        EXPECT_EQ(enable(40), kSalTimeout);
        EXPECT_EQ(link().training_starts() - starts, 5);
        EXPECT_TRUE(link().in_reset());
        EXPECT_EQ(fpga(104), 0) << "not marked as brought up";
        EXPECT_TRUE(writes_to(70).empty());
        EXPECT_FALSE(ready());
    }
}

TEST_F(Cmv2000BringUp, WorstCaseWaitsStayInsideTheirBound) {
    link().set_dll_polls(299); // locks at the last poll
    link().script_training({}, Attempt{SensorLink::kNever});
    const uint64_t before = virtual_ms();
    EXPECT_EQ(enable(40), kSalTimeout);
    const uint64_t waited = virtual_ms() - before;
    // 20 ms, 1.5 s of DLL polls, 20 ms, and five attempts of 1 ms, ten 2 ms polls and 10 ms.
    EXPECT_LE(waited, 20u + 1500u + 20u + 5u * (1u + 20u + 10u) + 50u);
    EXPECT_GE(waited, 20u + 1500u + 20u + 5u * (1u + 20u + 10u));
}

TEST_F(Cmv2000BringUp, RegisterWriteFailuresAreReported) {
    sim_->fail_requests(kU3SensorWrite, 1, 3); // the fourth sensor write (114)
    // A failed transfer has its own status, distinct from the timeout of a sensor that does not
    // train.
    EXPECT_EQ(enable(40), kSalTransfer);
    EXPECT_FALSE(ready());
}

TEST_F(Cmv2000BringUp, FpgaBitsGiveCapabilities2And3ThroughTheExtensionCodes) {
    struct Case {
        uint16_t bits;
        uint32_t code1325, code1326;
    };
    // Bit 10 (0x0400) appears as code 1325 and bit 11 (0x0800) as code 1326. The third row follows
    // one that turned 1325 on and expects it off, so each bring-up has to drop capabilities left
    // from the previous one.
    const Case cases[] = {{0x0000, 0, 0}, {0x0400, 1, 0}, {0x0800, 0, 1}, {0x0C00, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        link().set_capabilities(c.bits);
        ASSERT_EQ(enable(40), kSalOk);
        // 7 is neither possible answer, so a call that succeeds without storing a value is
        // noticed.
        uint32_t v = 7;
        ASSERT_EQ(kvGetExtention(h_, 1325, &v), 0);
        EXPECT_EQ(v, c.code1325);
        ASSERT_EQ(kvGetExtention(h_, 1326, &v), 0);
        EXPECT_EQ(v, c.code1326);
    }
}

// ---- CMV300 ----------------------------------------------------------------------------------------------

class Cmv300BringUp : public SensorTest {
  protected:
    void SetUp() override {
        SensorTest::SetUp();
        open_model(kKD3C);
    }
    // Unlike the CMV2000, this bring-up may replace the requested clock, so tests read clock()
    // afterwards.
    int enable(uint32_t mhz) {
        set_clock(mhz);
        link().clear_sensor_writes();
        return SAL_KD_CMV300_EnableSensor(ctx());
    }
};

TEST_F(Cmv300BringUp, CorrectsTheClockIntoItsRange) {
    struct Case {
        const char* what;
        KdCalibFreq f;
        uint32_t asked, applied;
        uint16_t dll;
    };
    // Without a calibration 38 to 43 MHz are accepted and other clocks become 40; with one, the
    // clock is clamped to its limits. The two rows that end at 40 MHz expect different DLL
    // settings: the replacement uses the fixed 10339 = 0x2863, while a requested 40 gives the
    // usual (40 - 1) in the high byte, 0x2763.
    const Case cases[] = {
        {"no calibration, outside 38-43", {0, 0, 0, 0}, 45, 40, 10339},
        {"no calibration, inside", {0, 0, 0, 0}, 40, 40, 0x2763},
        {"no calibration, 43", {0, 0, 0, 0}, 43, 43, 0x2A63},
        {"above freq_max", {30, 42, 42, 4}, 45, 42, 0x2963},
        {"below freq_min", {30, 42, 42, 4}, 20, 30, 0x1D63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calibrate(c.f);
        ASSERT_EQ(enable(c.asked), kSalOk);
        EXPECT_EQ(clock(), c.applied);
        EXPECT_EQ(link().dll_setting(), c.dll);
        EXPECT_TRUE(link().trained());
        EXPECT_TRUE(ready());
    }
}

TEST_F(Cmv300BringUp, PllBandAndRegister100FollowTheClock) {
    calibrate({5, 60, 60, 0}); // a range without a table: the clock is kept
    struct Case {
        uint32_t mhz;
        int status;
        uint16_t pll, r100;
    };
    // The rows sit at the band edges: register 83 changes between 32 and 33 MHz and again between
    // 43 and 44. Clocks 9 and 51 are inside the calibrated range but have no PLL band, so they are
    // refused.
    const Case cases[] = {
        {10, kSalOk, 0xFB, 124}, {16, kSalOk, 0xFB, 123}, {19, kSalOk, 0xFB, 121}, {31, kSalOk, 0xFB, 119},
        {32, kSalOk, 0xFB, 118}, {33, kSalOk, 0xBB, 118}, {43, kSalOk, 0xBB, 118}, {44, kSalOk, 0x9B, 118},
        {50, kSalOk, 0x9B, 118}, {9, kSalInvalid, 0, 0},  {51, kSalInvalid, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(enable(c.mhz), c.status);
        EXPECT_EQ(ready(), c.status == kSalOk);
        // A refused clock must not reach the PLL register at all.
        if (c.status != kSalOk) {
            EXPECT_TRUE(writes_to(83).empty());
            continue;
        }
        EXPECT_EQ(writes_to(83), std::vector<uint16_t>{c.pll});
        EXPECT_EQ(writes_to(100), std::vector<uint16_t>{c.r100});
    }
    const std::string text = log();
    EXPECT_EQ(count(text, "too small frequency 9 \n"), 1u) << text;
    EXPECT_EQ(count(text, "Bad frequency 51 \n"), 1u);
}

// The table has (42 - 30) / 4 + 1 = 4 entries; 38 MHz uses entry 2, so register 100 receives 0x72.
// The A word goes to registers 59 and 60 and the B word to 97 and 98, low byte first: 0x0A02
// becomes 0x02, 0x0A.
TEST_F(Cmv300BringUp, Register100AndBlackWordsFromTheTable) {
    // 30 to 42 MHz in steps of 4: entry i is {f, B 0x0B00 + i, A 0x0A00 + i, 0x0070 + i}.
    calibrate({30, 42, 42, 4}, kKdTableCMV300, [](uint16_t* e, uint32_t i, uint16_t) {
        e[1] = static_cast<uint16_t>(0x0B00 + i);
        e[2] = static_cast<uint16_t>(0x0A00 + i);
        e[3] = static_cast<uint16_t>(0x0070 + i);
    });
    ASSERT_EQ(enable(38), kSalOk);
    EXPECT_EQ(writes_to(100), std::vector<uint16_t>{0x72});
    link().clear_sensor_writes();
    ASSERT_EQ(SAL_KD_CMV300_SetDefaultBlackShift(ctx()), kSalOk);
    EXPECT_EQ(link().sensor_writes(), (Writes{{59, 0x02}, {60, 0x0A}, {97, 0x02}, {98, 0x0B}}));

    io().kdCalibFreq.freq_max = 60; // past the table's entries
    // (50 - 30) / 4 = 5 is past the last entry, 3, so both words fall back to 2627 = 0x0A43.
    set_clock(50);
    link().clear_sensor_writes();
    ASSERT_EQ(SAL_KD_CMV300_SetDefaultBlackShift(ctx()), kSalOk);
    EXPECT_EQ(link().sensor_writes(), (Writes{{59, 0x43}, {60, 0x0A}, {97, 0x43}, {98, 0x0A}})) << "2627";
}

TEST_F(Cmv300BringUp, TrainsOnlyWithItsPllBandAndGivesUpAfterTheSixthTry) {
    // One try of six is used up when the first attempt fails, hence the logged cnt = 5.
    link().script_training({Attempt{SensorLink::kNever}, Attempt{1}});
    EXPECT_EQ(enable(40), kSalOk);
    EXPECT_EQ(link().training_starts(), 2);
    EXPECT_NE(log().find("Skip counters 0101  cnt = 5\n"), std::string::npos) << log();

    link().script_training({}, Attempt{SensorLink::kNever});
    const uint64_t before = virtual_ms();
    EXPECT_EQ(enable(40), kSalTimeout);
    const uint64_t waited = virtual_ms() - before;
    // The counter includes the two starts of the first bring-up.
    EXPECT_EQ(link().training_starts(), 2 + 6);
    EXPECT_EQ(count(log(), "Couldn't train 00000000\n"), 1u) << log();
    // The log still holds the first bring-up's line, which continues with cnt after the counters.
    // The newline right behind 0101 keeps that line out of the count.
    EXPECT_EQ(count(log(), "Skip counters 0101\n"), 1u);
    EXPECT_FALSE(ready());
    // 20 ms, at most 150 ms of DLL polls, 20 ms, six tries of 1 + 10 + 20 + 20 + 50 ms.
    EXPECT_LE(waited, 20u + 150u + 20u + 6u * (1u + 10u + 20u + 20u + 50u));
}

TEST_F(Cmv300BringUp, ADllThatNeverLocksEndsWith4) {
    link().set_dll_polls(SensorLink::kNever);
    EXPECT_EQ(enable(40), kSalTimeout);
    EXPECT_EQ(count(log(), "!!!! Couldn't calibrate DLL\n"), 1u);
    EXPECT_EQ(link().training_starts(), 0);
}

// ---- Data rate -------------------------------------------------------------------------------------------

TEST_F(Cmv2000BringUp, DataRateChoosesTheClockOfItsDepth) {
    // The clock is the frame rate the link can carry times 283800, then limited by depth and
    // calibration. At 3600 Mbit/s, 12 bits allow about 134.6 frames a second or 38.2 MHz, limited
    // to 31; 16 bits allow about 28.7 MHz, limited to 24 or to freq_max_16bit. At 100 Mbit/s, 8
    // bits need just 1.6 MHz and are raised to freq_min.
    struct Case {
        const char* what;
        // The four numbers are freq_min, freq_max, freq_max_16bit and the step; a step of 0 means
        // a range without a table.
        KdCalibFreq f;
        uint32_t bits;
        uint64_t mbit;
        uint32_t clock;
    };
    // 2048 x 1088: 283800 clocks a frame. 3534 Mbit/s carry 158.6 10-bit frames a second: 45 MHz.
    const Case cases[] = {
        {"10 bits caps at 38 with freq_max 48", {5, 48, 24, 0}, 10, 3534, 38},
        {"10 bits without calibration", {0, 0, 0, 0}, 10, 3534, 38},
        {"8 bits at freq_max", {5, 30, 24, 0}, 8, 3534, 30},
        {"8 bits up to 48", {0, 0, 0, 0}, 8, 3600, 48},
        {"12 bits at 31", {0, 0, 0, 0}, 12, 3600, 31},
        {"16 bits at freq_max_16bit", {5, 48, 20, 0}, 16, 3600, 20},
        {"16 bits at 24", {0, 0, 0, 0}, 16, 3600, 24},
        {"raised to freq_min", {30, 48, 48, 0}, 8, 100, 30},
        {"at least 5", {0, 0, 0, 0}, 8, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calibrate(c.f);
        set_frame(2048, 1088, c.bits);
        // The rate is passed in bytes per second: 1 Mbit/s is 125000 of them.
        EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, c.mbit * 125000), kSalOk);
        EXPECT_EQ(clock(), c.clock);
    }
}

TEST_F(Cmv2000BringUp, DataRateRunsAFullBringUpOnlyForANewClock) {
    set_frame(2048, 1088, 8);
    ASSERT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalOk);
    ASSERT_EQ(clock(), 48u);
    sim_->clear_commands();
    EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalOk);
    EXPECT_TRUE(sim_->commands().empty()) << "the same clock writes nothing";

    const int starts = link().dll_starts();
    // 2520 Mbit/s carry about 141.4 8-bit frames a second, which needs 40.1 MHz and gives 40.
    EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 2520ull * 125000), kSalOk);
    EXPECT_EQ(clock(), 40u);
    EXPECT_EQ(link().dll_starts(), starts + 1);
    const auto w = fpga_writes();
    // Guards the range below, which would run past the end of a shorter list.
    ASSERT_GE(w.size(), 6u);
    // DisableSensor, then EnableSensor from its start.
    EXPECT_EQ(std::vector(w.begin(), w.begin() + 6),
              (std::vector<std::pair<int, int>>{{4, 0}, {2, 0}, {96, 1}, {2, 0}, {96, 1}, {32, 0x2763}}));
}

// The failed call has already chosen 40 MHz, so comparing clocks alone would skip the second call
// and leave the sensor down. The shortcut for an unchanged clock must also require a ready sensor.
TEST_F(Cmv2000BringUp, AFailedBringUpRunsAgainForTheSameBudget) {
    set_frame(2048, 1088, 8);
    link().set_dll_polls(SensorLink::kNever);
    EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 2520ull * 125000), kSalTimeout);
    EXPECT_FALSE(ready());
    link().set_dll_polls(0);
    const int starts = link().dll_starts();
    EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 2520ull * 125000), kSalOk);
    EXPECT_EQ(link().dll_starts(), starts + 1);
    EXPECT_TRUE(link().trained());
    EXPECT_TRUE(ready());
}

// A zero width, height or depth makes the bits per frame 0, so no frame rate can be derived. The
// refusal has to come before the clock or the sensor is touched: 33 MHz stays and no command is
// sent.
TEST_F(Cmv2000BringUp, DataRateRefusesAnEmptyFrame) {
    struct Case {
        uint32_t w, h, bits;
    };
    const Case cases[] = {{0, 1088, 8}, {2048, 0, 8}, {2048, 1088, 0}};
    set_clock(33);
    for (const Case& c : cases) {
        set_frame(c.w, c.h, c.bits);
        sim_->clear_commands();
        EXPECT_EQ(SAL_KD_CMV2000_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalInvalid);
        EXPECT_EQ(SAL_KD_CMV300_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalInvalid);
        EXPECT_EQ(clock(), 33u);
        EXPECT_TRUE(sim_->commands().empty());
    }
}

// 931 Mbit/s carry about 378.8 frames a second, which needs 29.9 MHz, just under the 30 MHz floor.
// The sensor is then brought up at 38 MHz and is ready, although the status is kSalInvalid; a
// caller must not read that status as a sensor that is down.
TEST_F(Cmv300BringUp, ASlowLinkRunsAt38AndReports1) {
    // 640 x 480 x 8: 30 MHz needs 78975 clocks x N frames: N = 379 frames, 931 Mbit/s.
    set_frame(640, 480, 8);
    EXPECT_EQ(SAL_KD_CMV300_SetDataRate_Bps(ctx(), 1, 931ull * 125000), kSalInvalid);
    EXPECT_EQ(clock(), 38u);
    EXPECT_TRUE(ready());
    const int starts = link().dll_starts();
    EXPECT_EQ(SAL_KD_CMV300_SetDataRate_Bps(ctx(), 1, 931ull * 125000), kSalInvalid);
    EXPECT_EQ(link().dll_starts(), starts) << "no new bring-up at the same clock";

    // The faster link would allow about 115 MHz, so the upper limit decides, and the change from
    // 38 to 43 costs one new bring-up.
    EXPECT_EQ(SAL_KD_CMV300_SetDataRate_Bps(ctx(), 1, 3600ull * 125000), kSalOk);
    EXPECT_EQ(clock(), 43u) << "at most 43";
    EXPECT_EQ(link().dll_starts(), starts + 1);
}

} // namespace
} // namespace saltest
