// kd device operations: LED, software trigger, camera reset, look-up table, temperature and timestamp.
#include <cmath>

#include "cmos/kd.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "core/field_ring.h"
#include "records/frame.h"
#include "sal/sal.h"
#include "sal/sal_dio.h"
#include "transport/usb30.h"

namespace {

constexpr uint8_t kTemperatureChip = 0x92; // I2C address of the temperature sensor
constexpr double kCelsiusPerStep = 0.0625;
// LED register fields: LED 1 bits 0-2 and bit 4, LED 2 bits 8-10 and bit 12, LED 3 bit 15.
constexpr uint16_t kLedCode[9] = {0, 4, 0, 3, 1, 2, 0, 0, 0}; // by mode; the field code of modes 1, 3, 4, 5
constexpr uint16_t kLed3Bit = 0x8000;

// The register value for one LED setting; false for a setting the LED does not have.
bool led_value(uint32_t led, uint32_t mode, uint16_t& reg) {
    if (led < 1 || led > 3 || mode == 0 || mode == 2 || mode == 6 || mode > 8) return false;
    if (led == 3) {
        if (mode == 7)
            reg |= kLed3Bit;
        else if (mode == 8)
            reg &= static_cast<uint16_t>(~kLed3Bit);
        else
            return false;
        return true;
    }
    const int shift = led == 1 ? 0 : 8;
    const uint16_t field = static_cast<uint16_t>(7 << shift);
    const uint16_t bit = static_cast<uint16_t>(0x10 << shift);
    reg &= static_cast<uint16_t>(~field);
    if (mode == 7)
        reg &= static_cast<uint16_t>(~bit);
    else if (mode == 8)
        reg |= bit;
    else
        reg |= static_cast<uint16_t>(kLedCode[mode] << shift);
    return true;
}

} // namespace

int kd_SetLED(_DEVICE* h, _CAMERA*, uint32_t led, LED setting) {
    if (!h) return KV_ERR_INVALID_HANDLE;
    bool valid = true;
    // Read, change and write under the device's lock: the trigger code changes other bits of register 7.
    const FpgaUpdate r = SAL_UpdateFPGARegister(&h->sal, kKdRegLed, [&](uint16_t& reg) {
        valid = led_value(led, setting, reg);
        return valid;
    });
    switch (r) {
    case FpgaUpdate::Written:
        return KV_SUCCESS;
    case FpgaUpdate::ReadFailed:
        return KV_ERR_READ;
    case FpgaUpdate::WriteFailed:
        return KV_ERR_WRITE;
    case FpgaUpdate::Unchanged:
        break;
    }
    return KV_ERR_INVALID_ARG;
}

int kd_PingTrigger(_DEVICE* h, _CAMERA*) {
    if (!h) return KV_ERR_INVALID_HANDLE;
    return SAL_SetFPGARegister(&h->sal, kKdRegTrigger, 1) == kSalOk ? KV_SUCCESS : KV_ERR_WRITE;
}

int kd_SetSWTriggerValue(_DEVICE* h, _CAMERA*, int level) {
    if (!h) return KV_ERR_INVALID_HANDLE;
    return SAL_SetFPGARegister(&h->sal, kKdRegTrigger, level ? 2 : 0) == kSalOk ? KV_SUCCESS : KV_ERR_WRITE;
}

int kd_ResetCamera(_DEVICE* h, _CAMERA*) {
    if (!h) return KV_ERR_INVALID_HANDLE;
    return u3VrReq(h, kKdResetRequest, 0, 0, nullptr, 0, true, true) == 0 ? KV_SUCCESS : KV_ERR_WRITE;
}

int kd_SetLUT(_DEVICE*, _CAMERA*, LUT*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_GetTemperatureEx(_DEVICE* h, float* housing, float* chip) {
    ContextGuard context(h, 1);
    if (!context) return KV_ERR_NO_CONTEXT;
    uint8_t bytes[2] = {};
    const bool read = u3ReadI2C(h, kTemperatureChip, 0, 1, bytes, 2) == 0;
    // 12-bit two's complement in the word's upper bits: below 0 degrees the sign must carry.
    const int16_t word = static_cast<int16_t>(bytes[0] << 8 | bytes[1]);
    const int shifted = word >> 4;
    const float celsius = read ? static_cast<float>(shifted * kCelsiusPerStep) : 0.0f;
    TQ_LOG(2, "kv77GetTemperatureEx : %04X\n", static_cast<unsigned>(shifted & 0xFFF));
    TQ_LOG(2, "kv77GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n", celsius, celsius);
    if (housing) *housing = celsius;
    if (chip) *chip = celsius;
    return read ? KV_SUCCESS : KV_ERR_READ;
}

int kd_GetTimestamp(_DEVICE* h, _CAMERA*, uint32_t* seconds, uint32_t* microseconds) {
    if (!seconds || !microseconds) return KV_ERR_INVALID_ARG;
    if (!h) return KV_ERR_INVALID_HANDLE;
    // The frame record lives in the owner process only.
    if (h->access == kAccessRestricted) return KV_ERR_ACCESS;
    ContextGuard context(h, 1);
    const tFLW* frame = context ? frame_of(h) : nullptr;
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    double t = f->timestamp; // microseconds
    if (!(t >= 0.0) || t >= 4294967296.0) t = 0.0;
    const auto whole = static_cast<uint32_t>(t);
    *seconds = whole / 1000000;
    *microseconds = whole - *seconds * 1000000;
    return KV_SUCCESS;
}
