// Catalogue rows of exposure, gain, sensor mode and downsampling, the output format and its bit depth and packing,
// the colour facts of the sensor, the frame rate and the region of interest.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_param_rules.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtDirectUpdate = 1100;

int32_t exposure_max(const TQ_DEVICE_SETUP* s) {
    return family_rule(s->dwFamily).exposure_max;
}

bool direct(const TqWrite& w) {
    return !strcmp(w.suffix, ":direct_update");
}

// Direct update asked for: the family must take it (only kd does), else 107.
int prepare_apply(const TqWrite& w) {
    if (direct(w) && kvSetExtention(w.handle, kExtDirectUpdate, 1) != KV_SUCCESS) return TQ_ERR_SUFFIX;
    if (w.setup->dwTriggerSource == 0) kvResetHardware(w.handle);
    return KV_SUCCESS;
}

int read_exposure(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(applied_exposure(*r.setup)), 0,
                      exposure_max(r.setup), 1);
}

int write_exposure(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > exposure_max(w.setup)) return KV_ERR_INVALID_ARG;
    if (int rc = prepare_apply(w)) return rc;
    // The block follows the exposure the camera took, in step with requests of other threads.
    return kvSetExposure(w.handle, static_cast<uint32_t>(v));
}

int read_gain(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (!r.buffer) return tqGetParamInfoFloat(nullptr, r.size, r.type, 0);
    if (!strcmp(r.suffix, ":min") || !strcmp(r.suffix, ":max")) {
        float min = 0, max = 0;
        if (int rc = refresh_gain_limits(r.handle, s, &min, &max)) return rc;
        return GetInfoFloat(r.suffix, r.buffer, r.size, r.type, 0, min, max, 0);
    }
    return GetInfoFloat(r.suffix, r.buffer, r.size, r.type, applied_gain(*s), s->fGainMin, s->fGainMax, 0.1f);
}

int write_gain(TqWrite& w) {
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    // Unknown limits are no limits: a failed read keeps the old ones and refuses the write.
    float min = 0, max = 0;
    if (int rc = refresh_gain_limits(w.handle, w.setup, &min, &max)) return rc;
    if (!float_within(v, min, max)) return KV_ERR_INVALID_ARG;
    if (int rc = prepare_apply(w)) return rc;
    // The block follows the gain the camera took, in step with requests of other threads.
    return kvSetGainAsync(w.handle, v);
}

int read_imgdataformat(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwImgDataFormat), 0, 6, 1);
}

// A new format may need another camera mode (8-bit or raw readout): the mode is chosen again. A mode the camera
// refuses leaves the format in force too: images of the new format would need that mode (a 16-bit format read
// from the 8-bit mode in force holds 8-bit samples).
int write_imgdataformat(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 6) return TQ_ERR_VALUE;
    TQ_DEVICE_SETUP* s = w.setup;
    const uint32_t format = s->dwImgDataFormat, pending = s->dwModeChangePending;
    if (static_cast<uint32_t>(v) != format) s->dwModeChangePending = 1;
    store_whole(s->dwImgDataFormat, static_cast<uint32_t>(v));
    const int rc = tqSetMode(w.handle, s->dwDownsampling);
    if (rc != KV_SUCCESS) {
        store_whole(s->dwImgDataFormat, format);
        s->dwModeChangePending = pending;
        // The extensions of the mode in force follow its format again.
        SetParams(w.handle, s);
    }
    return rc;
}

constexpr uint32_t kExtOutputBits = 1005;

// An 8-bit output format (mono 8 or raw 8): the output depth is fixed at 8.
bool eight_bit_format(const TQ_DEVICE_SETUP* s) {
    return s->dwImgDataFormat == 0 || s->dwImgDataFormat == 5;
}

// ---- Sensor modes and downsampling ----

// The mode of the block's choices made so far; a mode the camera refuses leaves them as they were before.
int select_mode(void* handle, TQ_DEVICE_SETUP* s, const ModeSelection& before) {
    const int rc = tqSetMode(handle, s->dwDownsampling);
    if (rc != KV_SUCCESS) before.restore(s);
    return rc;
}

int read_sensor_mode(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwSensorModeIndex), 0, static_cast<int32_t>(s->dwSensorModeCount) - 1,
                    1);
}

