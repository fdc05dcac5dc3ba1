// The MT9P031 sensor driver of KF9P cameras: enable, stream start and stop, mode programming (window,
// binning, blanking, shutter, gain, PLL) with its timing arithmetic, and the dark level of a frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cmos/kf_sensor.h"
#include "core/camera.h"
#include "records/txmode.h"
#include "records/frame.h"
#include "platform/platform.h"
#include "transport/usb20.h"

namespace {

// Sensor registers.
constexpr uint16_t kRowStart = 0x01, kColStart = 0x02, kRowSize = 0x03, kColSize = 0x04;
constexpr uint16_t kHBlank = 0x05, kVBlank = 0x06, kOutputControl = 0x07;
constexpr uint16_t kShutterHigh = 0x08, kShutterLow = 0x09, kShutterDelay = 0x0A, kRestart = 0x0B;
constexpr uint16_t kReset = 0x0D, kPllControl = 0x10, kPllConfig1 = 0x11, kPllConfig2 = 0x12;
constexpr uint16_t kReadMode1 = 0x1E, kReadMode2 = 0x20, kRowMode = 0x22, kColMode = 0x23;
constexpr uint16_t kGlobalTrigger = 0x30, kGlobalGain = 0x35;

constexpr uint16_t kChipOn = 0x1F82, kChipOff = 0x1F80;
constexpr uint16_t kRestartPause = 3, kRestartGo = 1; // 0x0B: hold the frame, then restart with the new set
constexpr uint16_t kReadMode2Base = 0x2040;
constexpr uint16_t kFlip1013 = 0x8000, kFlip1014 = 0x4000;

// Read mode 2 with the read-out flips of extension codes 1013 (rows mirrored) and 1014 (columns mirrored).
uint16_t read_mode_2(const KfDriverInputs& in) {
    return static_cast<uint16_t>(kReadMode2Base | (in.flip1013 ? kFlip1013 : 0) | (in.flip1014 ? kFlip1014 : 0));
}

constexpr int32_t kBlankRowsMin = 8, kBlankRowsMax = 2047;
constexpr int32_t kHBlankMax = 4095;
constexpr int kDefaultPixelClock = 48; // MHz
constexpr int32_t kDefaultBusSpeed = 384;

// Least horizontal blanking by [binX / 2][binY / 2].
constexpr uint16_t wHBmin[3][3] = {{450, 430, 420}, {796, 776, 766}, {1488, 1468, 1458}};

// A pixel clock in MHz with the pair of PLL words that mt9p031_mode_program writes for it. The
// table runs in steps of 8 from 32 to 96, the same step pixel_clock goes down by.
struct Pll {
    int pix;
    uint16_t m_n, p1;
};
constexpr Pll kPll[] = {{32, 0x4007, 5}, {40, 0x5007, 5}, {48, 0x1001, 3}, {56, 0x1C02, 3}, {64, 0x2002, 3},
                        {72, 0x1801, 3}, {80, 0x2802, 3}, {88, 0x2C02, 3}, {96, 0x2003, 1}};

Pll pll_of(int pix) {
    for (const Pll& p : kPll)
        if (p.pix == pix) return p;
    return {pix, 0x1001, 3};
}

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

// 512-byte packets carry less: the pixel clock goes one step down.
int pixel_clock(int frequency, bool large_packets) {
    int pix = frequency > 0 ? frequency : kDefaultPixelClock;
    // With small packets 96 becomes 88 and 40 becomes 32. A clock of 32, the lowest in kPll,
    // stays, and so does one that is not a multiple of 8, since a step down would not land on a
    // table entry.
    if (!large_packets && pix >= 40 && pix <= 96 && pix % 8 == 0) pix -= 8;
    return pix;
}

// Both values are held as one less than the factor, binning in the upper nibble: bin 2 with skip 2
// gives 0x11, bin 1 with skip 2 gives 0x01. Neither argument may be 0, which would wrap; callers
// pass them through one_if_zero.
uint16_t mode_word(uint32_t bin, uint32_t skip) {
    if (bin == 1 && skip == 1) return 0;
    return static_cast<uint16_t>((((bin - 1) << 4) | (skip - 1)) & 0xFFFF);
}

// The size registers hold the count less one: 1944 rows are written as 1943. The subtraction is
// done in 64 bits so that a count of 0 gives 0 and does not wrap to the maximum.
uint16_t count_word(uint32_t count) {
    return static_cast<uint16_t>(std::clamp<int64_t>(int64_t{count} - 1, 0, 0xFFFF));
}

} // namespace

