// kv calls for modes, exposure, region, gain, mode timing and frame rate.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/dispatch.h"
#include "core/identify.h"
#include "core/tq_device_setup.h"

namespace {

constexpr int kModeWaitPauses = 1000; // 1 ms each
constexpr uint32_t kRequestLockMs = 5000;

// Which stored SetMode value a single-value setter replaces.
enum class Field { None, Exposure, OffsetX, OffsetY, Width, Height };

bool frame_rate_family(int32_t family) {
    return family == kFamilyKF || family == kFamilyKH || family == kFamilyKD;
}

// Re-applies the stored mode request with one value replaced, through SetMode.
int reapply_mode(KvAttach& a, Field field, uint32_t value) {
    if (!a.table().SetMode) return KV_ERR_NOT_SUPPORTED;
    KVMODEX current{};
    if (kvGetCurrentModeDescriptorEx(a.dev(), &current) != KV_SUCCESS) return KV_ERR_INVALID_ARG;
    KVMODE mode{};
    memcpy(&mode, &current, sizeof mode);
    // The stored request is read and replaced as one step: another thread's mode request in between
    // would otherwise be undone with half of its values.
    MutexGuard request(a.local().mode_mutex, kRequestLockMs);
    if (!request.held()) return a.local().mode_mutex ? KV_ERR_TIMEOUT : KV_ERR_ACCESS;
    _CAMERA* c = a.cam();
    uint32_t exposure = c->dwExposure;
    uint32_t region[4] = {c->dwRegion[0], c->dwRegion[1], c->dwRegion[2], c->dwRegion[3]};
    switch (field) {
    case Field::Exposure:
        exposure = value;
        break;
    case Field::OffsetX:
        region[0] = value;
        break;
    case Field::OffsetY:
        region[1] = value;
        break;
    case Field::Width:
        region[2] = value;
        break;
    case Field::Height:
        region[3] = value;
        break;
    case Field::None:
        break;
    }
    return a.table().SetMode(a.dev(), c, exposure, c->dwModeIndex, &mode, region[0], region[1], region[2], region[3]);
}

// The tq interface's block in the context holds the exposure and gain that its image road expects the frames to
// carry, and drops frames of other settings. A request made through these calls directly, also on a handle that tq
// streams, changes what the frames carry: the block follows what the camera was asked to apply, or every frame from
// then on would be dropped as one of earlier settings. A request takes the gain value stored last (kvSetGainVal).
void follow_exposure(_CAMERA* c, uint32_t exposure_us) {
    set_applied_exposure(tq_device_setup(c), exposure_us);
}
void follow_gain(_CAMERA* c) {
    set_applied_gain(tq_device_setup(c), static_cast<float>(gain_value(c)));
}

// The CCD families only queue a request; the status thread applies it. Wait for that, about 1 s.
int wait_mode_applied(void* handle, int result) {
    for (int pauses = 0;; ++pauses) {
        if (kvIsSetModeComplete(handle) != 0) return result;
        if (pauses >= kModeWaitPauses) return KV_ERR_TIMEOUT;
        Sleep(1);
    }
}

// A single-value setter: the family's own entry when it has one, else SetMode with the stored
// request and the one value replaced; then the wait for the request.
template <typename OwnEntry> int single_value_setter(void* handle, Field field, uint32_t value, OwnEntry own) {
    if (int rc = kv_check_handle(handle)) return rc;
    int result;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        auto entry = own(a.table());
        result = entry ? entry(a.dev(), a.cam(), value) : reapply_mode(a, field, value);
    }
    result = wait_mode_applied(handle, result);
    if (result == KV_SUCCESS && field == Field::Exposure) {
        KvAttach a(handle, 0);
        if (a) follow_exposure(a.cam(), value);
    }
    return result;
}

// The family's gain scale: its range in dB, the number of steps over it (at least 1) and the offset of its codes.
struct GainScale {
    bool known = false; // false: the family has no scale or cannot tell it, and any gain is taken
    float lo = 0, hi = 0;
    uint32_t steps = 1, offset = 0;
    bool holds(float db) const { return !known || (db >= lo && db <= hi); }
};

GainScale gain_scale(KvAttach& a) {
    GainScale g;
    if (!a.table().afeGainInfo) return g;
    if (a.table().afeGainInfo(a.dev(), a.cam(), &g.lo, &g.hi, &g.steps, &g.offset) != KV_SUCCESS) return GainScale{};
    if (g.steps == 0) g.steps = 1;
    g.known = true;
    return g;
}

