// Catalogue rows of the image parameters: exposure and gain.
#include <cmath>
#include <cstring>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtDirectUpdate = 1100;

// Families 0 and 1 go up to 900000000 microseconds (900 s), the others up to 1000000 (1 s). Reads
// report this bound and writes check against it, so both must keep using this function.
int32_t exposure_max(const TQ_DEVICE_SETUP* s) {
    return s->dwFamily == 0 || s->dwFamily == 1 ? 900000000 : 1000000;
}

bool direct(const TqWrite& w) {
    return !strcmp(w.suffix, ":direct_update");
}

// Direct update asked for: the family must take it (only kd does), else 107.
int prepare_apply(const TqWrite& w) {
    // Without the suffix the extension call is skipped. A refusal returns before the reset, so the
    // camera keeps running as it was.
    if (direct(w) && kvSetExtention(w.handle, kExtDirectUpdate, 1) != KV_SUCCESS) return TQ_ERR_SUFFIX;
    if (w.setup->dwTriggerSource == 0) kvResetHardware(w.handle);
    return KV_SUCCESS;
}

int read_exposure(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwExposure), 0,
                      exposure_max(r.setup), 1);
}

int write_exposure(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    // Both ends are allowed: in family 2, 0 and 1000000 pass and 1000001 is refused before any
    // device call.
    if (v < 0 || v > exposure_max(w.setup)) return KV_ERR_INVALID_ARG;
    if (int rc = prepare_apply(w)) return rc;
    if (int rc = kvSetExposure(w.handle, static_cast<uint32_t>(v))) return rc;
    w.setup->dwExposure = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_gain(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (!r.buffer) return tqGetParamInfoFloat(nullptr, r.size, r.type, 0);
    // Just the limits need a refresh from the camera; a plain read answers with the stored gain.
    if (!strcmp(r.suffix, ":min") || !strcmp(r.suffix, ":max")) {
        if (int rc = refresh_gain_limits(r.handle, s)) return rc;
    }
    return GetInfoFloat(r.suffix, r.buffer, r.size, r.type, s->fGain, s->fGainMin, s->fGainMax, 0.1f);
}

int write_gain(TqWrite& w) {
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    // Unknown limits are no limits: a failed read keeps the old ones and refuses the write.
    if (int rc = refresh_gain_limits(w.handle, w.setup)) return rc;
    // NaN needs its own test, as both comparisons are false for it and it would pass as in range.
    if (std::isnan(v) || v < w.setup->fGainMin || v > w.setup->fGainMax) return KV_ERR_INVALID_ARG;
    // Runs after the range check, so that a refused gain never resets the hardware.
    if (int rc = prepare_apply(w)) return rc;
    if (int rc = kvSetGainAsync(w.handle, v)) return rc;
    // Stored once kvSetGainAsync has accepted the value, so a failed write leaves the gain that
    // read_gain reports.
    w.setup->fGain = v;
    return KV_SUCCESS;
}

constexpr TqParamRow kRows[] = {
    {"exposure", read_exposure, write_exposure},
    {"gain", read_gain, write_gain},
};

} // namespace

std::span<const TqParamRow> image_parameter_rows() {
    return kRows;
}
