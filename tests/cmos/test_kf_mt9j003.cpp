// The MT9J003 driver: its mode program as a pure function (gain codes, read mode and constants by binning,
// exposure-only changes, integration limits, extremes), on the wire under the grouped-parameter hold, and the
// black level from the sensor's pedestal.
#include <cmath>

#include "records/frame.h"
#include "kf_fixture.h"

namespace kftest {
namespace {

// The window stays in sensor columns and rows whatever the binning: a request at bin 4 still
// carries 3664 columns and 2752 rows, and the driver itself has to arrive at an output of 916 x
// 688.
tXMODE j003_request(uint32_t bin = 1) {
    tXMODE r{};
    r.mode.dwBinX = r.mode.dwBinY = bin;
    r.mode.dwSkpX = r.mode.dwSkpY = bin;
    r.mode.Frequency = 32;
    r.dwKfColCount = 3664;
    r.dwKfRowStart = 8;
    r.dwKfRowCount = 2752;
    r.dExposure = 0.01;
    r.bKfChanged = 1;
    r.bySlot = 3;
    return r;
}

// Runs the mode program without a device. The arguments read and saved describe the read of
// register 0x301A that comes before it: whether it succeeded, and which value it gave.
std::vector<Written> program(const tXMODE& r, KfDriverInputs in = {}, bool read = true, uint16_t saved = 0x11D8) {
    return to_written(mt9j003_mode_program(r, in, read, saved).writes);
}

// A factor of 2 is 6.0206 dB and a factor of 10 is 20 dB. A negative gain and NaN both end at the
// 0 dB code 0x1040, and the register is still written once; the MT9P031 driver writes no gain for
// such input.
TEST(Mt9j003Program, GainCodes) {
    const struct {
        double db;
        uint16_t code;
    } cases[] = {{0, 0x1040}, {6.0206, 0x1840}, {20, 0x1CD0}, {40, 0x4DFF}, {46, 0x7DFF}, {-3, 0x1040}, {NAN, 0x1040}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(mt9j003_gain_code(c.db), c.code);
        tXMODE r = j003_request();
        r.dGain = c.db;
        EXPECT_EQ(values_of(program(r), 'S', 0x305E), std::vector<uint16_t>{c.code});
    }
}

// The sizes are the window divided by the binning, 2752 / 4 = 688 rows. The last column steps back
// with it as 3665 - 2 x bin: 3663, 3661, 3657. Register 0x3010 has one value for 1x1 and another
// shared by both binnings.
TEST(Mt9j003Program, ReadModeAndConstantsFollowTheBinning) {
    const struct {
        uint32_t bin;
        uint16_t read_mode, row_speed, x_end, x_size, y_size;
    } cases[] = {{1, 0x41, 156, 3663, 3664, 2752}, {2, 0x4C3, 308, 3661, 1832, 1376}, {4, 0x5C7, 308, 3657, 916, 688}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        const std::vector<Written> w = program(j003_request(c.bin));
        EXPECT_EQ(values_of(w, 'S', 0x3040), std::vector<uint16_t>{c.read_mode});
        EXPECT_EQ(values_of(w, 'S', 0x3010), std::vector<uint16_t>{c.row_speed});
        EXPECT_EQ(values_of(w, 'S', 0x0348), std::vector<uint16_t>{c.x_end});
        EXPECT_EQ(values_of(w, 'S', 0x034C), std::vector<uint16_t>{c.x_size});
        EXPECT_EQ(values_of(w, 'S', 0x034E), std::vector<uint16_t>{c.y_size});
    }
    KfDriverInputs in;
    // The two flips add 0xC000 to the read mode and leave the binning bits alone: 0x04C3 becomes
    // 0xC4C3.
    in.flip1013 = in.flip1014 = true;
    EXPECT_EQ(values_of(program(j003_request(2), in), 'S', 0x3040), std::vector<uint16_t>{0xC4C3});
    // Binned: the line is at least 3264 clocks.
    in.bus_speed = 40000;
    tXMODE narrow = j003_request(2);
    narrow.dwKfColCount = 64;
    // Only 32 columns come out, so the line minimum decides: 3264 clocks at 64 MHz are 51 us. The
    // frame is 2752 / 2 = 1376 rows plus 143 blanking rows, 1519 x 51 us, or about 77.5 ms.
    const KfModeProgram p = mt9j003_mode_program(narrow, in, true, 0);
    EXPECT_DOUBLE_EQ(p.t_row, 3264 / 64e6);
    EXPECT_FLOAT_EQ(p.timing[0], static_cast<float>(3264 / 64e6 * (1376 + 143)));
}

TEST(Mt9j003Program, HoldBracketAndResetRegister) {
    const std::vector<Written> w = program(j003_request(), {}, true, 0x11D8);
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w.front(), (Written{'S', 0x3022, 1}));
    // Order matters at the end: the reset register is written while the hold is still on, 0x11D8 |
    // 2 = 0x11DA, then the hold is released, and FPGA register 14 goes back to 0 last.
    const std::vector<Written> end = {{'S', 0x301A, 0x11DA}, {'S', 0x3022, 0}, {'A', 1, 3}, {'A', 14, 0}};
    EXPECT_TRUE(std::equal(end.begin(), end.end(), w.end() - 4)) << "the value read with bit 1, then the release";
    const std::vector<Written> unread = program(j003_request(), {}, false, 0);
    EXPECT_TRUE(values_of(unread, 'S', 0x301A).empty()) << "a reset register not read is not written";
    EXPECT_EQ(values_of(unread, 'S', 0x3022), (std::vector<uint16_t>{1, 0}));
}

// The request is binned although it writes no window or read mode: the line timing must still come
// from the binning in force. Unlike the MT9P031 driver, this one writes the trigger register, FPGA
// 8, on an exposure-only change too.
TEST(Mt9j003Program, ExposureOnlyKeepsReadModeAndWindow) {
    tXMODE r = j003_request(2);
    r.bKfExposureOnly = 1;
    r.dwTriggerMode = 4;
    KfDriverInputs in;
    in.trigger_base = 0x100;
    const KfModeProgram p = mt9j003_mode_program(r, in, true, 0);
    const std::vector<Written> w = to_written(p.writes);
    for (uint16_t reg : {0x3010, 0x3040, 0x0344, 0x0346, 0x0348, 0x034A, 0x034C, 0x034E})
        EXPECT_TRUE(values_of(w, 'S', reg).empty()) << reg;
    for (uint16_t reg :
         {0x315E, 0x3166, 0x3168, 0x3046, 0x3048, 0x3026, 0x300A, 0x300C, 0x1148, 0x114A, 0x3012, 0x3014, 0x305E})
        EXPECT_EQ(values_of(w, 'S', reg).size(), 1u) << reg;
    EXPECT_EQ(values_of(w, 'A', 8), std::vector<uint16_t>{2}) << "software trigger";
    EXPECT_EQ(values_of(w, 'S', 0x3026), std::vector<uint16_t>{0x2170});
    // 10 ms at 64 MHz are 640000 clocks, in units of 128 that is 5000; with the base of 256 the
    // register gets 5256. The mask keeps the low 16 bits.
    const int64_t n = static_cast<int64_t>(0.01 * 64e6 / 128 + 0x100);
    EXPECT_EQ(values_of(w, 'S', 0x3166), std::vector<uint16_t>{static_cast<uint16_t>(n & 0xFFFF)});
    EXPECT_GE(p.hb, 2040) << "the binned constants";
}

TEST(Mt9j003Program, FineIntegrationStaysWithinItsLimits) {
    KfDriverInputs in;
    in.bus_speed = 40000;
    tXMODE r = j003_request();
    r.dExposure = 0; // no fine part at all
    const KfModeProgram p = mt9j003_mode_program(r, in, true, 0);
    // A zero exposure gives no whole rows, so the fine part alone carries the integration and is
    // lifted from 0 to 1010.
    EXPECT_EQ(p.coarse, 0);
    EXPECT_EQ(p.fine, 1010.0) << "raised to the least fine integration at binning 1x1";
    EXPECT_EQ(values_of(to_written(p.writes), 'S', 0x3014), std::vector<uint16_t>{1010});
}

TEST(Mt9j003Program, ExtremesGiveFiniteTimingAndRegistersInRange) {
    // 4294.967295 s is the largest 32-bit count of microseconds. At a 51 us line it would be some
    // 84 million rows, so the row count has to be limited to fit a 16-bit register.
    for (double exposure : {0.0, 4294.967295})
        for (int32_t bus : {0, 40000})
            for (uint32_t bin : {1u, 4u}) {
                SCOPED_TRACE(testing::Message() << exposure << " s, " << bus << " Mbit/s, binning " << bin);
                tXMODE r = j003_request(bin);
                r.dExposure = exposure;
                r.dwTriggerMode = 1;
                KfDriverInputs in;
                in.bus_speed = bus;
                in.trigger_base = 0xFFFF;
                const KfModeProgram p = mt9j003_mode_program(r, in, true, 0xFFFF);
                for (int i = 0; i < 4; ++i) {
                    EXPECT_TRUE(std::isfinite(p.timing[i]) && p.timing[i] > 0);
                    EXPECT_TRUE(std::isfinite(p.timing_max[i]) && p.timing_max[i] > 0);
                }
                EXPECT_GE(p.vb, 143);
                EXPECT_LE(p.vb, 0xFFFF);
                EXPECT_GE(p.coarse, 0);
                EXPECT_LE(p.coarse, 0xFFFF);
                EXPECT_TRUE(std::isfinite(p.fine));
            }
}

TEST(Mt9j003DarkSide, BlackLevelFromThePedestalByBitDepth) {
    // The pedestal is read from the sensor; without a camera the read gives 0, so the rule is checked on
    // the wire below. Here: the statistics are cleared and the level follows the read value.
    tFLW f{};
    // A nonzero statistic and a bit depth in flags go in, so that the zeros checked afterwards
    // come from the call and not from the initial state.
    f.darkStats[2] = 3;
    f.flags = 8;
    EXPECT_EQ(DarkSideInfoKF9J(nullptr, nullptr, &f), 0);
    EXPECT_EQ(f.darkStats[2], 0.0);
    EXPECT_EQ(f.blackLevel, 0.0);
}

class Mt9j003Wire : public KfCamera {
  protected:
    void SetUp() override {
        KfCamera::SetUp();
        open(kKf9j, 7);
        ASSERT_EQ(bring_up(kTextMT9J003), 0);
        // Applies mode 0, requested by the bring-up, so each test starts from the full 3664 x 2752
        // window with nothing pending.
        load();
    }
};

TEST_F(Mt9j003Wire, ModeChangeUnderTheHoldReachesTheSensor) {
    tqsim::SensorWindow s = sim->sensor_window();
    EXPECT_EQ(s.width, 3664u);
    EXPECT_EQ(s.height, 2752u);
    EXPECT_EQ(sim->i2c_register(0x10, 0x301A), 0x11DA) << "the value read at the change with bit 1";
    // The register is altered behind the driver's back: 0x11DE = 0x11DC | 2 can only be written if
    // the driver reads the register anew at this change, and the streaming bit survives. A value
    // kept from the bring-up would give 0x11DA.
    sim->set_i2c_register(0x10, 0x301A, 0x11DC); // streaming
    tqsim::clear_wire_log();
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    load();
    const std::vector<Written> w = writes();
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], (Written{'A', 14, 1}));
    EXPECT_EQ(w[1], (Written{'A', 1, 3}));
    EXPECT_EQ(w[2], (Written{'S', 0x3022, 1}));
    EXPECT_EQ(values_of(w, 'S', 0x301A), std::vector<uint16_t>{0x11DE});
    s = sim->sensor_window();
    EXPECT_EQ(s.width, 1832u);
    EXPECT_EQ(s.height, 1376u);
    EXPECT_EQ(s.bin_x, 2u);
    EXPECT_TRUE(s.runs);
}

