// The USB 3.0 camera's SPI flash as the core's non-volatile-memory slots: read, program, erase and
// the flash geometry from the flash descriptor; the exported kv*EEPROMUSB30 entry points.
#include "core/camera.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "transport/usb30.h"
#include "tqcam/kv.h"

namespace {

// A range the flash's 24-bit addresses can reach.
bool in_flash(uint32_t address, uint32_t length) {
    if (uint64_t{address} + length <= kFlashAddressLimit && address < kFlashAddressLimit) return true;
    TQ_LOG(4, "Flash range %08X + %u is beyond 24-bit addresses\n", address, length);
    return false;
}

} // namespace

int ReadEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    if (length == 0) return KV_SUCCESS;
    if (!buffer || !in_flash(address, length)) return KV_ERR_INVALID_ARG;
    return ReadSPI(h, static_cast<int>(address), buffer, static_cast<int>(length), kSpiFlash, kFormatNone) ? KV_ERR_READ
                                                                                                           : KV_SUCCESS;
}

int WriteEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    if (length == 0) return KV_SUCCESS;
    if (!buffer || !in_flash(address, length)) return KV_ERR_INVALID_ARG;
    return WriteSPI(h, static_cast<int>(address), buffer, static_cast<int>(length), kSpiFlash, kFormatNone)
               ? KV_ERR_WRITE
               : KV_SUCCESS;
}

int EraseEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    if (!in_flash(address, length)) return KV_ERR_INVALID_ARG;
    // Every sector the range touches; an empty range still means the sector holding the address.
    const uint32_t first = address / kFlashSector;
    const uint32_t last = length == 0 ? first : (address + length - 1) / kFlashSector;
    for (uint32_t sector = first; sector <= last; ++sector)
        if (SectorEraseSPI(h, static_cast<int>(sector)) != 0) return KV_ERR_WRITE;
    return KV_SUCCESS;
}

int DetectEEPROMsizeUSB30(_DEVICE* h) {
    if (!usb30_context(h)) return KV_ERR_INVALID_HANDLE;
    // The geometry is camera state that kvfsInit and the families read: recorded under the camera's state lock.
    ContextGuard camera(h, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    uint8_t descriptor[kFlashDescriptorSize] = {};
    FlashGeometry g{};
    if (ReadSPI(h, kFlashDescriptorAddress, descriptor, sizeof descriptor, kSpiFlash, kFormatNone) != 0)
        return KV_ERR_READ;
    if (!flash_descriptor_check(descriptor, sizeof descriptor, &g)) {
        TQ_LOG(4, "Flash descriptor missing or inconsistent: no flash geometry\n");
        return KV_ERR_READ;
    }
    camera->flashSize = static_cast<int32_t>(g.flash_size);
    camera->flashEraseBlock = static_cast<int32_t>(kFlashSector);
    camera->flashSub1Size = static_cast<int32_t>(g.sub1_size);
    camera->flashSub2Size = static_cast<int32_t>(g.sub2_size);
    camera->flashSub3Start = 0;
    camera->flashSub3Size = 0;
    camera->factoryInfoAddress = static_cast<int32_t>(g.factory_address);
    return KV_SUCCESS;
}

extern "C" {

TQ_API int kvReadEEPROMUSB30(void* handle, uint32_t address, uint32_t length, uint8_t* buffer) {
    HandleCall call(handle);
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    return ReadEEPROMUSB30(static_cast<_DEVICE*>(handle), address, length, buffer);
}

TQ_API int kvWriteEEPROMUSB30(void* handle, uint32_t address, uint32_t length, uint8_t* buffer) {
    HandleCall call(handle);
    // Another live process owns the camera: two processes must never change one flash.
    if (int rc = kv_check_handle(handle)) return rc;
    return WriteEEPROMUSB30(static_cast<_DEVICE*>(handle), address, length, buffer);
}

TQ_API int kvEraseEEPROMUSB30(void* handle, uint32_t address, uint32_t length) {
    HandleCall call(handle);
    // Another live process owns the camera: two processes must never change one flash.
    if (int rc = kv_check_handle(handle)) return rc;
    return EraseEEPROMUSB30(static_cast<_DEVICE*>(handle), address, length);
}

TQ_API int kvDetectEEPROMsizeUSB30(void* handle) {
    HandleCall call(handle);
    // The geometry is recorded in the shared context, which only its owner changes.
    if (int rc = kv_check_handle(handle)) return rc;
    return DetectEEPROMsizeUSB30(static_cast<_DEVICE*>(handle));
}

} // extern "C"
