// The camera status thread: presence check, pending mode uploads and cooling, every 100 ms.
#include "core/status_thread.h"

#include <mutex>
#include <new>

#include "core/context.h"
#include "core/dispatch.h"
#include "core/enumerate.h"
#include "transport/virtual.h"

namespace {

constexpr uint32_t kRoundMs = 100;
constexpr uint32_t kPollMs = 5;

struct StatusArgs {
    uint32_t serial;
    uint8_t interface_kind;
    HANDLE wake; // the camera's (CameraLocal::status_wake), set as it starts: the first round runs at once
};

// The thread opens its own handle through the transport of the handle that started it; a
// virtual camera is found only by its name.
uint32_t CameraStatusThread(void* arg) {
    const StatusArgs args = *static_cast<StatusArgs*>(arg);
    delete static_cast<StatusArgs*>(arg);
    const char* name = args.interface_kind == kInterfaceVirtual ? virtual_camera_name(args.serial) : "";
    void* own = KV_NO_DEVICE;
    int rc = kvEnumerateDevices(name, nullptr, 1, args.serial, &own, args.interface_kind);
    if (rc != KV_SUCCESS) return static_cast<uint32_t>(rc);
    _CAMERA* camera = kvAcquireCameraContext(own, 0);
    if (!camera) {
        kvUninitialize(own);
        return KV_ERR_NO_CONTEXT;
    }
    const HANDLE wake = args.wake;
    std::atomic_ref<int32_t> running(camera->bStatusRunning);
    running = 1;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    while (running.load()) {
        WaitForSingleObject(wake, kRoundMs);
        // A round reads and changes the camera's state: under the state lock. Its waiters are served in turn and
        // nobody holds it while waiting for this thread, so the wait ends; a stop asked for meanwhile ends the loop.
        StateLock state(own);
        if (!running.load()) break;
        // Gone, or nobody but this thread left on the camera: end, so that the last close tears down.
        if (kvIsDeviceExist(own) != 0 || std::atomic_ref<int32_t>(camera->iOpenHandles).load() <= 1) {
            running = 0;
            break;
        }
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(own));
        if (t && t->LoadTG) t->LoadTG(static_cast<_DEVICE*>(own), camera);
        if (t && t->Cooler) t->Cooler(static_cast<_DEVICE*>(own), camera);
    }
    kvReleaseCameraContext(own, camera, 0);
    kvUninitialize(own);
    return 0;
}

// Guards the thread records: an application thread and the status thread itself may stop it.
std::mutex g_record_lock;

// Takes the thread out of the process's record; whoever takes it ends it. The wake event stays with the record.
HANDLE take_thread(CameraLocal* local) {
    std::lock_guard hold(g_record_lock);
    const HANDLE thread = local->status_thread;
    local->status_thread = nullptr;
    return thread;
}

// The same, only when the recorded thread is the calling one (its own close); null otherwise.
HANDLE take_own_thread(CameraLocal* local) {
    std::lock_guard hold(g_record_lock);
    const HANDLE thread = local->status_thread;
    if (!thread || !IsCurrentThread(thread)) return nullptr;
    local->status_thread = nullptr;
    return thread;
}

} // namespace

bool camera_status_recorded(const _DEVICE* h) {
    CameraLocal* local = camera_local(h);
    std::lock_guard hold(g_record_lock);
    return local && local->status_thread;
}

// A stop lets the thread end by clearing the camera's running flag, and waits for it; a new thread sets the flag as
// it begins. So the starts and stops of a camera's thread take turns, under the camera's acquisition mutex (which
// serialises the other threads' starts and stops too, and comes before the state lock: a caller's hold is let go, as
// the thread's rounds take it). Beside each other, a start's new thread set the flag again before the thread being
// stopped saw it cleared, which then ran on while its stop waited for it; and two starts each made a thread.
int camera_status_start(_DEVICE* h) {
    CameraLocal* local = camera_local(h);
    _CAMERA* camera = h->camera;
    if (!local || !camera) return KV_ERR_NO_CONTEXT;
    // The thread runs in the process that brought the camera up: another process's thread would drive the camera's
    // modes and cooling beside the owner's, and its start and stop would clear the running flag the owner's reads.
    if (h->access != kAccessOwner) {
        TQ_LOG(4, "StartCameraStatus: camera %08X is owned by another process, which runs its status thread\n",
               h->serial);
        return KV_ERR_ACCESS;
    }
    if (!local->status_wake) return KV_ERR_NO_MEMORY;
    StateLockReleased released(h);
    MutexGuard turn(local->acquisition_mutex, INFINITE);
    if (!turn.held()) return KV_ERR_TIMEOUT;
    {
        std::lock_guard hold(g_record_lock);
        // A thread that ended by itself is joined before a new one starts.
        if (local->status_thread && WaitForSingleObject(local->status_thread, 0) != WAIT_OBJECT_0) return KV_SUCCESS;
    }
    if (HANDLE ended = take_thread(local)) CloseHandle(ended);

    std::atomic_ref<int32_t> running(camera->bStatusRunning);
    running = 0;
    // The first round runs at once; what requests set while no thread ran counts as that one round.
    ResetEvent(local->status_wake);
    SetEvent(local->status_wake);
    auto* args = new (std::nothrow) StatusArgs{h->serial, h->interface_kind, local->status_wake};
    HANDLE thread = nullptr;
    {
        std::lock_guard hold(g_record_lock);
        thread = args ? CreateThread(nullptr, 0, CameraStatusThread, args, 0, nullptr) : nullptr;
        local->status_thread = thread;
    }
    if (!thread) {
        delete args;
        return KV_ERR_NO_MEMORY;
    }
    for (;;) {
        if (running.load()) break;
        uint32_t code = STILL_ACTIVE;
        GetExitCodeThread(thread, &code);
        if (code != STILL_ACTIVE) {
            if (HANDLE early = take_thread(local)) CloseHandle(early);
            return static_cast<int>(code);
        }
        Sleep(kPollMs);
    }
    Sleep(kPollMs);
    return KV_SUCCESS;
}

int camera_status_stop(_DEVICE* h) {
    CameraLocal* local = camera_local(h);
    if (!local) return KV_SUCCESS;
    // The thread's own close: it cannot wait for itself, nor for its turn behind a stop that waits for it.
    if (const HANDLE own = take_own_thread(local)) {
        if (h->camera) std::atomic_ref<int32_t>(h->camera->bStatusRunning).store(0);
        SetEvent(local->status_wake);
        DetachThread(own);
        return KV_SUCCESS;
    }
    if (!camera_status_recorded(h)) return KV_SUCCESS; // nothing to stop (a restricted process starts none)
    // The thread's rounds take the state lock: a caller's hold is let go while it ends.
    StateLockReleased released(h);
    MutexGuard turn(local->acquisition_mutex, INFINITE);
    if (!turn.held()) return KV_SUCCESS;
    const HANDLE thread = take_thread(local);
    if (!thread) return KV_SUCCESS;
    if (h->camera) std::atomic_ref<int32_t>(h->camera->bStatusRunning).store(0);
    SetEvent(local->status_wake); // the stop is seen at once, not after the round's wait
    CloseHandle(thread);          // waits for the thread to end
    return KV_SUCCESS;
}

extern "C" TQ_API int StartCameraStatus(void* handle, void* camera, int start) {
    HandleCall call(handle);
    (void)camera;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    auto* h = static_cast<_DEVICE*>(handle);
    return start ? camera_status_start(h) : camera_status_stop(h);
}