TEST_F(Mt9j003Wire, UnreadResetRegisterIsLeftAsItIs) {
    tqsim::clear_wire_log();
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 2, nullptr, 0, 0, 0, 0), 0);
    // The change's requests: FPGA 14, FPGA 1, then the read of 0x301A, which fails.
    tqsim::fail_transfers(dev, 0, LIBUSB_TRANSFER_STALL, 1, 2);
    // kf_SetMode has only filed the request, so the transfers counted for the failure start here.
    // The failed read costs the one write of 0x301A; the window still changes, to 3664 / 4 = 916
    // columns.
    load();
    const std::vector<Written> w = writes();
    EXPECT_TRUE(values_of(w, 'S', 0x301A).empty());
    EXPECT_EQ(values_of(w, 'S', 0x3022), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(sim->sensor_window().width, 916u);
}

TEST_F(Mt9j003Wire, PedestalGivesTheBlackLevel) {
    // The level is the 12-bit pedestal 168 brought to the frame's depth without the fraction: 168
    // / 4 = 42 at 10 bits, 168 / 16 = 10.5 gives 10 at 8 bits. The flags field carries the depth.
    const struct {
        uint32_t bits;
        double level;
    } cases[] = {{8, 10}, {10, 42}, {12, 168}};
    for (const auto& c : cases) {
        tFLW f{};
        f.flags = c.bits;
        EXPECT_EQ(kf_DarkSideInfo(h, camera, &f), 0);
        EXPECT_EQ(f.blackLevel, c.level) << c.bits;
    }
}

} // namespace
} // namespace kftest
