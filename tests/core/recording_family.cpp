// The recording family table used by the dispatch tests.
#include "core/recording_family.h"

#include <cstring>
#include <thread>
#include <type_traits>

#include "core/context.h"
#include "records/frame.h"

namespace recording {
namespace {

// Fills a camera's function table with entries that log their arguments and answer a result
// programmed per slot. A template makes the plain entries; the mode entries call it for the
// logging, then read or write the camera context themselves. The log and the results are shared by
// all handles and start out zeroed, so reset() has to run before the default answers of 1 apply.
std::mutex g_lock;
std::vector<RecordedCall> g_calls;
int g_results[74];
uint32_t g_mode_count = 4;
void* g_handle; // the handle whose context mutex the entries test

int default_result(int slot) {
    // IsSetModeComplete, IsReady and IsFrameComplete answer "yes" unless told otherwise.
    return slot == 32 || slot == 33 || slot == 45 ? 1 : 0;
}

// Probes from a second thread because a Win32 mutex is recursive: the owner's own wait would
// succeed and show nothing.
bool context_mutex_held(const void* handle) {
    // An entry without a device argument is judged by the handle last given to install().
    if (!handle) handle = g_handle;
    if (!device_is_valid(handle)) return false;
    CameraLocal* local = camera_local(static_cast<const _DEVICE*>(handle));
    if (!local || !local->context_mutex) return false;
    uint32_t r = 0;
    std::thread probe([&] {
        r = WaitForSingleObject(local->context_mutex, 0);
        // A probe that got the mutex must give it back, or it would end as owner and leave the
        // mutex abandoned.
        if (r == WAIT_OBJECT_0) ReleaseMutex(local->context_mutex);
    });
    probe.join();
    return r == WAIT_TIMEOUT;
}

template <typename T> double as_number(const T& v) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<double>(reinterpret_cast<uintptr_t>(v));
    else if constexpr (std::is_arithmetic_v<T>)
        return static_cast<double>(v);
    else
        return 0;
}

// Sorts an argument by its exact type. The first non-null device pointer becomes the handle; a
// further one goes to args as a number.
template <typename T> void take(RecordedCall& c, T&& v) {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, _DEVICE*>) {
        if (!c.handle)
            c.handle = v;
        else
            c.args.push_back(as_number(v));
    } else if constexpr (std::is_same_v<U, _CAMERA*>) {
        c.camera = v;
    } else {
        c.args.push_back(as_number(v));
    }
}

template <int Slot, typename Fn> struct Entry;
template <int Slot, typename R, typename... A> struct Entry<Slot, R (*)(A...)> {
    static R fn(A... args) {
        RecordedCall c{Slot, nullptr, nullptr, {}, false};
        (take(c, args), ...);
        // Probed before g_lock is taken, so that no other entry waits while the probe thread
        // starts and ends.
        c.lock_held = context_mutex_held(c.handle);
        int result;
        {
            std::lock_guard hold(g_lock);
            g_calls.push_back(c);
            result = g_results[Slot];
        }
        return static_cast<R>(result);
    }
};

// Mode obligations.
int get_mode_descriptor(_DEVICE* h, _CAMERA* camera, uint32_t mode, KVMODE* out) {
    Entry<17, decltype(CameraFtbl::GetModeDescriptor)>::fn(h, camera, mode, out);
    // The refusal comes before the programmed result: with a count of 4, mode 4 gets
    // KV_ERR_INVALID_ARG whatever set_result() stored, and out stays untouched.
    if (mode >= g_mode_count || mode >= kModeRecords) return KV_ERR_INVALID_ARG;
    memcpy(out, &camera->modes[mode], sizeof *out);
    return g_results[17];
}

int get_mode_descriptor_ex(_DEVICE* h, _CAMERA* camera, uint32_t mode, KVMODEX* out) {
    Entry<18, decltype(CameraFtbl::GetModeDescriptorEx)>::fn(h, camera, mode, out);
    if (mode >= g_mode_count || mode >= kModeRecords) return KV_ERR_INVALID_ARG;
    memcpy(out, &camera->modes[mode], sizeof *out);
    return g_results[18];
}

int get_current_mode_descriptor_ex(_DEVICE* h, _CAMERA* camera, KVMODEX* out) {
    Entry<19, decltype(CameraFtbl::GetCurrentModeDescriptorEx)>::fn(h, camera, out);
    memcpy(out, &camera->modes[camera->dwModeIndex % kModeRecords], sizeof *out);
    return g_results[19];
}

int set_mode(_DEVICE* h, _CAMERA* camera, uint32_t exposure, uint32_t mode, KVMODE* m, uint32_t x, uint32_t y,
             uint32_t w, uint32_t hh) {
    Entry<22, decltype(CameraFtbl::SetMode)>::fn(h, camera, exposure, mode, m, x, y, w, hh);
    if (mode >= g_mode_count) return KV_ERR_INVALID_ARG;
    // The request is stored even if the programmed result is an error; only a refused mode leaves
    // the context as it was.
    camera->dwModeIndex = mode;
    camera->dwExposure = exposure;
    camera->dwRegion[0] = x;
    camera->dwRegion[1] = y;
    camera->dwRegion[2] = w;
    camera->dwRegion[3] = hh;
    return g_results[22];
}

} // namespace

void install(void* handle) {
    g_handle = handle;
    CameraFtbl* t = family_table(static_cast<_DEVICE*>(handle));
    camera_local(static_cast<_DEVICE*>(handle))->table_filled = true;
#define RECORDING_FILL(slot, name) t->name = Entry<slot, decltype(CameraFtbl::name)>::fn;
    // The fill must precede the mode assignments below, or it would overwrite them with plain
    // entries.
    CAMERA_FTBL_SLOTS(RECORDING_FILL)
#undef RECORDING_FILL
    t->GetModeDescriptor = get_mode_descriptor;
    t->GetModeDescriptorEx = get_mode_descriptor_ex;
    t->GetCurrentModeDescriptorEx = get_current_mode_descriptor_ex;
    t->SetMode = set_mode;
}

// Indexes the table as an array of pointers, so slot must be a real one, not slot_of()'s -1. Only
// install() brings the entry back; reset() does not.
void clear_entry(void* handle, int slot) {
    auto** entries = reinterpret_cast<void**>(family_table(static_cast<_DEVICE*>(handle)));
    entries[slot] = nullptr;
}

void set_result(int slot, int result) {
    std::lock_guard hold(g_lock);
    g_results[slot] = result;
}

void reset() {
    std::lock_guard hold(g_lock);
    g_calls.clear();
    for (int i = 0; i < 74; ++i)
        g_results[i] = default_result(i);
    g_mode_count = 4;
}

void set_mode_count(uint32_t count) {
    g_mode_count = count;
}

// Returns a copy, so a test can walk the log while other threads add to it.
std::vector<RecordedCall> calls() {
    std::lock_guard hold(g_lock);
    return g_calls;
}

std::vector<int> slots_called() {
    std::vector<int> slots;
    // calls() takes g_lock itself; holding it here as well would deadlock, as std::mutex is not
    // recursive.
    for (const auto& c : calls())
        slots.push_back(c.slot);
    return slots;
}

int slot_of(const char* name) {
#define RECORDING_NAME(slot, n)                                                                                        \
    if (strcmp(name, #n) == 0) return slot;
    CAMERA_FTBL_SLOTS(RECORDING_NAME)
#undef RECORDING_NAME
    return -1;
}

} // namespace recording
