// Enumeration of cameras, opening by serial number (kvInitialize) and closing (kvUninitialize).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/catalogue.h"
#include "core/context.h"
#include "core/enum_lock.h"
#include "core/enumerate.h"
#include "core/identify.h"
#include "core/status_thread.h"
#include "flashfs/kvfs_binding.h"
#include "tqcam/kv.h"
#include "transport/qlets.h"
#include "transport/transport.h"
#include "transport/virtual.h"

namespace {

constexpr int kMaxListed = 16;

// The USB transports in the order enumeration searches them.
constexpr uint8_t kUsbKinds[] = {kInterfaceUSB20, kInterfaceUSB30};

struct DevInfo {
    uint32_t serial;
    char instance_path[1024];
    char user_id[1024];
    uint32_t kind;
};

struct DevList {
    DevInfo dev_info[kMaxListed];
    uint32_t iDevices;
};

// The last list-mode enumeration of this process. A listing fills a list of its own under the enumeration lock and
// puts it in place whole, under this lock, which nothing else is taken under: a getter on another thread reads the
// list before or after the listing, never one half built, so no camera that is there goes missing from it.
std::mutex g_list_lock;
DevList g_list;

// A forked child: a getter of the parent's may have held the lock at the fork (the list itself is whole, as a fork
// waits for a listing in progress).
void list_lock_after_fork() {
    pthread_mutex_init(g_list_lock.native_handle(), nullptr);
}

const int g_list_fork_handler = pthread_atfork(nullptr, nullptr, list_lock_after_fork);

// The closer of the interface above the core (the tq interface's), handed down as the library starts.
std::atomic<InterfaceHandleCloser> g_interface_closer{nullptr};

// Binds the sensor driver of the handle's model: false for a model its transport does not know.
bool bind_sensor(_DEVICE* h, uint32_t model) {
    const CameraModel* row = catalogue_sensor(model, h->interface_kind);
    if (!row) return false;
    row->bind(h, row->sensor_type);
    return true;
}

void fill_transport_table(_DEVICE* h) {
    const Transport& t = transport_for(h->interface_kind);
    if (t.fill_table) t.fill_table(h);
}

// A new handle for an opened transport context; null (transport closed) when out of memory.
_DEVICE* build_handle(uint8_t kind, void* transport, bool with_resources) {
    _DEVICE* h = device_alloc();
    if (!h) {
        _DEVICE closer{};
        closer.interface_kind = kind;
        fill_transport_table(&closer);
        if (closer.ftbl.CloseDevice) closer.ftbl.CloseDevice(transport);
        return nullptr;
    }
    h->transport = transport;
    h->marker = kDeviceMarker;
    h->interface_kind = kind;
    if (with_resources) {
        const Transport& t = transport_for(kind);
        if (t.resource_mutex) h->resource_mutex = t.resource_mutex(transport);
        // The handle is zeroed: the path stays terminated.
        if (t.instance_path) strncpy(h->instance_path, t.instance_path(transport), sizeof h->instance_path - 1);
    }
    fill_transport_table(h);
    device_register(h);
    return h;
}

void close_transport(_DEVICE* h) {
    if (h->ftbl.CloseDevice) h->ftbl.CloseDevice(h->transport);
    h->resource_mutex = nullptr;
    h->transport = no_transport();
}

void free_handle(_DEVICE* h) {
    device_unregister(h);
    device_free(h);
}

void destroy_handle(_DEVICE* h) {
    close_transport(h);
    free_handle(h);
}

bool read_serial(_DEVICE* h, uint32_t* serial) {
    return h->ftbl.ReadQlet && h->ftbl.ReadQlet(h, kQletSerial, serial) == KV_SUCCESS;
}

void append(DevList& list, uint32_t serial, const char* path, const char* user_id, uint32_t kind) {
    if (list.iDevices >= kMaxListed) return;
    DevInfo& d = list.dev_info[list.iDevices++];
    d.serial = serial;
    memcpy(d.instance_path, path, sizeof d.instance_path);
    memset(d.user_id, 0, sizeof d.user_id);
    if (user_id) memcpy(d.user_id, user_id, sizeof d.user_id);
    d.kind = kind;
}

// Undoes the context binding of a handle whose open failed after binding.
void undo_binding(_DEVICE* h) {
    if (!h->camera) return;
    const bool nobody_left = std::atomic_ref<int32_t>(h->camera->iOpenHandles).load() == 0;
    unbind_camera_context(h, nobody_left);
}

// Binds the matching camera's handle to its context and sensor; 0 or the failure code.
int open_matching(_DEVICE* h, uint32_t serial) {
    int rc = kvCreateCameraContext(h, serial);
    if (rc != KV_SUCCESS) {
        TQ_LOG(4, "Could not create or open Camera Context\r\n");
        return rc == KV_ERR_TOO_MANY_CAMERAS ? rc : KV_ERR_CONTEXT_CREATE;
    }
    const bool simulated = transport_for(h->interface_kind).simulated;
    if (!simulated) {
        uint32_t model = 0;
        kvGetModelName(h, &model);
        if (!bind_sensor(h, model)) {
            TQ_LOG(4, "Unknown device\r\n");
            undo_binding(h);
            return KV_ERR_UNKNOWN_MODEL;
        }
    }
    ContextGuard camera(h, 0);
    CameraLocal* local = camera_local(h);
    if (!camera || !local) {
        undo_binding(h);
        return KV_ERR_NO_CONTEXT;
    }
    count_context_handle(h, 1);
    if (simulated) set_simulated_camera(camera.get());
    return KV_SUCCESS;
}

struct Search {
    bool open_mode;
    uint32_t serial;
    void** out;
    DevList* list; // list mode: the list being built
    bool matched = false;
    int result = KV_SUCCESS;
};

// Handles one opened transport context: lists it, or opens it when its serial matches.
// Answers true when the search is over.
bool visit(Search& s, uint8_t kind, void* transport) {
    _DEVICE* h = build_handle(kind, transport, true);
    if (!h) return false;
    uint32_t serial = 0;
    const Transport& t = transport_for(kind);
    if (!read_serial(h, &serial)) {
        if (!t.simulated) TQ_LOG(4, "Could not read camera serial number\r\n");
        destroy_handle(h);
        return false;
    }
    if (!s.open_mode) {
        TQ_LOG(2, "List #%d ID %08X\r\n", static_cast<int>(s.list->iDevices), serial);
        char user_id[1024] = {};
        if (t.user_id) t.user_id(h, user_id, sizeof user_id);
        user_id[sizeof user_id - 1] = '\0';
        append(*s.list, serial, h->instance_path, user_id, t.list_kind);
        destroy_handle(h);
        return false;
    }
    if (serial != s.serial) {
        destroy_handle(h);
        return false;
    }
    s.matched = true;
    s.result = open_matching(h, serial);
    if (s.result == KV_SUCCESS)
        *s.out = h;
    else
        destroy_handle(h);
    return true;
}

bool search_usb(Search& s, uint8_t kind, uint32_t max) {
    const Transport& t = transport_for(kind);
    uint16_t ids[kMaxListed];
    if (max > kMaxListed) max = kMaxListed;
    const uint32_t n = t.list ? t.list(ids, max) : 0;
    for (uint32_t i = 0; i < n && i < max; ++i) {
        void* ctx = t.open ? t.open(ids[i]) : nullptr;
        if (ctx == no_transport() || !ctx) continue;
        if (visit(s, kind, ctx)) return true;
    }
    return false;
}

// A USB 2.0 camera without its controller program takes it on a first open and then
// re-enumerates; the first pass lets every such camera do that before the real listing.
void first_open_pass(uint8_t kind) {
    const Transport& t = transport_for(kind);
    uint16_t ids[kMaxListed];
    const uint32_t n = t.list ? t.list(ids, kMaxListed) : 0;
    for (uint32_t i = 0; i < n && i < kMaxListed; ++i) {
        void* ctx = t.open ? t.open(ids[i]) : nullptr;
        if (ctx == no_transport() || !ctx) continue;
        _DEVICE* h = build_handle(kind, ctx, false);
        if (h) destroy_handle(h);
    }
}

} // namespace

