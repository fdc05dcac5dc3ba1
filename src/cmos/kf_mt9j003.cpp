// The MT9J003 sensor driver of KF9J cameras: enable, stream start and stop, mode programming under the
// sensor's grouped-parameter hold with its timing arithmetic, and the frame's black level.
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

// Sensor registers (16-bit addresses).
constexpr uint16_t kResetRegister = 0x301A, kGroupedHold = 0x3022, kRowSpeed = 0x3010, kReadMode = 0x3040;
constexpr uint16_t kXStart = 0x0344, kXEnd = 0x0348, kXSize = 0x034C;
constexpr uint16_t kYStart = 0x0346, kYEnd = 0x034A, kYSize = 0x034E;
constexpr uint16_t kFrameLength = 0x300A, kLineLength = 0x300C, kHBlank = 0x1148, kVBlank = 0x114A;
constexpr uint16_t kCoarse = 0x3012, kFine = 0x3014, kGain = 0x305E, kTriggerControl = 0x3026;
constexpr uint16_t kFlashControl = 0x3046, kTriggerDelay = 0x315E, kTriggerBase = 0x3160;
constexpr uint16_t kTriggerLow = 0x3166, kTriggerHigh = 0x3168, kFlashLength = 0x3048;
constexpr uint16_t kDataPedestal = 0x301E, kAnalogStatus = 0x3ED8;

constexpr uint16_t kResetEnable1 = 0x11D9, kResetEnable2 = 0x11D8, kResetStream = 0x11DC, kResetStop = 0x11C8;
constexpr uint16_t kResetDisable = 0x1010, kResetRestart = 2;
constexpr uint16_t kFreeRun = 0x23F0, kTriggered = 0x2170, kFlashSetting = 0x600;
constexpr uint16_t kFlip1013 = 0x8000, kFlip1014 = 0x4000;
constexpr int32_t kVBmin = 143, kHBmax = 0xFFFF;
constexpr int kDefaultClock = 64; // MHz
constexpr int32_t kDefaultBusSpeed = 384;

// Each ll_min is the sum of its fine_min and fine_margin (1010 + 638 = 1648, 1970 + 1294 = 3264).
// A line of at least ll_min therefore keeps the two bounds of the fine shutter's clamp from
// crossing, so these figures must be changed together.
struct Constants {
    int32_t ll_min, hb_min, fine_min, fine_margin;
};
constexpr Constants kBin1x1{1648, 3968, 1010, 638};
constexpr Constants kBinned{3264, 2040, 1970, 1294};

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

// Saturates instead of wrapping: 70000 becomes 65535 and -5 becomes 0. The writes of
// mt9j003_mode_program pass through here, so an extreme value ends at the register's limit rather
// than at an unrelated small number.
uint16_t word(int64_t v) {
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF));
}

// Bring-up writes after the reset and the clock dividers, in order.
constexpr KfWrite kAnalogSetup[] = {
    {KfWrite::Sensor, 0x316C, 0x429},  {KfWrite::Sensor, 0x3174, 0x8000}, {KfWrite::Sensor, 0x3E40, 0xDC05},
    {KfWrite::Sensor, 0x3E42, 0x6E22}, {KfWrite::Sensor, 0x3E44, 0xDC22}, {KfWrite::Sensor, 0x3E46, 0xFF00},
    {KfWrite::Sensor, 0x3ED4, 0xF998}, {KfWrite::Sensor, 0x3ED6, 0x9789}, {KfWrite::Sensor, 0x3EDE, 0xE438},
    {KfWrite::Sensor, 0x3EE0, 0xA43F}, {KfWrite::Sensor, 0x3EE2, 0xA4B7}, {KfWrite::Sensor, 0x3EEC, 0x1C2C}};

