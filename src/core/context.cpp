// Camera contexts in shared memory: create or attach, owner takeover, attach/release, cleanup.
#include "core/context.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/tq_device_setup.h"
#include "imaging/averaging.h"

namespace {

DevLinkEntry DevLink[kDevLinkEntries];
// DevLink changes under the enumeration lock; this guards the lookups that run beside it.
std::mutex g_devlink_lock;

unsigned id32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void context_object_name(uint32_t serial, char* name, size_t size) {
    snprintf(name, size, "tqcam_%08X", serial);
}

DevLinkEntry* find_by_camera(const _CAMERA* camera) {
    for (auto& e : DevLink)
        if (e.in_use && e.camera == camera) return &e;
    return nullptr;
}

void close_handle(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

// The pending mode requests: a circular list of heap nodes.
void free_mode_list(tXMODE*& head) {
    tXMODE* node = head;
    while (node) {
        tXMODE* next = node->pNext;
        free(node);
        node = next == head ? nullptr : next;
    }
    head = nullptr;
}

// This process's objects of one context: synchronisation objects and heap blocks it made.
void release_local(CameraLocal& local) {
    free_mode_list(local.mode_list);
    release_field_ring(local);
    release_parked_fields(local);
    release_frame_buffers(local);
    close_handle(local.context_mutex);
    close_handle(local.frame_processing_done);
    close_handle(local.field_merges_done);
    close_handle(local.field_ring_mutex);
    close_handle(local.mode_mutex);
    close_handle(local.set_mode_complete);
    close_handle(local.acquisition_mutex);
    close_handle(local.stream_switch_mutex);
    close_handle(local.field_ready);
    close_handle(local.new_mode);
    close_handle(local.snapshot[0]);
    close_handle(local.snapshot[1]);
    // Threads still recorded here were not stopped; they must not be waited for now. A status thread left so may
    // still wait on its wake event, which then stays.
    for (HANDLE* t : {&local.status_thread, &local.worker_thread, &local.bus_speed_thread})
        if (*t) DetachThread(*t);
    if (!local.status_thread) close_handle(local.status_wake);
    free(local.bad_pixels);
    free(local.kd_calibration[0]);
    free(local.kd_calibration[1]);
    local = CameraLocal{};
}

bool make_local_objects(CameraLocal& local, int32_t access) {
    local.context_mutex = CreateMutex(nullptr, 0, nullptr);
    // The state lock: calls that take it again and again (an image loop) must keep the status thread's rounds out
    // no longer than their turn.
    if (local.context_mutex) MutexServeInTurn(local.context_mutex);
    local.frame_processing_done = CreateEvent(nullptr, 1, 1, nullptr);
    local.field_merges_done = CreateEvent(nullptr, 1, 1, nullptr);
    if (access != kAccessOwner) return local.context_mutex && local.frame_processing_done && local.field_merges_done;
    local.field_ring_mutex = CreateMutex(nullptr, 0, nullptr);
    local.mode_mutex = CreateMutex(nullptr, 0, nullptr);
    local.set_mode_complete = CreateEvent(nullptr, 1, 0, nullptr);
    local.acquisition_mutex = CreateMutex(nullptr, 0, nullptr);
    local.stream_switch_mutex = CreateMutex(nullptr, 0, nullptr);
    // The ring's events are the camera's, shared by all its handles: made here, before any handle reaches the record,
    // so that a close or a wait on one handle never meets another handle's worker making them.
    local.field_ready = CreateEvent(nullptr, 1, 0, nullptr);
    local.new_mode = CreateEvent(nullptr, 1, 0, nullptr);
    // The status thread's wake (auto-reset) likewise: a mode request or a start on any handle sets it without the lock
    // that guards the thread's record, while another handle's close may stop the thread. Each status thread of the
    // camera waits on this one event; it is closed only with the record.
    local.status_wake = CreateEvent(nullptr, 0, 0, nullptr);
    return local.context_mutex && local.frame_processing_done && local.field_merges_done && local.field_ring_mutex &&
           local.mode_mutex && local.set_mode_complete && local.acquisition_mutex && local.stream_switch_mutex &&
           local.field_ready && local.new_mode && local.status_wake;
}

void clear_binding(_DEVICE* h) {
    h->mapping = nullptr;
    h->camera = nullptr;
}

ContextUser* users_of(_CAMERA* camera) {
    return reinterpret_cast<ContextUser*>(reinterpret_cast<uint8_t*>(camera) + sizeof(_CAMERA));
}

ContextUser* user_entry(_CAMERA* camera, pid_t pid, bool add) {
    ContextUser* users = users_of(camera);
    ContextUser* free_entry = nullptr;
    for (int i = 0; i < kContextUsers; ++i) {
        if (users[i].pid == pid) return &users[i];
        if (!free_entry && users[i].pid == 0) free_entry = &users[i];
    }
    if (!add || !free_entry) return nullptr;
    *free_entry = ContextUser{static_cast<int32_t>(pid), 0, 0};
    return free_entry;
}

// Another live process has the context mapped.
bool others_attached(_CAMERA* camera, pid_t self) {
    const ContextUser* users = users_of(camera);
    for (int i = 0; i < kContextUsers; ++i)
        if (users[i].pid != 0 && users[i].pid != self && users[i].handles > 0) return true;
    return false;
}

// The owner died while other processes use the context: this process takes over the owner's role
// and keeps what they rely on. The dead owner's threads and locks are gone with it.
void take_over_owner_role(_CAMERA* camera) {
    std::atomic_ref<int32_t>(camera->bAcquisitionRunning) = 0;
    std::atomic_ref<int32_t>(camera->bBusSpeedRunning) = 0;
    std::atomic_ref<int32_t>(camera->bStatusRunning) = 0;
    std::atomic_ref<uint32_t>(camera->dwFrameLock) = 0;
}

} // namespace

void release_frame_buffers(CameraLocal& local) {
    free(local.current_frame);
    local.current_frame = nullptr;
    free(local.processed_frame);
    local.processed_frame = nullptr;
    free(local.plane_buffer);
    local.plane_buffer = nullptr;
    release_reserve(local.frame_reserve);
    release_reserve(local.bitmap_reserve);
    release_reserve(local.merged_reserve);
    release_averaging(local.averaging);
}

void park_frame_buffers(CameraLocal& local) {
    tFLW* frame = local.current_frame;
    local.current_frame = nullptr;
    if (frame && frame->capacity > 0)
        park_reserve(local.merged_reserve, frame, static_cast<size_t>(frame->capacity));
    else
        free(frame);
    auto* processed = static_cast<CW*>(local.processed_frame);
    local.processed_frame = nullptr;
    if (processed && processed->allocated > 0)
        park_reserve(local.frame_reserve, processed, static_cast<size_t>(processed->allocated));
    else
        free(processed);
    free(local.plane_buffer);
    local.plane_buffer = nullptr;
    release_averaging(local.averaging);
}

void park_field_ring(CameraLocal& local) {
    if (local.ring)
        for (uint32_t i = 0; i < local.ring_slots; ++i)
            for (tBlockReserve& parked : local.parked_fields)
                if (local.ring[i] && !parked.block && local.ring[i]->capacity > 0) {
                    park_reserve(parked, local.ring[i], static_cast<size_t>(local.ring[i]->capacity));
                    local.ring[i] = nullptr;
                }
    release_field_ring(local);
}

void release_parked_fields(CameraLocal& local) {
    for (tBlockReserve& parked : local.parked_fields)
        release_reserve(parked);
}

void release_field_ring(CameraLocal& local) {
    if (local.ring)
        for (uint32_t i = 0; i < local.ring_slots; ++i)
            free(local.ring[i]);
    free(local.ring);
    local.ring = nullptr;
    local.ring_slots = 0;
}

void SetPCAMERAdefaults(_CAMERA* camera) {
    KVFILTER& f = camera->filter;
    f.format = 0;
    f.red_gain = f.green_gain = f.blue_gain = 1.0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            f.matrix[r][c] = r == c ? 1.0 : 0.0;
    f.sharpness = 0.0;
    f.gamma_y = 1.0;
    f.gamma_c = 0.0;
    f.bits = 8;
    for (int i = 0; i < 3; ++i)
        camera->defaultMatrix[i][i] = 1.0;
    camera->defaultWB[0] = camera->defaultWB[1] = camera->defaultWB[2] = 1.0;
}

int kvCreateCameraContext(void* handle, uint32_t serial) {
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    auto* h = static_cast<_DEVICE*>(handle);
    const pid_t self = getpid();
    std::unique_lock hold(g_devlink_lock);

    for (auto& e : DevLink) {
        if (!e.in_use || e.serial != serial) continue;
        switch (h->interface_kind) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
            break;
        default:
            return KV_ERR_UNKNOWN_MODEL;
        }
        h->serial = serial;
        h->mapping = e.mapping;
        h->camera = e.camera;
        h->access = e.camera->ownerPID == self ? kAccessOwner : kAccessRestricted;
        TQ_LOG(2, "found camera context: dwID=%08x ptr=%08X processID=%08X\n", serial, id32(e.camera),
               static_cast<unsigned>(self));
        return KV_SUCCESS;
    }

