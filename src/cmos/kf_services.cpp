// kf device services: GPIO, LED, software trigger, readiness, sensor register reads, the USB reset, the
// extension codes and the temperature.
#include "cmos/kf.h"
#include "cmos/kf_context.h"
#include "core/context.h"
#include "transport/usb20.h"

namespace {

// Serves requests outside the packet stream, mostly with single register transfers: GPIO, LED,
// trigger and readiness go through FPGA registers, kf_ReadReg and kf_GetTemperatureEx read over
// I2C. The extension codes touch only the camera context; a depth or flip stored there reaches the
// sensor when a later mode request collects it through kf_driver_inputs. kf_PingTrigger and
// kf_IsReady judge the camera by the same busy bit. Transfer failures come back as error codes,
// except that the LED and the reset answer success regardless and kf_IsReady answers not ready.
constexpr uint8_t kFpgaTrigger = 2; // software trigger: a pulse 1, 1 ms, 0
constexpr uint8_t kFpgaLed = 5;
constexpr uint8_t kFpgaGpio = 6;   // line n (1-4) in bits 4(n - 1) to 4(n - 1) + 3
constexpr uint8_t kFpgaStatus = 8; // read: bit 0x10 busy (a trigger is not taken yet)
constexpr uint8_t kFpgaInputs = 16;
constexpr uint16_t kBusy = 0x10;
constexpr int kPingReads = 20;
constexpr uint32_t kPingPauseMs = 10, kPulseMs = 1;
constexpr uint32_t kGpioLines = 4, kMaxGpioFunction = 8;
constexpr uint8_t kI2cTemperature = 0x70;

constexpr uint32_t kExtOutBits = 1005, kExtFlip1013 = 1013, kExtFlip1014 = 1014;
constexpr uint32_t kExtHorigin = 1096, kExtVorigin = 1097;

// 0 passes as well and is stored as it stands.
bool accepted_depth(uint32_t bits) {
    return bits == 0 || bits == 8 || bits == 10 || bits == 12 || bits == 14;
}

} // namespace

int kf_SetGPIO(_DEVICE* h, _CAMERA*, uint32_t line, GPIO mode) {
    const auto function = static_cast<uint32_t>(mode);
    // The limit of 8 keeps the function within its four bits, so the OR below cannot spill into
    // the next line's field.
    if (line < 1 || line > kGpioLines || function > kMaxGpioFunction) return KV_ERR_INVALID_ARG;
    // The read-modify-write holds the device for its whole length: concurrent callers lose no update.
    ResourceLock lock(h);
    if (!lock) return KV_ERR_BPL_WRITE;
    uint16_t v = 0;
    if (kf_ReadWordAx(h, kFpgaGpio, &v)) return KV_ERR_BPL_WRITE;
    const unsigned shift = 4 * (line - 1);
    v = static_cast<uint16_t>((v & ~(0xFu << shift)) | (function << shift));
    if (kf_WriteWordAx(h, kFpgaGpio, v)) return KV_ERR_BPL_WRITE;
    return KV_SUCCESS;
}

// Either pointer may be null. The two registers are read independently, so an error can still come
// with one of the two values filled in.
int kf_GetGPIO(_DEVICE* h, _CAMERA*, uint32_t line, uint32_t* mode, uint32_t* level) {
    if (line < 1 || line > kGpioLines) return KV_ERR_INVALID_ARG;
    int status = KV_SUCCESS;
    uint16_t v = 0;
    if (kf_ReadWordAx(h, kFpgaGpio, &v)) {
        status = KV_ERR_BPL_WRITE;
    } else if (mode) {
        // The fields 2, 4 and 8 are reported in the upper half word, 4 as 0x40000 for instance;
        // other values are reported as read.
        const uint32_t field = (v >> (4 * (line - 1))) & 0xFu;
        *mode = field == 2 || field == 4 || field == 8 ? field << 16 : field;
    }
    if (kf_ReadWordAx(h, kFpgaInputs, &v)) {
        status = KV_ERR_BPL_WRITE;
    } else if (level) {
        *level = (v >> (line - 1)) & 1u;
    }
    return status;
}

// Only the low byte of the value is written and the LED mode is ignored. The write's result is
// dropped, so a caller cannot learn of a failure here.
int kf_SetLED(_DEVICE* h, _CAMERA*, uint32_t led, LED) {
    kf_WriteWordAx(h, kFpgaLed, static_cast<uint16_t>(led & 0xFF));
    return KV_SUCCESS;
}

// Waits for the busy bit to clear before pulsing, with up to 20 reads and a 10 ms pause after each
// busy one, so a camera that stays busy blocks the caller for at least 200 ms before the timeout
// error.
int kf_PingTrigger(_DEVICE* h, _CAMERA*) {
    for (int i = 0; i < kPingReads; ++i) {
        uint16_t status = 0;
        if (kf_ReadWordAx(h, kFpgaStatus, &status)) {
            TQ_LOG(5, "PingTrigger: status read failed\r\n");
            return KV_ERR_READ;
        }
        if (status & kBusy) {
            Sleep(kPingPauseMs);
            continue;
        }
        if (kf_WriteWordAx(h, kFpgaTrigger, 1)) return KV_ERR_WRITE;
        Sleep(kPulseMs);
        // The register must go back to 0 to end the pulse. An error here comes after the 1 was
        // written, so the camera may have taken the trigger although the caller sees a failure.
        if (kf_WriteWordAx(h, kFpgaTrigger, 0)) return KV_ERR_WRITE;
        return KV_SUCCESS;
    }
    TQ_LOG(5, "Ping timeout\r\n");
    return KV_ERR_SENSOR_LAYER;
}

