// The simulated MT9P031 and MT9J003 image sensors.
#include "sim/parts/kf_sensors.h"

#include <algorithm>
#include <cstdio>

namespace tqsim {

namespace {

std::string hex(unsigned v) {
    char s[16];
    snprintf(s, sizeof s, "0x%02X", v);
    return s;
}

// Callers pass at most 65536 for a and at least 2 for b, so the sum cannot overflow and the
// divisor is not zero.
uint32_t ceil_div(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

} // namespace

// Any fraction of the code is dropped before its bits are read. Code 0x0860 gives analog 32 / 8 =
// 4, doubled to 8 by bit 6, times digital 1 + 8 / 8 = 2, so 16; the power-on code 0x0008 gives 1.
double mt9p031_linear_gain(double code) {
    const auto c = static_cast<uint32_t>(code);
    const double analog = (c & 0x3F) / 8.0 * ((c & 0x40) ? 2 : 1);
    return analog * (1 + ((c >> 8) & 0x7F) / 8.0);
}

uint16_t KfSensor::get(uint16_t reg) const {
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

// Goes round the bus path: the write is not counted in writes_ and written() is not called, so
// window_ stays as it was even for a restart or stream register. A register that was absent is
// added, and has() accepts it from then on.
void KfSensor::set(uint16_t reg, uint16_t value) {
    regs_[reg] = value;
}

// Checks the whole transfer before any of it is carried out, so a refused write() leaves the
// registers untouched. With step 2, 8 bytes at 0x0344 reach 0x0344, 0x0346, 0x0348 and 0x034A. An
// empty transfer passes.
bool KfSensor::reach(uint16_t address, size_t n, std::string* error) const {
    if (n % 2 != 0) {
        *error = name_ + ": transfer of " + std::to_string(n) + " bytes to 16-bit registers";
        return false;
    }
    for (size_t i = 0; i < n; i += 2) {
        const auto reg = static_cast<uint16_t>(address + i / 2 * static_cast<size_t>(step_));
        if (!has(reg)) {
            *error = name_ + ": no register " + hex(reg);
            return false;
        }
    }
    return true;
}

bool KfSensor::write(uint8_t, uint16_t address, const uint8_t* data, size_t n, std::string* error) {
    if (!reach(address, n, error)) return false;
    for (size_t i = 0; i < n; i += 2) {
        const auto reg = static_cast<uint16_t>(address + i / 2 * static_cast<size_t>(step_));
        // Registers travel high byte first: bytes 0x12, 0x34 make 0x1234.
        const auto value = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
        // Stored before written() runs, because take_window() reads the registers back. Registers
        // later in the same transfer still hold their old values at that point.
        regs_[reg] = value;
        ++writes_[reg];
        written(reg, value);
    }
    return true;
}

bool KfSensor::read(uint8_t, uint16_t address, uint8_t* out, size_t n, std::string* error) {
    if (!reach(address, n, error)) return false;
    for (size_t i = 0; i < n; i += 2) {
        const uint16_t v = get(static_cast<uint16_t>(address + i / 2 * static_cast<size_t>(step_)));
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    return true;
}

// ---- MT9P031 -----------------------------------------------------------------------------------------------

namespace {

constexpr uint16_t kP_RowStart = 0x01, kP_ColStart = 0x02, kP_RowSize = 0x03, kP_ColSize = 0x04;
constexpr uint16_t kP_OutputControl = 0x07, kP_Restart = 0x0B, kP_RowMode = 0x22, kP_ColMode = 0x23;
constexpr uint16_t kP_ChipEnable = 0x0002;
constexpr uint16_t kP_HBlank = 0x05, kP_ShutterUpper = 0x08, kP_ShutterLower = 0x09, kP_PllControl = 0x10;
constexpr uint16_t kP_PllConfig1 = 0x11, kP_PllConfig2 = 0x12, kP_GlobalGain = 0x35;
constexpr uint16_t kP_ReadMode2 = 0x20;
// Read mode flips of both sensors (MT9P031 0x20, MT9J003 0x3040): rows, columns read out in reverse.
constexpr uint16_t kMirrorRows = 0x8000, kMirrorColumns = 0x4000;

} // namespace

Mt9p031::Mt9p031() : KfSensor("MT9P031", 1, 1) {
    const std::pair<uint16_t, uint16_t> power_on[] = {
        {0x00, 0x1801}, {0x01, 0x0036}, {0x02, 0x0010}, {0x03, 0x0797}, {0x04, 0x0A1F}, {0x05, 0x0000}, {0x06, 0x0019},
        {0x07, 0x1F82}, {0x08, 0x0000}, {0x09, 0x0797}, {0x0A, 0x0000}, {0x0B, 0x0000}, {0x0C, 0x0000}, {0x0D, 0x0000},
        {0x10, 0x0050}, {0x11, 0x6404}, {0x12, 0x0000}, {0x1E, 0x4006}, {0x20, 0x0040}, {0x22, 0x0000}, {0x23, 0x0000},
        {0x2B, 0x0008}, {0x2C, 0x0008}, {0x2D, 0x0008}, {0x2E, 0x0008}, {0x30, 0x0000}, {0x32, 0x0000}, {0x35, 0x0008},
        {0x49, 0x00A8}, {0x4B, 0x0028}, {0x5F, 0x0000}, {0x60, 0x0000}, {0x61, 0x0000}, {0x62, 0x0000}, {0x63, 0x0000},
        {0xA0, 0x0000}, {0xA1, 0x0000}, {0xA2, 0x0000}, {0xA3, 0x0000}, {0xA4, 0x0000}, {0xFF, 0x1801}};
    for (const auto& [reg, value] : power_on)
        define(reg, value);
    // define() does not call written(), so the window and the run state are derived here. The
    // table gives 2592 x 1944 pixels from column 16, row 54, and 0x1F82 has the chip enable bit
    // set, so this sensor starts out running.
    take_window();
    window_.runs = (get(kP_OutputControl) & kP_ChipEnable) != 0;
}

// Copies the registers into window_ as one set. Until this is called, a changed size, start or
// mode shows in get() but not in window().
void Mt9p031::take_window() {
    const uint16_t col = get(kP_ColMode), row = get(kP_RowMode);
    // The skip and binning fields hold their factor less one: a mode of 0x0011 gives skip 2 and
    // binning 2.
    window_.skip_x = (col & 7u) + 1;
    window_.skip_y = (row & 7u) + 1;
    window_.bin_x = ((col >> 4) & 3u) + 1;
    window_.bin_y = ((row >> 4) & 3u) + 1;
    window_.col_start = get(kP_ColStart);
    window_.row_start = get(kP_RowStart);
    window_.mirror_rows = (get(kP_ReadMode2) & kMirrorRows) != 0;
    window_.mirror_columns = (get(kP_ReadMode2) & kMirrorColumns) != 0;
    // Output size: whole pixel pairs of the addressed columns and rows at the skip step.
    window_.width = 2 * ceil_div(uint32_t{get(kP_ColSize)} + 1, 2 * window_.skip_x);
    // The size register holds the row count less one. For 1943 at skip 5, 1944 / 10 rounds up to
    // 195 pairs, so 390 lines.
    window_.height = 2 * ceil_div(uint32_t{get(kP_RowSize)} + 1, 2 * window_.skip_y);
}

double Mt9p031::pixel_clock_mhz() const {
    constexpr double kInputMhz = 24;
    constexpr uint16_t kPllUse = 0x0002;
    if (!(get(kP_PllControl) & kPllUse)) return kInputMhz;
    const uint16_t mn = get(kP_PllConfig1);
    const double m = mn >> 8, n = mn & 0x3F, p1 = get(kP_PllConfig2) & 0x1F;
    // Both divider fields are stored less one, so neither can divide by zero. M = 16, n = 1 and p1
    // = 1 give 24 x 16 / 4 = 96 MHz.
    return kInputMhz * m / ((n + 1) * (p1 + 1));
}

// Width and binning come from the window last taken over, while blanking, shutter and clock are
// read from the registers as they stand. At power-on a row takes 2 / 24 x (1296 + 450) = 145.5 us,
// and 1943 rows less the 17.75 us overhead make 282688.75 us.
double Mt9p031::exposure_us() const {
    // Minimum horizontal blanking by column and row binning (1, 2, 4), and the row time's floor.
    static constexpr double kHbMin[3][3] = {{450, 430, 420}, {796, 776, 766}, {1488, 1468, 1458}};
    // Halving turns binning 1, 2, 4 into table index 0, 1, 2; binning 3 shares the entry of 2.
    const uint32_t bx = std::min(window_.bin_x / 2, 2u), by = std::min(window_.bin_y / 2, 2u);
    const double pix = pixel_clock_mhz(), hb = get(kP_HBlank);
    const double row_min = 346.0 * window_.bin_y + 140;
    const double t_row = 2 / pix * std::max(window_.width / 2 + std::max(hb + 1, kHbMin[bx][by]), row_min);
    const double shutter = (uint32_t{get(kP_ShutterUpper)} << 16) | get(kP_ShutterLower);
    // A shutter of 0 rows would come out negative after the overhead, so the result stops at 0.
    return std::max(0.0, shutter * t_row - 2 * (208.0 * window_.bin_y + 5) / pix);
}

double Mt9p031::gain_factor() const {
    return mt9p031_linear_gain(get(kP_GlobalGain));
}

// The run state follows the chip enable bit at once, but window registers wait for a restart write
// of exactly 1.
void Mt9p031::written(uint16_t reg, uint16_t value) {
    if (reg == kP_OutputControl) window_.runs = (value & kP_ChipEnable) != 0;
    if (reg == kP_Restart && value == 1) take_window(); // the frame restarts with the new set
}

// ---- MT9J003 -----------------------------------------------------------------------------------------------

namespace {

constexpr uint16_t kJ_Reset = 0x301A, kJ_Hold = 0x3022, kJ_ReadMode = 0x3040;
constexpr uint16_t kJ_XStart = 0x0344, kJ_YStart = 0x0346, kJ_XSize = 0x034C, kJ_YSize = 0x034E;
constexpr uint16_t kJ_Stream = 0x0004;

} // namespace

Mt9j003::Mt9j003() : KfSensor("MT9J003", 2, 2) {
    const std::pair<uint16_t, uint16_t> power_on[] = {
        {0x0000, 0x2C01}, {0x0300, 0x0004}, {0x0302, 0x0001}, {0x0304, 0x0002}, {0x0306, 0x0040}, {0x0308, 0x000C},
        {0x030A, 0x0001}, {0x0344, 0x0008}, {0x0346, 0x0008}, {0x0348, 0x0E57}, {0x034A, 0x0AC3}, {0x034C, 0x0E50},
        {0x034E, 0x0ABC}, {0x1148, 0x0000}, {0x114A, 0x0000}, {0x300A, 0x0B33}, {0x300C, 0x1230}, {0x3010, 0x009C},
        {0x3012, 0x0010}, {0x3014, 0x0000}, {0x3016, 0x0111}, {0x301A, 0x10D8}, {0x301E, 0x00A8}, {0x3022, 0x0000},
        {0x3026, 0x0000}, {0x3040, 0x0041}, {0x3046, 0x0000}, {0x3048, 0x0000}, {0x305E, 0x1040}, {0x3064, 0x1802},
        {0x315E, 0x0000}, {0x3160, 0x0100}, {0x3166, 0x0000}, {0x3168, 0x0000}, {0x316C, 0x0000}, {0x3174, 0x0000},
        {0x31AE, 0x0201}, {0x3E40, 0x0000}, {0x3E42, 0x0000}, {0x3E44, 0x0000}, {0x3E46, 0x0000}, {0x3ED4, 0x0000},
        {0x3ED6, 0x0000}, {0x3ED8, 0x0000}, {0x3EDE, 0x0000}, {0x3EE0, 0x0000}, {0x3EE2, 0x0000}, {0x3EEC, 0x0000}};
    for (const auto& [reg, value] : power_on)
        define(reg, value);
    // The run state keeps its default of false, which agrees with the stream bit being clear in
    // the power-on 0x10D8. The window starts as 3664 x 2748.
    take_window();
}

void Mt9j003::take_window() {
    const uint16_t mode = get(kJ_ReadMode);
    // The odd increments: 1 reads every pixel pair, 2k - 1 every k-th pair.
    window_.skip_x = std::max((((mode >> 6) & 7u) + 1) / 2, 1u);
    // Increments 1, 3 and 7 give steps 1, 2 and 4. A field of 0 would give step 0, so it is raised
    // to 1.
    window_.skip_y = std::max(((mode & 0x3Fu) + 1) / 2, 1u);
    const bool binned = (mode & 0x400) != 0;
    window_.bin_x = binned ? window_.skip_x : 1;
    window_.bin_y = binned ? window_.skip_y : 1;
    window_.col_start = get(kJ_XStart);
    window_.row_start = get(kJ_YStart);
    window_.mirror_rows = (mode & kMirrorRows) != 0;
    window_.mirror_columns = (mode & kMirrorColumns) != 0;
    // The size registers already hold output pixels, so unlike on the MT9P031 they are not divided
    // by the skip step.
    window_.width = get(kJ_XSize);
    window_.height = get(kJ_YSize);
}

double Mt9j003::exposure_us() const {
    // vt_pix_clk = 24 MHz / pre_pll_clk_div x pll_multiplier / vt_sys_clk_div / vt_pix_clk_div.
    const double divisors =
        std::max(1, int{get(0x0304)}) * std::max(1, int{get(0x0302)}) * std::max(1, int{get(0x0300)});
    // Divisor registers reading 0 count as 1. The power-on values give 24 x 64 / (2 x 1 x 4) = 192
    // MHz, so 16 rows of 4656 clocks last 388 us.
    const double pix = 24.0 * get(0x0306) / divisors;
    // A multiplier of 0 leaves no clock, and the exposure is then 0 instead of a division by zero.
    return pix > 0 ? double(get(0x3012)) * get(0x300C) / pix : 0;
}

double Mt9j003::gain_factor() const {
    return (get(0x305E) & 0x7F) / 64.0;
}

// Streaming switches at once. Window registers wait for a 0 written to the hold register, even
// when no hold was set before.
void Mt9j003::written(uint16_t reg, uint16_t value) {
    if (reg == kJ_Reset) window_.runs = (value & kJ_Stream) != 0;
    if (reg == kJ_Hold && value == 0) take_window(); // the held set takes effect
}

} // namespace tqsim
