// Family and model rules of the named parameters: constexpr tables keyed by family number, and the kd rules by
// the sensor that the camera catalogue names for a model code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "core/catalogue.h"
#include "core/device.h"
#include "platform/model_code.h"
#include "records/sensor_type.h"

// The sensor type of a kd model code (the camera catalogue's row that binds its sensor on USB 3.0), or kNoSensor
// for a code the catalogue binds no sensor for.
inline uint32_t kd_sensor_of(uint32_t model) {
    const CameraModel* row = catalogue_sensor(model, kInterfaceUSB30);
    return row ? row->sensor_type : kNoSensor;
}

// Every kd model with a sensor driver: the trigger and acquisition-timing writes know it; another code on
// family 5 gives 12.
inline bool kd_known(uint32_t model) {
    return kd_sensor_of(model) != kNoSensor;
}
// The CMV sensors: their horizontal region depends on the free-region capability (extension 1325).
inline bool kd_free_roi_sensor(uint32_t model) {
    const uint32_t sensor = kd_sensor_of(model);
    return sensor == kSensorCMV2000 || sensor == kSensorCMV300;
}
// The EV76C5x0 cameras: their sensor has no exposure-active trigger (selector 1 gives 12).
inline bool kd_no_exposure_active(uint32_t model) {
    const uint32_t sensor = kd_sensor_of(model);
    return sensor == kSensorEV76C560 || sensor == kSensorEV76C570;
}
// The CMV2000 and CMV4000 cameras pack output bits (when they also report capability 1326).
inline bool kd_packing(uint32_t model) {
    return kd_sensor_of(model) == kSensorCMV2000;
}

constexpr uint32_t kExtFreeRoi = 1325;
constexpr uint32_t kExtBitPacking = 1326;

// What each family does with the parameters that depend on it. Index 7 stands for every family above 6.
struct FamilyRule {
    int32_t exposure_max;
    uint32_t height_min;
    uint32_t width_min;    // outside family 5; the kd models have their own table
    uint8_t bit_depths[4]; // accepted "output_bit_depth" values, 0 ends; none at all: 106
    bool packing_fixed;    // "output_bit_packing" reads 1 with range 0 to 1 (packing is built in)
    bool packing_write;    // "output_bit_packing" writes reach the camera (others 106)
    bool taps_write;       // "sensor_taps" writes
    bool lut;              // "LUTEnable", "LUTIndex", "LUTValue"
    bool gpi;              // "gpi_mode", "gpi_level", "gpi_selector" writes
    bool gpi_selector_read;
    bool gpo; // "gpo_selector", "gpo_mode"
    // "gpi_selector"/"gpo_selector": largest line a write takes (0: the write stores nothing and answers 0), and
    // the largest the read reports.
    int32_t selector_max;
    int32_t selector_read_max;
    int32_t gpo_mode_max;
    // "led_selector": 0 no LEDs (106); the largest LED a write takes; whether the read reports a stored value
    // (else 21, the family names no LEDs).
    int32_t led_max;
    bool led_read;
    bool acq_buffer_read;  // "acq_buffer_size" read (family 5 computes its own)
    bool acq_buffer_write; // "acq_buffer_size" write
    bool transport_buffer; // "acq_transport_buffer_size"
    bool queue_from_frame; // "buffers_queue_size" maximum from the transport buffer and the frame bytes
    bool recent_frame;     // "recent_frame" writes
    bool cooling;          // "cooling" and "target_temp" writes
    bool hdr;              // the five HDR rows
};

// clang-format off
constexpr FamilyRule kFamilyRules[8] = {
    // exp max    hmin wmin depths          fixed  pkw    taps   lut    gpi    gpisr  gpo    sel rsel gpo led lrd   acqR   acqW   trans  queue  recent cool   hdr
    {900000000, 32, 32, {},               false, false, false, false, false, false, false, 0,  0,  5, 0,  false, false, false, false, false, false, false, false}, // 0 kv
    {900000000, 32, 32, {8, 10, 12, 14}, true,  false, false, false, false, true,  true,  1,  1,  5, 0,  false, false, false, false, false, false, true,  false}, // 1 kb, kl, nb
    {1000000,   2,  4,  {8, 10, 12},     true,  false, false, false, true,  true,  true,  4,  4,  5, 0,  false, false, false, false, false, false, false, false}, // 2 kf
    {1000000,   2,  4,  {8, 10, 12},     false, false, false, true,  true,  true,  true,  4,  4,  5, 2,  true,  true,  true,  false, false, true,  false, false}, // 3 kh
    {1000000,   2,  4,  {},               false, false, false, true,  true,  true,  true,  0,  4,  5, 15, false, true,  true,  true,  true,  true,  true,  true},  // 4
    {1000000,   2,  4,  {8, 10, 12},     false, true,  false, false, true,  true,  true,  1,  1,  9, 3,  true,  false, false, true,  true,  true,  false, true},  // 5 kd
    {1000000,   2,  4,  {8, 10, 12, 14}, false, true,  true,  true,  true,  true,  true,  2,  2,  9, 15, false, true,  true,  true,  true,  true,  true,  true},  // 6
    {1000000,   2,  4,  {},               false, false, false, true,  true,  true,  true,  0,  4,  5, 15, false, true,  true,  true,  true,  true,  true,  true},  // above 6
};
// clang-format on