int kf_IsReady(_DEVICE* h, _CAMERA*) {
    uint16_t status = 0;
    if (kf_ReadWordAx(h, kFpgaStatus, &status)) {
        // Nothing is known about a camera that does not answer: it is not ready.
        TQ_LOG(5, "IsReady: status read failed\r\n");
        return 0;
    }
    // A single look without waiting, unlike kf_PingTrigger.
    return status & kBusy ? 0 : 1;
}

// Only the low 8 bits of the address count, and the read goes to the MT9P031's I2C address. The
// register arrives high byte first: 0x12, 0x34 gives 0x1234. On failure the caller's value is left
// alone.
int kf_ReadReg(_DEVICE* h, _CAMERA*, uint32_t address, uint32_t* value) {
    if (!value) return KV_ERR_INVALID_ARG;
    uint8_t b[2] = {};
    if (VrReq(h, kVrI2cRead, kI2cMT9P031, static_cast<uint16_t>(address & 0xFF), b, 2, false)) {
        TQ_LOG(5, "ReadReg: sensor register 0x%02X not read\r\n", address & 0xFF);
        return KV_ERR_READ;
    }
    *value = static_cast<uint32_t>(b[0] << 8 | b[1]);
    return KV_SUCCESS;
}

int kf_ResetCamera(_DEVICE* h, _CAMERA*) {
    tUSB20CTX* ctx = usb20_context(h);
    // With no open handle there is nothing to reset, which counts as success. The lock keeps other
    // users of the device out while it resets.
    if (ctx && ctx->handle && ctx->handle != no_usb_handle()) {
        ResourceLock lock(h);
        const int rc = libusb_reset_device(ctx->handle);
        if (rc != 0) TQ_LOG(5, "ResetCamera: USB reset answered %d\r\n", rc);
    }
    return KV_SUCCESS;
}

int kf_SetExtention(_DEVICE*, _CAMERA* camera, uint32_t code, uint32_t value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    // kf_driver_inputs reads these settings under the same lock, so a mode program never sees them
    // half changed.
    assert_state_locked(camera);
    switch (code) {
    case kExtOutBits:
        // Other depths are ignored; the next mode request takes the new one.
        if (accepted_depth(value)) camera->dwOutBits = value;
        return KV_SUCCESS;
    case kExtFlip1013:
    case kExtFlip1014:
        // Applied by the next mode request, whose frames carry the mirror it programs.
        (code == kExtFlip1013 ? kf_context(camera).bFlip1013 : kf_context(camera).bFlip1014) = value != 0;
        return KV_SUCCESS;
    default:
        return KV_ERR_INVALID_ARG;
    }
}

int kf_GetExtention(_DEVICE*, _CAMERA* camera, uint32_t code, uint32_t* value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    switch (code) {
    // These codes leave the caller's variable untouched and accept a null pointer.
    case 1000:
    case 1001:
    case 1002:
    case 1006:
    case 1007:
        return KV_SUCCESS; // known, nothing to report
    case kExtOutBits:
        if (!value) return KV_ERR_INVALID_ARG;
        *value = camera->dwOutBits;
        return KV_SUCCESS;
    case kExtFlip1013:
    case kExtFlip1014:
        if (!value) return KV_ERR_INVALID_ARG;
        *value = code == kExtFlip1013 ? kf_context(camera).bFlip1013 : kf_context(camera).bFlip1014;
        return KV_SUCCESS;
    default:
        return KV_ERR_INVALID_ARG;
    }
}

// The origins are reported with their sign turned: a Horigin of 16 gives -16.0.
int kf_GetExtentionDouble(_DEVICE*, _CAMERA* camera, uint32_t code, double* value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!value || (code != kExtHorigin && code != kExtVorigin)) return KV_ERR_INVALID_ARG;
    *value = -static_cast<double>(code == kExtHorigin ? camera->Horigin : camera->Vorigin);
    return KV_SUCCESS;
}

int kf_GetTemperatureEx(_DEVICE* h, float* housing, float* chip) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    uint8_t byte = 0;
    // A byte of 0xF6 becomes -10 degrees. The one reading serves as both housing and chip
    // temperature; after a failed read both are 0, and only the return code tells that from a true
    // zero.
    const int rc = VrReq(h, kVrI2cRead, kI2cTemperature, 0, &byte, 1, false);
    // The sensor reports whole degrees in two's complement.
    const float t = rc ? 0.0f : static_cast<float>(static_cast<int8_t>(byte));
    if (housing) *housing = t;
    if (chip) *chip = t;
    if (rc) {
        TQ_LOG(5, "kv77GetTemperatureEx : read failed\n");
        return KV_ERR_READ;
    }
    TQ_LOG(2, "kv77GetTemperatureEx : %04X\n", byte);
    TQ_LOG(2, "kv77GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n", t, t);
    return KV_SUCCESS;
}