int write_sensor_mode(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    const uint32_t count = std::min<uint32_t>(s->dwSensorModeCount, 16);
    if (v < 0 || static_cast<uint32_t>(v) >= count) return TQ_ERR_VALUE;
    if (static_cast<uint32_t>(v) == s->dwSensorModeIndex) return KV_SUCCESS;
    const ModeSelection before(s);
    const TQ_SENSOR_MODE entry = s->sensorModes[v];
    s->dwSensorModeIndex = static_cast<uint32_t>(v);
    s->dwDownsampling = entry.dwDownsampling;
    s->dwDownsamplingType = entry.dwType;
    s->dwDownsamplingMax = entry.dwType == 1 ? s->dwSkippingMax : s->dwBinningMax;
    if (s->dwDownsampling > s->dwDownsamplingMax) s->dwDownsampling = s->dwDownsamplingMax;
    return select_mode(w.handle, s, before);
}

int read_downsampling(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwDownsampling), 1, static_cast<int32_t>(s->dwDownsamplingMax), 1);
}

int write_downsampling(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (v < 1 || static_cast<uint32_t>(v) > s->dwDownsamplingMax) return TQ_ERR_VALUE;
    if (static_cast<uint32_t>(v) == s->dwDownsampling) return KV_SUCCESS;
    return tqSetMode(w.handle, static_cast<uint32_t>(v));
}

int read_downsampling_type(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwDownsamplingType), 0, s->dwSkippingMax == 1 ? 0 : 1, 1);
}

int write_downsampling_type(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (v == 1 && s->dwSkippingMax == 1) return TQ_ERR_FAMILY;
    // A negative type would pick mode rows that do not exist.
    if (v < 0 || v >= 2) return TQ_ERR_VALUE;
    const ModeSelection before(s);
    s->dwDownsamplingMax = v == 1 ? s->dwSkippingMax : s->dwBinningMax;
    s->dwDownsamplingType = static_cast<uint32_t>(v);
    if (s->dwDownsampling > s->dwDownsamplingMax) s->dwDownsampling = s->dwDownsamplingMax;
    return select_mode(w.handle, s, before);
}

int read_sensor_taps(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwSensorTaps), 1, static_cast<int32_t>(s->dwTapsMax), 1);
}

int write_sensor_taps(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (!family_rule(s->dwFamily).taps_write) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v != 1 && v != 2 && v != 4) return TQ_ERR_VALUE;
    const ModeSelection before(s);
    s->dwSensorTaps = static_cast<uint32_t>(v);
    return select_mode(w.handle, s, before);
}

// ---- Bit depths and packing ----

int read_sensor_bit_depth(TqRead& r) {
    const uint8_t* b = r.setup->sensorBitDepth;
    return read_int(r, b[0], b[1], b[2], 2);
}

int write_sensor_bit_depth(TqWrite&) {
    return TQ_ERR_FAMILY;
}

// The camera's range, narrowed to the depths a write takes on the family (the kf, kh and kd families end at 12).
int read_output_bit_depth(TqRead& r) {
    const uint8_t* b = r.setup->outputBitDepth;
    if (eight_bit_format(r.setup)) return read_int(r, 8, 8, 8, 2);
    const FamilyRule& rule = family_rule(r.setup->dwFamily);
    int32_t min = b[1], max = b[2];
    if (has_bit_depths(rule)) {
        min = std::max<int32_t>(min, smallest_bit_depth(rule));
        max = std::min<int32_t>(max, largest_bit_depth(rule));
    }
    return read_int(r, b[0], min, max, 2);
}

int write_output_bit_depth(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (eight_bit_format(s)) return TQ_ERR_VALUE;
    const FamilyRule& rule = family_rule(s->dwFamily);
    if (!has_bit_depths(rule)) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (!bit_depth_allowed(rule, v)) return TQ_ERR_VALUE;
    uint32_t camera_bits = 0;
    const bool known = kvGetExtention(w.handle, kExtOutputBits, &camera_bits) == KV_SUCCESS;
    if (int rc = kvSetExtention(w.handle, kExtOutputBits, static_cast<uint32_t>(v))) return rc;
    // The mode chooser picks the 8-bit readout by the stored depth: it must see the new one.
    const uint8_t old = s->outputBitDepth[0];
    s->outputBitDepth[0] = static_cast<uint8_t>(v);
    const int rc = tqSetMode(w.handle, s->dwDownsampling);
    if (rc != KV_SUCCESS) {
        // A refused mode keeps the old depth on both sides, or the camera would apply the new one at its next mode
        // (a camera that cannot report its depth had the block's).
        s->outputBitDepth[0] = old;
        kvSetExtention(w.handle, kExtOutputBits, known ? camera_bits : old);
    }
    return rc;
}

