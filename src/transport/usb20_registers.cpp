// USB 2.0 qlet registers, the camera's I2C EEPROM, presence and transport version.
#include <cstring>

#include "core/camera.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "transport/qlets.h"
#include "transport/usb20.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kQletFirmware = 0x4834;
constexpr uint32_t kQletZero = 0xA000;

constexpr uint32_t kSerialOffset = 8;  // the serial word in the EEPROM
// Reads are cut into pieces of at most this size, so a 40-byte read goes out as 16, 16 and 8 bytes
// when no block boundary interferes.
constexpr uint32_t kEepromPiece = 16;  // bytes per I2C read
constexpr uint32_t kEepromBlock = 256; // the small EEPROM: one I2C device per 256 bytes

// The serial word; false when it cannot be read.
bool read_serial_word(_DEVICE* h, uint32_t* s) {
    uint8_t b[4] = {};
    // The plain word address serves both EEPROM sizes: for the large one VrReq swaps the index
    // from 0x0008 to 0x0800 and changes the device and the request itself.
    if (VrReq(h, kVrI2cRead, kI2cEeprom, kSerialOffset, b, 4, false)) return false;
    // The copy keeps the host's byte order. On a little-endian host the first EEPROM byte becomes
    // the low byte of the word, which is the byte that kQletHardware tests.
    memcpy(s, b, 4);
    return true;
}

// Two separate requests, high word first; if that one fails the low word is not asked for. A false
// result can leave one output already written, so callers pass locals and drop both.
bool read_fpga_pair(_DEVICE* h, uint16_t* high, uint16_t* low) {
    return kf_ReadWordAx(h, kFpgaVersionHigh, high) == 0 && kf_ReadWordAx(h, kFpgaVersionLow, low) == 0;
}

} // namespace

// The context is looked up before the switch, so even the qlets with a constant answer need a USB
// 2.0 handle.
int kvReadQletUSB20(_DEVICE* h, uint32_t address, uint32_t* value) {
    if (!value) return KV_ERR_INVALID_ARG;
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // A read that fails answers 2 and leaves the output as it was: a guessed value would pass for
    // the camera's own.
    switch (address) {
    case kQletFpgaVersion: {
        // Only the low byte of each word is kept, in the top half of the answer: high 0x0102 and
        // low 0x0304 give 0x02040000.
        uint16_t high = 0, low = 0;
        if (!read_fpga_pair(h, &high, &low)) return KV_ERR_READ;
        *value = static_cast<uint32_t>(high & 0xFF) << 24 | static_cast<uint32_t>(low & 0xFF) << 16;
        return KV_SUCCESS;
    }
    case kQletFirmware: {
        // The same register pair as for kQletFpgaVersion, but with both words whole: high 0x0102
        // and low 0x0304 give 0x01020304.
        uint16_t high = 0, low = 0;
        if (!read_fpga_pair(h, &high, &low)) return KV_ERR_READ;
        *value = static_cast<uint32_t>(high) << 16 | low;
        return KV_SUCCESS;
    }
    case kQletModel: {
        uint32_t s = 0;
        if (!read_serial_word(h, &s)) return KV_ERR_READ;
        // A model of 0 means that the catalogue does not know this serial word, so 0 is never
        // handed out as a model.
        if (const uint32_t model = catalogue_usb20_model(s)) {
            *value = model;
            return KV_SUCCESS;
        }
        TQ_LOG(2, "Unknown Serial Number %08X\n", s);
        const uint16_t bcd = ctx->descriptor.bcdDevice;
        const uint32_t fallback = catalogue_usb20_fallback();
        // The fallback is limited to the bcdDevice values that the open has a timing text for, and
        // a fallback of 0 counts as none.
        if (((bcd >= 2 && bcd <= 7) || bcd == 0xA001) && fallback) {
            *value = fallback;
            return KV_SUCCESS;
        }
        return KV_ERR_UNKNOWN_MODEL;
    }
    case kQletSerial: {
        uint32_t s = 0;
        if (!read_serial_word(h, &s)) return KV_ERR_READ;
        *value = s;
        return KV_SUCCESS;
    }
    case kQletHardware: {
        // The low byte of the serial word picks the answer: 0x12345658 ends in 0x58, which is 'X',
        // and gives 0x9310000F. A byte other than 'X' or 'Y' gives 0 and still counts as success.
        uint32_t s = 0;
        if (!read_serial_word(h, &s)) return KV_ERR_READ;
        *value = (s & 0xFF) == 'X' ? 0x9310000Fu : (s & 0xFF) == 'Y' ? 0x9311000Fu : 0;
        return KV_SUCCESS;
    }
    case kQletChunkSize: {
        // The size follows the same dwIsoChunkSel flag that CalculateResourcesUSB20 uses for its
        // packet size, so the two must change together.
        ContextGuard camera(h, 0);
        if (!camera) return KV_ERR_NO_CONTEXT;
        *value = camera->dwIsoChunkSel ? 1024 : 512;
        return KV_SUCCESS;
    }
    case kQletZero:
        *value = 0;
        return KV_SUCCESS;
    default:
        return KV_ERR_NOT_SUPPORTED;
    }
}

