// kv bring-up and device operations: the AFE, the control word, LED, resets, gains, the substrate
// voltage, the extension codes and the kv lines of the camera profile.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ccd/kv.h"
#include "core/context.h"
#include "platform/byte_order.h"

namespace {

constexpr uint32_t kAfeGainRegister = 1;
constexpr uint32_t kAfeDefGainRegister = 4;
constexpr float kAfeMinDb = 6.0f;
constexpr float kAfeMaxDb = 42.0f;
constexpr uint32_t kAfeGainSteps = 1024;
constexpr double kVsubScale = 65536.0; // extension 1000: volts in 16.16 fixed point
// With 16 fraction bits, 24 bits hold volts from 0 to just under 256.
constexpr uint32_t kVsubMask = 0xFFFFFF;
constexpr int kPPTBMin = 5, kPPTBMax = 100, kPPTBDefault = 100;

// {register, value} in the order the AFE takes them.
constexpr uint32_t kAfeInit[50][2] = {
    {0x10, 0x1},   {0x10, 0x0},      {0x12, 0x0},      {0x12, 0x1},      {0x14, 0x1},      {0x00, 0x4},
    {0x01, 0x0},   {0x02, 0x10},     {0x03, 0x4},      {0x04, 0x64},     {0x05, 0x0},      {0x11, 0x1},
    {0x13, 0x0},   {0x15, 0x0},      {0x16, 0x0},      {0x17, 0x1},      {0x18, 0x0},      {0x19, 0x1},
    {0x1A, 0x1},   {0x20, 0xF},      {0x21, 0xFFFFFF}, {0x22, 0xFFFFFF}, {0x23, 0xB7CB4A}, {0x25, 0xE4},
    {0x26, 0x2},   {0x27, 0x5},      {0x28, 0xFFF},    {0x30, 0x0},      {0x31, 0x108000}, {0x35, 0x0},
    {0x36, 0xFFF}, {0x37, 0xFFF},    {0x38, 0xFFF},    {0x40, 0x0},      {0x41, 0x0},      {0x42, 0x1},
    {0x43, 0xF},   {0x44, 0x100000}, {0x45, 0xFFFFFF}, {0x46, 0xFFFFFF}, {0x50, 0x0},      {0x51, 0xFFF},
    {0x52, 0xFFF}, {0x53, 0xFFF},    {0x60, 0x1001},   {0x61, 0x801},    {0x62, 0x36DB},   {0x63, 0x24},
    {0x64, 0x10},  {0x14, 0x0},
};

// A null device or a transport without WriteQlet answers KV_ERR_NOT_SUPPORTED. Callers that drop
// this result update the context whether or not the register was reached.
int write_qlet(_DEVICE* h, uint32_t address, uint32_t value) {
    return h && h->ftbl.WriteQlet ? h->ftbl.WriteQlet(h, address, value) : KV_ERR_NOT_SUPPORTED;
}

// The register number fills the low byte and the value the 24 bits above it: {0x04, 0x64} becomes
// 0x6404.
uint32_t afe_word(uint32_t reg, uint32_t value) {
    return (value << 8) | reg;
}

// Makes the next kv_LoadTG a reload from reset: bModeChanged skips its check of the running half,
// and iNewHalf = 1 sends the upload to half 0.
void set_reload_flags(_CAMERA* camera) {
    camera->kv.bModeChanged = 1;
    camera->kv.iNewHalf = 1;
    std::atomic_ref<int32_t>(camera->kv.iRunHalf).store(1);
}

} // namespace

void KV_WRITE_AFE(_DEVICE* h, uint32_t word) {
    write_qlet(h, kKvAfeWrite, word);
}

// One volt is 17.03125 codes, rounded down: 10 V gives 170.3125, so 170. From about 15 V up the
// code stays at 255.
uint32_t kv_vsub_code(double volts) {
    const double code = std::floor(volts * 10.0 * 218.0 / 128.0);
    // Written as a negated comparison so that NaN also gives 0 and never reaches the integer cast.
    if (!(code > 0.0)) return 0;
    return code >= 255.0 ? 255 : static_cast<uint32_t>(code);
}