int read_output_bit_packing(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    const int32_t stored = static_cast<int32_t>(s->dwOutputBitPacking);
    if (s->dwFamily == 5) {
        if (IsCameraCapable(r.handle, kExtBitPacking)) return read_int(r, stored, 0, 1, 1);
        return read_int(r, 0, 0, 0, 1);
    }
    if (family_rule(s->dwFamily).packing_fixed) return read_int(r, 1, 0, 1, 1);
    return read_int(r, stored, 0, 1, 1);
}

int write_output_bit_packing(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (eight_bit_format(s)) return TQ_ERR_VALUE;
    if (!family_rule(s->dwFamily).packing_write) return TQ_ERR_FAMILY;
    if (s->dwFamily == 5 && (!kd_packing(s->dwModelCode) || !IsCameraCapable(w.handle, kExtBitPacking)))
        return KV_ERR_NOT_SUPPORTED;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v >= 2) return TQ_ERR_VALUE;
    if (int rc = kvEnableDataPacking(w.handle, v)) return rc;
    if (int rc = tqSetMode(w.handle, s->dwDownsampling)) {
        kvEnableDataPacking(w.handle, static_cast<int>(s->dwOutputBitPacking)); // the mode in force keeps its packing
        return rc;
    }
    s->dwOutputBitPacking = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// ---- Colour facts and frame rate ----

int read_iscolor(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwIsColor), 0, 1, 1);
}

// The mosaic of the current mode; 0 (none) when the camera cannot tell it.
int read_cfa(TqRead& r) {
    int32_t mosaic = 0;
    if (r.buffer && is_value_suffix(r)) {
        KVMODEX d{};
        if (kvGetCurrentModeDescriptorEx(r.handle, &d) == KV_SUCCESS) mosaic = static_cast<int32_t>(d.kvMosaic);
    }
    return read_int(r, mosaic, 0, 6, 1);
}

float rate_of(float period) {
    return period > 0.0f ? 1.0f / period : 0.0f;
}

// The frame rates of the current mode: the range a write takes, and the rate in force. A long exposure holds the
// period beyond the mode's longest: its rate is then the slowest too. The sensor's own rate and the reciprocal of
// its period differ in the last bits: the rate in force is kept inside the range, so that writing back the value
// read is taken.
struct FrameRates {
    float slowest, fastest, in_force;
};
FrameRates frame_rates(void* handle) {
    float t1 = 0, t2 = 0, t3 = 0, period = 0, longest = 0;
    kvGetModeTiming(handle, &t1, &t2, &t3, &period);
    kvGetModeTimingMaximum(handle, &t1, &t2, &t3, &longest);
    const float fastest = rate_of(period);
    FrameRates f{std::min(rate_of(longest), fastest), fastest, fastest};
    kvGetFPS(handle, &f.in_force);
    f.in_force = std::clamp(f.in_force, f.slowest, f.fastest);
    return f;
}

int read_framerate(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoFloat(nullptr, r.size, r.type, 0);
    const FrameRates f = frame_rates(r.handle);
    return read_float(r, f.in_force, f.slowest, f.fastest, 0.1f);
}

// A mode the camera refuses keeps the rate it ran at: the next mode change must not apply the refused one.
int write_framerate(TqWrite& w) {
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    if (std::isnan(v)) return TQ_ERR_VALUE;
    const FrameRates before = frame_rates(w.handle);
    if (int rc = kvSetFPS(w.handle, v)) return rc;
    const int rc = reapply_mode(w.handle, w.setup);
    if (rc != KV_SUCCESS && before.in_force > 0.0f) kvSetFPS(w.handle, before.in_force);
    return rc;
}

// ---- Region of interest ----

uint32_t full_width(const TQ_DEVICE_SETUP* s) {
    return s->modeDescriptor.dwCx;
}
uint32_t full_height(const TQ_DEVICE_SETUP* s) {
    return s->modeDescriptor.dwCy;
}

RoiRule roi_of(void* handle, const TQ_DEVICE_SETUP* s) {
    const bool capable = s->dwFamily == 5 && kd_free_roi_sensor(s->dwModelCode) && IsCameraCapable(handle, kExtFreeRoi);
    return roi_rule(s->dwFamily, s->dwModelCode, capable);
}

// The room left beside a region edge; never negative.
int32_t room(uint32_t full, uint32_t used) {
    return full > used ? static_cast<int32_t>(full - used) : 0;
}

