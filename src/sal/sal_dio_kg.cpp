// The kg link board's digital-I/O handlers on its registers 3 (outputs, inverters, trigger) and 4
// (input levels).
#include <functional>

#include "sal/sal.h"
#include "sal/sal_access.h"
#include "sal/sal_dio.h"

namespace {

constexpr uint16_t kKgOutputLevel0 = 0x0100;
constexpr uint16_t kKgOutputLevel1 = 0x0200;
constexpr uint16_t kKgInputInverter0 = 0x0400;
constexpr uint16_t kKgInputInverter1 = 0x0800;
constexpr uint16_t kKgTriggerSource = 0x1000; // 0 input 0, 1 input 1
// Bits 13-15 are the trigger bits of the kd register 3 (trigger_bits).
constexpr uint16_t kKgInputLevel0 = 0x0100; // register 4
constexpr uint16_t kKgInputLevel1 = 0x0200;
constexpr int kKgOutputs = 2; // register 3 holds the source and inverter of two outputs

// FPGA source codes of the SAL output sources 1 to 6.
constexpr uint16_t kKgSourceCode[] = {0, 1, 2, 3, 4, 6, 5};

} // namespace

void SAL_Fill_KG_DIO_Handlers(SAL_Handlers* handlers) {
    if (!handlers) return;
    handlers->SetTriggerMode = KGIO_SetTriggerMode;
    handlers->GetInputState = KGIO_GetInputState;
    handlers->SetInputInverter = KGIO_SetInputInverter;
    handlers->SetTriggerSource = KGIO_SetTriggerSource;
    handlers->SetOutputState = KGIO_SetOutputState;
    handlers->SetOutputInverter = KGIO_SetOutputInverter;
    handlers->SetOutputSource = KGIO_SetOutputSource;
    // SetLEDState stays the kd one: the board drives the LEDs like the kd FPGA.
}

int KGIO_GetInputState(SAL_ctx_t* ctx, int input) {
    uint16_t v = 0;
    if (SAL_GetFPGARegister(ctx, kKgRegInputs, &v) != kSalOk) return kDioRegisterFailed;
    return v & (input == 0 ? kKgInputLevel0 : kKgInputLevel1) ? 1 : 0;
}

int KGIO_SetInputInverter(SAL_ctx_t* ctx, int input, int on) {
    return dio_set_bits(ctx, kKgRegIo, input == 0 ? kKgInputInverter0 : kKgInputInverter1, on != 0);
}

int KGIO_SetTriggerSource(SAL_ctx_t* ctx, int source) {
    if (source >= 2) return kDioUnsupported;
    return dio_set_bits(ctx, kKgRegIo, kKgTriggerSource, source != 0);
}

int KGIO_SetOutputState(SAL_ctx_t* ctx, int output, int level) {
    return dio_set_bits(ctx, kKgRegIo, output == 0 ? kKgOutputLevel0 : kKgOutputLevel1, level != 0);
}

// Outputs beyond the register's two would land on the level, input and trigger bits, or past the
// register: they are refused.
int KGIO_SetOutputInverter(SAL_ctx_t* ctx, int output, int on) {
    if (output < 0 || output >= kKgOutputs) return kDioUnsupported;
    return dio_set_bits(ctx, kKgRegIo, static_cast<uint16_t>(1u << (4 * output + 3)), on != 0);
}

int KGIO_SetOutputSource(SAL_ctx_t* ctx, int output, int source) {
    if (output < 0 || output >= kKgOutputs || source < 1 || source > 6) return kDioUnsupported;
    const unsigned shift = 4u * static_cast<unsigned>(output);
    return dio_update(ctx, kKgRegIo, [&](uint16_t& v) {
        v = static_cast<uint16_t>((v & ~(7u << shift)) | kKgSourceCode[source] << shift);
        return true;
    });
}

int KGIO_SetTriggerMode(SAL_ctx_t* ctx) {
    const uint32_t mode = SAL_GetActualTriggerMode(ctx);
    const bool inverted = SAL_GetActualTriggerInverted(ctx) != 0;
    // The board's trigger has no selector rule: an input trigger is always a frame start.
    return dio_update(ctx, kKgRegIo, [&](uint16_t& v) { return trigger_bits(v, mode, true, inverted); });
}