    char name[32];
    context_object_name(serial, name, sizeof name);
    HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       static_cast<uint32_t>(kContextObjectSize), name);
    auto* camera = mapping ? static_cast<_CAMERA*>(MapViewOfFile(mapping, 0, 0, 0, 0)) : nullptr;
    if (!camera) {
        if (mapping) CloseHandle(mapping);
        return KV_ERR_NO_MEMORY;
    }
    h->mapping = mapping;
    h->camera = camera;
    h->serial = serial;

    discount_dead_users(camera);
    bool kept = false; // the settings of a context others use stay as they are
    const pid_t owner = camera->ownerPID;
    if (owner != 0 && owner != self && process_ended(owner)) camera->ownerPID = 0;
    if (camera->ownerPID == 0) {
        // Cleared only when no other live process uses it: they keep their view and their counts.
        if (others_attached(camera, self)) {
            TQ_LOG(4, "taking over camera context: dwID=%08x processID=%08X\n", serial, static_cast<unsigned>(self));
            take_over_owner_role(camera);
            kept = true;
        } else {
            memset(static_cast<void*>(camera), 0, kContextObjectSize);
        }
        h->access = kAccessOwner;
    } else {
        h->access = camera->ownerPID == self ? kAccessOwner : kAccessRestricted;
    }
    std::atomic_ref<uint32_t>(camera->dwAcquireCount).fetch_add(1);

    DevLinkEntry* entry = nullptr;
    for (auto& e : DevLink)
        if (!e.in_use) {
            entry = &e;
            break;
        }
    if (!entry) {
        TQ_LOG(4, "Too many devices\r\n");
        std::atomic_ref<uint32_t>(camera->dwAcquireCount).fetch_sub(1);
        // An object nobody owns or uses would otherwise stay behind in /dev/shm.
        const bool unused = camera->ownerPID == 0 && std::atomic_ref<int32_t>(camera->iOpenHandles).load() == 0;
        if (unused && !others_attached(camera, self)) shm_unlink_name(name);
        CloseHandle(mapping);
        clear_binding(h);
        return KV_ERR_TOO_MANY_CAMERAS;
    }
    TQ_LOG(2, "Telqa Camera API V4.01.16\n");
    TQ_LOG(2, "Adding camera context: dwID=%08x  ptr=%08X processID=%08X\n", serial, id32(camera),
           static_cast<unsigned>(self));

    CameraLocal local{};
    if (!make_local_objects(local, h->access)) {
        release_local(local);
        CloseHandle(mapping);
        clear_binding(h);
        TQ_LOG(4, "Couldn't create semaphore/mutex\r\n");
        return KV_ERR_NO_MEMORY;
    }
    local.table_from_model = kept;
    entry->serial = serial;
    entry->in_use = 1;
    entry->mapping = mapping;
    entry->camera = camera;
    entry->local = local;

    if (h->access == kAccessOwner) {
        camera->dwSerial = serial;
        camera->iWorkerResult = 0;
        camera->ownerPID = self;
        if (!kept) SetPCAMERAdefaults(camera);
    }
    return KV_SUCCESS;
}