// Stores a dB value and the gain code it stands for on the family's gain scale.
void store_gain(KvAttach& a, const GainScale& g, float db) {
    set_gain_value(a.cam(), db);
    if (!g.known) return;
    int32_t code;
    if (g.hi == g.lo) {
        code = static_cast<int32_t>(g.offset);
    } else {
        float f = static_cast<float>(g.steps) * db / (g.hi - g.lo) + static_cast<float>(g.offset);
        if (!(f > static_cast<float>(INT32_MIN))) f = static_cast<float>(INT32_MIN);
        if (f >= 2147483520.0f) f = 2147483520.0f; // largest float below 2^31
        code = static_cast<int32_t>(f);
    }
    set_gain_code(a.cam(), code);
}

const char* mosaic_name(uint32_t code) {
    static constexpr const char* kNames[] = {"BW", "RGGB", "CMYG", "RGR", "BGGR", "GRBG", "GBRG"};
    return code < 7 ? kNames[code] : "?";
}

// The mode timing and the frame-rate limit are written by whoever applies a mode (a caller's thread on kd, the
// status thread on kb and kf), always under the mode mutex: they are read and changed under it too. A process
// without a mode mutex (restricted) applies no mode and reads what the owner wrote.
class TimingLock {
  public:
    explicit TimingLock(KvAttach& a)
        : guard_(a.local().mode_mutex, kRequestLockMs), usable_(guard_.held() || !a.local().mode_mutex) {}
    bool usable() const { return usable_; }

  private:
    MutexGuard guard_;
    bool usable_;
};

} // namespace

extern "C" {

TQ_API int kvGetModeDescriptor(void* handle, uint32_t mode, KVMODE* descriptor) {
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeDescriptor, a.dev(), a.cam(), mode, descriptor);
}

TQ_API int kvGetModeDescriptorEx(void* handle, uint32_t mode, KVMODEX* descriptor) {
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeDescriptorEx, a.dev(), a.cam(), mode, descriptor);
}

TQ_API int kvGetCurrentModeDescriptorEx(void* handle, KVMODEX* descriptor) {
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!a.table().GetModeDescriptorEx || !a.table().GetCurrentModeDescriptorEx) return KV_ERR_NOT_SUPPORTED;
    return a.table().GetCurrentModeDescriptorEx(a.dev(), a.cam(), descriptor);
}

TQ_API int kvGetModeSkipping(void* handle, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* skipping) {
    if (!skip_x || !skip_y) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeSkipping, a.dev(), a.cam(), mode, skip_x, skip_y, skipping);
}

TQ_API int kvGetModeDescriptorString(void* handle, uint32_t mode, char* text, uint32_t length) {
    if (!text || length == 0) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!a.table().GetModeDescriptor) return KV_ERR_NOT_SUPPORTED;
    KVMODE m{};
    if (int rc = a.table().GetModeDescriptor(a.dev(), a.cam(), mode, &m)) return rc;
    const bool raw = mode < static_cast<uint32_t>(kModeRecords) && (a.cam()->modes[mode].dwRDO & 0x20);
    const bool eight_bit = (m.dwRDO & 8) != 0;
    const char scan = m.dwFields == 1 ? 'p' : 'i';
    char work[128] = {};
    const char* format = eight_bit ? (raw ? "%d: %dx%d%c %s  8bpp (RAW)  " : "%d: %dx%d%c %s  8bpp  ")
                                   : (raw ? "%d: %dx%d%c %s (RAW)  " : "%d: %dx%d%c %s   ");
    snprintf(work, sizeof work, format, static_cast<int>(mode), static_cast<int>(m.dwCx), static_cast<int>(m.dwCy),
             scan, mosaic_name(m.kvMosaic));
    copy_text_cut(text, length < sizeof work ? length : sizeof work, work, sizeof work);
    return KV_SUCCESS;
}