// Returns the gain word, or -1 below 1x, above 128x or for a value that is no number. Up to 4x it
// counts eighths (1x is 8, 4x is 0x20), up to 8x quarters with bit 6 set (8x is 0x60), and beyond
// that whole steps above 8 in the high byte (10x is 0x260).
int32_t mt9p031_gain_code(double gain_db) {
    const double g = std::pow(10.0, gain_db / 20.0);
    if (!(g >= 1.0) || g > 128.0) return -1;
    if (g <= 4.0) return static_cast<int32_t>(8 * g) & 0x7F;
    // Between 4x and 4.25x quarters would still truncate to 4x, so the gain stays at the last code
    // of the lower band.
    if (g < 4.25) return 0x20;
    if (g <= 8.0) return (static_cast<int32_t>(4 * g) & 0x7F) | 0x40;
    if (g < 9.0) return 0x60;
    return ((static_cast<int32_t>(g - 8) << 8) & 0x7F00) | 0x60;
}

// Only computes, like its KF9J counterpart: the returned list must be sent in order, with the gate
// and the pause first and the restart near the end. An exposure-only request skips trigger setup,
// window, PLL and flips but still gets blanking, shutter and gain.
KfModeProgram mt9p031_mode_program(const tXMODE& r, const KfDriverInputs& in) {
    KfModeProgram p;
    // These two cut a value to 16 bits without clamping, so each value has to be brought into
    // range before it is passed in.
    auto fpga = [&](uint16_t reg, int64_t v) { p.writes.push_back({KfWrite::Fpga, reg, static_cast<uint16_t>(v)}); };
    auto sensor = [&](uint16_t reg, int64_t v) {
        p.writes.push_back({KfWrite::Sensor, reg, static_cast<uint16_t>(v)});
    };
    const KBMODE& m = r.mode;
    const uint32_t bin_x = one_if_zero(m.dwBinX), bin_y = one_if_zero(m.dwBinY);
    const uint32_t skip_x = one_if_zero(m.dwSkpX), skip_y = one_if_zero(m.dwSkpY);
    const bool full = !r.bKfExposureOnly;

    fpga(kAxStreamGate, 1);
    fpga(kAxSensorControl, 1);
    // The sensor holds the frame from here until the restart write below, so the registers between
    // are not picked up half changed.
    sensor(kRestart, kRestartPause);
    if (full) {
        // Mode 3 takes the default branch here and differs from free running only in the read mode
        // 1 value written after the restart.
        switch (r.dwTriggerMode) {
        case 1:
            fpga(kAxTrigger, r.bTriggerNeg ? 8 : 0);
            sensor(kGlobalTrigger, 1);
            sensor(kReadMode1, 0x4186);
            break;
        case 4:
            fpga(kAxTrigger, 2);
            sensor(kGlobalTrigger, 1);
            sensor(kReadMode1, 0x4186);
            break;
        default:
            fpga(kAxTrigger, 1);
            sensor(kGlobalTrigger, 0);
            sensor(kReadMode1, 0x4006);
            break;
        }
        sensor(kColMode, mode_word(bin_x, skip_x));
        sensor(kRowMode, mode_word(bin_y, skip_y));
        sensor(kColStart, r.dwKfColStart);
        sensor(kColSize, count_word(r.dwKfColCount));
        sensor(kRowStart, r.dwKfRowStart);
        sensor(kRowSize, count_word(r.dwKfRowCount));
    }

    // Output size by the sensor's rule; the vertical skip stands for both directions.
    const double W = 2.0 * std::ceil(r.dwKfColCount / (2.0 * skip_y));
    const double H = 2.0 * std::ceil(r.dwKfRowCount / (2.0 * skip_y));
    const double rows = r.dwKfRowCount / skip_y;
    const int64_t half_width = static_cast<int64_t>(W) / 2;
    // Halving the binning picks the table index: 1 gives 0, 2 and 3 give 1, 4 and 5 give 2. The
    // cap at 2 keeps larger factors inside the table.
    const uint16_t hb_min = wHBmin[std::min<uint32_t>(bin_x / 2, 2)][std::min<uint32_t>(bin_y / 2, 2)];
    const double row_min = 346.0 * bin_y + 140.0;
    const int pix = pixel_clock(m.Frequency, in.large_packets);
    const double clock = pix * 1e6;
    const uint32_t bpp = in.out_bits == 14 ? 12 : in.out_bits;
    const double t_pix2 = 2.0 / clock;
    // Row time is counted in pairs of pixel clocks, hence the half width, and the register value
    // stands for one unit more than it holds. For 2592 columns unbinned at 96 MHz with hb 0, the
    // minimum 450 applies: 1296 + 450 = 1746 units, or 36.375 us. The row never gets shorter than
    // row_min.
    auto row_time = [&](double hb) {
        return t_pix2 *
               std::max(static_cast<double>(half_width) + std::max(hb + 1.0, static_cast<double>(hb_min)), row_min);
    };

    // The line is stretched until the frame fits the bus.
    const int32_t bus = in.bus_speed > 0 ? in.bus_speed : kDefaultBusSpeed;
    // Frames per second the bus carries; a frame of no bits (no width or depth) is no limit.
    const double f_bw = kf_bus_rate(bus, W * (H + 8) * bpp);
    // Clocks per row at which a frame lasts as long as the bus needs: 48 MHz, 10 frames per second
    // and 2000 rows with blanking give 2400. With W at 2000 that leaves 400 clocks, an hb of 200.
    int64_t c = kf_clamp((clock / f_bw) / (rows + 8), INT32_MIN, INT32_MAX);
    // Without this floor a fast bus would make the blanking negative, as this first pass has only
    // an upper cap on hb.
    if (c < W) c = static_cast<int64_t>(W);
    int64_t hb = std::min<int64_t>((c - static_cast<int64_t>(W)) / 2, kHBlankMax);

    double fps = 1.0 / (row_time(static_cast<double>(hb)) * (rows + 8));
    fps = kf_frame_rate(fps, r, in.frame_rate_limit, p);
    const float limit = p.frame_rate_limit;

    // The line is worked out again from the rate kf_frame_rate returned; this hb and its row time
    // are the ones that are programmed and stored.
    c = kf_clamp((clock / fps) / (rows + 8), INT32_MIN, INT32_MAX);
    hb = std::clamp<int64_t>((c - static_cast<int64_t>(W)) / 2, 0, kHBlankMax);
    const double t_row = row_time(static_cast<double>(hb));
    int64_t vb = kBlankRowsMin;
    // Horizontal blanking stops at 4095, so a slow rate may not be reached by longer lines alone.
    // The remaining time becomes blank rows, between 8 and 2047 of them.
    if (1.0 / (t_row * (rows + 8)) > limit)
        vb = kf_clamp(1.0 / (limit * t_row) - double(r.dwKfRowCount) / skip_y, kBlankRowsMin, kBlankRowsMax);

    // 4096 is the largest hb plus the one that row_time adds. Together with 2047 blank rows it
    // gives the longest frame period this mode can be set to.
    const double t_row_max =
        t_pix2 * std::max(static_cast<double>(half_width) + std::max(4096.0, static_cast<double>(hb_min)), row_min);
    kf_longest_period(1.0f / static_cast<float>(1.0 / (t_row_max * (rows + 2047))), p);
    p.hb = static_cast<int32_t>(hb);
    p.vb = static_cast<int32_t>(vb);
    p.t_row = t_row;
    p.t_row_max = t_row_max;

    sensor(kHBlank, hb);
    sensor(kVBlank, vb);
    // The shutter's fixed overhead is added to the exposure before dividing by the row time.
    // Unbinned at 96 MHz it is 426 clocks, about 4.4 us, so 10 ms with a row of 36.375 us gives
    // 275 rows.
    const double width = (r.dExposure + 2.0 * (208.0 * bin_y + 5.0) / clock) / t_row;
    const int64_t shutter = kf_clamp(width, 0, INT32_MAX);
    // The shutter width can exceed 16 bits and is split over two registers; the clamp to INT32_MAX
    // keeps the upper half within its word.
    sensor(kShutterHigh, shutter >> 16);
    sensor(kShutterLow, shutter & 0xFFFF);
    // A gain that has no code leaves the register as it was instead of writing a wrong value.
    if (const int32_t gain = mt9p031_gain_code(r.dGain); gain >= 0) sensor(kGlobalGain, gain);
    if (const int format = kf_pixel_format(in.out_bits); format >= 0) fpga(kAxPixelFormat, format);
    if (full) {
        // The timeout grows as the clock falls: about 17635 at 96 MHz and 35270 at 48 MHz. Below
        // roughly 26 MHz it saturates at 65535.
        fpga(kAxTimeout, kf_clamp(2.0 / clock * 2004 * 16 * 1.1 * 24e6, 0, 0xFFFF));
        const Pll pll = pll_of(pix);
        for (int i = 0; i < 2; ++i) { // the PLL takes its pair reliably only when written twice
            sensor(kPllConfig1, pll.m_n);
            sensor(kPllConfig2, pll.p1);
        }
        sensor(kReadMode2, read_mode_2(in));
        // Whole pixel pairs of the addressed columns and rows at the skip step.
        p.out_columns = 2 * ((uint32_t{count_word(r.dwKfColCount)} + 2 * skip_x) / (2 * skip_x));
        // For 1944 rows, skip 1 gives 2 * (1945 / 2) = 1944 and skip 2 gives 2 * (1947 / 4) = 972.
        // The division is a whole-number one, and the result is always even.
        p.out_rows = 2 * ((uint32_t{count_word(r.dwKfRowCount)} + 2 * skip_y) / (2 * skip_y));
    }
    fpga(kAxModeSlot, r.bySlot);
    sensor(kRestart, kRestartGo);
    // Written after the restart and for exposure-only requests too. It replaces the value from the
    // switch above for modes 1, 3 and 4; other modes keep theirs.
    if (r.dwTriggerMode == 4 || r.dwTriggerMode == 1)
        sensor(kReadMode1, 0x41B6);
    else if (r.dwTriggerMode == 3)
        sensor(kReadMode1, 0x4036);
    fpga(kAxSensorControl, 1);
    fpga(kAxStreamGate, 0);
    return p;
}

