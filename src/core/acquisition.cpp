// Acquisition control (the family worker thread) and the bus-speed measurement thread.
#include "core/acquisition.h"

#include <atomic>
#include <cmath>
#include <new>

#include "core/dispatch.h"
#include "imaging/averaging.h"

namespace {

constexpr uint32_t kStartPollMs = 5;
constexpr uint32_t kJoinWaitMs = 10000;
constexpr int kJoinWaits = 31;
constexpr uint32_t kJoinStepMs = 10;

// One kind of thread the camera runs on request: the worker or the bus-speed thread.
struct ThreadItems {
    HANDLE& record;
    int32_t& running;
    int32_t& start_status;
};

ThreadItems worker_items(KvAttach& a) {
    return {a.local().worker_thread, a.cam()->bAcquisitionRunning, a.cam()->iWorkerStartStatus};
}

ThreadItems bus_items(KvAttach& a) {
    return {a.local().bus_speed_thread, a.cam()->bBusSpeedRunning, a.cam()->iBusSpeedStartStatus};
}

// Joins a recorded thread: at most 31 waits of 10 s. Answers false when it did not end; it is then let
// go rather than waited for without end.
bool join_recorded(HANDLE& record) {
    if (!record) return true;
    bool ended = false;
    for (int i = 0; i < kJoinWaits && !ended; ++i)
        ended = WaitPolled(record, kJoinWaitMs, kJoinStepMs) != WAIT_TIMEOUT;
    if (ended)
        CloseHandle(record);
    else
        DetachThread(record);
    record = nullptr;
    return ended;
}

// A family thread runs for the handle that started it, whose close stops it: its calls on the handle pass
// while the handle closes.
struct HandleThreadStart {
    LPTHREAD_START_ROUTINE entry;
    _DEVICE* handle;
};

uint32_t run_for_handle(void* arg) {
    const HandleThreadStart start = *static_cast<HandleThreadStart*>(arg);
    delete static_cast<HandleThreadStart*>(arg);
    const HandleThread serves(start.handle);
    return start.entry(start.handle);
}

// Starts the thread and waits until it reports running or a start status.
int start_thread(KvAttach& a, ThreadItems items, LPTHREAD_START_ROUTINE entry) {
    if (a.local().status_wake) SetEvent(a.local().status_wake); // apply pending mode requests at once
    std::atomic_ref<int32_t> running(items.running), status(items.start_status);
    if (running.load()) return KV_ERR_BUSY;
    // A thread that ended by itself may still be releasing the field ring: a new one must not start
    // beside it.
    if (!join_recorded(items.record)) return KV_ERR_TIMEOUT;
    status = 0;
    auto* start = new (std::nothrow) HandleThreadStart{entry, a.dev()};
    HANDLE t = start ? CreateThread(nullptr, 0, run_for_handle, start, 0, nullptr) : nullptr;
    if (!t) {
        delete start;
        return KV_ERR_NO_MEMORY;
    }
    items.record = t;
    for (;;) {
        if (running.load() || status.load()) break;
        uint32_t code = STILL_ACTIVE;
        GetExitCodeThread(t, &code);
        if (code != STILL_ACTIVE) {
            // Ended without reporting: its exit code, or "not running" when that is 0.
            if (status.load()) break;
            CloseHandle(t);
            items.record = nullptr;
            return code ? static_cast<int>(code) : KV_ERR_NOT_ACQUIRING;
        }
        Sleep(kStartPollMs);
    }
    return status.load();
}

// Clears the running flag and joins the thread, also one that is ending by itself. Answers false when
// it did not end within the bound.
bool stop_thread(ThreadItems items) {
    std::atomic_ref<int32_t>(items.running) = 0;
    return join_recorded(items.record);
}

// The camera has one stream, which the worker and the bus-speed thread each take whole: a thread of the other kind
// whose running flag is set holds it (41). One that ended by itself, or is ending, is joined first, so that its
// stream is down before another starts. Called under the acquisition mutex, which every start and stop of either
// thread holds: the check and the start that follows it are one step to the other kind's calls.
int claim_stream(ThreadItems other) {
    if (std::atomic_ref<int32_t>(other.running).load()) return KV_ERR_BUSY;
    return join_recorded(other.record) ? KV_SUCCESS : KV_ERR_TIMEOUT;
}

bool measures_bus(int32_t family) {
    return family == kFamilyKF || family == kFamilyKD || family == 6;
}

} // namespace

namespace {

// Averages the camera's current frame in place when averaging is on.
int averaging_frame_step(_CAMERA* camera) {
    if (!camera || !camera->averaging.dwEnable) return KV_SUCCESS;
    CameraLocal* local = camera_local_of(camera);
    if (!local) return KV_SUCCESS;
    average_frame(camera->averaging, local->averaging, local->current_frame, camera->iModelFamily == kFamilyKV);
    return KV_SUCCESS;
}

std::atomic<AveragingStep> g_averaging_step{averaging_frame_step};

} // namespace

int run_averaging_step(_CAMERA* camera) {
    return g_averaging_step.load()(camera);
}

void set_averaging_step(AveragingStep step) {
    g_averaging_step = step ? step : averaging_frame_step;
}

