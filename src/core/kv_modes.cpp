// kv calls for modes, exposure, region, gain, mode timing and frame rate.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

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

// The current mode's descriptor, which a request re-applied through SetMode hands on. Read before the mode mutex is
// taken: the family reads it under the context lock, which kvGetModeEx holds while it waits for the mode mutex.
int current_mode(KvAttach& a, KVMODE& mode) {
    if (!a.table().SetMode) return KV_ERR_NOT_SUPPORTED;
    KVMODEX current{};
    if (kvGetCurrentModeDescriptorEx(a.dev(), &current) != KV_SUCCESS) return KV_ERR_INVALID_ARG;
    memcpy(&mode, &current, sizeof mode);
    return KV_SUCCESS;
}

// Re-applies the stored mode request with one value replaced, through SetMode. The caller holds the mode mutex, so
// that the stored request is read and replaced as one step: another thread's mode request in between would
// otherwise be undone with half of its values.
int reapply_mode(KvAttach& a, Field field, uint32_t value, KVMODE& mode) {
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

// A request of one value, made and followed by the tq block as one step under the mode mutex (which the families'
// own entries take too; it is recursive), so that the block ends on the last of two threads' requests. `before`
// runs under the same hold ahead of the request. A family without the value's own entry re-applies the stored
// request with the value replaced.
template <typename Entry, typename Before, typename After>
int request_one_value(KvAttach& a, Entry entry, Field field, uint32_t value, Before before, After after) {
    constexpr bool reapply = std::is_same_v<Entry, std::nullptr_t>;
    KVMODE mode{};
    if constexpr (reapply) {
        if (int rc = current_mode(a, mode)) return rc;
    }
    HANDLE mutex = a.local().mode_mutex;
    MutexGuard request(mutex, kRequestLockMs);
    if (!request.held() && mutex) return KV_ERR_TIMEOUT;
    before();
    int result;
    if constexpr (reapply)
        result = mutex ? reapply_mode(a, field, value, mode) : KV_ERR_ACCESS;
    else
        result = entry();
    if (result == KV_SUCCESS) after();
    return result;
}

// Where the block's tables name `mode` among the choices of its downsampling type (the 8-bit row or the row of
// its taps): that factor becomes its downsampling and sensor mode, so that they read what the camera runs and a
// write of another choice changes it. A mode the tables do not name leaves them.
void follow_mode_choice(TQ_DEVICE_SETUP& s, uint32_t mode) {
    if (s.dwSensorTaps > 4) return;
    const bool skipping = s.dwDownsamplingType == 1;
    const uint8_t* eight = skipping ? s.skipping8 : s.binning8;
    const uint8_t* taps = (skipping ? s.skipping : s.binning)[s.dwSensorTaps];
    for (uint32_t factor = 1; factor < sizeof s.binning8; ++factor) {
        if (eight[factor] != mode && taps[factor] != mode) continue;
        s.dwDownsampling = factor;
        for (uint32_t i = 0; i < s.dwSensorModeCount && i < 16; ++i) {
            if (s.sensorModes[i].dwDownsampling == factor && s.sensorModes[i].dwType == s.dwDownsamplingType) {
                s.dwSensorModeIndex = i;
                break;
            }
        }
        return;
    }
}

// The tq interface's block in the context holds the request its image road expects the frames to carry (mode,
// region, exposure, gain) and drops frames of any other. A request made through these calls, also on a handle that
// tq streams, changes what the frames carry: the block follows it, or every frame from then on would be dropped as
// one of earlier settings. A follow runs under the mode mutex, which every request takes: a setter holds it across
// its request and the follow, and a mode request's follow reads the request in force from the family, so the block
// ends on the last of two threads' requests either way.
class Follow {
  public:
    // After 5 s without the mutex the block follows unlocked rather than stay behind.
    explicit Follow(KvAttach& a)
        : a_(a), hold_(a.local().mode_mutex, kRequestLockMs), c_(a.cam()), s_(tq_device_setup(a.cam())) {}

    // The gain of the request in force. A family without a timing program to load applies its requests in the
    // caller's thread, through the sensor layer, which keeps the one in force as the current request with the gain
    // and exposure its frames report (its camera exposure is the one the sensor took, which may be rounded); the
    // others build each request from the camera's exposure and gain value.
    void gain() {
        if (in_current()) {
            const uint32_t column = std::min<uint32_t>(c_->dwGainColumn, 3);
            set_applied_gain(s_, static_cast<float>(c_->XModeCurrent.dGain - c_->XModeCurrent.mode.Gain[column]));
        } else {
            set_applied_gain(s_, static_cast<float>(gain_value(c_)));
        }
    }
    // The one value a single-value setter asked for and applied.
    void value(Field field, uint32_t value) {
        if (field == Field::Exposure) {
            set_applied_exposure(s_, value);
        } else if (field != Field::None && tq_open()) {
            uint32_t region[4];
            applied_region(s_, region);
            region[static_cast<int>(field) - static_cast<int>(Field::OffsetX)] = value;
            set_applied_request(s_, applied_camera_mode(s_), region);
        }
    }
    // The whole request in force: exposure, mode and region, the mode number as the family reports it (the number
    // a field reports, not that of a companion record), a size of 0 standing for the whole mode.
    void request() {
        set_applied_exposure(s_, in_current() ? c_->XModeCurrent.dwExposure : c_->dwExposure);
        SETMODE r{};
        r.wSize = sizeof r;
        KVMODE mode{};
        const CameraFtbl& t = a_.table();
        if (!tq_open() || !t.GetModeEx || t.GetModeEx(a_.dev(), c_, &r) != KV_SUCCESS || !t.GetModeDescriptor ||
            t.GetModeDescriptor(a_.dev(), c_, r.dwMode, &mode) != KV_SUCCESS)
            return;
        const bool whole = r.dwWidth == 0 || r.dwHeight == 0;
        const uint32_t region[4] = {whole ? 0 : r.dwOffsetX, whole ? 0 : r.dwOffsetY, whole ? mode.dwCx : r.dwWidth,
                                    whole ? mode.dwCy : r.dwHeight};
        if (r.dwMode != applied_camera_mode(s_)) {
            s_.modeDescriptor = mode;
            follow_mode_choice(s_, r.dwMode);
        }
        set_applied_request(s_, r.dwMode, region);
    }

  private:
    bool in_current() const { return !a_.table().LoadTG && c_->XModeCurrent.iSeq >= 0; }
    // Before the first tq open the block holds no choice of mode and region: the open makes it.
    bool tq_open() const { return std::atomic_ref(s_.dwOpenCount).load() != 0; }

    KvAttach& a_;
    MutexGuard hold_;
    _CAMERA* c_;
    TQ_DEVICE_SETUP& s_;
};

// A setter answers its request's status once the camera applied it, and the wait's end otherwise. The wait runs even
// after a failed request, which leaves the last one in force.
int wait_mode_applied(void* handle, int result) {
    const ModeWait end = wait_set_mode_complete(handle);
    return end == ModeWait::Applied ? result : mode_wait_status(end);
}

// A single-value setter: the family's own entry when it has one, else SetMode with the stored
// request and the one value replaced; then the wait for the request.
template <typename OwnEntry> int single_value_setter(void* handle, Field field, uint32_t value, OwnEntry own) {
    if (int rc = kv_check_handle(handle)) return rc;
    int result;
    {
        KvAttach a(handle, 1);
        if (!a) return KV_ERR_NO_CONTEXT;
        auto own_entry = own(a.table());
        const auto entry = [&]() { return own_entry(a.dev(), a.cam(), value); };
        const auto follow = [&]() {
            Follow f(a);
            f.gain();
            f.value(field, value);
        };
        if (own_entry)
            result = request_one_value(
                a, entry, field, value, [] {}, follow);
        else
            result = request_one_value(
                a, nullptr, field, value, [] {}, follow);
    }
    return wait_mode_applied(handle, result);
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

// Why a wait can no longer end by an applied request: the status thread has stopped, or the handle's close has begun
// (the close waits for this call, and may be the one to stop the thread). None while the request may still be applied.
std::optional<ModeWait> nothing_applies(void* handle) {
    if (handle_closing(handle)) return ModeWait::Closed;
    KvAttach a(handle, 0);
    if (a && !status_running(a.cam())) return ModeWait::Unapplied;
    return std::nullopt;
}

} // namespace

// The CCD families only queue a request; the status thread applies it, in a round under the state lock, which a
// caller's hold is let go of for the wait. Families that apply requests at once are complete at the first look. A kb
// family's look waits up to 100 ms on its mode-applied event, so the thread's stop or the close is seen within a look.
ModeWait wait_set_mode_complete(void* handle) {
    if (kvIsSetModeComplete(handle) != 0) return ModeWait::Applied;
    StateLockReleased released(handle);
    for (int pauses = 0; pauses < kModeWaitPauses; ++pauses) {
        // The thread's last round may have applied the request before it stopped: one more look tells.
        if (const std::optional<ModeWait> end = nothing_applies(handle))
            return kvIsSetModeComplete(handle) != 0 ? ModeWait::Applied : *end;
        Sleep(1);
        if (kvIsSetModeComplete(handle) != 0) return ModeWait::Applied;
    }
    return ModeWait::TimedOut;
}

int mode_wait_status(ModeWait end) {
    switch (end) {
    case ModeWait::Applied:
        return KV_SUCCESS;
    case ModeWait::TimedOut:
        return KV_ERR_TIMEOUT;
    case ModeWait::Unapplied:
        return KV_ERR_STATUS_THREAD;
    case ModeWait::Closed:
        return KV_ERR_INVALID_HANDLE;
    }
    return KV_ERR_TIMEOUT;
}

extern "C" {

TQ_API int kvGetModeDescriptor(void* handle, uint32_t mode, KVMODE* descriptor) {
    HandleCall call(handle);
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeDescriptor, a.dev(), a.cam(), mode, descriptor);
}

TQ_API int kvGetModeDescriptorEx(void* handle, uint32_t mode, KVMODEX* descriptor) {
    HandleCall call(handle);
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeDescriptorEx, a.dev(), a.cam(), mode, descriptor);
}

