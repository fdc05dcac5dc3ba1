// _DEVICE: the per-process device handle of one open camera, and the handle check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "transport/device_ftbl.h"

struct _CAMERA;

constexpr uint32_t kDeviceMarker = 0xDEDABABA;

// Interface kinds (the same bit values as the enumeration mask).
constexpr uint8_t kInterfaceUSB20 = 2;
constexpr uint8_t kInterfaceVirtual = 8;
constexpr uint8_t kInterfaceUSB30 = 16;
constexpr uint32_t kEnumerateAll = 31;

// Access modes of a handle to its camera context.
constexpr int32_t kAccessOwner = 0;
constexpr int32_t kAccessRestricted = 2; // another live process owns the context

// The sensor abstraction layer's context of a USB 3.0 camera.
struct SAL_ctx_t {
    _DEVICE* device;
    _CAMERA* camera;
    uint32_t sensor_type;
};

struct _DEVICE {
    void* transport;       // the transport's context; -1 once closed
    uint32_t marker;       // kDeviceMarker
    HANDLE resource_mutex; // borrowed from the USB transport context; none for virtual cameras
    DeviceFtbl ftbl;
    uint32_t serial;
    uint8_t interface_kind;
    int32_t worker_running;    // a family worker thread started for this handle runs
    int32_t bus_speed_started; // a bus-speed thread was started with this handle (it runs on the handle)
    HANDLE mapping;            // shared-memory mapping of the camera context
    _CAMERA* camera;
    int32_t access;
    char instance_path[1024];
    SAL_ctx_t sal;
};

static_assert(sizeof(_DEVICE) == 1320, "_DEVICE layout");
static_assert(offsetof(_DEVICE, ftbl) == 24);
static_assert(offsetof(_DEVICE, serial) == 232);
static_assert(offsetof(_DEVICE, mapping) == 248);
static_assert(offsetof(_DEVICE, instance_path) == 268);
static_assert(offsetof(_DEVICE, sal) == 1296);

inline void* no_transport() {
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}
inline _DEVICE* no_device() {
    return reinterpret_cast<_DEVICE*>(static_cast<intptr_t>(-1));
}

// The handle check of every kv and kv77 entry point: the pointer must be a live handle of this
// process (nothing is read through any other pointer) with the marker set. A handle that is closing is
// live only for the calls let in before (HandleCall), for the thread that closes it and for the threads
// that work for it (HandleThread).
bool device_is_valid(const void* handle);
// Memory of a new handle, zeroed (null when none is left), and its release. No two handles of a process
// ever share an address, so a handle kept after its close never names a camera opened later.
_DEVICE* device_alloc();
void device_free(_DEVICE* h);
// Registers a new handle (after it is fully built) or removes one (before it is freed).
void device_register(_DEVICE* h);
void device_unregister(_DEVICE* h);

// ---- Calls on a handle ----------------------------------------------------------------------------------
// Every exported kv and tq call that takes a device handle constructs a HandleCall first and is inside the
// handle until it returns. A close shuts new calls out, lets the waiting ones end, and frees nothing until
// the calls inside have left. A call that finds the handle closing is not let in: the handle's checks then
// fail for it as for a closed handle, so it answers what a call on a closed handle answers. A call made
// inside another call on the same handle, or by the closing thread, passes without counting.
class HandleCall {
  public:
    explicit HandleCall(const void* handle);
    ~HandleCall();
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;

  private:
    const void* handle_;
    bool passed_ = false;  // this object holds the thread's pass for the handle
    bool counted_ = false; // and the close waits for it
};

// Held for its whole life by a thread that a call on the handle started and that the handle's close stops
// (the worker and bus-speed threads): its calls on the handle pass while the handle closes, and the close
// does not wait for them, as it stops the thread itself.
class HandleThread {
  public:
    explicit HandleThread(const void* handle);
    ~HandleThread();
    HandleThread(const HandleThread&) = delete;
    HandleThread& operator=(const HandleThread&) = delete;

  private:
    const void* handle_;
    bool pushed_ = false;
};

// The start of a close: from now on new calls on the handle are refused. False when the handle is not
// live or another thread closes it; true for the thread that closes it (again).
bool handle_close_begin(const void* handle);
// Waits until no call is inside the handle but the closing thread's own.
void handle_close_wait(const void* handle);
// A close of the handle has begun: waits inside calls on it end (as a stop ends them).
bool handle_closing(const void* handle);
// Test helper: the calls inside the handle that its close waits for.
int device_calls_inside(const void* handle);

// LockResourceAccess / unLockResourceAccess: the device's resource mutex, 5000 ms.
int LockResourceAccess(_DEVICE* h);
int unLockResourceAccess(_DEVICE* h);

// Holds the device's resource mutex for a scope (nothing when `take` is false); false when it could
// not be had.
class ResourceLock {
  public:
    explicit ResourceLock(_DEVICE* h, bool take = true)
        : h_(take && LockResourceAccess(h) ? h : nullptr), ok_(!take || h_) {}
    ~ResourceLock() {
        if (h_) unLockResourceAccess(h_);
    }
    ResourceLock(const ResourceLock&) = delete;
    ResourceLock& operator=(const ResourceLock&) = delete;
    explicit operator bool() const { return ok_; }

  private:
    _DEVICE* h_;
    bool ok_;
};