int SetMode2DeviceKF9P(_DEVICE* h, _CAMERA* camera, void* request) {
    if (!camera || !request) return KV_ERR_INVALID_ARG;
    tXMODE& r = *static_cast<tXMODE*>(request);
    const KfDriverInputs in = kf_driver_inputs(camera, h);
    const KfModeProgram p = mt9p031_mode_program(r, in);
    // Timing and mirror are recorded from the program before it is sent, on the caller's own
    // record.
    kf_store_timing(camera, r, p);
    kf_take_mirror(camera, r, p, in);
    TQ_LOG(2, "Vblanking %d tFr %f tVb %f\n", p.vb, r.dExposure + p.t_row * p.vb, p.t_row * p.vb);
    TQ_LOG(2, "exp %f tRow %f tRowM %f\n", r.dExposure, p.t_row, p.t_row_max);
    kf_send(h, kI2cMT9P031, p.writes);
    return KV_SUCCESS;
}

int StartVideoStreamKF9P(_DEVICE* h, int, _CAMERA* camera) {
    WriteWordI2C(h, kI2cMT9P031, kShutterDelay, 0x8000);
    // The read mode keeps the read-out flips the mode in force was programmed with, which its frames carry: a flip
    // written since waits for the next mode request.
    KfDriverInputs flips;
    // Without a camera the flips keep the defaults of KfDriverInputs.
    if (camera) {
        const KfMirror m = kf_mirror_in_force(camera);
        flips.flip1013 = m.lines != 0;
        flips.flip1014 = m.columns != 0;
    }
    WriteWordI2C(h, kI2cMT9P031, kReadMode2, read_mode_2(flips));
    WriteWordI2C(h, kI2cMT9P031, kVBlank, 0);
    WriteWordI2C(h, kI2cMT9P031, kOutputControl, kChipOn);
    WriteWordI2C(h, kI2cMT9P031, kPllControl, 0x51);
    Sleep(2); // the PLL locks before it is selected
    WriteWordI2C(h, kI2cMT9P031, kPllControl, 0x53);
    WriteWordI2C(h, kI2cMT9P031, kRestart, kRestartGo);
    return KV_SUCCESS;
}

