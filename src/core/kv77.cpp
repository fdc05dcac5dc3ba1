// The legacy kv77 entry points: forwarders, transport register and block access, and stubs.
#include "core/device.h"
#include "core/dispatch.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"

namespace {

// Null stands for a handle that device_is_valid turned down; the read entries report it as
// KV_ERR_INVALID_HANDLE. It does not ask who owns the camera, so a restricted process may still
// read.
_DEVICE* checked(void* handle) {
    return device_is_valid(handle) ? static_cast<_DEVICE*>(handle) : nullptr;
}

// Writes change the camera: a process that does not own it may only read.
int write_refusal(void* handle) {
    // 0 lets the write go on; another value is the error code that the write entries hand back
    // unchanged.
    return kv_check_handle(handle);
}

} // namespace

// Nothing calls it; it is kept for what links against the old generation's internals.
void kv77Abandon() {}

extern "C" {

TQ_API int kv77GetNumberDevices(const char* name, uint32_t* count) {
    return kvGetNumberDevices(name, count);
}
TQ_API int kv77GetDevice(uint32_t index, uint32_t* serial) {
    return kvGetDevice(index, serial);
}
// No HandleCall is made here: handle is the place for the new handle, so there is none yet to make
// the call on.
TQ_API int kv77Initialize(const char* name, uint32_t serial, void** handle) {
    return kvInitialize(name, serial, handle);
}
TQ_API int kv77Uninitialize(void* handle) {
    HandleCall call(handle);
    return kvUninitialize(handle);
}
TQ_API int kv77GetDLLVersion(uint32_t* version) {
    return kvGetDLLVersion(version);
}
// The forwarder makes a HandleCall and kvGetFWVersion makes another on the same handle, so
// HandleCall has to allow nesting within one thread. The same holds for the other getters below.
TQ_API int kv77GetFWVersion(void* handle, uint32_t* version) {
    HandleCall call(handle);
    return kvGetFWVersion(handle, version);
}
TQ_API int kv77GetSYSVersion(void* handle, uint32_t* version) {
    HandleCall call(handle);
    return kvGetSYSVersion(handle, version);
}
TQ_API int kv77GetModelName(void* handle, uint32_t* model) {
    HandleCall call(handle);
    return kvGetModelName(handle, model);
}
TQ_API int kv77GetHWN2(void* handle, uint32_t* value) {
    HandleCall call(handle);
    return kvGetHWN2(handle, value);
}
TQ_API int kv77GetSerialNumber(void* handle, uint32_t* serial) {
    HandleCall call(handle);
    return kvGetSerialNumber(handle, serial);
}
TQ_API int kv77IsDeviceExist(void* handle) {
    HandleCall call(handle);
    return kvIsDeviceExist(handle);
}

// Takes whatever address the caller names, where the kv getters each read a fixed one. It goes
// straight to the device's table and needs no camera context.
TQ_API int kv77ReadQlet(void* handle, uint32_t address, uint32_t* value) {
    HandleCall call(handle);
    _DEVICE* h = checked(handle);
    if (!h) return KV_ERR_INVALID_HANDLE;
    return h->ftbl.ReadQlet ? h->ftbl.ReadQlet(h, address, value) : KV_ERR_NOT_SUPPORTED;
}

// Ownership is checked before the table, so a restricted process gets the refusal even where the
// write entry is empty. The plain cast relies on kv_check_handle having accepted the handle.
TQ_API int kv77WriteQlet(void* handle, uint32_t address, uint32_t value) {
    HandleCall call(handle);
    if (int rc = write_refusal(handle)) return rc;
    _DEVICE* h = static_cast<_DEVICE*>(handle);
    return h->ftbl.WriteQlet ? h->ftbl.WriteQlet(h, address, value) : KV_ERR_NOT_SUPPORTED;
}

// The space, address, length and buffer reach the table entry unchanged: this layer sets no limit
// on length, and the buffer must have room for what is read.
TQ_API int kv77ReadBlockRaw(void* handle, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    HandleCall call(handle);
    _DEVICE* h = checked(handle);
    if (!h) return KV_ERR_INVALID_HANDLE;
    return h->ftbl.ReadBlockRaw ? h->ftbl.ReadBlockRaw(h, space, address, length, buffer) : KV_ERR_NOT_SUPPORTED;
}

TQ_API int kv77WriteBlockRaw(void* handle, uint16_t space, uint32_t address, uint32_t length, void* buffer) {
    HandleCall call(handle);
    if (int rc = write_refusal(handle)) return rc;
    _DEVICE* h = static_cast<_DEVICE*>(handle);
    return h->ftbl.WriteBlockRaw ? h->ftbl.WriteBlockRaw(h, space, address, length, buffer) : KV_ERR_NOT_SUPPORTED;
}

TQ_API int kv77ReadBlock(void* handle, uint32_t address, uint32_t length, void* buffer) {
    HandleCall call(handle);
    _DEVICE* h = checked(handle);
    if (!h) return KV_ERR_INVALID_HANDLE;
    return h->ftbl.ReadBlock ? h->ftbl.ReadBlock(h, address, length, buffer) : KV_ERR_NOT_SUPPORTED;
}

// Keeps the order of kv77WriteQlet: refusal first, then the cast, then the check for an empty
// entry. A new write entry must do the same, or a process that does not own the camera could
// change it.
TQ_API int kv77WriteBlock(void* handle, uint32_t address, uint32_t length, void* buffer) {
    HandleCall call(handle);
    if (int rc = write_refusal(handle)) return rc;
    _DEVICE* h = static_cast<_DEVICE*>(handle);
    return h->ftbl.WriteBlock ? h->ftbl.WriteBlock(h, address, length, buffer) : KV_ERR_NOT_SUPPORTED;
}

// The variadic signature lets one body stand for entry points with different parameters. The
// handle is not looked at and no HandleCall is made, so a null handle also gets
// KV_ERR_NOT_SUPPORTED, and output arguments keep their old contents.
#define KV77_NOT_SUPPORTED(name)                                                                                       \
    TQ_API int name(void*, ...) {                                                                                      \
        return KV_ERR_NOT_SUPPORTED;                                                                                   \
    }

// Each line defines one exported function. To give a stub a real body, take its line out of this
// list: names with C linkage cannot be overloaded, so a second definition with other parameters
// would clash, as would a declaration that still has the variadic form.
KV77_NOT_SUPPORTED(kv77BusReset)
KV77_NOT_SUPPORTED(kv77StartImageAcquisition)
KV77_NOT_SUPPORTED(kv77StartImageShooting)
KV77_NOT_SUPPORTED(kv77AcquireImage)
KV77_NOT_SUPPORTED(kv77AcquireFirstImage)
KV77_NOT_SUPPORTED(kv77StopImageAcquisition)
KV77_NOT_SUPPORTED(kv77IsImageReady)
KV77_NOT_SUPPORTED(kv77WaitForImage)
KV77_NOT_SUPPORTED(kv77GetLastTimeStamp)
KV77_NOT_SUPPORTED(kv77StartImageStreaming)
KV77_NOT_SUPPORTED(kv77StopImageStreaming)
KV77_NOT_SUPPORTED(kv77GetStreamingChunkSize)
KV77_NOT_SUPPORTED(kv77StartImageCapture)
KV77_NOT_SUPPORTED(kv77CaptureImage)
KV77_NOT_SUPPORTED(kv77StopImageCapture)
KV77_NOT_SUPPORTED(kv77GetModeCount)
KV77_NOT_SUPPORTED(kv77SetMode)
KV77_NOT_SUPPORTED(kv77SetModeEx)
KV77_NOT_SUPPORTED(kv77GetMode)
KV77_NOT_SUPPORTED(kv77SetExposure)
KV77_NOT_SUPPORTED(kv77GetExposure)
KV77_NOT_SUPPORTED(kv77SetTemperature)
KV77_NOT_SUPPORTED(kv77GetTemperature)
KV77_NOT_SUPPORTED(kv77GetCurrTemp)
KV77_NOT_SUPPORTED(kv77SetOffset)
KV77_NOT_SUPPORTED(kv77GetOffset)
KV77_NOT_SUPPORTED(kv77SetGain)
KV77_NOT_SUPPORTED(kv77GetGain)
KV77_NOT_SUPPORTED(kv77SetSerialNumber)
KV77_NOT_SUPPORTED(kv77GetModeExtension)
KV77_NOT_SUPPORTED(kv77GetModeShooting)
KV77_NOT_SUPPORTED(kv77EnableTrigger)
KV77_NOT_SUPPORTED(kv77SetTrigger)
KV77_NOT_SUPPORTED(kv77GetTrigger)
KV77_NOT_SUPPORTED(kv77PingTrigger)
KV77_NOT_SUPPORTED(kv77IsBufferOK)
KV77_NOT_SUPPORTED(kv77GetResolution)

} // extern "C"