// A sensor register read whose failure is seen (ReadWordI2C gives 0 for both).
bool read_register(_DEVICE* h, uint16_t reg, uint16_t* value) {
    uint8_t b[2] = {};
    // The two bytes arrive high byte first. On a failed request *value is left untouched, so
    // callers must test the result before they use it.
    if (VrReq(h, kVrI2cRead, kI2cMT9J003, reg, b, 2, false) != 0) return false;
    *value = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

// Modes 1 and 4 take the triggered path; any other value runs free. SetMode2DeviceKF9J and
// mt9j003_mode_program both ask here, so the trigger base is read exactly when the program needs
// it.
bool triggered(uint32_t mode) {
    return mode == 1 || mode == 4;
}

} // namespace

// Turns decibels into a linear gain, picks a band by powers of two and scales the rest so that
// each band starts at fine 64 and ends at 127. For 20 dB the gain is 10, the band code 0xCC0 and
// fine 80 (0x50), which gives 0x1CD0; 0 dB gives 0x1040.
uint16_t mt9j003_gain_code(double gain_db) {
    double g = std::pow(10.0, gain_db / 20.0);
    // Below 1x (and a value that is no number) the 1x code: the ranges start there.
    if (!(g >= 1.0)) g = 1.0;
    // The cap comes before the cast: pow can return infinity for a huge argument, and converting
    // that to an integer is undefined.
    g = std::min(g, 1e6);
    const int64_t k = static_cast<int64_t>(g / 32);
    g -= static_cast<double>(k);
    const int64_t high = (k << 12) + 0x1000;
    int64_t code = 0, fine = 0;
    if (g >= 16) {
        code = 0xDC0;
        fine = static_cast<int64_t>(4 * g);
    } else if (g >= 8) {
        code = 0xCC0;
        fine = static_cast<int64_t>(8 * g);
    } else if (g >= 4) {
        code = 0xC40;
        fine = static_cast<int64_t>(16 * g);
    } else if (g >= 2) {
        code = 0x840;
        fine = static_cast<int64_t>(32 * g);
    } else {
        code = 0x40;
        fine = static_cast<int64_t>(64 * g);
    }
    // A large gain can scale past 127; the cap keeps fine within seven bits, so that it cannot
    // spill into the band code it is or-ed with.
    fine = std::min<int64_t>(fine, 127);
    return static_cast<uint16_t>((high | code | fine) & 0xFFFF);
}