TQ_API int kvGetCurrentModeDescriptorEx(void* handle, KVMODEX* descriptor) {
    HandleCall call(handle);
    if (!descriptor) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!a.table().GetModeDescriptorEx || !a.table().GetCurrentModeDescriptorEx) return KV_ERR_NOT_SUPPORTED;
    return a.table().GetCurrentModeDescriptorEx(a.dev(), a.cam(), descriptor);
}

TQ_API int kvGetModeSkipping(void* handle, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* skipping) {
    HandleCall call(handle);
    if (!skip_x || !skip_y) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeSkipping, a.dev(), a.cam(), mode, skip_x, skip_y, skipping);
}

TQ_API int kvGetModeDescriptorString(void* handle, uint32_t mode, char* text, uint32_t length) {
    HandleCall call(handle);
    if (!text || length == 0) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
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
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    int result;
    int colour = 0;
    {
        KvAttach a(handle, 1);
        if (!a) return KV_ERR_NO_CONTEXT;
        KVMODE m{};
        if (kvGetModeDescriptor(handle, mode, &m) != KV_SUCCESS) {
            result = KV_ERR_INVALID_ARG;
        } else {
            result = call_entry(a.table().SetMode, a.dev(), a.cam(), exposure_us, mode, &m, offset_x, offset_y, width,
                                height);
            // Nothing applies a queued request without the status thread.
            if (!status_running(a.cam())) result = KV_ERR_STATUS_THREAD;
            if (result == KV_SUCCESS) {
                Follow follow(a);
                follow.gain();
                follow.request();
            }
        }
        colour = IsColor(a.cam());
    }
    if (result == KV_SUCCESS) result = evaluate_correction(handle, nullptr, colour);
    return result;
}