void KV_SET_VSUB(_DEVICE* h, float volts) {
    write_qlet(h, kKvSubstrate, kv_vsub_code(volts));
}

// The row order matters, since registers 0x10, 0x12 and 0x14 are written twice with different
// values. Register 4 ends up at 0x64 whatever iDefGain holds; kv_SetDefGain puts the context's
// value there.
void kv_afeInit(_DEVICE* h) {
    for (const auto& row : kAfeInit)
        KV_WRITE_AFE(h, afe_word(row[0], row[1]));
}

// Without text, parsing and pattern loading are skipped but the AFE is still set up. With text,
// each stage runs only if the one before succeeded, and the first failure is returned.
int kv_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    write_qlet(h, kKvControl, kKvControlReset);
    int result = KV_SUCCESS;
    if (text) {
        // The family's own parser takes precedence; the kv parser is the fallback.
        CameraFtbl* table = family_table(h);
        result = table && table->ParseCCDparams ? table->ParseCCDparams(h, camera, text)
                                                : kv_ParseCCDparams(h, camera, text);
    }
    if (result == KV_SUCCESS) {
        kv_afeInit(h);
        // Pattern RAM that did not load whole is no pattern RAM: bring-up stops on it.
        if (text) result = kv::load_patterns(h, camera, text).status;
        // A text the modes cannot run is refused here, not by a stream that never gives a field.
        if (text && result == KV_SUCCESS) result = kv_CheckCCDparams(camera, text);
    }
    // Runs on each attempt until one succeeds; later bring-ups keep the iPPTB and bDoBPC already
    // in the context.
    if (!camera->bHardwareInitialised) {
        int pptb = GetRegIntOrDefault("PPTB", kPPTBDefault);
        // An out-of-range setting becomes the default, not the nearest bound: 3 gives 100, not 5.
        if (pptb < kPPTBMin || pptb > kPPTBMax) pptb = kPPTBDefault;
        camera->iPPTB = camera->iPPTBInitial = pptb;
        camera->bDoBPC = GetRegIntOrDefault("DoBPC", 0);
    }
    // Needed after a failure too, because the control reset has already been written.
    set_reload_flags(camera);
    if (result == KV_SUCCESS) camera->bHardwareInitialised = 1;
    return result;
}

// Leaves the control word at reset; the reload in kv_LoadTG writes the working one.
int kv_ResetHardware(_DEVICE* h, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    write_qlet(h, kKvControl, kKvControlReset);
    set_reload_flags(camera);
    return KV_SUCCESS;
}

// The code is neither range-checked nor stored in the context. Code 512 is sent as 0x20001.
int kv_afeSetGain(_DEVICE* h, _CAMERA*, uint32_t code) {
    return write_qlet(h, kKvAfeWrite, (code << 8) + kAfeGainRegister);
}

// The current gain reported is iDefGain, not the code last given to kv_afeSetGain.
int kv_afeGainInfo(_DEVICE*, _CAMERA* camera, float* min_gain, float* max_gain, uint32_t* steps, uint32_t* current) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!min_gain || !max_gain || !steps || !current) return KV_ERR_INVALID_ARG;
    *min_gain = kAfeMinDb;
    *max_gain = kAfeMaxDb;
    *steps = kAfeGainSteps;
    *current = static_cast<uint32_t>(camera->iDefGain);
    return KV_SUCCESS;
}

int kv_SetDefGain(_DEVICE* h, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    KV_WRITE_AFE(h, (static_cast<uint32_t>(camera->iDefGain) << 8) + kAfeDefGainRegister);
    return KV_SUCCESS;
}

int kv_SetLED(_DEVICE* h, _CAMERA*, uint32_t value, LED) {
    return write_qlet(h, kKvLED, value);
}