// Only computes: the register writes go into p.writes in the order they must be sent, and the
// timing goes into p beside them. SetMode2DeviceKF9J does the device reads beforehand and sends
// the list afterwards.
KfModeProgram mt9j003_mode_program(const tXMODE& r, const KfDriverInputs& in, bool reset_register_read,
                                   uint16_t reset_register) {
    KfModeProgram p;
    auto fpga = [&](uint16_t reg, int64_t v) { p.writes.push_back({KfWrite::Fpga, reg, word(v)}); };
    auto sensor = [&](uint16_t reg, int64_t v) { p.writes.push_back({KfWrite::Sensor, reg, word(v)}); };
    const KBMODE& m = r.mode;
    // A mode record may leave binning or skip at 0; it counts as 1 here, which also keeps the
    // divisions by the skips below from dividing by zero.
    const uint32_t bin_x = one_if_zero(m.dwBinX), bin_y = one_if_zero(m.dwBinY);
    const uint32_t skip_x = one_if_zero(m.dwSkpX), skip_y = one_if_zero(m.dwSkpY);
    const bool bin1x1 = bin_x == 1 && skip_x == 1;
    const Constants k = bin1x1 ? kBin1x1 : kBinned;

    // Opens the grouped hold, which the write of 0 near the end closes. The sensor takes the
    // registers written between as one set, so no frame mixes a new window with old timing.
    sensor(kGroupedHold, 1);
    // An exposure-only request leaves the window, read mode and flips as they are in the sensor,
    // and out_columns and out_rows unset. The timing below is still worked out from the request's
    // own row and column counts, so these must be filled in either way.
    if (!r.bKfExposureOnly) {
        // Each direction contributes 2 * bin - 1, the columns shifted up by six bits. Binning 2x2
        // gives 0x400 | 0xC0 | 3 = 0x4C3.
        int64_t read_mode = bin1x1 ? 0x41 : 0x400 | ((2 * int64_t{bin_x} - 1) << 6) | (2 * int64_t{bin_y} - 1);
        if (in.flip1013) read_mode |= kFlip1013;
        if (in.flip1014) read_mode |= kFlip1014;
        sensor(kRowSpeed, bin1x1 ? 156 : 308);
        sensor(kReadMode, read_mode);
        sensor(kXStart, r.dwKfColStart);
        // The end address is inclusive and falls on the last column read at the skip step: start
        // 0, count 2000 and skip 2 give end 1997 and size 1000; with skip 1 the end is 1999.
        sensor(kXEnd, int64_t{r.dwKfColStart} + r.dwKfColCount - (2 * int64_t{skip_x} - 1));
        sensor(kXSize, r.dwKfColCount / skip_x);
        sensor(kYStart, r.dwKfRowStart);
        sensor(kYEnd, int64_t{r.dwKfRowStart} + r.dwKfRowCount - (2 * int64_t{skip_y} - 1));
        sensor(kYSize, r.dwKfRowCount / skip_y);
        p.out_columns = word(r.dwKfColCount / skip_x);
        p.out_rows = word(r.dwKfRowCount / skip_y);
    }

    // Rounded up to an even count: 1001 columns at skip 2 give 2 * ceil(250.25) = 502. The
    // variable rows, in contrast, is a whole-number division that rounds down.
    const double W = 2.0 * std::ceil(r.dwKfColCount / (2.0 * skip_y));
    const double H = 2.0 * std::ceil(r.dwKfRowCount / (2.0 * skip_y));
    const double rows = r.dwKfRowCount / skip_y;
    const int mhz = m.Frequency > 0 ? 2 * m.Frequency : kDefaultClock;
    const double clock = mhz * 1e6;
    const uint32_t bpp = in.out_bits == 14 ? 12 : in.out_bits;

    if (triggered(r.dwTriggerMode)) {
        sensor(kTriggerDelay, 0x20);
        // The trigger count is in units of 128 clocks on top of the base read from the sensor: 10
        // ms at 64 MHz adds 5000. The clamp to 32 bits lets the two 16-bit halves below hold it
        // completely.
        const int64_t n = kf_clamp(r.dExposure * clock / 128 + in.trigger_base, 0, UINT32_MAX);
        sensor(kTriggerLow, n & 0xFFFF);
        sensor(kTriggerHigh, (n >> 16) & 0xFFFF);
        sensor(kFlashControl, kFlashSetting);
        fpga(kAxTrigger, r.dwTriggerMode == 4 ? 2 : (r.bTriggerNeg ? 8 : 0));
        // Counted in units of 512 clocks, 10 ms at 64 MHz being 1250. It saturates at 65535, about
        // 0.52 s, so a longer exposure does not lengthen the flash further.
        sensor(kFlashLength, kf_clamp(r.dExposure * clock / 512, 0, 0xFFFF));
        sensor(kTriggerControl, kTriggered);
    } else {
        fpga(kAxTrigger, 1);
        sensor(kFlashControl, kFlashSetting);
        sensor(kTriggerControl, kFreeRun);
    }

    const int64_t width = static_cast<int64_t>(W);
    // Takes the wanted clocks per line and returns what is left after the width, held between the
    // floor for this binning and the 16-bit maximum. A line shorter than the width counts as no
    // blanking and gets the floor.
    auto blanking = [&](int64_t c) { return std::clamp<int64_t>(std::max(c, width) - width, k.hb_min, kHBmax); };
    const int32_t bus = in.bus_speed > 0 ? in.bus_speed : kDefaultBusSpeed;
    const float f_bw = static_cast<float>(kf_bus_rate(bus, W * (H + kVBmin) * bpp));
    // First pass: the line is stretched until a frame lasts as long as the bus needs to carry it.
    // At 64 MHz, 10 frames per second and 2000 lines with blanking, that is 3200 clocks per line.
    int64_t hb = blanking(kf_clamp((clock / f_bw) / (rows + kVBmin), INT32_MIN, INT32_MAX));
    int64_t ll = std::max<int64_t>(width + hb, k.ll_min);
    double t_row = ll / clock;

    double fps = 1.0 / (t_row * (rows + kVBmin));
    fps = kf_frame_rate(fps, r, in.frame_rate_limit, p);
    const float limit = p.frame_rate_limit;

    // Second pass, with the rate kf_frame_rate settled on: line and row time are worked out again,
    // and the registers and the shutter below use these values, not those of the first pass.
    hb = blanking(kf_clamp((clock / fps) / (rows + kVBmin), INT32_MIN, INT32_MAX));
    ll = std::max<int64_t>(width + hb, k.ll_min);
    t_row = ll / clock;
    int64_t vb = kVBmin;
    // If the frame is still faster than the limit, blank rows take up the remaining time. With a
    // row of 50 us and a limit of 5 per second a frame needs 4000 rows, so 1000 picture rows leave
    // 3000 blank ones.
    if (1.0 / (t_row * (rows + kVBmin)) > limit)
        vb = kf_clamp(1.0 / (limit * t_row) - double(r.dwKfRowCount) / skip_y, kVBmin, 0xFFFF);

    const double t_row_max = std::max<double>(W + 0xFFFF, k.ll_min) / clock;
    kf_longest_period(1.0f / static_cast<float>(1.0 / (t_row_max * (rows + 0xFFFF))), p);

    sensor(kFrameLength, static_cast<int64_t>(rows) + vb);
    sensor(kLineLength, ll);
    sensor(kHBlank, hb);
    sensor(kVBlank, vb);

    // The exposure in lines: the whole part goes to the coarse shutter, the fraction, in clocks,
    // to the fine one. With a 6400-clock line at 64 MHz (100 us), 10.025 ms is 100.25 lines:
    // coarse 100, fine 1600.
    const double lines = r.dExposure / t_row;
    const int64_t coarse = kf_clamp(lines, 0, 0xFFFF);
    const double fine = std::clamp((lines - static_cast<double>(coarse)) * ll, static_cast<double>(k.fine_min),
                                   double(ll - k.fine_margin));
    sensor(kCoarse, coarse);
    sensor(kFine, kf_clamp(fine, 0, 0xFFFF));
    sensor(kGain, mt9j003_gain_code(r.dGain));
    if (const int format = kf_pixel_format(in.out_bits); format >= 0) fpga(kAxPixelFormat, format);
    fpga(kAxModeSlot, r.bySlot);
    // The restart bit is or-ed into the value just read so that the register's other bits survive.
    // Without a successful read there is nothing to preserve them from, and the write is left out.
    if (reset_register_read) sensor(kResetRegister, reset_register | kResetRestart);
    sensor(kGroupedHold, 0);
    fpga(kAxSensorControl, 3);
    fpga(kAxStreamGate, 0);

    p.hb = static_cast<int32_t>(hb);
    p.vb = static_cast<int32_t>(vb);
    p.t_row = t_row;
    p.t_row_max = t_row_max;
    p.coarse = static_cast<int32_t>(coarse);
    p.fine = fine;
    return p;
}