_CAMERA* kvAcquireCameraContext(void* handle, int lock) {
    if (!device_is_valid(handle)) return nullptr;
    auto* h = static_cast<_DEVICE*>(handle);
    _CAMERA* camera = h->camera;
    if (!camera) return nullptr;
    if (lock) {
        CameraLocal* local = camera_local(h);
        if (!local || !local->context_mutex) return nullptr;
        for (;;) {
            const uint32_t r = WaitForSingleObject(local->context_mutex, 1000);
            if (r == WAIT_OBJECT_0) break;
            if (r != WAIT_TIMEOUT) return nullptr; // a failed wait must not pass for a taken lock
            // A thread the handle's close shut out waits no longer: the close does not wait for it, and the holder
            // of the lock may be waiting for the close.
            if (!device_is_valid(handle)) return nullptr;
        }
        LockMultipleProcessAccess(0);
    }
    const uint32_t n = std::atomic_ref<uint32_t>(camera->dwAcquireCount).fetch_add(1) + 1;
    TQ_LOG(2, "Context open: %d\n", static_cast<int>(n));
    return camera;
}

int kvReleaseCameraContext(void* handle, _CAMERA* camera, int lock) {
    if (!camera) return 0;
    // The lock taken is given back even when the handle's check fails by now (a close began since, and the thread
    // is not inside a call on the handle): found through the camera, not the handle, so that it is never left held.
    if (lock) {
        unLockMultipleProcessAccess(0);
        CameraLocal* local = camera_local_of(camera);
        if (local && local->context_mutex) ReleaseMutex(local->context_mutex);
    }
    if (!device_is_valid(handle)) return 0;
    const uint32_t n = std::atomic_ref<uint32_t>(camera->dwAcquireCount).fetch_sub(1) - 1;
    TQ_LOG(2, "Context close: %d\n", static_cast<int>(n));
    return KV_ERR_CONTEXT_CREATE;
}