// Whether start + extent leaves the frame; in 64 bits so that no sum wraps.
bool beyond(int32_t start, uint32_t extent, uint32_t full) {
    return uint64_t{static_cast<uint32_t>(start)} + extent > full;
}

// Stores a region value, applies it, and gives the old value back when the camera refuses.
int apply_region(TqWrite& w, uint32_t& field, int32_t v, int (*apply)(void*, uint32_t)) {
    // The image road compares the frames with the request from its own thread.
    const uint32_t old = load_whole(field);
    store_whole(field, static_cast<uint32_t>(v));
    const int rc = apply(w.handle, static_cast<uint32_t>(v));
    if (rc != KV_SUCCESS) store_whole(field, old);
    return rc;
}

int read_offset_x(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    const RoiRule rule = roi_of(r.handle, s);
    return read_int(r, static_cast<int32_t>(s->dwOffsetX), 0, room(full_width(s), s->dwWidth),
                    static_cast<int32_t>(rule.offset_inc));
}

int write_offset_x(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (beyond(v, s->dwWidth, full_width(s)) || (v & 1)) return TQ_ERR_VALUE;
    const RoiRule rule = roi_of(w.handle, s);
    const uint32_t u = static_cast<uint32_t>(v);
    if (rule.offset_step == 0 ? u != 0 : u % rule.offset_step != 0) return TQ_ERR_VALUE;
    return apply_region(w, s->dwOffsetX, v, kvSetOffsetX);
}

uint32_t width_min(const RoiRule& rule, const TQ_DEVICE_SETUP* s) {
    return rule.width_min ? rule.width_min : full_width(s);
}

int read_width(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    const RoiRule rule = roi_of(r.handle, s);
    return read_int(r, static_cast<int32_t>(s->dwWidth), static_cast<int32_t>(width_min(rule, s)),
                    room(full_width(s), s->dwOffsetX), static_cast<int32_t>(rule.width_inc));
}

int write_width(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (beyond(v, s->dwOffsetX, full_width(s))) return TQ_ERR_VALUE;
    const RoiRule rule = roi_of(w.handle, s);
    const uint32_t u = static_cast<uint32_t>(v);
    // Below the minimum the range read reports (0 among them) the camera would send no image.
    if (u < width_min(rule, s) || u % rule.width_step != 0) return TQ_ERR_VALUE;
    if (rule.offset_step == 0 && u != full_width(s)) return TQ_ERR_VALUE;
    return apply_region(w, s->dwWidth, v, kvSetWidth);
}

int read_offset_y(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwOffsetY), 0, room(full_height(s), s->dwHeight), 2);
}

int write_offset_y(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (beyond(v, s->dwHeight, full_height(s)) || (v & 1)) return TQ_ERR_VALUE;
    return apply_region(w, s->dwOffsetY, v, kvSetOffsetY);
}

int read_height(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return read_int(r, static_cast<int32_t>(s->dwHeight), static_cast<int32_t>(family_rule(s->dwFamily).height_min),
                    room(full_height(s), s->dwOffsetY), 2);
}

int write_height(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (beyond(v, s->dwOffsetY, full_height(s)) || (v & 1)) return TQ_ERR_VALUE;
    if (static_cast<uint32_t>(v) < family_rule(s->dwFamily).height_min) return TQ_ERR_VALUE;
    return apply_region(w, s->dwHeight, v, kvSetHeight);
}

constexpr TqParamRow kRows[] = {
    {"exposure", read_exposure, write_exposure},
    {"gain", read_gain, write_gain},
    {"imgdataformat", read_imgdataformat, write_imgdataformat},
    {"sensor_mode", read_sensor_mode, write_sensor_mode},
    {"downsampling", read_downsampling, write_downsampling},
    {"downsampling_type", read_downsampling_type, write_downsampling_type},
    {"sensor_taps", read_sensor_taps, write_sensor_taps},
    {"sensor_bit_depth", read_sensor_bit_depth, write_sensor_bit_depth},
    {"output_bit_depth", read_output_bit_depth, write_output_bit_depth},
    {"output_bit_packing", read_output_bit_packing, write_output_bit_packing},
    {"iscolor", read_iscolor, tq_read_only},
    {"cfa", read_cfa, tq_read_only},
    {"framerate", read_framerate, write_framerate},
    {"offsetX", read_offset_x, write_offset_x},
    {"offsetY", read_offset_y, write_offset_y},
    {"width", read_width, write_width},
    {"height", read_height, write_height},
};

} // namespace

std::span<const TqParamRow> image_parameter_rows() {
    return kRows;
}
