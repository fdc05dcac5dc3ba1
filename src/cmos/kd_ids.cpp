// kd identity records in the camera's I2C EEPROM: the factory information block and the user id.
#include <cstring>

#include "cmos/kd.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"

namespace {

// Keeps two kinds of identity data in the user EEPROM: a factory block, which is only read here,
// and a user id record, which can be read and replaced. Each call moves a fixed-size block through
// a stack buffer and finds its fields by byte offset. The getter accepts what the setter stored
// because both use the same marker, version and text offset.
constexpr char kNotSet[] = "Not set";
constexpr uint16_t kFactoryOffset = 8; // EEPROM offset of the factory block
constexpr size_t kFactoryBlock = 304;
constexpr size_t kFactoryValue = 20;
constexpr size_t kFactoryText = 24;
constexpr size_t kFactoryTextMax = 256; // bytes stored; the caller gets at most 255 and a NUL

constexpr uint16_t kUserIdMarker = 2013;
constexpr uint16_t kUserIdVersion = 1;
constexpr size_t kUserIdRecordSize = 72;
// The text runs to the end of the record, 16 + 56 = 72 bytes, so an id of full length is stored
// without a NUL.
constexpr size_t kUserIdTextOffset = 16;
constexpr size_t kUserIdTextMax = 56;

void not_set(char* text) {
    if (text) strcpy(text, kNotSet);
}

} // namespace

int kd_GetFactoryInfo(_DEVICE* h, char* text1, char* text2, char* text3, char* text4, uint32_t* value) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    int result = KV_SUCCESS;
    if (camera->flashSize == 0) {
        if (!h->ftbl.DetectEEPROMsize) {
            for (char* t : {text1, text2, text3, text4})
                not_set(t);
            if (value) *value = 0;
            return KV_ERR_NOT_SUPPORTED;
        }
        // A failed detection does not stop the read below; its code is returned at the end if the
        // block itself could be read.
        result = h->ftbl.DetectEEPROMsize(h);
    }
    uint8_t block[kFactoryBlock] = {};
    const bool read = u3ReadI2C(h, kI2cUserEeprom, kFactoryOffset, 2, block, sizeof block) == 0;
    for (char* t : {text1, text2, text3})
        not_set(t);
    // A first text byte of 0xFF is what erased EEPROM holds: text4 then becomes "Not set" and
    // *value stays as the caller left it.
    if (read && block[kFactoryText] != 0xFF) {
        if (text4) {
            const char* stored = reinterpret_cast<const char*>(block + kFactoryText);
            const size_t n = strnlen(stored, kFactoryTextMax - 1);
            memcpy(text4, stored, n);
            text4[n] = '\0';
        }
        if (value) memcpy(value, block + kFactoryValue, 4);
    } else {
        not_set(text4);
    }
    if (!read) {
        TQ_LOG(3, "kd: the factory information block could not be read\n");
        return KV_ERR_READ;
    }
    return result;
}

int kd_GetDeviceUserID(_DEVICE* h, char* text, uint32_t* length) {
    if (!text || !length || *length == 0) return KV_ERR_INVALID_ARG;
    uint8_t record[kUserIdRecordSize] = {};
    // A failed read becomes an all-zero record, which the marker check below refuses just like an
    // EEPROM without an id.
    if (u3ReadI2C(h, kI2cUserEeprom, kUserIdAddress, 2, record, sizeof record) != 0) memset(record, 0, sizeof record);
    uint16_t marker, version;
    memcpy(&marker, record, 2);
    memcpy(&version, record + 2, 2);
    if (marker != kUserIdMarker || version != kUserIdVersion) return KV_ERR_PROFILE_WRITE;
    // The stored text need not end in a NUL; the caller's buffer bounds the copy as well.
    size_t n = strnlen(reinterpret_cast<const char*>(record + kUserIdTextOffset), kUserIdTextMax);
    // One byte is kept for the NUL: a *length of 10 allows 9 characters. The check for 0 above
    // keeps the subtraction from wrapping.
    if (n > *length - 1) n = *length - 1;
    memcpy(text, record + kUserIdTextOffset, n);
    text[n] = '\0';
    *length = static_cast<uint32_t>(n);
    return KV_SUCCESS;
}

int kd_SetDeviceUserID(_DEVICE* h, const char* text) {
    if (!text) return KV_ERR_INVALID_ARG;
    // Looking one byte past the limit tells 56 characters, which fit, from 57, which are refused.
    const size_t n = strnlen(text, kUserIdTextMax + 1);
    if (n > kUserIdTextMax) return KV_ERR_INVALID_ARG;
    uint8_t record[kUserIdRecordSize] = {};
    const uint16_t marker = kUserIdMarker, version = kUserIdVersion;
    const uint64_t size = kUserIdRecordSize;
    memcpy(record, &marker, 2);
    memcpy(record + 2, &version, 2);
    memcpy(record + 8, &size, 8);
    memcpy(record + kUserIdTextOffset, text, n);
    if (u3WriteI2C(h, kI2cUserEeprom, kUserIdAddress, 2, record, sizeof record) != 0) return KV_ERR_WRITE;
    return KV_SUCCESS;
}