int SetMode2DeviceKF9J(_DEVICE* h, _CAMERA* camera, void* request) {
    if (!camera || !request) return KV_ERR_INVALID_ARG;
    tXMODE& r = *static_cast<tXMODE*>(request);
    // The gate is set before anything else; the last write of the program puts it back to 0, so
    // the whole reprogramming happens in between.
    kf_WriteWordAx(h, kAxStreamGate, 1);
    kf_WriteWordAx(h, kAxSensorControl, 3);
    uint16_t saved = 0;
    const bool saved_read = read_register(h, kResetRegister, &saved);
    KfDriverInputs in = kf_driver_inputs(camera, h);
    if (triggered(r.dwTriggerMode)) in.trigger_base = ReadWordI2C(h, kI2cMT9J003, kTriggerBase);
    const KfModeProgram p = mt9j003_mode_program(r, in, saved_read, saved);
    // r is the caller's own record, the ring entry when kf_LoadTG calls, and not a copy. Timing
    // and mirror are handed on before the writes go out.
    kf_store_timing(camera, r, p);
    kf_take_mirror(camera, r, p, in);
    TQ_LOG(2, "Vblanking %d tFr %f tVb %f\n", p.vb, r.dExposure + p.t_row * p.vb, p.t_row * p.vb);
    TQ_LOG(2, "exp %f tRow %f tRowM %f\n", r.dExposure, p.t_row, p.t_row_max);
    TQ_LOG(2, "exp c %d exp f %f\n", p.coarse, p.fine);
    if (!saved_read) TQ_LOG(5, "MT9J003: reset register not read; it is left as it is\n");
    kf_send(h, kI2cMT9J003, p.writes);
    return KV_SUCCESS;
}