void unbind_camera_context(_DEVICE* h, bool last_user) {
    std::unique_lock hold(g_devlink_lock);
    DevLinkEntry* entry = h->camera ? find_by_camera(h->camera) : nullptr;
    if (!entry) {
        clear_binding(h);
        return;
    }
    _CAMERA* camera = entry->camera;
    if (last_user) {
        TQ_LOG(2, "deleting camera context: dwID=%08x, ptr=%08x processID=%08X\n", entry->serial, id32(camera),
               static_cast<unsigned>(getpid()));
        if (h->ftbl.Cleanup) h->ftbl.Cleanup(h, camera);
    } else if (entry->local.handles > 0) {
        clear_binding(h); // other handles of this process still use the context
        return;
    }
    release_local(entry->local);
    // This process leaves the context; its owner role goes with it, so that the next process to open
    // the camera takes the role over instead of being restricted by a process that no longer uses it.
    if (camera->ownerPID == getpid()) camera->ownerPID = 0;
    if (ContextUser* me = user_entry(camera, getpid(), false)) *me = ContextUser{};
    if (last_user) {
        // No handle of any process is left: the object goes, whoever recorded ownership, so that
        // the next open of the camera starts fresh instead of meeting a stale owner.
        camera->ownerPID = 0;
        char name[32];
        context_object_name(entry->serial, name, sizeof name);
        shm_unlink_name(name);
    }
    CloseHandle(entry->mapping);
    *entry = DevLinkEntry{};
    clear_binding(h);
}

void kvCleanupCameraContext(void* handle) {
    if (!device_is_valid(handle)) return;
    unbind_camera_context(static_cast<_DEVICE*>(handle), true);
}

