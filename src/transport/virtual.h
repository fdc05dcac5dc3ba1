// The virtual transport: four fixed camera names that answer register reads without hardware.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _DEVICE;

// Serial numbers and model codes of the virtual cameras.
struct VirtualCamera {
    const char* name;
    char model[5];
    uint32_t serial;
};
extern const VirtualCamera kVirtualCameras[4];

// True when `name` is one of the four virtual camera names (exact, case-sensitive).
bool is_virtual_camera_name(const char* name);
// The name of the virtual camera with this serial number, or null.
const char* virtual_camera_name(uint32_t serial);

void* OpenDeviceVIRT(const char* name); // transport context, or -1 as a pointer
_DEVICE* DVIRT_InitFtbl(_DEVICE* h);

// Runs after the virtual transport filled a handle's table, on every virtual open of the process (a
// camera double takes over the operations; the close stays the transport's). nullptr: none.
using VirtualTableHook = void (*)(_DEVICE* h);
void set_virtual_table_hook(VirtualTableHook hook);
