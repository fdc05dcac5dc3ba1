// The kd family's digital-I/O handlers on FPGA register 3 (lines, trigger) and 7 (LEDs), and the
// frame-rate, trigger-timing and burst registers that the trigger mode programs.
#include <functional>

#include "core/device.h"
#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_dio.h"

namespace {

// FPGA output source codes of the SAL output sources 1 to 5.
constexpr uint16_t kKdSourceCode[] = {0, 0x0010, 0x0020, 0x0030, 0x0001, 0x0021};

// The LED's three-bit field and its single bit in register 7.
struct LedBits {
    uint16_t field_shift;
    uint16_t single;
};
constexpr LedBits kLed1{0, 0x0010};
constexpr LedBits kLed2{8, 0x1000};
constexpr uint16_t kLedFieldBlink = 3; // the field's value for LED state 2

bool uses_exposure_active(uint32_t sensor_type) {
    return sensor_type == kSensorVITA1300 || sensor_type == kSensorCMV2000 || sensor_type == kSensorCMV300;
}

} // namespace

int dio_update(SAL_ctx_t* ctx, uint16_t reg, const std::function<bool(uint16_t&)>& change) {
    switch (SAL_UpdateFPGARegister(ctx, reg, change)) {
    case FpgaUpdate::Written:
        return kDioOk;
    case FpgaUpdate::Unchanged:
        return kDioUnsupported;
    default:
        return kDioRegisterFailed;
    }
}

int dio_set_bits(SAL_ctx_t* ctx, uint16_t reg, uint16_t mask, bool on) {
    return dio_update(ctx, reg, [&](uint16_t& v) {
        v = static_cast<uint16_t>(on ? v | mask : v & ~mask);
        return true;
    });
}

bool trigger_bits(uint16_t& v, uint32_t mode, bool frame_start, bool inverted) {
    if (mode != 0 && mode != 1 && mode != 3) return false;
    v = static_cast<uint16_t>(v & ~(kKdIoTriggerEnable | kKdIoTriggerInverted | kKdIoTriggerFrameStart));
    if (mode != 1) return true; // free run and software trigger: no input trigger
    v = static_cast<uint16_t>(v | kKdIoTriggerEnable);
    if (frame_start) v = static_cast<uint16_t>(v | kKdIoTriggerFrameStart);
    if (inverted) v = static_cast<uint16_t>(v | kKdIoTriggerInverted);
    return true;
}

void SAL_Fill_KD_DIO_Handlers(SAL_Handlers* handlers) {
    if (!handlers) return;
    handlers->SetTriggerMode = KD_SetTriggerMode;
    handlers->GetInputState = KD_GetInputState;
    handlers->SetInputInverter = KD_SetInputInverter;
    handlers->SetTriggerSource = KD_SetTriggerSource;
    handlers->SetOutputState = KD_SetOutputState;
    handlers->SetOutputInverter = KD_SetOutputInverter;
    handlers->SetOutputSource = KD_SetOutputSource;
    handlers->SetLEDState = KD_SetLEDState;
}

// The kd FPGA has one input and one output: the line numbers are not used.
int KD_GetInputState(SAL_ctx_t* ctx, int) {
    uint16_t v = 0;
    if (SAL_GetFPGARegister(ctx, kKdRegIo, &v) != kSalOk) return kDioRegisterFailed;
    return v & kKdIoInputLevel ? 1 : 0;
}

int KD_SetInputInverter(SAL_ctx_t* ctx, int, int on) {
    return dio_set_bits(ctx, kKdRegIo, kKdIoInputInverter, on != 0);
}

int KD_SetTriggerSource(SAL_ctx_t*, int) {
    return kDioOk; // one input: nothing to choose
}

int KD_SetOutputState(SAL_ctx_t* ctx, int, int level) {
    return dio_set_bits(ctx, kKdRegIo, kKdIoOutputLevel, level != 0);
}

int KD_SetOutputInverter(SAL_ctx_t* ctx, int, int on) {
    return dio_set_bits(ctx, kKdRegIo, kKdIoOutputInverter, on != 0);
}

