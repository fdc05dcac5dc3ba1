// The MT9P031 driver: its mode program as a pure function (clocks, PLL, gain codes, blanking, exposure-only
// changes, extremes), on the wire to the simulated sensor, and the dark level of a frame.
#include <cmath>
#include <cstdlib>
#include <memory>

#include "records/frame.h"
#include "kf_fixture.h"

namespace kftest {
namespace {

// A full-frame request of the KF9P text's mode shape: binning and skip, 12-bit output.
tXMODE request(uint32_t bin = 1, uint32_t skip = 1, int frequency = 96) {
    tXMODE r{};
    r.mode.dwBinX = r.mode.dwBinY = bin;
    r.mode.dwSkpX = r.mode.dwSkpY = skip;
    r.mode.Frequency = frequency;
    // Window counts are in sensor pixels and do not shrink with bin or skip; the driver divides
    // them, so binning 2 times 973 rows.
    r.dwKfColCount = 2592;
    r.dwKfRowStart = 54;
    r.dwKfRowCount = 1946;
    r.dExposure = 0.001;
    r.bKfChanged = 1;
    r.bySlot = 9;
    return r;
}

// Large packets are the default because small ones make the driver step the pixel clock down,
// which would shift every timing the other tests compute from 96 MHz.
KfDriverInputs inputs(bool large_packets = true) {
    KfDriverInputs in;
    in.large_packets = large_packets;
    return in;
}

std::vector<uint16_t> sensor_values(const KfModeProgram& p, uint16_t reg) {
    return values_of(to_written(p.writes), 'S', reg);
}
std::vector<uint16_t> fpga_values(const KfModeProgram& p, uint16_t reg) {
    return values_of(to_written(p.writes), 'A', reg);
}

// FPGA register 15 is inverse to the clock: its value times the MHz is 1692960, as in 17635 x 96,
// 35270 x 48 and 52905 x 32. So 42324 shows that one step below 48 MHz is 40. A clock of 33 gets
// the PLL pair of 48 MHz, yet its timeout follows 33: 51301.8, rounded to 51302.
TEST(Mt9p031Program, PixelClockPllAndFpgaTimeout) {
    const struct {
        int frequency;
        bool large;
        uint16_t pll1, pll2, fpga15;
    } cases[] = {
        {40, false, 0x4007, 5, 52905},                               // 512-byte packets: one step down to 32 MHz
        {0, true, 0x1001, 3, 35270},                                 // no clock in the text: 48 MHz
        {0, false, 0x5007, 5, 42324},                                // 48 MHz one step down
        {96, true, 0x2003, 1, 17635},  {33, true, 0x1001, 3, 51302}, // a clock without a PLL row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        const KfModeProgram p = mt9p031_mode_program(request(1, 1, c.frequency), inputs(c.large));
        EXPECT_EQ(sensor_values(p, 0x11), (std::vector<uint16_t>{c.pll1, c.pll1})) << "written twice";
        EXPECT_EQ(sensor_values(p, 0x12), (std::vector<uint16_t>{c.pll2, c.pll2}));
        EXPECT_EQ(fpga_values(p, 15), std::vector<uint16_t>{c.fpga15});
    }
}

// The codes fit three stages. Up to 0x20 the code is the factor times 8: 6.03 dB is 2, so 0x10.
// Bit 0x40 doubles that: 14 dB is 5.01, so 0x40 + 20 = 0x54. The high byte then adds eighths:
// 24.0824 dB is 16, so 8 x (1 + 8/8) = 0x860. Beyond the range, below 0 dB and for NaN the answer
// is -1, and the register is not written, so it keeps its old gain.
TEST(Mt9p031Program, GainCodes) {
    const struct {
        double db;
        int32_t code;
    } cases[] = {{0, 0x08},    {12.5, 0x20}, {19, 0x60}, {24.0824, 0x860}, {42, 0x7560},
                 {6.03, 0x10}, {14, 0x54},   {43, -1},   {-3, -1},         {NAN, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(mt9p031_gain_code(c.db), c.code);
        tXMODE r = request();
        r.dGain = c.db;
        const std::vector<uint16_t> written = sensor_values(mt9p031_mode_program(r, inputs()), 0x35);
        EXPECT_EQ(written, c.code < 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{static_cast<uint16_t>(c.code)});
    }
}

TEST(Mt9p031Program, ChangeIsBracketedAndTheFullSetWritten) {
    tXMODE r = request(2, 2);
    r.dwTriggerMode = 1;
    r.bTriggerNeg = 1;
    KfDriverInputs in = inputs();
    in.flip1013 = in.flip1014 = true;
    const std::vector<Written> w = to_written(mt9p031_mode_program(r, in).writes);
    ASSERT_GE(w.size(), 6u);
    // FPGA register 14 opens and closes the whole change, with FPGA register 1 inside it at both
    // ends; sensor register 0x0B goes to 3 before the other sensor writes and is back at 1 by the
    // end.
    EXPECT_EQ(w[0], (Written{'A', 14, 1}));
    EXPECT_EQ(w[1], (Written{'A', 1, 1}));
    EXPECT_EQ(w[2], (Written{'S', 0x0B, 3}));
    EXPECT_EQ(w[w.size() - 2], (Written{'A', 1, 1}));
    EXPECT_EQ(w.back(), (Written{'A', 14, 0}));
    EXPECT_EQ(values_of(w, 'S', 0x0B), (std::vector<uint16_t>{3, 1}));
    EXPECT_EQ(values_of(w, 'A', 8), std::vector<uint16_t>{8}) << "hardware trigger, negative edge";
    EXPECT_EQ(values_of(w, 'S', 0x30), std::vector<uint16_t>{1});
    // Read mode is written twice in a full change, and the closing value adds the bits 0x30 to the
    // opening one: 0x4186 | 0x30 = 0x41B6.
    EXPECT_EQ(values_of(w, 'S', 0x1E), (std::vector<uint16_t>{0x4186, 0x41B6}));
    // Both nibbles hold a factor less one, so skip 2 with binning 2 gives 0x11. The window sizes
    // below are less one as well: 2592 columns as 2591, 1946 rows as 1945.
    EXPECT_EQ(values_of(w, 'S', 0x23), std::vector<uint16_t>{0x11});
    EXPECT_EQ(values_of(w, 'S', 0x22), std::vector<uint16_t>{0x11});
    EXPECT_EQ(values_of(w, 'S', 0x04), std::vector<uint16_t>{2591});
    EXPECT_EQ(values_of(w, 'S', 0x01), std::vector<uint16_t>{54});
    EXPECT_EQ(values_of(w, 'S', 0x03), std::vector<uint16_t>{1945});
    EXPECT_EQ(values_of(w, 'S', 0x20), std::vector<uint16_t>{0xE040}) << "both read-out flips";
    // The slot of the request, which the FPGA gets with each applied change.
    EXPECT_EQ(values_of(w, 'A', 7), std::vector<uint16_t>{9});
    EXPECT_EQ(values_of(w, 'A', 4), std::vector<uint16_t>{2});
}

// The gain and both blankings go out with the exposure, and the slot is still written because an
// exposure-only request takes its own ring entry. Trigger mode 3 shows only in the closing read
// mode; FPGA register 8 keeps what the last full change wrote.
TEST(Mt9p031Program, ExposureOnlyChangeLeavesWindowTriggerAndClocks) {
    tXMODE r = request();
    r.bKfExposureOnly = 1;
    r.dwTriggerMode = 3;
    const std::vector<Written> w = to_written(mt9p031_mode_program(r, inputs()).writes);
    for (uint16_t reg : {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x20, 0x22, 0x23, 0x30})
        EXPECT_TRUE(values_of(w, 'S', reg).empty()) << reg;
    EXPECT_TRUE(values_of(w, 'A', 8).empty());
    EXPECT_TRUE(values_of(w, 'A', 15).empty());
    for (uint16_t reg : {0x05, 0x06, 0x08, 0x09, 0x35})
        EXPECT_EQ(values_of(w, 'S', reg).size(), 1u) << reg;
    EXPECT_EQ(values_of(w, 'A', 4).size(), 1u);
    EXPECT_EQ(values_of(w, 'A', 7).size(), 1u);
    EXPECT_EQ(values_of(w, 'S', 0x1E), std::vector<uint16_t>{0x4036}) << "trigger mode 3's closing read mode";
}

TEST(Mt9p031Program, BinningTwoRowTimeRule) {
    // The bus never stretches the line: the shortest period is the row time at no blanking, over 973 + 8 rows.
    KfDriverInputs in = inputs();
    in.bus_speed = 40000;
    const double t_pix2 = 2.0 / 96e6;
    // Time is counted in pairs of pixels at 96 MHz. The narrow line would be 16 + 776 = 792 pairs,
    // below the row minimum of 832, so 832 x 981 rows gives about 17.0 ms. The full line is 2592 /
    // 2 / 2 = 648 pairs, and 1424 x 981 gives about 29.1 ms.
    tXMODE narrow = request(2, 2);
    narrow.dwKfColCount = 64; // 32 columns out: the row minimum 346 x 2 + 140 holds
    EXPECT_FLOAT_EQ(mt9p031_mode_program(narrow, in).timing[0], static_cast<float>(t_pix2 * 832 * 981));
    EXPECT_FLOAT_EQ(mt9p031_mode_program(request(2, 2), in).timing[0], static_cast<float>(t_pix2 * (648 + 776) * 981))
        << "least blanking 776 at binning 2";
}

// A changed request ignores the incoming frame rate limit and returns its own, here 1 / 2.0 s =
// 0.5. The shortest period, timing[0], does not depend on the exposure.
TEST(Mt9p031Program, LongExposureAndAFrameRateLimit) {
    tXMODE r = request();
    const KfModeProgram fast = mt9p031_mode_program(r, inputs());
    r.dExposure = 2.0;
    const KfModeProgram slow = mt9p031_mode_program(r, inputs());
    EXPECT_FLOAT_EQ(slow.timing[3], 2.0f) << "the exposure sets the period";
    EXPECT_EQ(slow.timing[0], fast.timing[0]);
    EXPECT_TRUE(slow.changed_taken);
    EXPECT_FLOAT_EQ(slow.frame_rate_limit, 0.5f);

    r.dExposure = 0.001;
    // Only an unchanged request honours the limit passed in. The driver slows down by adding blank
    // rows, so half the rate gives a value between the least of 8 and the most of 2047; at 0.01
    // frames a second it stops at 2047.
    r.bKfChanged = 0;
    KfDriverInputs in = inputs();
    in.frame_rate_limit = 1.0f / fast.timing[0] / 2; // half the mode's rate
    const KfModeProgram half = mt9p031_mode_program(r, in);
    EXPECT_FALSE(half.changed_taken);
    EXPECT_GT(half.vb, 8);
    EXPECT_LT(half.vb, 2047);
    in.frame_rate_limit = 0.01f;
    EXPECT_EQ(mt9p031_mode_program(r, in).vb, 2047) << "vertical blanking ends at 2047";
}

TEST(Mt9p031Program, ExtremesGiveFiniteTimingAndRegistersInRange) {
    // Zero and negative bus speeds and a depth of 0 bits are included because each could end up as
    // a divisor: the timing must stay finite and positive, and the blanking inside its register's
    // range.
    for (double exposure : {0.0, 4294.967295})
        for (int32_t bus : {0, 40000, -5})
            for (uint32_t bits : {0u, 8u, 14u}) {
                SCOPED_TRACE(testing::Message() << exposure << " s, " << bus << " Mbit/s, " << bits << " bits");
                tXMODE r = request(4, 4);
                r.dExposure = exposure;
                KfDriverInputs in = inputs();
                in.bus_speed = bus;
                in.out_bits = bits;
                const KfModeProgram p = mt9p031_mode_program(r, in);
                for (float t : p.timing)
                    EXPECT_TRUE(std::isfinite(t) && t > 0);
                for (float t : p.timing_max)
                    EXPECT_TRUE(std::isfinite(t) && t > 0);
                EXPECT_GE(p.hb, 0);
                EXPECT_LE(p.hb, 4095);
                EXPECT_GE(p.vb, 8);
                EXPECT_LE(p.vb, 2047);
                // The blanking the program reports has to be the one it writes, or the timing
                // returned to callers would not match the sensor.
                EXPECT_EQ(sensor_values(p, 0x05), std::vector<uint16_t>{static_cast<uint16_t>(p.hb)});
            }
}

// A frame record with a pixel area inside one allocation, its first field naming the output lines.
struct HandFrame {
    explicit HandFrame(uint32_t pitch, uint32_t lines, uint32_t out_lines) {
        // The header is rounded up to a multiple of 128 so that the pixel area behind it starts on
        // a 128-byte boundary, like the allocation itself.
        const size_t header = (sizeof(tFLW) + 127) / 128 * 128;
        bytes = header + size_t{pitch} * lines;
        // aligned_alloc wants a size that is a multiple of the alignment, hence the second
        // rounding; bytes keeps the unrounded size, which the memset and the capacity use.
        raw = static_cast<uint8_t*>(aligned_alloc(128, (bytes + 127) / 128 * 128));
        memset(raw, 0, bytes);
        f = reinterpret_cast<tFLW*>(raw);
        f->data = reinterpret_cast<uint16_t*>(raw + header);
        f->capacity = static_cast<int32_t>(bytes);
        f->pitch = pitch;
        f->fields[0].mode.dwOutLines = out_lines;
    }
    // One free is enough: f and f->data point into raw and end with it.
    ~HandFrame() { free(raw); }
    uint16_t& at(uint32_t x, uint32_t y) { return f->data[y * f->pitch / 2 + x]; }
    size_t bytes;
    uint8_t* raw;
    tFLW* f;
};

TEST(Mt9p031DarkSide, BlackLevelIsTheSmallerOfRowAndColumnMeans) {
    HandFrame frame(256, 10, 8); // 128 words a line
    for (uint32_t x = 0; x < 128; ++x)
        frame.at(x, 0) = 100; // row mean 100
    for (uint32_t y = 1; y < 10; ++y)
        frame.at(0, y) = y < 8 ? 60 : 5000; // first column: 100 + 7 x 60 over 8 lines = 65
    frame.f->darkStats[3] = 7;
    EXPECT_EQ(DarkSideInfoKF9P(nullptr, nullptr, frame.f), 0);
    EXPECT_EQ(frame.f->blackLevel, 65.0);
    EXPECT_EQ(frame.f->darkStats[0], 65.0);
    EXPECT_EQ(frame.f->darkStats[3], 0.0) << "the statistics are cleared";
    // The column mean is now (100 + 7 x 900) / 8 = 800, so the other branch of the minimum is
    // taken.
    for (uint32_t y = 1; y < 8; ++y)
        frame.at(0, y) = 900;
    EXPECT_EQ(DarkSideInfoKF9P(nullptr, nullptr, frame.f), 0);
    EXPECT_EQ(frame.f->blackLevel, 100.0) << "now the row";
}

// The row's mean counts the line's samples only: the words that pad each half of a split line, or the end of a
// linear one, up to the pitch hold no pixel (a 2592-pixel line of black 168 read 166 with them).
TEST(Mt9p031DarkSide, WordsPaddingALineAreNoSamples) {
    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear" : "split");
        HandFrame frame(256, 10, 8); // 128 words a line, 120 samples
        frame.f->fields[0].mode.mode.Htotal = 120;
        // A linear line fills words 0 to 119. A split one puts even pixels in words 0 to 59 and
        // odd ones in 64 to 123, leaving gaps at 60 to 63 and 124 to 127. Counting the zero
        // padding would give 168 x 120 / 128 = 157.5.
        for (uint32_t x = 0; x < 120; ++x)
            frame.at(linear ? x : x / 2 + x % 2 * 64, 0) = 168;
        // Keeps the column mean, (168 + 7 x 200) / 8 = 196, above the row's, so the row mean under
        // test is the one that is returned.
        for (uint32_t y = 1; y < 8; ++y)
            frame.at(0, y) = 200;
        auto camera = std::make_unique<_CAMERA>();
        camera->bLinearLayout = linear;
        EXPECT_EQ(DarkSideInfoKF9P(nullptr, camera.get(), frame.f), 0);
        EXPECT_EQ(frame.f->blackLevel, 168.0);
    }
}

// On the wire: a mode request applied by LoadTG programs the simulated sensor.
class Mt9p031Wire : public KfCamera {
  protected:
    void SetUp() override {
        KfCamera::SetUp();
        open(kKf9pColour);
        ASSERT_EQ(bring_up(kTextKF9P), 0);
        // Applies the bring-up's mode 0. This already writes the PLL registers twice, and the
        // simulator's count of sensor writes still includes them after the wire log is cleared.
        load();
    }
};

TEST_F(Mt9p031Wire, ModeChangeReachesTheSensorBracketed) {
    EXPECT_EQ(sim->sensor_window().width, 2592u);
    EXPECT_EQ(sim->sensor_window().height, 1946u);
    tqsim::clear_wire_log();
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    load();
    const std::vector<Written> w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), (Written{'A', 14, 1}));
    EXPECT_EQ(w.back(), (Written{'A', 14, 0}));
    EXPECT_EQ(sim->sensor_writes(0x11), 2 + 2) << "twice for each mode applied";
    const tqsim::SensorWindow s = sim->sensor_window();
    EXPECT_EQ(s.width, 1296u);
    EXPECT_EQ(s.bin_x, 2u);
    EXPECT_EQ(s.bin_y, 2u);
    EXPECT_TRUE(s.runs);
    // Disabling answers 1, not the 0 of the request calls, and stops the simulated sensor that the
    // mode change left running.
    EXPECT_EQ(kf_sensors(h)->DisableSensor(h), 1);
    EXPECT_FALSE(sim->sensor_window().runs);
}

} // namespace
} // namespace kftest
