// The recording SAL handler set: plain functions per slot that log into the installed recorder.
#include "sal/recording_sal.h"

#include <atomic>

#include "core/device.h"
#include "sal/sal.h"

namespace saltest {

namespace {

// The handlers are plain functions with no recorder argument, so they reach the recorder through
// this pointer. The constructor sets it and the destructor clears it; being atomic, it can be read
// from a thread other than the test's.
std::atomic<RecordingSal*> g_current{nullptr};

// Dereferences without a null check: a recorder must exist whenever a handler runs.
RecordingSal& current() {
    return *g_current.load();
}

// The slot number is a template argument, so each slot gets its own function with the plain
// signature the table needs, and the call still knows which slot it came through.
template <int S> int none(SAL_ctx_t*) {
    return RecordingSal::record(S, {});
}
// Arguments are logged as double, which holds every 32-bit integer exactly: SetExposure with 1000
// is logged as slot 9 with {1000}.
template <int S> int one(SAL_ctx_t*, uint32_t v) {
    return RecordingSal::record(S, {double(v)});
}
template <int S> int signed_one(SAL_ctx_t*, int v) {
    return RecordingSal::record(S, {double(v)});
}
template <int S> int two(SAL_ctx_t*, int a, int b) {
    return RecordingSal::record(S, {double(a), double(b)});
}

int set_gain(SAL_ctx_t*, float gain) {
    return RecordingSal::record(kSetGain, {double(gain)});
}
int set_data_rate(SAL_ctx_t*, uint8_t enable, uint64_t rate) {
    return RecordingSal::record(kSetDataRate, {double(enable), double(rate)});
}
// Reads four bytes, so the pointer must not be null or point to a shorter array.
int set_downsampling(SAL_ctx_t*, const uint8_t* f) {
    return RecordingSal::record(kSetDownsampling, {double(f[0]), double(f[1]), double(f[2]), double(f[3])});
}
int get_fps(SAL_ctx_t*, float* now, float* max) {
    RecordingSal::read_fps(now, max);
    return RecordingSal::record(kGetFPS, {});
}
// The call is logged first, and the real request goes out even when a failure is programmed. A
// nonzero programmed status wins; with 0 programmed, the caller gets the status of the real
// request.
int start_streaming(SAL_ctx_t* ctx) {
    const int r = RecordingSal::record(kStartStreaming, {});
    if (!RecordingSal::real_streaming()) return r;
    const int sent = SAL_FX3StartStreaming(ctx);
    return r ? r : sent;
}
int stop_streaming(SAL_ctx_t* ctx) {
    const int r = RecordingSal::record(kStopStreaming, {});
    if (!RecordingSal::real_streaming()) return r;
    const int sent = SAL_FX3StopStreaming(ctx);
    return r ? r : sent;
}

void fill_sensor(SAL_Handlers& s, bool real) {
    s.Initialize = none<kInitialize>;
    s.EnableSensor = none<kEnableSensor>;
    s.DisableSensor = none<kDisableSensor>;
    s.ResetSensor = none<kResetSensor>;
    s.StartStreaming = real ? start_streaming : none<kStartStreaming>;
    s.StopStreaming = real ? stop_streaming : none<kStopStreaming>;
    s.StartAcquisition = none<kStartAcquisition>;
    s.StopAcquisition = none<kStopAcquisition>;
    s.SetExposure = one<kSetExposure>;
    s.SetGain = set_gain;
    s.SetDataRate_Bps = set_data_rate;
    s.SoftwareTrigger = signed_one<kSoftwareTrigger>;
    s.SetOffsetX = one<kSetOffsetX>;
    s.SetOffsetY = one<kSetOffsetY>;
    s.SetWidth = one<kSetWidth>;
    s.SetHeight = one<kSetHeight>;
    s.SetDefaultBlackShift = none<kSetDefaultBlackShift>;
    s.SetSensorSpecificStuff = none<kSetSensorSpecificStuff>;
    s.SetDownsampling = set_downsampling;
    s.SetPixelBitDepth = signed_one<kSetPixelBitDepth>;
    s.UpdateCameraSettings = none<kUpdateCameraSettings>;
    s.GetFPS = get_fps;
}

void fill_digital_io(SAL_Handlers& s) {
    s.SetTriggerMode = none<kSetTriggerMode>;
    s.GetInputState = signed_one<kGetInputState>;
    s.SetInputInverter = two<kSetInputInverter>;
    s.SetTriggerSource = signed_one<kSetTriggerSource>;
    s.SetOutputState = two<kSetOutputState>;
    s.SetOutputInverter = two<kSetOutputInverter>;
    s.SetOutputSource = two<kSetOutputSource>;
    s.SetLEDState = two<kSetLEDState>;
}

} // namespace

RecordingSal::RecordingSal() {
    g_current = this;
}

RecordingSal::~RecordingSal() {
    // Slots of a handle still open must not outlive their recorder: a later close calls them.
    if (installed_ && device_is_valid(installed_))
        if (SAL_Handlers* s = SAL_GetHandlers(installed_)) {
            // Both tables are walked as arrays of kSlots pointers, so the Slot enum must follow
            // the member order of SAL_Handlers.
            void** slot = reinterpret_cast<void**>(s);
            const void* const* mine = reinterpret_cast<const void* const*>(&filled_);
            // Only a slot that still holds this recorder's function is emptied; one that was
            // rebound since keeps its new handler.
            for (int i = 0; i < kSlots; ++i)
                if (mine[i] && slot[i] == mine[i]) slot[i] = nullptr;
        }
    g_current = nullptr;
}

void RecordingSal::install(_DEVICE* h, Fill fill, bool real) {
    // Remembered for the destructor, which cleans up only the handle installed last.
    installed_ = h;
    {
        // Handlers read the flag under the same lock, and it is set before any slot can lead to
        // them.
        std::lock_guard hold(m_);
        real_streaming_ = real;
    }
    SAL_Handlers* s = SAL_GetHandlers(h);
    if (!s) return;
    // Starting from an empty table, a null entry marks a slot this fill does not cover; the copy
    // below skips it, so the handle's own handler stays.
    filled_ = SAL_Handlers{};
    if (fill != Fill::DigitalIo) fill_sensor(filled_, real);
    if (fill != Fill::Sensor) fill_digital_io(filled_);
    const void* const* mine = reinterpret_cast<const void* const*>(&filled_);
    void** slot = reinterpret_cast<void**>(s);
    for (int i = 0; i < kSlots; ++i)
        if (mine[i]) slot[i] = const_cast<void*>(mine[i]);
}

// The status stays in force for later calls until replaced; a slot never programmed answers 0. The
// slot must be below kSlots, as it indexes the array unchecked.
void RecordingSal::answer(int slot, int status) {
    std::lock_guard hold(m_);
    answers_[slot] = status;
}

void RecordingSal::fps(float now, float max) {
    std::lock_guard hold(m_);
    fps_now_ = now;
    fps_max_ = max;
}

// Returns a copy made under the lock, so a test can inspect it while handlers go on logging.
std::vector<Call> RecordingSal::calls() {
    std::lock_guard hold(m_);
    return calls_;
}

std::vector<int> RecordingSal::slots() {
    std::lock_guard hold(m_);
    std::vector<int> out;
    for (const Call& c : calls_)
        out.push_back(c.slot);
    return out;
}

// Empties the log only: programmed statuses, frame rates and the streaming flag stay.
void RecordingSal::clear() {
    std::lock_guard hold(m_);
    calls_.clear();
}

// Logging and looking up the answer share one lock, so calls from several threads are each logged
// whole. The lock is released on return, before a streaming handler sends its real request.
int RecordingSal::record(int slot, std::vector<double> args) {
    RecordingSal& r = current();
    std::lock_guard hold(r.m_);
    r.calls_.push_back(Call{slot, std::move(args)});
    return r.answers_[slot];
}

// Either pointer may be null; that value is then not written.
void RecordingSal::read_fps(float* now, float* max) {
    RecordingSal& r = current();
    std::lock_guard hold(r.m_);
    if (now) *now = r.fps_now_;
    if (max) *max = r.fps_max_;
}

bool RecordingSal::real_streaming() {
    RecordingSal& r = current();
    std::lock_guard hold(r.m_);
    return r.real_streaming_;
}

} // namespace saltest
