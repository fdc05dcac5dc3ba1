// Enumeration of cameras: list them into this process's list, or open the one with a serial number.
#pragma once

#include <cstdint>

// open 0: list mode (count gets the number listed); open 1: open the camera with `serial` into
// *handle. mask selects transports: 0x02 USB 2.0, 0x08 virtual, 0x10 USB 3.0.
int kvEnumerateDevices(const char* name, uint32_t* count, int open, uint32_t serial, void** handle, uint32_t mask);
