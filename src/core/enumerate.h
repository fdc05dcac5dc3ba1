// Enumeration of cameras: list them into this process's list, or open the one with a serial number; and
// a handle's close.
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

// A handle that an interface above the core gave out (the tq interface's device handles) carries what that
// interface's open made for it, whichever call closes it (kvUninitialize, kv77Uninitialize or the interface's own
// close). The interface hands its closer down as the library starts; every close runs it first. For a handle of its
// own it releases what its open made, closes the handle with close_device_handle and answers true with that
// status; for any other handle, or one whose close another thread began, it does nothing and answers false.
using InterfaceHandleCloser = bool (*)(void* handle, int* status);
void set_interface_handle_closer(InterfaceHandleCloser closer); // nullptr: no interface above
// The core's close of a handle (kvUninitialize without the interface's part), for a thread inside a call on it.
int close_device_handle(void* handle);