int kvWriteQletUSB20(_DEVICE* h, uint32_t address, uint32_t value) {
    TQ_LOG(2, "kvWriteQletUSB20(%d,%d)\n", static_cast<int>(address), static_cast<int>(value));
    return KV_SUCCESS;
}

int kvReadBlockRawUSB20(_DEVICE*, uint16_t, uint32_t, uint32_t, void*) {
    return KV_SUCCESS;
}

int kvWriteBlockRawUSB20(_DEVICE*, uint16_t, uint32_t, uint32_t, void*) {
    return KV_SUCCESS;
}

int ReadEEPROMUSB20(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // An empty read succeeds before the buffer and range are checked, so a null buffer or an
    // address past the end is accepted with it.
    if (length == 0) return KV_SUCCESS;
    // The range is tested by subtraction because address + length could wrap: 0x10 + 0xFFFFFFFF is
    // 0xF in 32 bits and would pass. The subtraction cannot wrap, since address is already known
    // to be below the size.
    if (!buffer || address >= ctx->eeprom_size || length > ctx->eeprom_size - address) return KV_ERR_INVALID_ARG;
    const bool paged = ctx->eeprom_size == kEepromSmall;
    for (uint32_t done = 0; done < length;) {
        const uint32_t a = address + done;
        uint32_t n = length - done < kEepromPiece ? length - done : kEepromPiece;
        uint8_t device = kI2cEeprom;
        uint16_t word = static_cast<uint16_t>(a);
        if (paged) {
            // The small EEPROM answers as eight devices of 256 bytes with 8-bit word addresses;
            // a piece never runs over into the next one.
            device = static_cast<uint8_t>(kI2cEeprom + a / kEepromBlock);
            word = static_cast<uint16_t>(a % kEepromBlock);
            // Reading 20 bytes from address 250 first asks device 0 for 6 bytes at word 250, then
            // device 1 for 14 bytes at word 0.
            if (n > kEepromBlock - word) n = kEepromBlock - word;
        }
        // A failed piece ends the read with 1; the pieces before it stay in the buffer.
        if (VrReq(h, kVrI2cRead, device, word, buffer + done, static_cast<int>(n), false)) return 1;
        done += n;
    }
    return KV_SUCCESS;
}

// Nothing is probed here: the size is the one the open chose from the I2CS register and kept in
// the transport context.
int DetectEEPROMsizeUSB20(_DEVICE* h) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // The geometry is camera state that kvfsInit and the families read: recorded under the camera's state lock.
    ContextGuard camera(h, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    camera->factoryInfoAddress = 0;
    camera->flashSize = static_cast<int32_t>(ctx->eeprom_size);
    return KV_SUCCESS;
}

// Answers 0 for a present camera and 1 for a missing one, so the result must not be read as a
// boolean. A device that reports a configuration other than 1 counts as disconnected too.
int IsDeviceExistUSB20(_DEVICE* h) {
    TQ_LOG(2, "IsDeviceExist\r\n");
    tUSB20CTX* ctx = usb20_context(h);
    int config = 0;
    if (!ctx || !ctx->handle || ctx->handle == no_usb_handle() || libusb_get_configuration(ctx->handle, &config) != 0 ||
        config != 1) {
        TQ_LOG(5, "IsDeviceExist: disconnected\r\n");
        return 1;
    }
    return 0;
}

int GetSYSVersionUSB20(_DEVICE*, uint32_t* version) {
    if (version) *version = 0;
    return KV_SUCCESS;
}

extern "C" {

TQ_API int kvReadEEPROMUSB20(void* handle, uint32_t address, uint32_t length, uint8_t* buffer) {
    HandleCall call(handle);
    // The handle must pass device_is_valid before usb20_context reads its fields, so the order of
    // the two tests matters.
    if (!device_is_valid(handle) || !usb20_context(static_cast<_DEVICE*>(handle))) return KV_ERR_INVALID_HANDLE;
    return ReadEEPROMUSB20(static_cast<_DEVICE*>(handle), address, length, buffer);
}

TQ_API int kvDetectEEPROMsizeUSB20(void* handle) {
    HandleCall call(handle);
    if (!device_is_valid(handle) || !usb20_context(static_cast<_DEVICE*>(handle))) return KV_ERR_INVALID_HANDLE;
    if (int rc = kv_check_handle(handle)) return rc; // it records the size in the shared context
    return DetectEEPROMsizeUSB20(static_cast<_DEVICE*>(handle));
}

} // extern "C"