TQ_API int kvSetModeEx(void* handle, SETMODE* request) {
    HandleCall call(handle);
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
        // The kd family takes only the transfer size from the record: the request in force tells what was taken.
        if (result == KV_SUCCESS) {
            Follow follow(a);
            follow.gain();
            follow.request();
        }
        colour = IsColor(a.cam());
    }
    if (result == KV_SUCCESS) result = evaluate_correction(handle, nullptr, colour);
    return result;
}

TQ_API int kvGetModeEx(void* handle, SETMODE* request) {
    HandleCall call(handle);
    if (!request) return KV_ERR_INVALID_ARG;
    if (request->wSize < offsetof(SETMODE, wChunkSel)) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetModeEx, a.dev(), a.cam(), request);
}

TQ_API int kvSetExposure(void* handle, uint32_t exposure_us) {
    HandleCall call(handle);
    return single_value_setter(handle, Field::Exposure, exposure_us, [](CameraFtbl& t) { return t.SetExposure; });
}
TQ_API int kvSetOffsetX(void* handle, uint32_t offset) {
    HandleCall call(handle);
    return single_value_setter(handle, Field::OffsetX, offset, [](CameraFtbl& t) { return t.SetOffsetX; });
}
TQ_API int kvSetOffsetY(void* handle, uint32_t offset) {
    HandleCall call(handle);
    return single_value_setter(handle, Field::OffsetY, offset, [](CameraFtbl& t) { return t.SetOffsetY; });
}
TQ_API int kvSetWidth(void* handle, uint32_t width) {
    HandleCall call(handle);
    return single_value_setter(handle, Field::Width, width, [](CameraFtbl& t) { return t.SetWidth; });
}
TQ_API int kvSetHeight(void* handle, uint32_t height) {
    HandleCall call(handle);
    return single_value_setter(handle, Field::Height, height, [](CameraFtbl& t) { return t.SetHeight; });
}

