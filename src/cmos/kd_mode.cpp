// kd mode and setter wrappers: each runs the sensor abstraction layer's operation under the mode mutex.
#include "ccd/kb_mode.h"
#include "cmos/kd.h"
#include "core/camera.h"
#include "core/context.h"
#include "transport/usb30.h"

namespace {

constexpr uint32_t kModeWaitMs = 5000;
constexpr uint32_t kMinPPTB = 128, kMaxPPTB = 1024;
constexpr const char* kTimeoutTrace = "LoadTG dwLoadTGTimeout\r\n";

SensorFtbl30* sensors_of(_DEVICE* h) {
    tUSB30CTX* ctx = usb30_context(h);
    return ctx ? &ctx->sensors : nullptr;
}

enum class Arg { Exposure, OffsetX, OffsetY, Width, Height, Gain };

// 11 for an exposure longer than a kd camera takes (kKdMaxExposureUs), before the mode mutex or any stored value.
int check_exposure(uint32_t exposure_us) {
    if (exposure_us <= kKdMaxExposureUs) return KV_SUCCESS;
    TQ_LOG(4, "SetMode: exposure %u us refused: above %u us\r\n", exposure_us, kKdMaxExposureUs);
    return KV_ERR_INVALID_ARG;
}

// A setter's SensorFtbl entry, or SetMode with the stored arguments and this value in its place (1 as the
// last argument: a change of one value).
int set_one(_DEVICE* h, _CAMERA* camera, Arg arg, uint32_t value, float gain_db, const char* name) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    TQ_LOG(2, "kd_%s enter\n", name);
    if (arg == Arg::Exposure) {
        if (int rc = check_exposure(value)) return rc;
    }
    ModeLock lock(h, camera, kModeWaitMs, kTimeoutTrace, 5);
    if (!lock.held()) return lock.status();
    SensorFtbl30* s = sensors_of(h);
    if (!s) return KV_ERR_NOT_SUPPORTED;
    int r = -1;
    switch (arg) {
    case Arg::Exposure:
        if (s->SetExposure) r = s->SetExposure(h, camera, value);
        break;
    case Arg::OffsetX:
        if (s->SetOffsetX) r = s->SetOffsetX(h, camera, value);
        break;
    case Arg::OffsetY:
        if (s->SetOffsetY) r = s->SetOffsetY(h, camera, value);
        break;
    case Arg::Width:
        if (s->SetWidth) r = s->SetWidth(h, camera, value);
        break;
    case Arg::Height:
        if (s->SetHeight) r = s->SetHeight(h, camera, value);
        break;
    case Arg::Gain:
        if (s->SetGain) r = s->SetGain(h, camera, gain_db);
        break;
    }
    if (r < 0) {
        if (!s->SetMode) return KV_ERR_NOT_SUPPORTED;
        uint32_t exposure = camera->dwExposure;
        uint32_t window[4] = {camera->dwRegion[0], camera->dwRegion[1], camera->dwRegion[2], camera->dwRegion[3]};
        if (arg == Arg::Exposure) exposure = value;
        if (arg != Arg::Exposure && arg != Arg::Gain) window[static_cast<int>(arg) - 1] = value;
        r = s->SetMode(h, camera, exposure, camera->dwModeIndex, window[0], window[1], window[2], window[3], 1);
    }
    TQ_LOG(2, "kd_%s exit %d\n", name, camera->XModeCurrent.iSeq);
    return r;
}

} // namespace

int kd_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE*, uint32_t x, uint32_t y,
               uint32_t width, uint32_t height) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    TQ_LOG(2, "SetMode enter\n");
    if (int rc = check_exposure(exposure_us)) return rc;
    ModeLock lock(h, camera, kModeWaitMs, kTimeoutTrace, 5);
    if (!lock.held()) return lock.status();
    SensorFtbl30* s = sensors_of(h);
    if (!s || !s->SetMode) return KV_ERR_NOT_SUPPORTED;
    const int r = s->SetMode(h, camera, exposure_us, mode, x, y, width, height, 0);
    TQ_LOG(2, "SetMode exit %d\n", camera->XModeCurrent.iSeq);
    return r;
}

int kd_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us) {
    return set_one(h, camera, Arg::Exposure, exposure_us, 0.0f, "SetExposure");
}

int kd_SetOffsetX(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return set_one(h, camera, Arg::OffsetX, value, 0.0f, "SetOffsetX");
}

int kd_SetOffsetY(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return set_one(h, camera, Arg::OffsetY, value, 0.0f, "SetOffsetY");
}

int kd_SetWidth(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return set_one(h, camera, Arg::Width, value, 0.0f, "SetWidth");
}

int kd_SetHeight(_DEVICE* h, _CAMERA* camera, uint32_t value) {
    return set_one(h, camera, Arg::Height, value, 0.0f, "SetHeight");
}

int kd_SetGain(_DEVICE* h, _CAMERA* camera, float gain_db) {
    return set_one(h, camera, Arg::Gain, 0, gain_db, "SetGain");
}

int kd_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!request) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "SetMode enter\n");
    // Only the transfer size is taken; the mode itself is applied by SetMode. A request this camera could not
    // apply is refused whole, its transfer size included.
    if (int rc = check_exposure(request->dwExposure)) return rc;
    ModeLock lock(h, camera, kModeWaitMs, kTimeoutTrace, 5);
    if (!lock.held()) return lock.status();
    if (request->dwPPTB < kMinPPTB || request->dwPPTB > kMaxPPTB) return KV_ERR_INVALID_ARG;
    camera->iPPTB = static_cast<int32_t>(request->dwPPTB);
    TQ_LOG(2, "SetMode exit %d\n", camera->XModeCurrent.iSeq);
    return KV_SUCCESS;
}

int kd_IsSetModeComplete(_DEVICE*, _CAMERA*) {
    return 1; // a request is applied in the caller's thread, before SetMode returns
}
