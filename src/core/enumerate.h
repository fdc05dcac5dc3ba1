// Enumeration of cameras: list them into this process's list, or open the one with a serial number; and
// the start of a handle's close.
#pragma once

#include <cstdint>
#include <functional>

// open 0: list mode (count gets the number listed); open 1: open the camera with `serial` into
// *handle. mask selects transports: 0x02 USB 2.0, 0x08 virtual, 0x10 USB 3.0.
int kvEnumerateDevices(const char* name, uint32_t* count, int open, uint32_t serial, void** handle, uint32_t mask);

// The start of a handle's close, before anything of it is released: new calls on the handle are refused, the
// image calls waiting for a field on it end (with 45, as at a stop; the camera's field-ready event is set, so
// waits on its other handles in this process wake too and may find no field), `wake` ends the caller's own
// waits on it, and the calls inside are waited for.
// False when another thread closes the handle.
bool close_handle_calls(void* handle, const std::function<void()>& wake = {});
