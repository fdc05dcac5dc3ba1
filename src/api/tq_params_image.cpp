// Catalogue rows of the image parameters: exposure, gain, the image data format and the automatic controls'
// switches.
#include <cmath>
#include <cstring>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtDirectUpdate = 1100;

int32_t exposure_max(const TQ_DEVICE_SETUP* s) {
    return s->dwFamily == 0 || s->dwFamily == 1 ? 900000000 : 1000000;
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
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwExposure), 0,
                      exposure_max(r.setup), 1);
}

int write_exposure(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > exposure_max(w.setup)) return KV_ERR_INVALID_ARG;
    if (int rc = prepare_apply(w)) return rc;
    if (int rc = kvSetExposure(w.handle, static_cast<uint32_t>(v))) return rc;
    w.setup->dwExposure = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_gain(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (!r.buffer) return tqGetParamInfoFloat(nullptr, r.size, r.type, 0);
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
    if (std::isnan(v) || v < w.setup->fGainMin || v > w.setup->fGainMax) return KV_ERR_INVALID_ARG;
    if (int rc = prepare_apply(w)) return rc;
    if (int rc = kvSetGainAsync(w.handle, v)) return rc;
    w.setup->fGain = v;
    return KV_SUCCESS;
}

int read_imgdataformat(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwImgDataFormat), 0, 6, 1);
}

// A new format may need another camera mode (8-bit or raw readout): the mode is chosen again, unlocked.
int write_imgdataformat(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 6) return TQ_ERR_VALUE;
    if (static_cast<uint32_t>(v) != w.setup->dwImgDataFormat) w.setup->dwModeChangePending = 1;
    w.setup->dwImgDataFormat = static_cast<uint32_t>(v);
    w.lock->release();
    return tqSetMode(w.handle, w.setup->dwDownsampling);
}

// A switch of the image road: values from 2 up are refused; the row keeps no lower bound.
int write_flag(TqWrite& w, uint32_t& flag) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v >= 2) return TQ_ERR_VALUE;
    flag = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_flag(TqRead& r, uint32_t flag) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(flag), 0, 1, 1);
}

int read_aeag(TqRead& r) {
    return read_flag(r, r.setup->dwAEAG);
}
int write_aeag(TqWrite& w) {
    return write_flag(w, w.setup->dwAEAG);
}
int read_auto_wb(TqRead& r) {
    return read_flag(r, r.setup->dwAutoWB);
}
int write_auto_wb(TqWrite& w) {
    return write_flag(w, w.setup->dwAutoWB);
}

// A command: nothing to read, and its value is not looked at.
int read_manual_wb(TqRead&) {
    return TQ_ERR_SUFFIX;
}
int write_manual_wb(TqWrite& w) {
    w.setup->dwManualWB = 1; // the next processed colour image is balanced once
    return KV_SUCCESS;
}

constexpr TqParamRow kRows[] = {
    {"exposure", read_exposure, write_exposure},
    {"gain", read_gain, write_gain},
    {"imgdataformat", read_imgdataformat, write_imgdataformat},
    {"aeag", read_aeag, write_aeag},
    {"auto_wb", read_auto_wb, write_auto_wb},
    {"manual_wb", read_manual_wb, write_manual_wb},
};

} // namespace

std::span<const TqParamRow> image_parameter_rows() {
    return kRows;
}