bool close_handle_calls(void* handle, const std::function<void()>& wake) {
    if (!handle_close_begin(handle)) return false;
    // The field-ready event is the camera's: waits on its other handles wake too, and find no field.
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    if (local && local->field_ready) SetEvent(local->field_ready);
    if (wake) wake();
    handle_close_wait(handle);
    return true;
}

int kvEnumerateDevices(const char* name, uint32_t* count, int open, uint32_t serial, void** handle, uint32_t mask) {
    (void)g_list_fork_handler;
    if (forked_with_cameras()) {
        // The cameras are the parent's, served by its threads over its USB handles; any other camera would need the
        // USB machinery the child inherited in whatever state the parent's threads left it.
        TQ_LOG(4, "kvEnumerateDevices: this process was forked while its parent had cameras open; it lists and "
                  "opens no camera\r\n");
        if (!open) {
            std::lock_guard hold(g_list_lock);
            g_list.iDevices = 0;
            if (count) *count = 0;
        }
        return KV_ERR_ACCESS;
    }
    EnumLock lock;
    TQ_LOG(2, "kvEnumerateDevices enter PID %08X DID %08X\r\n", static_cast<unsigned>(getpid()), serial);
    // Large for a stack: one list, used under the enumeration lock only.
    static DevList building;
    if (!open) building = DevList{};
    Search s{open != 0, serial, handle, &building};
    if (is_virtual_camera_name(name)) {
        const Transport& t = transport_for(kInterfaceVirtual);
        if ((mask & kInterfaceVirtual) && t.open_named) {
            void* ctx = t.open_named(name);
            if (ctx && ctx != no_transport()) visit(s, kInterfaceVirtual, ctx);
        }
    } else {
        for (const uint8_t kind : kUsbKinds) {
            if (!(mask & kind)) continue;
            if (transport_for(kind).first_open_pass) first_open_pass(kind);
            if (search_usb(s, kind, s.open_mode ? kMaxListed : kMaxListed - building.iDevices)) break;
        }
    }
    if (!open) {
        std::lock_guard hold(g_list_lock);
        g_list = building;
    }
    if (!open && count) *count = building.iDevices;
    TQ_LOG(2, "kvEnumerateDevices exit PID %08X\r\n", static_cast<unsigned>(getpid()));
    if (open && !s.matched) return KV_ERR_NO_CAMERA;
    return s.result;
}

