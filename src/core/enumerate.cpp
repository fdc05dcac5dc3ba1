// Enumeration of cameras, opening by serial number (kvInitialize) and closing (kvUninitialize).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmos/kf_sensor.h"
#include "core/status_thread.h"
#include "core/context.h"
#include "core/enum_lock.h"
#include "core/enumerate.h"
#include "sal/sal.h"
#include "transport/device_ftbl.h"
#include "transport/transport.h"
#include "transport/virtual.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kQletSerial = 0x4858;
constexpr int kMaxListed = 16;

// List kinds of dev_info entries.
constexpr uint32_t kListUSB20 = 2;
constexpr uint32_t kListVirtual = 4;
constexpr uint32_t kListUSB30 = 5;

struct DevInfo {
    uint32_t serial;
    char instance_path[1024];
    char user_id[1024];
    uint32_t kind;
};

// The last list-mode enumeration of this process; written under the enumeration lock.
DevInfo dev_info[kMaxListed];
uint32_t iDevices;

constexpr uint32_t model_code(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

struct SensorBinding {
    uint32_t model;
    uint32_t sensor_type;
};

constexpr SensorBinding kUsb30Sensors[] = {
    {model_code("KDNO"), kSensorVITA1300}, {model_code("KDEV"), kSensorEV76C560}, {model_code("KDER"), kSensorEV76C560},
    {model_code("KDE2"), kSensorEV76C570}, {model_code("KD2C"), kSensorCMV2000},  {model_code("KD26"), kSensorCMV2000},
    {model_code("KD4C"), kSensorCMV2000},  {model_code("KD46"), kSensorCMV2000},  {model_code("KD42"), kSensorCMV2000},
    {model_code("KD3C"), kSensorCMV300},
};

void fill_transport_table(_DEVICE* h) {
    if (h->interface_kind == kInterfaceVirtual) {
        DVIRT_InitFtbl(h);
        return;
    }
    const UsbTransport& t = usb_transport(h->interface_kind);
    if (t.fill_table) t.fill_table(h);
}

// A new handle for an opened transport context; null (transport closed) when out of memory.
_DEVICE* build_handle(uint8_t kind, void* transport, bool with_usb_resources) {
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
    if (kind == kInterfaceVirtual) {
        strcpy(h->instance_path, "Virtual");
    } else if (with_usb_resources) {
        const UsbTransport& t = usb_transport(kind);
        if (t.resource_mutex) h->resource_mutex = t.resource_mutex(transport);
        if (t.instance_path) memcpy(h->instance_path, t.instance_path(transport), sizeof h->instance_path);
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

void append(uint32_t serial, const char* path, const char* user_id, uint32_t kind) {
    if (iDevices >= kMaxListed) return;
    DevInfo& d = dev_info[iDevices++];
    d.serial = serial;
    memcpy(d.instance_path, path, sizeof d.instance_path);
    memset(d.user_id, 0, sizeof d.user_id);
    if (user_id) memcpy(d.user_id, user_id, sizeof d.user_id);
    d.kind = kind;
}

// Undoes the context binding of a handle whose open failed after binding.
void undo_binding(_DEVICE* h) {
    if (!h->camera) return;
    const bool nobody_left = h->camera->iOpenHandles == 0;
    unbind_camera_context(h, nobody_left);
}

// Binds the matching camera's handle to its context and sensor; 0 or the failure code.
int open_matching(_DEVICE* h, uint32_t serial) {
    int rc = kvCreateCameraContext(h, serial);
    if (rc != KV_SUCCESS) {
        TQ_LOG(4, "Could not create or open Camera Context\r\n");
        return rc == KV_ERR_TOO_MANY_CAMERAS ? rc : KV_ERR_CONTEXT_CREATE;
    }
    if (h->interface_kind != kInterfaceVirtual) {
        uint32_t model = 0;
        kvGetModelName(h, &model);
        bool bound = false;
        if (h->interface_kind == kInterfaceUSB20) {
            if (model == model_code("KF9J")) {
                KF_MT9J_InitFtbl(h);
                bound = true;
            } else if (model == model_code("KF9P")) {
                KF_MT9P_InitFtbl(h);
                bound = true;
            }
        } else {
            for (const auto& b : kUsb30Sensors)
                if (b.model == model) {
                    SAL_tqCAM_InitFtbl(h, b.sensor_type);
                    bound = true;
                    break;
                }
        }
        if (!bound) {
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
    if (h->interface_kind == kInterfaceVirtual) camera->bSimulation = 1;
    return KV_SUCCESS;
}

struct Search {
    bool open_mode;
    uint32_t serial;
    void** out;
    bool matched = false;
    int result = KV_SUCCESS;
};

// Handles one opened transport context: lists it, or opens it when its serial matches.
// Answers true when the search is over.
bool visit(Search& s, uint8_t kind, void* transport) {
    _DEVICE* h = build_handle(kind, transport, true);
    if (!h) return false;
    uint32_t serial = 0;
    if (!read_serial(h, &serial)) {
        if (kind != kInterfaceVirtual) TQ_LOG(4, "Could not read camera serial number\r\n");
        destroy_handle(h);
        return false;
    }
    if (!s.open_mode) {
        if (kind == kInterfaceUSB20) {
            TQ_LOG(2, "List #%d ID %08X\r\n", static_cast<int>(iDevices), serial);
            append(serial, h->instance_path, nullptr, kListUSB20);
        } else if (kind == kInterfaceUSB30) {
            char user_id[1024] = {};
            const UsbTransport& t = usb_transport(kind);
            if (t.user_id) t.user_id(h, user_id, sizeof user_id);
            user_id[sizeof user_id - 1] = '\0';
            append(serial, h->instance_path, user_id, kListUSB30);
        } else {
            append(serial, h->instance_path, nullptr, kListVirtual);
        }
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
    const UsbTransport& t = usb_transport(kind);
    uint16_t ids[kMaxListed];
    if (max > kMaxListed) max = kMaxListed;
    const uint32_t n = t.list ? t.list(ids, max) : 0;
    for (uint32_t i = 0; i < n && i < max; ++i) {
        void* ctx = t.open(ids[i]);
        if (ctx == no_transport() || !ctx) continue;
        if (visit(s, kind, ctx)) return true;
    }
    return false;
}

// A USB 2.0 camera without its controller program takes it on a first open and then
// re-enumerates; the first pass lets every such camera do that before the real listing.
void usb20_first_pass() {
    const UsbTransport& t = usb_transport(kInterfaceUSB20);
    uint16_t ids[kMaxListed];
    const uint32_t n = t.list ? t.list(ids, kMaxListed) : 0;
    for (uint32_t i = 0; i < n && i < kMaxListed; ++i) {
        void* ctx = t.open(ids[i]);
        if (ctx == no_transport() || !ctx) continue;
        _DEVICE* h = build_handle(kInterfaceUSB20, ctx, false);
        if (h) destroy_handle(h);
    }
}

} // namespace

int kvEnumerateDevices(const char* name, uint32_t* count, int open, uint32_t serial, void** handle, uint32_t mask) {
    EnumLock lock;
    TQ_LOG(2, "kvEnumerateDevices enter PID %08X DID %08X\r\n", static_cast<unsigned>(getpid()), serial);
    if (!open) {
        memset(dev_info, 0, sizeof dev_info);
        iDevices = 0;
    }
    Search s{open != 0, serial, handle};
    if (is_virtual_camera_name(name)) {
        if (mask & kInterfaceVirtual) {
            void* ctx = OpenDeviceVIRT(name);
            if (ctx != no_transport()) visit(s, kInterfaceVirtual, ctx);
        }
    } else {
        bool done = false;
        if (mask & kInterfaceUSB20) {
            usb20_first_pass();
            done = search_usb(s, kInterfaceUSB20, kMaxListed);
        }
        if (!done && (mask & kInterfaceUSB30))
            search_usb(s, kInterfaceUSB30, s.open_mode ? kMaxListed : kMaxListed - iDevices);
    }
    if (!open && count) *count = iDevices;
    TQ_LOG(2, "kvEnumerateDevices exit PID %08X\r\n", static_cast<unsigned>(getpid()));
    if (open && !s.matched) return KV_ERR_NO_CAMERA;
    return s.result;
}

extern "C" {

TQ_API int kvInitialize(const char* name, uint32_t serial, void** handle) {
    if (!handle) return KV_ERR_INVALID_ARG;
    *handle = KV_NO_DEVICE;
    return kvEnumerateDevices(name, nullptr, 1, serial, handle, kEnumerateAll);
}

TQ_API int kvUninitialize(void* handle) {
    TQ_LOG(2, "kvUninitialize\n");
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    auto* h = static_cast<_DEVICE*>(handle);
    _CAMERA* camera = kvAcquireCameraContext(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;

    if (std::atomic_ref<int32_t>(camera->bAcquisitionRunning).load() && h->worker_running) kvStopAcquisition(h);
    // Handles of processes that were killed do not keep the camera open.
    {
        EnumLock lock;
        discount_dead_users(camera);
    }
    // The status thread's own close takes the enumeration lock, so it is stopped first: when only
    // its handle would be left, or when it has ended already (then it is only joined). Only the
    // process that started it stops it.
    const bool status_running = std::atomic_ref<int32_t>(camera->bStatusRunning).load() != 0;
    if (camera_status_recorded(h) && (!status_running || camera->iOpenHandles == 2)) camera_status_stop(h);

    {
        EnumLock lock;
        const int32_t left = count_context_handle(h, -1);
        if (left == 0) {
            if (h->interface_kind == kInterfaceUSB20 || h->interface_kind == kInterfaceUSB30) {
                const UsbTransport& t = usb_transport(h->interface_kind);
                void* sensors = t.sensor_table ? t.sensor_table(h->transport) : nullptr;
                if (sensors && h->interface_kind == kInterfaceUSB20) {
                    auto* s = static_cast<SensorFtbl20*>(sensors);
                    if (s->DisableSensor) s->DisableSensor(h);
                } else if (sensors) {
                    auto* s = static_cast<SensorFtbl30*>(sensors);
                    if (s->DisableSensor) s->DisableSensor(h);
                    if (s->DisableDevice) s->DisableDevice(h);
                }
            }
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

TQ_API int kvGetNumberDevices(const char* name, uint32_t* count) {
    if (!count) return KV_ERR_INVALID_ARG;
    return kvEnumerateDevices(name, count, 0, 0, nullptr, kEnumerateAll);
}

TQ_API int kvGetDevice(uint32_t index, uint32_t* serial) {
    if (!serial) return KV_ERR_INVALID_ARG;
    if (index >= iDevices) return KV_ERR_INVALID_HANDLE;
    *serial = dev_info[index].serial;
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceInstancePathById(uint32_t index, char* buffer, uint32_t length) {
    if (!buffer || length == 0 || length > 1024) return KV_ERR_INVALID_ARG;
    if (index >= iDevices) return KV_ERR_INVALID_HANDLE;
    memcpy(buffer, dev_info[index].instance_path, length);
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceUserIDById(uint32_t index, char* buffer, uint32_t length) {
    if (!buffer || length == 0 || length > 1024) return KV_ERR_INVALID_ARG;
    if (index >= iDevices) return KV_ERR_INVALID_HANDLE;
    memcpy(buffer, dev_info[index].user_id, length);
    return KV_SUCCESS;
}

TQ_API int kvGetModelFamilyById(uint32_t index, uint32_t* kind) {
    if (index >= iDevices) return KV_ERR_INVALID_HANDLE;
    if (!kind) return KV_ERR_INVALID_ARG;
    *kind = dev_info[index].kind;
    return KV_SUCCESS;
}

} // extern "C"
