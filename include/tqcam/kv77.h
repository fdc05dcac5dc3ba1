/* Legacy kv77 interface: forwarders to the kv interface, register and block access, and entry
   points of an older generation that answer KV_ERR_NOT_SUPPORTED (12). */
#ifndef TQCAM_KV77_H
#define TQCAM_KV77_H

#include <stdint.h>

#include "tq_export.h"

/* Lets callers written against the older names keep one set of entry points. A session starts with
   kv77Initialize, which hands back the handle that the device-specific calls take as first
   argument, and ends with kv77Uninitialize. Enumeration and the library version need no handle.
   Results are int codes, with data coming back through pointer arguments, so the code has to be
   checked before the data is used. */
TQ_EXTERN_C_BEGIN

/* Forwarders: same arguments and results as the kv function of the same name. */
TQ_API int kv77GetNumberDevices(const char* name, uint32_t* count);
TQ_API int kv77GetDevice(uint32_t index, uint32_t* serial);
/* Takes the address of the caller's handle variable, while the later calls take its value. Both
   convert to void* silently, so passing &handle to a later call still compiles. */
TQ_API int kv77Initialize(const char* name, uint32_t serial, void** handle);
TQ_API int kv77Uninitialize(void* handle);
TQ_API int kv77GetDLLVersion(uint32_t* version);
TQ_API int kv77GetFWVersion(void* handle, uint32_t* version);
TQ_API int kv77GetSYSVersion(void* handle, uint32_t* version);
TQ_API int kv77GetModelName(void* handle, uint32_t* model);
TQ_API int kv77GetHWN2(void* handle, uint32_t* value);
TQ_API int kv77GetSerialNumber(void* handle, uint32_t* serial);
TQ_API int kv77IsDeviceExist(void* handle);

/* Camera registers and blocks through the handle's transport; 12 when it has no such operation. */
TQ_API int kv77ReadQlet(void* handle, uint32_t address, uint32_t* value);
TQ_API int kv77WriteQlet(void* handle, uint32_t address, uint32_t value);
/* space is a separate 16-bit argument ahead of the address; kv77ReadBlock has no such parameter,
   so the two argument lists are not interchangeable. */
TQ_API int kv77ReadBlockRaw(void* handle, uint16_t space, uint32_t address, uint32_t length, void* buffer);
TQ_API int kv77WriteBlockRaw(void* handle, uint16_t space, uint32_t address, uint32_t length, void* buffer);
TQ_API int kv77ReadBlock(void* handle, uint32_t address, uint32_t length, void* buffer);
/* buffer is not const although it is the source, so C++ callers holding const data need a cast. */
TQ_API int kv77WriteBlock(void* handle, uint32_t address, uint32_t length, void* buffer);

/* Not supported: whatever they are given, they answer 12. */
TQ_API int kv77BusReset(void* handle, ...);
/* The ellipsis accepts any argument list after the handle, so old call sites compile unchanged,
   but the compiler checks none of those arguments. */
TQ_API int kv77StartImageAcquisition(void* handle, ...);
TQ_API int kv77StartImageShooting(void* handle, ...);
TQ_API int kv77AcquireImage(void* handle, ...);
TQ_API int kv77AcquireFirstImage(void* handle, ...);
TQ_API int kv77StopImageAcquisition(void* handle, ...);
TQ_API int kv77IsImageReady(void* handle, ...);
/* The answer never changes, so a loop that retries until it gets 0 would not end. */
TQ_API int kv77WaitForImage(void* handle, ...);
TQ_API int kv77GetLastTimeStamp(void* handle, ...);
TQ_API int kv77StartImageStreaming(void* handle, ...);
TQ_API int kv77StopImageStreaming(void* handle, ...);
TQ_API int kv77GetStreamingChunkSize(void* handle, ...);
TQ_API int kv77StartImageCapture(void* handle, ...);
TQ_API int kv77CaptureImage(void* handle, ...);
TQ_API int kv77StopImageCapture(void* handle, ...);
TQ_API int kv77GetModeCount(void* handle, ...);
TQ_API int kv77SetMode(void* handle, ...);
TQ_API int kv77SetModeEx(void* handle, ...);
TQ_API int kv77GetMode(void* handle, ...);
TQ_API int kv77SetExposure(void* handle, ...);
TQ_API int kv77GetExposure(void* handle, ...);
TQ_API int kv77SetTemperature(void* handle, ...);
TQ_API int kv77GetTemperature(void* handle, ...);
TQ_API int kv77GetCurrTemp(void* handle, ...);
TQ_API int kv77SetOffset(void* handle, ...);
TQ_API int kv77GetOffset(void* handle, ...);
TQ_API int kv77SetGain(void* handle, ...);
TQ_API int kv77GetGain(void* handle, ...);
TQ_API int kv77SetSerialNumber(void* handle, ...);
TQ_API int kv77GetModeExtension(void* handle, ...);
TQ_API int kv77GetModeShooting(void* handle, ...);
TQ_API int kv77EnableTrigger(void* handle, ...);
TQ_API int kv77SetTrigger(void* handle, ...);
TQ_API int kv77GetTrigger(void* handle, ...);
TQ_API int kv77PingTrigger(void* handle, ...);
/* 12 is non-zero: a plain truth test, as in if (kv77IsBufferOK(h)), takes the branch. Compare with
   the code instead; the same goes for kv77IsImageReady. */
TQ_API int kv77IsBufferOK(void* handle, ...);
TQ_API int kv77GetResolution(void* handle, ...);

TQ_EXTERN_C_END

#endif