TQ_API int kvSetMode(void* handle, uint32_t exposure_us, uint32_t mode, uint32_t offset_x, uint32_t offset_y,
                     uint32_t width, uint32_t height) {
    if (int rc = kv_check_handle(handle)) return rc;
    int result;
    int colour = 0;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        KVMODE m{};
        if (kvGetModeDescriptor(handle, mode, &m) != KV_SUCCESS) {
            result = KV_ERR_INVALID_ARG;
        } else {
            result = call_entry(a.table().SetMode, a.dev(), a.cam(), exposure_us, mode, &m, offset_x, offset_y, width,
                                height);
            // Nothing applies a queued request without the status thread.
            if (!a.cam()->bStatusRunning) result = KV_ERR_STATUS_THREAD;
            if (result == KV_SUCCESS) {
                follow_exposure(a.cam(), exposure_us);
                follow_gain(a.cam());
            }
        }
        colour = IsColor(a.cam());
    }
    if (result == KV_SUCCESS) result = evaluate_correction(handle, nullptr, colour);
    return result;
}

TQ_API int kvSetModeEx(void* handle, SETMODE* request) {
    if (!request) return KV_ERR_INVALID_ARG;
    if (int rc = kv_check_handle(handle)) return rc;
    // The families read and write the fields up to the packets per transfer buffer.
    if (request->wSize < offsetof(SETMODE, wChunkSel)) return KV_ERR_INVALID_ARG;
    int result;
    int colour = 0;
    {
        KvAttach a(handle, 1);
        if (!a) return KV_ERR_NO_CONTEXT;
        KVMODE m{};
        if (kvGetModeDescriptor(handle, request->dwMode, &m) != KV_SUCCESS) {
            result = KV_ERR_INVALID_ARG;
        } else if (a.table().SetModeEx) {
            result = a.table().SetModeEx(a.dev(), a.cam(), request);
        } else if (a.table().SetMode) {
            result = a.table().SetMode(a.dev(), a.cam(), request->dwExposure, request->dwMode, &m, request->dwOffsetX,
                                       request->dwOffsetY, request->dwWidth, request->dwHeight);
        } else {
            result = KV_ERR_NOT_SUPPORTED;
        }
        colour = IsColor(a.cam());
    }
    if (result == KV_SUCCESS) result = evaluate_correction(handle, nullptr, colour);
    return result;
}

TQ_API int kvGetModeEx(void* handle, SETMODE* request) {
    if (!request) return KV_ERR_INVALID_ARG;
    if (request->wSize < offsetof(SETMODE, wChunkSel)) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeEx, a.dev(), a.cam(), request);
}

TQ_API int kvSetExposure(void* handle, uint32_t exposure_us) {
    return single_value_setter(handle, Field::Exposure, exposure_us, [](CameraFtbl& t) { return t.SetExposure; });
}
TQ_API int kvSetOffsetX(void* handle, uint32_t offset) {
    return single_value_setter(handle, Field::OffsetX, offset, [](CameraFtbl& t) { return t.SetOffsetX; });
}
TQ_API int kvSetOffsetY(void* handle, uint32_t offset) {
    return single_value_setter(handle, Field::OffsetY, offset, [](CameraFtbl& t) { return t.SetOffsetY; });
}
TQ_API int kvSetWidth(void* handle, uint32_t width) {
    return single_value_setter(handle, Field::Width, width, [](CameraFtbl& t) { return t.SetWidth; });
}
TQ_API int kvSetHeight(void* handle, uint32_t height) {
    return single_value_setter(handle, Field::Height, height, [](CameraFtbl& t) { return t.SetHeight; });
}

TQ_API int kvIsSetModeComplete(void* handle) {
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return a.table().IsSetModeComplete ? a.table().IsSetModeComplete(a.dev(), a.cam()) : 1;
}

TQ_API int kvIsReady(void* handle) {
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return a.table().IsReady ? a.table().IsReady(a.dev(), a.cam()) : 1;
}

static int copy_timing(void* handle, bool maximum, float* t1, float* t2, float* t3, float* period) {
    if (!t1 || !t2 || !t3 || !period) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    TimingLock timing(a);
    if (!timing.usable()) return KV_ERR_TIMEOUT;
    const float* t = maximum ? a.cam()->modeTimingMax : a.cam()->modeTiming;
    *t1 = t[0];
    *t2 = t[1];
    *t3 = t[2];
    *period = t[3];
    return KV_SUCCESS;
}

TQ_API int kvGetModeTiming(void* handle, float* t1, float* t2, float* t3, float* period) {
    return copy_timing(handle, false, t1, t2, t3, period);
}

