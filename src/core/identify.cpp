// Identification: model code, serial and version registers, model names, instance path, presence.
#include <algorithm>
#include <cstring>

#include "core/context.h"
#include "core/dispatch.h"
#include "core/identify.h"
#include "transport/qlets.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kQletFirmware = 0x4834;
constexpr uint32_t kQletVersion12 = 12;
constexpr uint32_t kQletVersion13 = 13;
constexpr uint32_t kExtensionHardwareVersion = 1007;

_DEVICE* as_device(void* handle) {
    return static_cast<_DEVICE*>(handle);
}

// The table entry may be empty: the read then answers KV_ERR_NOT_SUPPORTED and leaves *value as it
// was. Handle and output must have been checked by the caller.
int read_qlet(_DEVICE* h, uint32_t address, uint32_t* value) {
    if (!h->ftbl.ReadQlet) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.ReadQlet(h, address, value);
}

// The register getters: null output first, then the handle, then the register read.
int qlet_getter(void* handle, uint32_t address, uint32_t* out) {
    if (!out) return KV_ERR_INVALID_ARG;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    return read_qlet(as_device(handle), address, out);
}

} // namespace

void copy_text_cut(char* out, uint32_t length, const char* text, size_t capacity) {
    // Must come first: length is unsigned, so for 0 the length - 1 below would wrap to 4294967295
    // and the capacity alone would bound the copy.
    if (length == 0) return;
    // The smaller bound wins, and one byte stays free for the terminator. With length 8, capacity
    // 1024 and a text of 20 characters the scan stops at 7: seven characters are copied and the
    // memset writes the one zero that ends them.
    const size_t n = strnlen(text, std::min<size_t>(capacity, length - 1));
    memcpy(out, text, n);
    memset(out + n, 0, length - n);
}

extern "C" {

// Yields the register's number, not a text; kvInitializeHardware stores it as the model code that
// picks the catalogue row.
TQ_API int kvGetModelName(void* handle, uint32_t* model) {
    HandleCall call(handle);
    return qlet_getter(handle, kQletModel, model);
}
TQ_API int kvGetSerialNumber(void* handle, uint32_t* serial) {
    HandleCall call(handle);
    return qlet_getter(handle, kQletSerial, serial);
}
TQ_API int kvGetHWN2(void* handle, uint32_t* value) {
    HandleCall call(handle);
    return qlet_getter(handle, kQletHardware, value);
}
TQ_API int kvGetFWVersion(void* handle, uint32_t* version) {
    HandleCall call(handle);
    return qlet_getter(handle, kQletFirmware, version);
}

TQ_API int kvGetSYSVersion(void* handle, uint32_t* version) {
    HandleCall call(handle);
    if (!version) return KV_ERR_INVALID_ARG;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    _DEVICE* h = as_device(handle);
    return h->ftbl.GetSYSVersion ? h->ftbl.GetSYSVersion(h, version) : KV_ERR_NOT_SUPPORTED;
}

// Unlike the plain register getters it needs the camera's context, not just a valid handle,
// because the family decides which source, if any, answers a kind.
TQ_API int kvGetVersion(void* handle, uint32_t kind, uint32_t* version) {
    HandleCall call(handle);
    if (!version) return KV_ERR_INVALID_ARG;
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    _DEVICE* h = as_device(handle);
    const int32_t family = camera->iModelFamily;
    switch (kind) {
    case 0:
        *version = KV_DLL_VERSION;
        return KV_SUCCESS;
    case 1:
        return h->ftbl.GetSYSVersion ? h->ftbl.GetSYSVersion(h, version) : KV_ERR_NOT_SUPPORTED;
    case 2:
        if (family == kFamilyKV) return KV_ERR_NOT_SUPPORTED;
        // kb and kf cameras answer from the register that kvGetFWVersion reads; the families left
        // after the kv refusal use kQletVersion12.
        return read_qlet(h, family == kFamilyKB || family == kFamilyKF ? kQletFirmware : kQletVersion12, version);
    case 3:
        if (family == kFamilyKV || family == kFamilyKB || family == kFamilyKF) return KV_ERR_NOT_SUPPORTED;
        return read_qlet(h, kQletVersion13, version);
    case 4:
        if (family == kFamilyKV || family == kFamilyKB)
            return kvGetExtention(handle, kExtensionHardwareVersion, version);
        return read_qlet(h, kQletFpgaVersion, version);
    default:
        return KV_SUCCESS;
    }
}

TQ_API int kvGetModelFamily(void* handle, int32_t* family) {
    HandleCall call(handle);
    if (!family) return KV_ERR_INVALID_ARG;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    *family = camera->iModelFamily;
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceNameBySerialNumber(uint32_t serial, char* buffer, uint32_t length) {
    if (!buffer || length < 32) return KV_ERR_INVALID_ARG;
    const char* name = model_name_of(serial);
    // The copy is not cut to length but rests on the 32-byte minimum above: a name that
    // model_name_of returns must have at most 31 characters, so that its NUL still fits.
    memcpy(buffer, name, strlen(name) + 1);
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceName(void* handle, char* buffer, uint32_t length) {
    HandleCall call(handle);
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    uint32_t serial = 0;
    {
        // The block ends the guard before the name lookup, which needs the serial alone. Buffer
        // and length are checked in that lookup, so a bad handle is reported ahead of a null
        // buffer.
        ContextGuard camera(handle, 1);
        if (!camera) return KV_ERR_NO_CONTEXT;
        serial = camera->dwSerial;
    }
    return kvGetDeviceNameBySerialNumber(serial, buffer, length);
}

TQ_API int kvGetDeviceInstancePath(void* handle, char* buffer, uint32_t length) {
    HandleCall call(handle);
    if (!buffer || length > 1024) return KV_ERR_INVALID_ARG;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    const _DEVICE* h = as_device(handle);
    // The field's size limits the scan, so a path that fills instance_path without a NUL is not
    // read past its end. A length of 0 writes nothing and still returns KV_SUCCESS.
    copy_text_cut(buffer, length, h->instance_path, sizeof h->instance_path);
    return KV_SUCCESS;
}

TQ_API int kvGetDeviceUserID(void* handle, char* buffer, uint32_t* length) {
    HandleCall call(handle);
    if (!buffer || !length) return KV_ERR_INVALID_ARG;
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().GetDeviceUserID, a.dev(), buffer, length);
}

// A null text is refused before ownership is looked at, so a restricted process too gets
// KV_ERR_INVALID_ARG for it.
TQ_API int kvSetDeviceUserID(void* handle, const char* text) {
    HandleCall call(handle);
    if (!text) return KV_ERR_INVALID_ARG;
    // The id is written to the camera's EEPROM: a restricted process changes nothing.
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetDeviceUserID, a.dev(), text);
}

TQ_API int kvReadReg(void* handle, uint32_t address, uint32_t* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().ReadReg, a.dev(), a.cam(), address, value);
}

TQ_API int kvIsDeviceExist(void* handle) {
    HandleCall call(handle);
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    _DEVICE* h = as_device(handle);
    // The return value itself carries the answer. A valid handle whose table has no such entry
    // counts as present.
    return h->ftbl.IsDeviceExist ? h->ftbl.IsDeviceExist(h) : 1;
}

} // extern "C"