constexpr const FamilyRule& family_rule(uint32_t family) {
    return kFamilyRules[std::min<uint32_t>(family, 7)];
}

constexpr bool bit_depth_allowed(const FamilyRule& rule, int32_t bits) {
    for (uint8_t b : rule.bit_depths)
        if (b != 0 && b == bits) return true;
    return false;
}

constexpr bool has_bit_depths(const FamilyRule& rule) {
    return rule.bit_depths[0] != 0;
}

// The smallest and the largest output depth a write takes on the family: the ends of the range it reports.
constexpr uint8_t smallest_bit_depth(const FamilyRule& rule) {
    uint8_t least = 0;
    for (uint8_t b : rule.bit_depths)
        if (b != 0 && (least == 0 || b < least)) least = b;
    return least;
}
constexpr uint8_t largest_bit_depth(const FamilyRule& rule) {
    uint8_t most = 0;
    for (uint8_t b : rule.bit_depths)
        most = std::max(most, b);
    return most;
}

// Horizontal region rules: increments and minimum reported by range reads, the steps a write must keep.
struct RoiRule {
    uint32_t offset_inc;  // read
    uint32_t width_min;   // read; 0 stands for the full width
    uint32_t width_inc;   // read
    uint32_t offset_step; // a write's offsetX must be a multiple; 0: only 0 is taken
    uint32_t width_step;  // a write's width must be a multiple; with offset_step 0 only the full width is taken
};

constexpr RoiRule kRoiWide{2, 32, 4, 2, 4};     // families 0 and 1
constexpr RoiRule kRoiNarrow{2, 4, 4, 2, 4};    // families 2, 3, 4, 6 and above
constexpr RoiRule kRoiKdNo{16, 16, 16, 16, 16}; // VITA1300
constexpr RoiRule kRoiKdFree{4, 4, 0, 4, 4};    // CMV sensors with the free region
constexpr RoiRule kRoiKdFixed{0, 0, 0, 0, 4};   // CMV sensors without it: the full width only
constexpr RoiRule kRoiKdOther{4, 4, 4, 4, 4};   // every other kd model

inline RoiRule roi_rule(uint32_t family, uint32_t model, bool capable) {
    if (family == 0 || family == 1) return kRoiWide;
    if (family != 5) return kRoiNarrow;
    if (kd_sensor_of(model) == kSensorVITA1300) return kRoiKdNo;
    if (kd_free_roi_sensor(model)) return capable ? kRoiKdFree : kRoiKdFixed;
    return kRoiKdOther;
}

// ---- Digital lines ----

// Function codes that "gpi_mode" and "gpo_mode" write, by mode number.
constexpr uint32_t kInputFunction[] = {8, 4, 2};
constexpr uint32_t kOutputFunction[] = {0, 1, 3, 5, 6, 7, 9, 10, 11, 12};
// And back: the function codes the camera reports, by code. Codes beyond the tables read as mode 0.
constexpr int32_t GPI_LUT[16] = {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t GPO_LUT[14] = {0, 1, 0, 2, 0, 3, 4, 5, 0, 6, 7, 8, 9, 0};

// The sensor layer's lines (families 5 and 6) have no function 2 (mode 2): their input modes end at 1.
constexpr int32_t gpi_mode_max(uint32_t family) {
    return family == 5 || family == 6 ? 1 : 2;
}

// The "led_mode" range of an LED: its ends are modes the LED takes. The kd LEDs 1 and 2 take 1, 3, 4, 5, 7 and 8
// (2 and 6 are holes), LED 3 only 7 (off) and 8 (on); the kh LED 1 has no mode 0; the others take 0 to 8.
struct LedModes {
    int32_t min, max;
};
constexpr int32_t kLedModeOff = 7, kLedModeMax = 8; // 8: on
constexpr LedModes led_modes(uint32_t family, uint32_t led) {
    if (family == 5) return led == 3 ? LedModes{kLedModeOff, kLedModeMax} : LedModes{1, kLedModeMax};
    if (family == 3 && led == 1) return {1, kLedModeMax};
    return {0, kLedModeMax};
}

constexpr int32_t input_mode_of(uint32_t code) {
    return code < std::size(GPI_LUT) ? GPI_LUT[code] : 0;
}
constexpr int32_t output_mode_of(uint32_t code) {
    return code < std::size(GPO_LUT) ? GPO_LUT[code] : 0;
}

// A float inside [lo, hi] as doubles; NaN is never inside.
inline bool float_within(float v, double lo, double hi) {
    const double d = v;
    return !std::isnan(d) && d >= lo && d <= hi;
}