// Both writes start from the stored control word, so the trigger mode bits chosen by kv_LoadTG
// survive the pulse.
int kv_PingTrigger(_DEVICE* h, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    write_qlet(h, kKvControl, camera->kv.dwKvControl | kKvSoftwareTrigger);
    // Clears the trigger bit again; only this write's status is returned.
    return write_qlet(h, kKvControl, camera->kv.dwKvControl);
}

int kv_ResetCamera(_DEVICE* h, _CAMERA*) {
    return write_qlet(h, kKvResetCamera, 0);
}

int kv_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    switch (code) {
    case 1000:
        // For example 0x0A8000 is 10.5 V, which KV_SET_VSUB turns into code 178.
        camera->VSUB = static_cast<float>((value & kVsubMask) / kVsubScale);
        KV_SET_VSUB(h, camera->VSUB);
        return KV_SUCCESS;
    case 1001:
        camera->iDefGain = static_cast<int32_t>(value);
        KV_WRITE_AFE(h, (value << 8) + kAfeDefGainRegister);
        return KV_SUCCESS;
    case 1003:
    case 1004: {
        if (!h || !h->ftbl.WriteBlockRaw) return KV_ERR_NOT_SUPPORTED;
        // The top byte of the value is the data and the low 24 bits the address: 0x5A001234 writes
        // 5A 00 00 00 at 0x001234.
        uint8_t word[4] = {static_cast<uint8_t>(value >> 24), 0, 0, 0};
        return h->ftbl.WriteBlockRaw(h, kKvRawSpace, value & 0xFFFFFF, sizeof word, word);
    }
    default:
        return KV_ERR_INVALID_ARG;
    }
}

// For codes 1003 and 1004 *value is also an input: it holds the address to read and is replaced by
// the word found there.
int kv_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!value) return KV_ERR_INVALID_ARG;
    auto read_raw = [&](uint32_t address) {
        if (!h || !h->ftbl.ReadBlockRaw) return KV_ERR_NOT_SUPPORTED;
        uint8_t word[4] = {};
        const int rc = h->ftbl.ReadBlockRaw(h, kKvRawSpace, address & 0xFFFFFF, sizeof word, word);
        // After a failed read *value keeps what the caller passed in.
        if (rc == KV_SUCCESS) *value = read_le32(word);
        return rc;
    };
    switch (code) {
    // A negative or NaN VSUB reads as 0, and 300 V as 0xFFFFFF.
    case 1000: {
        // A profile may hold any VSUB: the 16.16 value is kept inside the 24 bits the set side takes.
        const double scaled = static_cast<double>(camera->VSUB) * kVsubScale;
        *value = !(scaled > 0.0) ? 0 : (scaled >= kVsubMask ? kVsubMask : static_cast<uint32_t>(scaled));
        return KV_SUCCESS;
    }
    case 1001:
        *value = static_cast<uint32_t>(camera->iDefGain);
        return KV_SUCCESS;
    case 1003:
    case 1004:
        return read_raw(*value);
    // The address is fixed here, so the incoming *value is ignored.
    case 1007:
        return read_raw(kKvExtension1007);
    default:
        return KV_ERR_INVALID_ARG;
    }
}

int kv_StartCameraStatus(_DEVICE*, _CAMERA*, int) {
    return KV_SUCCESS;
}

// Appends to what text already holds, so it must be a terminated string with room for four more
// lines; no length is checked.
int kv_CreateProfile(_DEVICE*, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!text) return KV_ERR_INVALID_ARG;
    char* end = text + strlen(text);
    end += sprintf(end, "-%s=%d\n", "DefGain", camera->iDefGain);
    end += sprintf(end, "-%s=%9e\n", "THa", static_cast<double>(camera->THa));
    end += sprintf(end, "-%s=%9e\n", "THb", static_cast<double>(camera->THb));
    sprintf(end, "-%s=%.1f\n", "VSUB", static_cast<double>(camera->VSUB));
    return KV_SUCCESS;
}