CameraLocal* camera_local(const _DEVICE* h) {
    if (!h || !h->camera) return nullptr;
    std::lock_guard hold(g_devlink_lock);
    DevLinkEntry* e = find_by_camera(h->camera);
    return e ? &e->local : nullptr;
}

StreamSwitch::StreamSwitch(const _DEVICE* h) : local_(camera_local(h)) {
    if (local_ && local_->stream_switch_mutex)
        held_ = WaitForSingleObject(local_->stream_switch_mutex, INFINITE) == WAIT_OBJECT_0;
}

StreamSwitch::~StreamSwitch() {
    if (held_) ReleaseMutex(local_->stream_switch_mutex);
}

CameraLocal* camera_local_of(const _CAMERA* camera) {
    std::lock_guard hold(g_devlink_lock);
    return camera_local_of_locked(camera);
}

std::unique_lock<std::mutex> lock_camera_bindings() {
    return std::unique_lock(g_devlink_lock);
}

bool camera_keeps_bad_pixels(const BADPIXELSTATISTICS* list) {
    if (!list) return false;
    std::lock_guard hold(g_devlink_lock);
    // A camera's own list (this process's view of it, or its record in the shared context) is known by its address:
    // its records pointer is changed under the camera's state lock, which is not held here, and the shared slot may
    // hold another process's address.
    for (const DevLinkEntry& e : DevLink)
        if (list == &e.local.bad_pixel_view || (e.in_use && list == &e.camera->badPixels)) return true;
    const BADPIXEL* records = list->records;
    if (!records) return false;
    for (const DevLinkEntry& e : DevLink)
        if (e.in_use && e.local.bad_pixels == records) return true;
    return false;
}

CameraLocal* camera_local_of_locked(const _CAMERA* camera) {
    if (!camera) return nullptr;
    DevLinkEntry* e = find_by_camera(camera);
    return e ? &e->local : nullptr;
}

CameraFtbl* family_table(const _DEVICE* h) {
    CameraLocal* local = camera_local(h);
    return local ? &local->table : nullptr;
}

void discount_dead_users(_CAMERA* camera) {
    if (!camera) return;
    ContextUser* users = users_of(camera);
    for (int i = 0; i < kContextUsers; ++i) {
        if (users[i].pid == 0 || !process_ended(users[i].pid)) continue;
        TQ_LOG(4, "process %08X ended with %d handles of camera %08x open\n", static_cast<unsigned>(users[i].pid),
               static_cast<int>(users[i].handles), camera->dwSerial);
        std::atomic_ref<int32_t>(camera->iOpenHandles).fetch_sub(users[i].handles);
        // The tq interface's opens of the process end with it too: the next process's open is then
        // counted as the first when it is.
        std::atomic_ref<uint32_t> tq_opens(tq_device_setup(camera).dwOpenCount);
        const uint32_t dead = users[i].tq_opens > 0 ? static_cast<uint32_t>(users[i].tq_opens) : 0;
        uint32_t n = tq_opens.load();
        while (!tq_opens.compare_exchange_weak(n, n > dead ? n - dead : 0)) {
        }
        users[i] = ContextUser{};
    }
}

void count_tq_open(_CAMERA* camera, int delta) {
    if (!camera) return;
    if (ContextUser* me = user_entry(camera, getpid(), false)) me->tq_opens += delta;
}

int32_t count_context_handle(_DEVICE* h, int delta) {
    _CAMERA* camera = h->camera;
    if (!camera) return 0;
    discount_dead_users(camera);
    if (CameraLocal* local = camera_local(h)) local->handles += delta;
    if (ContextUser* me = user_entry(camera, getpid(), delta > 0)) {
        me->handles += delta;
        if (me->handles <= 0) *me = ContextUser{};
    }
    return std::atomic_ref<int32_t>(camera->iOpenHandles).fetch_add(delta) + delta;
}

int devlink_entries_in_use() {
    std::lock_guard hold(g_devlink_lock);
    int n = 0;
    for (const auto& e : DevLink)
        n += e.in_use ? 1 : 0;
    return n;
}