TQ_API int kvGetModeTimingMaximum(void* handle, float* t1, float* t2, float* t3, float* period) {
    return copy_timing(handle, true, t1, t2, t3, period);
}

TQ_API int kvSetFPS(void* handle, float frames_per_second) {
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    TimingLock timing(a);
    if (!timing.usable()) return KV_ERR_TIMEOUT;
    _CAMERA* c = a.cam();
    if (!frame_rate_family(c->iModelFamily)) return KV_ERR_NOT_SUPPORTED;
    // No mode has been programmed while the period is 0: there is no rate to compare with.
    const float period = c->modeTiming[3], longest = c->modeTimingMax[3];
    if (!std::isfinite(frames_per_second) || frames_per_second <= 0.0f || !(period > 0.0f)) return KV_ERR_INVALID_ARG;
    const float fastest = 1.0f / period;
    // A long exposure holds the period beyond the mode's longest: its rate is then the slowest too.
    const float slowest = std::min(longest > 0.0f ? 1.0f / longest : 0.0f, fastest);
    if (frames_per_second < slowest || frames_per_second > fastest) return KV_ERR_INVALID_ARG;
    c->fFrameRateLimit = frames_per_second;
    return KV_SUCCESS;
}

TQ_API int kvGetFPS(void* handle, float* frames_per_second) {
    if (!frames_per_second) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    TimingLock timing(a);
    if (!timing.usable()) return KV_ERR_TIMEOUT;
    const _CAMERA* c = a.cam();
    const float period = c->modeTiming[3];
    float fps = period > 0.0f ? 1.0f / period : 0.0f;
    if (frame_rate_family(c->iModelFamily) && period > 0.0f && c->fFrameRateLimit < fps) fps = c->fFrameRateLimit;
    *frames_per_second = fps;
    return KV_SUCCESS;
}

// A gain outside the range the family reports is refused before anything is stored: the next mode request
// would hand it to the sensor.
TQ_API int kvSetGainVal(void* handle, float gain_db) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!std::isfinite(gain_db)) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    const GainScale g = gain_scale(a);
    if (!g.holds(gain_db)) return KV_ERR_INVALID_ARG;
    store_gain(a, g, gain_db);
    return KV_SUCCESS;
}

// A code beyond the steps of the family's scale stands for a gain outside its range, and is refused likewise.
TQ_API int kvSetGain(void* handle, uint16_t code) {
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    const GainScale g = gain_scale(a);
    if (g.known && code > g.steps) return KV_ERR_INVALID_ARG;
    set_gain_code(a.cam(), code);
    const int result = a.table().afeSetGain ? a.table().afeSetGain(a.dev(), a.cam(), code) : KV_SUCCESS;
    if (g.known) {
        // On the scale by construction; kept within it where single-precision rounding would step past its end.
        const float db = g.lo + (g.hi - g.lo) / static_cast<float>(g.steps) * static_cast<float>(code);
        store_gain(a, g, g.lo <= g.hi ? std::clamp(db, g.lo, g.hi) : db);
    }
    return result;
}

TQ_API int kvSetGainAsync(void* handle, float gain_db) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!std::isfinite(gain_db)) return KV_ERR_INVALID_ARG;
    int result;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        const GainScale g = gain_scale(a);
        if (!g.holds(gain_db)) return KV_ERR_INVALID_ARG;
        store_gain(a, g, gain_db);
        result = a.table().SetGain ? a.table().SetGain(a.dev(), a.cam(), gain_db) : reapply_mode(a, Field::None, 0);
    }
    result = wait_mode_applied(handle, result);
    if (result == KV_SUCCESS) {
        KvAttach a(handle, 0);
        if (a) follow_gain(a.cam());
    }
    return result;
}

TQ_API int kvGetGain(void* handle, int16_t* code) {
    if (!code) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    *code = static_cast<int16_t>(gain_code(a.cam()) & 0xFFFF);
    return KV_SUCCESS;
}

TQ_API int kvGetGainVal(void* handle, float* gain_db) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!gain_db) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    *gain_db = static_cast<float>(gain_value(a.cam()));
    return KV_SUCCESS;
}

TQ_API int kvGetGainInfo(void* handle, float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) {
    if (!min_db || !max_db || !steps || !offset) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().afeGainInfo, a.dev(), a.cam(), min_db, max_db, steps, offset);
}

} // extern "C"
