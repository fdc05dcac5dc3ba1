// The producer's one way to the cameras: enumeration, the tq calls and the embedded files, as a table of calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

// Every camera, enumeration and resource call of the producer goes through this table, so that white-box
// tests can stand a fake camera interface in for the real one.
struct GentlBackend {
    int (*kvGetNumberDevices)(const char* name, uint32_t* count);
    int (*kvGetDevice)(uint32_t index, uint32_t* serial);
    int (*kvGetExtention)(void* handle, uint32_t code, uint32_t* value);
    int (*kvSetExtention)(void* handle, uint32_t code, uint32_t value);
    int (*tqOpenDevice)(uint32_t index, void** handle);
    int (*tqCloseDevice)(void* handle);
    int (*tqStartAcquisition)(void* handle);
    int (*tqStopAcquisition)(void* handle);
    int (*tqGetImage)(void* handle, uint32_t timeout_ms, TQ_IMG* image);
    int (*tqGetParamInt)(void* handle, const char* name, int* value);
    int (*tqGetParamFloat)(void* handle, const char* name, float* value);
    int (*tqGetParamString)(void* handle, const char* name, char* buffer, uint32_t size);
    int (*tqSetParamInt)(void* handle, const char* name, int value);
    int (*tqSetParamFloat)(void* handle, const char* name, float value);
    int (*tqSetParamString)(void* handle, const char* name, const char* value, uint32_t size);
    int (*kvGetBadPixelsList)(void* handle, BADPIXELSTATISTICS** list);
    size_t (*SizeofResource)(HMODULE module, int id);
    const void* (*LoadResource)(HMODULE module, int id);
};

// The table in use: the library's own camera interface unless a test has set another.
const GentlBackend& gentl_backend();

// White-box tests only: puts `backend` in place (it must outlive its use); nullptr restores the real one.
void gentl_set_backend(const GentlBackend* backend);