int KD_SetOutputSource(SAL_ctx_t* ctx, int, int source) {
    return dio_update(ctx, kKdRegIo, [source](uint16_t& v) {
        if (source < 1 || source > 5) return false;
        v = static_cast<uint16_t>((v & ~kKdIoSourceMask) | kKdSourceCode[source]);
        return true;
    });
}

int KD_SetLEDState(SAL_ctx_t* ctx, int led, int state) {
    return dio_update(ctx, kKdRegLed, [led, state](uint16_t& v) {
        if (led != 1 && led != 2) return false; // LED 3 has no state of its own here
        if (state < 0 || state > 2) return false;
        const LedBits b = led == 1 ? kLed1 : kLed2;
        v = static_cast<uint16_t>(v & ~(7u << b.field_shift));
        if (state == 2)
            v = static_cast<uint16_t>(v | kLedFieldBlink << b.field_shift);
        else if (state == 1)
            v = static_cast<uint16_t>(v | b.single);
        else
            v = static_cast<uint16_t>(v & ~b.single);
        return true;
    });
}

int KD_SetTriggerMode(SAL_ctx_t* ctx) {
    const uint32_t mode = SAL_GetActualTriggerMode(ctx);
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    const bool inverted = SAL_GetActualTriggerInverted(ctx) != 0;
    // The exposure-active and frame-burst-active selectors are no frame-start triggers.
    const bool frame_start = selector != 1 && selector != 3;
    const FpgaUpdate u = SAL_UpdateFPGARegister(
        ctx, kKdRegIo, [&](uint16_t& v) { return trigger_bits(v, mode, frame_start, inverted); });
    switch (u) {
    case FpgaUpdate::Written:
        SAL_SetFPSmode(ctx);
        return kSalOk;
    case FpgaUpdate::Unchanged:
        return kDioUnsupported;
    default:
        return kSalTransfer;
    }
}

int SAL_SetFPSmode(SAL_ctx_t* ctx) {
    if (!ctx) return kSalInvalid;
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    bool refused = false;
    // Register 98 is read first and written last, under one hold of the resource mutex. Only the status of
    // the last write (register 102) is reported.
    const FpgaUpdate u = SAL_UpdateFPGARegister(ctx, kKdRegTriggerOptions, [&](uint16_t& r98) {
        if (SAL_GetActualTimingMode(ctx) == 1) {
            // A period beyond the registers' 27 bits is held at their longest rather than wrapped to a
            // short one.
            uint32_t p = SAL_GetAcqFramePeriodNanoSec(ctx) / 10;
            if (p > kKdFramePeriodMax) p = kKdFramePeriodMax;
            SAL_SetFPGARegister(ctx, kKdRegFramePeriodLow, static_cast<uint16_t>(p & 0xFFFF));
            SAL_SetFPGARegister(ctx, kKdRegFramePeriodHigh, static_cast<uint16_t>((p >> 16) & 0x7FF));
            SAL_SetFPGARegister(ctx, kKdRegTriggerTiming, 1);
            r98 = static_cast<uint16_t>(r98 & ~kKdTriggerExposureActive);
            return true;
        }
        if (selector == 1) {
            SAL_SetFPGARegister(ctx, kKdRegTriggerTiming, 0);
            if (!uses_exposure_active(ctx->sensor_type)) {
                refused = true; // the EV76C5x0 sensors have no exposure-active trigger
                return false;
            }
            r98 = static_cast<uint16_t>(r98 | kKdTriggerExposureActive);
            return true;
        }
        SAL_SetFPGARegister(ctx, kKdRegTriggerTiming, selector == 2 || selector == 3 ? 0x11 : 0);
        r98 = static_cast<uint16_t>(r98 & ~kKdTriggerExposureActive);
        return true;
    });
    if (u == FpgaUpdate::ReadFailed) return kSalTransfer; // nothing is written over a register not read
    if (refused) return kSalInvalid;
    if (selector == 2) {
        const uint32_t burst = SAL_GetBurstCount(ctx);
        if (burst > kKdBurstCountMax) return kSalInvalid;
        return SAL_SetFPGARegister(ctx, kKdRegBurstCount, static_cast<uint16_t>(burst));
    }
    return SAL_SetFPGARegister(ctx, kKdRegBurstCount, 0);
}