int StopVideoStreamKF9P(_DEVICE* h) {
    // The reset is set and released again before the output is switched off. StartVideoStreamKF9P
    // writes read mode, output control and PLL control anew on each start.
    WriteWordI2C(h, kI2cMT9P031, kReset, 1);
    WriteWordI2C(h, kI2cMT9P031, kReset, 0);
    WriteWordI2C(h, kI2cMT9P031, kOutputControl, 0);
    return KV_SUCCESS;
}

int EnableSensorKF9P(_DEVICE* h, _CAMERA*) {
    kf_WriteWordAx(h, kAxTimeout, 40000);
    kf_WriteWordAx(h, kAxSensorControl, 5);
    kf_WriteWordAx(h, kAxSensorControl, 1);
    WriteWordI2C(h, kI2cMT9P031, kOutputControl, kChipOn);
    return KV_SUCCESS;
}

int DisableSensorKF9P(_DEVICE* h) {
    WriteWordI2C(h, kI2cMT9P031, kOutputControl, kChipOff);
    return 1;
}

// Estimates the black level from the frame itself: the mean of the first line and the mean of the
// first word of each line, of which the lower is taken. If no line can be read, the level stays 0.
int DarkSideInfoKF9P(_DEVICE*, _CAMERA* camera, tFLW* f) {
    if (!f) return KV_SUCCESS;
    memset(f->darkStats, 0, sizeof f->darkStats);
    double level = 0;
    const uint32_t words = f->pitch / 2;
    // currentField comes from the record, so it is held to 0 to 2 before it is used as an index.
    const int field = std::clamp(f->currentField, 0, 2);
    const uint32_t lines = f->fields[field].mode.dwOutLines;
    // Only lines inside the record's allocation are read.
    uint64_t readable = 0;
    if (f->data && f->pitch > 0 && f->capacity > 0) {
        const auto* base = reinterpret_cast<const uint8_t*>(f);
        const auto* first = reinterpret_cast<const uint8_t*>(f->data);
        // The capacity counts from the start of the record, not from its data. Only whole lines
        // between the data and that end count: 10000 bytes at a pitch of 4096 give 2.
        if (first >= base && first < base + f->capacity)
            readable = static_cast<uint64_t>(base + f->capacity - first) / f->pitch;
    }
    if (readable > 0 && lines > 0 && words > 0) {
        // The row's mean is taken over the line's samples only: the words that pad the line (or each half of a
        // split line) up to the pitch hold no pixel and would pull the black down.
        const int32_t htotal = f->fields[field].mode.mode.Htotal;
        const uint32_t samples = htotal > 0 ? std::min<uint32_t>(static_cast<uint32_t>(htotal), words) : words;
        const bool linear = camera && camera->bLinearLayout;
        // In a split line the even samples fill the start of the first half and the odd ones the
        // start of the second. With 10 words and 7 samples, words 0 to 3 and 5 to 7 are summed and
        // words 4, 8 and 9 are skipped.
        const uint32_t half = words / 2, even = (samples + 1) / 2, odd = samples / 2;
        uint64_t row = 0, column = 0;
        // If the even samples do not fit in half a line, the line cannot be split that way and is
        // summed straight through.
        if (linear || even > half) {
            for (uint32_t i = 0; i < samples; ++i)
                row += f->data[i];
        } else {
            for (uint32_t i = 0; i < even; ++i)
                row += f->data[i];
            for (uint32_t i = 0; i < odd; ++i)
                row += f->data[half + i];
        }
        const uint64_t n = std::min<uint64_t>(lines, readable);
        for (uint64_t y = 0; y < n; ++y)
            column += f->data[y * words];
        // Neither divisor can be 0 here: the condition above ensures at least one line and one
        // word, and samples is then at least 1. Both means are rounded down before they are
        // compared.
        level = static_cast<double>(std::min(row / samples, column / n));
    }
    f->darkStats[0] = level;
    f->blackLevel = level;
    return KV_SUCCESS;
}