uint32_t black_level_word(double level) {
    if (!(level > 0.0)) return 0;
    if (level >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(level);
}

// The calls that start and stop a thread attach without the state lock and let go of a caller's hold: they wait
// for a thread that takes it (a worker as it starts and ends), and the acquisition mutex comes before it. They
// take it for their own steps.
int start_acquisition(void* handle, const FirstFrameUse& use) {
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    StateLockReleased released(handle);
    MutexGuard serial(a.local().acquisition_mutex, INFINITE);
    if (!serial.held()) return KV_ERR_TIMEOUT;
    // A measurement of the link streams the camera's test data: no image stream beside it.
    if (int rc = claim_stream(bus_items(a))) return rc;
    {
        StateLock state(handle);
        if (std::atomic_ref<int32_t>(a.cam()->bAcquisitionRunning).load()) return KV_ERR_BUSY;
        if (!a.table().WorkerThread) return KV_ERR_NOT_SUPPORTED;
        // Before the worker runs: the pages are faulted in while nothing else wants the core.
        ready_first_frame(a.dev(), a.cam(), use);
    }
    return start_thread(a, worker_items(a), a.table().WorkerThread);
}

extern "C" {

TQ_API int kvStartAcquisition(void* handle) {
    HandleCall call(handle);
    return start_acquisition(handle, FirstFrameUse{});
}

TQ_API int kvStopAcquisition(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    StateLockReleased released(handle);
    MutexGuard serial(a.local().acquisition_mutex, INFINITE);
    if (!serial.held()) return KV_ERR_TIMEOUT;
    const bool ended = stop_thread(worker_items(a));
    StateLock state(handle);
    if (!ended) a.cam()->iWorkerResult = KV_ERR_TIMEOUT;
    return a.cam()->iWorkerResult;
}

TQ_API int kvIsAcquisition(void* handle) {
    HandleCall call(handle);
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    return std::atomic_ref<int32_t>(a.cam()->bAcquisitionRunning).load();
}

TQ_API int kvStartBusSpeed(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    StateLockReleased released(handle);
    MutexGuard serial(a.local().acquisition_mutex, INFINITE);
    if (!serial.held()) return KV_ERR_TIMEOUT;
    if (int rc = claim_stream(worker_items(a))) return rc;
    if (!a.table().BusSpeedThread) return KV_ERR_NOT_SUPPORTED;
    const int rc = start_thread(a, bus_items(a), a.table().BusSpeedThread);
    if (a.local().bus_speed_thread) a.dev()->bus_speed_started = 1;
    return rc;
}

TQ_API int kvStopBusSpeed(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    StateLockReleased released(handle);
    MutexGuard serial(a.local().acquisition_mutex, INFINITE);
    if (!serial.held()) return KV_ERR_TIMEOUT;
    stop_thread(bus_items(a));
    a.dev()->bus_speed_started = 0;
    return KV_SUCCESS;
}

TQ_API int kvTuneBusSpeed(void* handle, uint32_t* speed, int32_t* errors, uint32_t duration_ms) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!speed || !errors) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    _CAMERA* c = a.cam();
    {
        StateLock state(handle);
        if (!measures_bus(c->iModelFamily)) {
            *speed = static_cast<uint32_t>(c->iBusSpeed);
            *errors = 0;
            return KV_SUCCESS;
        }
    }
    // Nobody waits for the measurement to end: other calls go on meanwhile. A start of acquisition meanwhile answers
    // 41, as the measurement's thread holds the camera's stream until kvStopBusSpeed has joined it.
    StateLockReleased released(handle);
    if (int rc = kvStartBusSpeed(handle)) return rc;
    const uint32_t start = timeGetTime();
    bool closing = false;
    while (static_cast<int32_t>(timeGetTime() - start) < static_cast<int32_t>(duration_ms)) {
        // A close of the handle ends the measurement rather than waiting for it.
        closing = handle_closing(handle);
        if (closing) break;
        Sleep(1);
    }
    // The stop and the reading of what the stopped thread left are one step to the other starts of either thread:
    // a measurement started in between would otherwise be read half-way, before it measured.
    MutexGuard serial(a.local().acquisition_mutex, INFINITE);
    if (!serial.held()) return KV_ERR_TIMEOUT;
    stop_thread(bus_items(a));
    a.dev()->bus_speed_started = 0;
    if (closing) return KV_ERR_INVALID_HANDLE;
    StateLock state(handle);
    *speed = static_cast<uint32_t>(std::atomic_ref<int32_t>(c->iMeasuredBusSpeed).load());
    *errors = std::atomic_ref<int32_t>(c->iBusErrors).load();
    // The thread leaves a status when it measured nothing (the camera sent no data or went away): a failure, not a
    // speed of 0 reported as a measurement.
    return std::atomic_ref<int32_t>(c->iBusSpeedStartStatus).load();
}

TQ_API int kvGetAvailableBusSpeed(void* handle, int32_t* speed, int32_t* errors) {
    HandleCall call(handle);
    if (!speed || !errors) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The bus-speed thread writes both while it runs, without the state lock.
    *speed = std::atomic_ref<int32_t>(a.cam()->iMeasuredBusSpeed).load();
    *errors = std::atomic_ref<int32_t>(a.cam()->iBusErrors).load();
    return KV_SUCCESS;
}

TQ_API int kvGetBusSpeed(void* handle, int32_t* speed) {
    HandleCall call(handle);
    if (!speed) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *speed = a.cam()->iBusSpeed;
    return KV_SUCCESS;
}

TQ_API int kvSetBusSpeed(void* handle, int32_t speed) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    a.cam()->iBusSpeed = speed;
    return KV_SUCCESS;
}

} // extern "C"