int StartVideoStreamKF9J(_DEVICE* h, int, _CAMERA*) {
    WriteWordI2C(h, kI2cMT9J003, kResetRegister, kResetStream);
    return KV_SUCCESS;
}

int StopVideoStreamKF9J(_DEVICE* h) {
    WriteWordI2C(h, kI2cMT9J003, kResetRegister, kResetStop);
    return KV_SUCCESS;
}

int EnableSensorKF9J(_DEVICE* h, _CAMERA*) {
    kf_WriteWordAx(h, kAxTimeout, 10000);
    kf_WriteWordAx(h, kAxSensorControl, 7);
    kf_WriteWordAx(h, kAxSensorControl, 3);
    Sleep(1); // the sensor leaves its hardware reset
    ReadWordI2C(h, kI2cMT9J003, kAnalogStatus);
    WriteWordI2C(h, kI2cMT9J003, kResetRegister, kResetEnable1);
    WriteWordI2C(h, kI2cMT9J003, kResetRegister, kResetEnable2);
    WriteWordI2C(h, kI2cMT9J003, kTriggerControl, kFreeRun);
    // Clock dividers: pre-PLL, system and pixel clocks for the 64 MHz output clock.
    const uint16_t dividers[][2] = {{0x0300, 6}, {0x0302, 2}, {0x0304, 2}, {0x030A, 2}, {0x0308, 12}, {0x0306, 64}};
    // Written in table order, after the reset writes and before the analog table, which kf_send
    // takes as a vector.
    for (const auto& d : dividers)
        WriteWordI2C(h, kI2cMT9J003, d[0], d[1]);
    WriteWordI2C(h, kI2cMT9J003, 0x3016, 0x111);
    WriteWordI2C(h, kI2cMT9J003, 0x3064, 0x805);
    WriteWordI2C(h, kI2cMT9J003, kDataPedestal, 0xA8);
    WriteWordI2C(h, kI2cMT9J003, 0x31AE, 0x301);
    Sleep(1);
    kf_send(h, kI2cMT9J003, std::vector<KfWrite>(std::begin(kAnalogSetup), std::end(kAnalogSetup)));
    return KV_SUCCESS;
}

int DisableSensorKF9J(_DEVICE* h) {
    WriteWordI2C(h, kI2cMT9J003, kResetRegister, kResetDisable);
    return 1;
}

// The black level is the sensor's pedestal register brought to the frame's depth. The 0xA8 (168)
// that EnableSensorKF9J writes gives 10 for 8-bit frames, 42 for 10-bit ones and 168 for other
// depths.
int DarkSideInfoKF9J(_DEVICE* h, _CAMERA*, tFLW* f) {
    if (!f) return KV_SUCCESS;
    memset(f->darkStats, 0, sizeof f->darkStats);
    const uint16_t pedestal = ReadWordI2C(h, kI2cMT9J003, kDataPedestal);
    const uint32_t bits = f->flags & 0x0F;
    double level = pedestal;
    if (bits == 8) level = pedestal >> 4;
    if (bits == 10) level = pedestal >> 2;
    f->darkStats[0] = level;
    f->blackLevel = level;
    return KV_SUCCESS;
}