void set_interface_handle_closer(InterfaceHandleCloser closer) {
    g_interface_closer.store(closer);
}

int close_device_handle(void* handle) {
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    auto* h = static_cast<_DEVICE*>(handle);
    _CAMERA* camera = kvAcquireCameraContext(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    // Calls of other threads on the handle use it, its context and this process's objects of the camera: none of
    // them goes while one is inside. A close that another thread began is that thread's to finish.
    if (!close_handle_calls(h)) {
        kvReleaseCameraContext(h, camera, 0);
        return KV_ERR_INVALID_HANDLE;
    }
    // The flash file system keeps the handle its camera's flash was bound through: it lets go of it here, while the
    // handle still reaches the flash to unmount the volumes.
    kvfs_device_closing(h);

    // A worker started on this handle runs on it until it has ended, whatever the running flag says: a stop on
    // another handle of the camera clears the flag and then joins the worker, and this stop waits for that join.
    if (std::atomic_ref<int32_t>(h->worker_running).load()) kvStopAcquisition(h);
    // A bus-speed thread runs on the handle that started it: it must end before the handle is freed.
    if (h->bus_speed_started) kvStopBusSpeed(h);
    // Handles of processes that were killed do not keep the camera open.
    {
        EnumLock lock;
        discount_dead_users(camera);
    }
    // The status thread's own close takes the enumeration lock, so it is stopped first: when only
    // its handle would be left, or when it has ended already (then it is only joined). Only the
    // process that started it stops it.
    if (camera_status_recorded(h) &&
        (!status_running(camera) || std::atomic_ref<int32_t>(camera->iOpenHandles).load() == 2))
        camera_status_stop(h);

    {
        EnumLock lock;
        const int32_t left = count_context_handle(h, -1);
        if (left == 0) {
            const Transport& t = transport_for(h->interface_kind);
            if (t.last_close) t.last_close(h);
            kvReleaseCameraContext(h, camera, 0);
            kvCleanupCameraContext(h);
        } else {
            kvReleaseCameraContext(h, camera, 0);
            unbind_camera_context(h, false); // unmaps only when this process has no handle left on it
        }
        close_transport(h);
    }
    // The handle leaves the live set only after the lock is given back: while any handle is
    // live, unloading keeps the process-wide mutexes (a status thread may be closing here).
    free_handle(h);
    return KV_SUCCESS;
}

extern "C" {

TQ_API int kvInitialize(const char* name, uint32_t serial, void** handle) {
    if (!handle) return KV_ERR_INVALID_ARG;
    *handle = KV_NO_DEVICE;
    return kvEnumerateDevices(name, nullptr, 1, serial, handle, kEnumerateAll);
}

TQ_API int kvUninitialize(void* handle) {
    HandleCall call(handle);
    TQ_LOG(2, "kvUninitialize\n");
    // A device handle of the interface above goes by its closer, which releases what that interface's open made.
    int status = KV_SUCCESS;
    if (InterfaceHandleCloser closer = g_interface_closer.load(); closer && closer(handle, &status)) return status;
    return close_device_handle(handle);
}

TQ_API int kvGetNumberDevices(const char* name, uint32_t* count) {
    if (!count) return KV_ERR_INVALID_ARG;
    return kvEnumerateDevices(name, count, 0, 0, nullptr, kEnumerateAll);
}

TQ_API int kvGetDevice(uint32_t index, uint32_t* serial) {
    if (!serial) return KV_ERR_INVALID_ARG;
    std::lock_guard hold(g_list_lock);
    if (index >= g_list.iDevices) return KV_ERR_INVALID_HANDLE;
    *serial = g_list.dev_info[index].serial;
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceInstancePathById(uint32_t index, char* buffer, uint32_t length) {
    if (!buffer || length == 0 || length > 1024) return KV_ERR_INVALID_ARG;
    std::lock_guard hold(g_list_lock);
    if (index >= g_list.iDevices) return KV_ERR_INVALID_HANDLE;
    const DevInfo& d = g_list.dev_info[index];
    copy_text_cut(buffer, length, d.instance_path, sizeof d.instance_path);
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceUserIDById(uint32_t index, char* buffer, uint32_t length) {
    if (!buffer || length == 0 || length > 1024) return KV_ERR_INVALID_ARG;
    std::lock_guard hold(g_list_lock);
    if (index >= g_list.iDevices) return KV_ERR_INVALID_HANDLE;
    const DevInfo& d = g_list.dev_info[index];
    copy_text_cut(buffer, length, d.user_id, sizeof d.user_id);
    return KV_SUCCESS;
}

TQ_API int kvGetModelFamilyById(uint32_t index, uint32_t* kind) {
    std::lock_guard hold(g_list_lock);
    if (index >= g_list.iDevices) return KV_ERR_INVALID_HANDLE;
    if (!kind) return KV_ERR_INVALID_ARG;
    *kind = g_list.dev_info[index].kind;
    return KV_SUCCESS;
}

} // extern "C"