TQ_API int kvIsSetModeComplete(void* handle) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return a.table().IsSetModeComplete ? a.table().IsSetModeComplete(a.dev(), a.cam()) : 1;
}

TQ_API int kvIsReady(void* handle) {
    HandleCall call(handle);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return a.table().IsReady ? a.table().IsReady(a.dev(), a.cam()) : 1;
}

static int copy_timing(void* handle, bool maximum, float* t1, float* t2, float* t3, float* period) {
    if (!t1 || !t2 || !t3 || !period) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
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
    HandleCall call(handle);
    return copy_timing(handle, false, t1, t2, t3, period);
}

TQ_API int kvGetModeTimingMaximum(void* handle, float* t1, float* t2, float* t3, float* period) {
    HandleCall call(handle);
    return copy_timing(handle, true, t1, t2, t3, period);
}

TQ_API int kvSetFPS(void* handle, float frames_per_second) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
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
    HandleCall call(handle);
    if (!frames_per_second) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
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
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!std::isfinite(gain_db)) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    const GainScale g = gain_scale(a);
    if (!g.holds(gain_db)) return KV_ERR_INVALID_ARG;
    store_gain(a, g, gain_db);
    return KV_SUCCESS;
}

// A code beyond the steps of the family's scale stands for a gain outside its range, and is refused likewise.
TQ_API int kvSetGain(void* handle, uint16_t code) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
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
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!std::isfinite(gain_db)) return KV_ERR_INVALID_ARG;
    int result;
    {
        KvAttach a(handle, 1);
        if (!a) return KV_ERR_NO_CONTEXT;
        const GainScale g = gain_scale(a);
        if (!g.holds(gain_db)) return KV_ERR_INVALID_ARG;
        // The stored gain and the request that applies it are one step: the request adds the stored value to the
        // mode's default gain, and another thread's value stored in between would go with this one's gain.
        const auto store = [&] { store_gain(a, g, gain_db); };
        const auto follow = [&] { Follow(a).gain(); };
        if (auto set_gain = a.table().SetGain) {
            const auto entry = [&] { return set_gain(a.dev(), a.cam(), gain_db); };
            result = request_one_value(a, entry, Field::None, 0, store, follow);
        } else {
            result = request_one_value(a, nullptr, Field::None, 0, store, follow);
        }
    }
    return wait_mode_applied(handle, result);
}

TQ_API int kvGetGain(void* handle, int16_t* code) {
    HandleCall call(handle);
    if (!code) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *code = static_cast<int16_t>(gain_code(a.cam()) & 0xFFFF);
    return KV_SUCCESS;
}

TQ_API int kvGetGainVal(void* handle, float* gain_db) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!gain_db) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *gain_db = static_cast<float>(gain_value(a.cam()));
    return KV_SUCCESS;
}

TQ_API int kvGetGainInfo(void* handle, float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) {
    HandleCall call(handle);
    if (!min_db || !max_db || !steps || !offset) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().afeGainInfo, a.dev(), a.cam(), min_db, max_db, steps, offset);
}

} // extern "C"
