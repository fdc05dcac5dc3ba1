// The virtual B274 that a fuzz target opens once for its whole run, closed again when the process ends, so
// that its camera context does not stay behind in /dev/shm.
#pragma once

#include "core/device.h"
#include "tqcam/kv.h"

struct VirtualB274 {
    VirtualB274() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) handle = KV_NO_DEVICE;
    }
    ~VirtualB274() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
    VirtualB274(const VirtualB274&) = delete;
    VirtualB274& operator=(const VirtualB274&) = delete;
    bool open() const { return handle != KV_NO_DEVICE; }
    _DEVICE* device() const { return static_cast<_DEVICE*>(handle); }
    void* handle = KV_NO_DEVICE;
};
