// Black-level models of the CMV2000, CMV300 and VITA1300 cameras: the formulas at their reference points,
// gain steps, depth scaling, and the half-second temperature refresh through the camera's own table.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/context.h"
#include "records/frame.h"
#include "sal/kd_black_models.h"
#include "sal/sensor_fixture.h"

namespace saltest {
namespace {

// The 25 MHz level is (f25 + 2) x exposure / 0.2 s - 2, so no exposure gives -2 and exercises the
// lower limit. Between 25 and 48 MHz the two levels are weighted by distance: at 36 MHz the
// weights are 48 - 36 = 12 and 36 - 25 = 11 over 23, giving 47 / 23, about 2.04.
TEST(BlackModels, Cmv2000AtItsReferencePoints) {
    struct Case {
        const char* what;
        float temperature;
        double exposure_s, gain_db;
        uint32_t mhz;
        double level;
    };
    // At 40 degrees f25 = 3 and f48 = 1: with 0.2 s, blf25 = 5 - 2 = 3 and blf48 = 6 - 5 = 1.
    const Case cases[] = {
        {"no exposure, limited to 0", 40, 0, 0, 25, 0},
        {"25 MHz", 40, 0.2, 0, 25, 3},
        {"48 MHz is blf48", 40, 0.2, 0, 48, 1},
        {"36 MHz between them", 40, 0.2, 0, 36, (3.0 * 12 + 1.0 * 11) / 23},
        {"5 MHz adds 3", 40, 0.2, 0, 5, 6},
        {"gain and temperature", 42, 0.2, 3, 25, -1}, // computed below
        {"limited to 255", 80, 1.0, 6, 25, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cmv2000BlackInputs in;
        in.temperature = c.temperature;
        in.exposure_s = c.exposure_s;
        in.gain_db = c.gain_db;
        in.clock_mhz = c.mhz;
        double expected = c.level;
        // The model limits its result to 0, so -1 cannot be a real level and marks the row whose
        // value is worked out here.
        if (expected < 0) {
            // d is the distance from 40 degrees: f25 = 0.0416 - 0.1828 + 4.66 = 4.5188. An
            // exposure of 200000 us leaves blf25 at that value, and the gain of 3 dB adds 2.5, so
            // 7.0188 is expected.
            const double d = 2, f25 = d * d * d * 52 / 10000 - d * d * 457 / 10000 + (d * 83 / 100 + 3);
            const double blf25 = (f25 + 2) / 200000 * 200000 - 2;
            expected = blf25 + 2.5 * (42 - 39) / 3 * 200000 / 200000;
        }
        EXPECT_NEAR(cmv2000_black_level(in), expected, 1e-5);
    }
}

// Mask 15 marks four profile values as present. The built-in levels at this temperature and
// exposure are 3 and 1; with the profile they become 4 and 3, rises that match its 1.0 and 2.0.
TEST(BlackModels, Cmv2000ProfileValuesCountOnlyWhenAllArePresent) {
    KdBlFreqModel profile{15, 1.0f, 0.0f, 2.0f, 0.0f};
    Cmv2000BlackInputs in;
    in.temperature = 40;
    in.exposure_s = 0.2;
    in.clock_mhz = 25;
    in.profile = &profile;
    EXPECT_NEAR(cmv2000_black_level(in), 4, 1e-5);
    in.clock_mhz = 48;
    EXPECT_NEAR(cmv2000_black_level(in), 3, 1e-5);
    // With one of the four bits cleared the remaining values are ignored too: 48 MHz falls back to
    // the built-in 1.
    profile.mask = 7;
    EXPECT_NEAR(cmv2000_black_level(in), 1, 1e-5);
}

TEST(BlackModels, GainCoefficientSteps) {
    struct Case {
        double gain, cmv2000, cmv300;
    };
    // The gains sit close to the steps, and the two sensors step at different places: -0.75 still
    // gives -1.5 on the CMV2000 but already 0 on the CMV300. The CMV300 coefficient also drops
    // slightly, from 4.44 to 4.4, so the steps are not monotonic.
    const Case cases[] = {
        {-3, -1.5, -1.58}, {-0.76, -1.5, -1.58}, {-0.75, -1.5, 0},  {0.59, 0, 0},   {0.6, 1.33, 0},
        {0.69, 1.33, 0},   {0.7, 1.33, 1.33},    {1.93, 1.33, 2.5}, {2, 2.5, 2.5},  {3.5, 2.8, 2.5},
        {3.52, 2.8, 4.44}, {5.2, 5.6, 4.44},     {5.26, 5.6, 4.4},  {12, 5.6, 4.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        EXPECT_EQ(cmv2000_gain_coefficient(c.gain), c.cmv2000);
        EXPECT_EQ(cmv300_gain_coefficient(c.gain), c.cmv300);
    }
}

// The CMV2000 level is truncated before it is scaled: 6.7 becomes 6, then 6 x 4 = 24 at 10 bits
// and 6 x 16 = 96 at 12, not 26 or 107. A depth of 14 shares the 12-bit result.
TEST(BlackModels, DepthScalingAndUnknownDepths) {
    struct Case {
        uint32_t bits;
        bool known;
        double cmv2000, vita;
    };
    // CMV2000 level 6.7; VITA1300 at 45 degrees and no exposure.
    const Case cases[] = {
        {8, true, 6, 8.36 - 0.043 * 45},
        {10, true, 24, 33.4 - 0.15 * 45 + 0},
        {12, true, 96, 130 - 0.6 * 45},
        {14, true, 96, 130 - 0.6 * 45},
        {0, false, 0, 0}, // 16 bits: the low 4 flag bits are 0
        {9, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // No expected level is negative, so a call that returns true without writing its output is
        // caught.
        double out = -1;
        EXPECT_EQ(cmv2000_scaled(c.bits, 6.7, &out), c.known);
        if (c.known) {
            EXPECT_EQ(out, c.cmv2000);
        }
        out = -1;
        EXPECT_EQ(vita1300_black_level(c.bits, 45, 0, &out), c.known);
        if (c.known) {
            EXPECT_NEAR(out, c.vita, 1e-9);
        }
    }
}

TEST(BlackModels, Cmv300AtFiftyDegrees) {
    double out = 0;
    // Without exposure and gain the constant 25 is what remains of the formula.
    ASSERT_TRUE(cmv300_black_level(12, 50, 0, 0, &out));
    EXPECT_EQ(out, 25);
    ASSERT_TRUE(cmv300_black_level(8, 50, 0, 0, &out));
    EXPECT_EQ(out, 1);
    // The sum is 5.365 before truncation.
    ASSERT_TRUE(cmv300_black_level(10, 50, 0, 0, &out));
    EXPECT_EQ(out, 5);                                      // (1.12 x 4 + 25 / 4) / 2
    // 0.01 s is 10000 us: (35 + 56.825) x 2 = 183.65, truncated to 183.
    ASSERT_TRUE(cmv300_black_level(12, 62, 0.01, 3, &out)); // p = 2, k = 2.5
    EXPECT_EQ(out, std::trunc(((0.0006 * 2.5 + 0.002) * 10000 + (12.73 * 2.5 + 25)) * 2));
    EXPECT_FALSE(cmv300_black_level(16, 50, 0, 0, &out));
}

// The entries on a simulated camera: temperature through the camera's table every half second of field time. They
// run as a merge runs them, under the camera's state lock.
class BlackLevelEntries : public SensorTest {
  protected:
    void SetUp() override {
        SensorTest::SetUp();
        open_model(kKD2C);
        state_ = std::make_unique<StateLock>(h_);
        frame_ = std::make_unique<tFLW>();
        // The low four bits of flags carry the depth, so 8 selects the 8-bit formula that vita8
        // repeats.
        frame_->flags = 8;
        frame_->currentField = 0;
    }
    void TearDown() override {
        state_.reset(); // before the close, which removes it
        SensorTest::TearDown();
    }
    double run(double stamp_us) {
        frame_->fields[0].timestamp = stamp_us;
        // The VITA1300 entry is called directly, because this camera's own binding installs the
        // CMV2000 one.
        kdDarkSideInfoVITA1300(h_, camera(), frame_.get());
        return frame_->blackLevel;
    }
    static double vita8(double celsius) { return 8.36 - 0.043 * celsius; }
    std::unique_ptr<StateLock> state_;
    std::unique_ptr<tFLW> frame_;
};

TEST_F(BlackLevelEntries, TemperatureIsReadOncePerHalfSecondOfFieldTime) {
    // 45 x 16 counts sixteenths of a degree, and the shift by 4 left-aligns them in the 16-bit
    // word: 720 becomes 0x2D00.
    sim_->set_temperature(45 * 16 << 4);
    EXPECT_NEAR(run(400000), vita8(0), 1e-9) << "the first stamps use 0 degrees";
    EXPECT_NEAR(run(600000), vita8(45), 1e-6);
    EXPECT_NEAR(frame_->darkStats[0], frame_->blackLevel, 0);
    sim_->set_temperature(25 * 16 << 4);
    // 1100000 - 600000 is exactly 500000 us, and a new read needs more than that; one microsecond
    // later it happens.
    EXPECT_NEAR(run(1100000), vita8(45), 1e-6) << "not yet half a second";
    EXPECT_NEAR(run(1100001), vita8(25), 1e-6);
    sim_->set_temperature(30 * 16 << 4);
    EXPECT_NEAR(run(1000), vita8(30), 1e-6) << "a stamp that went back reads again";
    // 600000 lies 599000 us after the last stamp, so a read is due. Its failure must not leave the
    // earlier 30 degrees in use.
    sim_->fail_requests(kU3I2cRead);
    EXPECT_NEAR(run(600000), vita8(0), 1e-9) << "a failed read gives 0 degrees";
}

TEST_F(BlackLevelEntries, SixteenBitFramesKeepTheirLevel) {
    frame_->flags = 0x80; // 16 bits: low nibble 0
    frame_->blackLevel = 123;
    frame_->darkStats[0] = 123;
    // 600000 us would be due for a temperature read, yet a depth without a formula leaves both the
    // level and its copy in darkStats as they were.
    EXPECT_EQ(run(600000), 123);
    kdDarkSideInfoCMV2(h_, camera(), frame_.get());
    kdDarkSideInfoCMV300(h_, camera(), frame_.get());
    EXPECT_EQ(frame_->blackLevel, 123);
    EXPECT_EQ(frame_->darkStats[0], 123);
    frame_->currentField = 5; // points nowhere
    EXPECT_NE(kdDarkSideInfoCMV2(h_, camera(), frame_.get()), 0);
}

TEST_F(BlackLevelEntries, BindingInstallsTheModelAndPreProcess) {
    EXPECT_EQ(sensors().DarkSideInfo, kdDarkSideInfoCMV2);
    EXPECT_EQ(sensors().PreProcess, kdPreProcessCMV2);
    EXPECT_EQ(sensors().PreProcess(h_, camera()), 1);
}

} // namespace
} // namespace saltest
