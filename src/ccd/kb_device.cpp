// kb device operations: block access, LED, reset, software trigger, readiness, GPIO, extension
// codes, AFE gain range and factory information.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "ccd/kb.h"
#include "core/context.h"
#include "platform/byte_order.h"

namespace {

constexpr int kPingTries = 20;
constexpr uint32_t kPingPauseMs = 10;
constexpr uint8_t kPulseHigh = kLineTrigger | kLineHigh;
constexpr uint32_t kGpioReported = 0x40000;
constexpr uint32_t kGainSteps = 1024;
constexpr uint32_t kFactoryImage = 4096;
constexpr size_t kFactoryText = 256;
constexpr const char* kNotSet = "Not set";

// The mode record the gain extensions work on: the current mode, record 0 while none is set. Read without the
// mode mutex (the gain range is asked beside mode changes): the index is loaded whole.
KBMODE& current_mode(_CAMERA* camera) {
    const uint32_t index = std::atomic_ref<uint32_t>(camera->dwModeIndex).load();
    return camera->modes[index < static_cast<uint32_t>(kModeRecords) ? index : 0];
}

// The gain column as an index into the four per-column values.
uint32_t gain_column(const _CAMERA* camera) {
    return std::min<uint32_t>(camera->dwGainColumn, 3);
}

// 16.16 fixed point of a value, truncated; values outside the 32-bit range wrap as the camera's
// registers would, and a value that is not a number reads as 0.
uint32_t to_fixed(double v) {
    const double scaled = v * 65536.0;
    if (!std::isfinite(scaled)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(std::clamp(scaled, -9.0e18, 9.0e18)));
}

bool is_bit_depth(uint32_t v) {
    return v == 0 || v == 8 || v == 10 || v == 12 || v == 14;
}

void copy_text(char* dst, const char* src) {
    if (dst) strcpy(dst, src);
}

} // namespace

int kb_read_block(_DEVICE* h, uint32_t address, uint32_t length, void* buffer) {
    memset(buffer, 0, length);
    if (!h || !h->ftbl.ReadBlockRaw) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.ReadBlockRaw(h, kKbSpace, address, length, buffer);
}

int kb_write_block(_DEVICE* h, uint32_t address, uint32_t length, const void* data) {
    if (!h || !h->ftbl.WriteBlockRaw) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.WriteBlockRaw(h, kKbSpace, address, length, const_cast<void*>(data));
}

int kb_control(_DEVICE* h, uint8_t byte) {
    return kb_write_block(h, kKbControl, 1, &byte);
}

int kb_ResetHardware(_DEVICE*, _CAMERA* camera) {
    camera->bModeChanged = 1;
    return KV_SUCCESS;
}

int kb_SetLED(_DEVICE* h, _CAMERA*, uint32_t index, LED) {
    if (!h->ftbl.WriteQlet) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.WriteQlet(h, kQletLED, index);
}

int kb_ResetCamera(_DEVICE* h, _CAMERA*) {
    if (!h->ftbl.WriteQlet) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.WriteQlet(h, kQletReset, 0);
}

int kb_IsReady(_DEVICE* h, _CAMERA* camera) {
    if (kb_read_block(h, kKbStatus, kKbStatusBytes, camera->StatusBlock) != KV_SUCCESS) {
        TQ_LOG(5, "kvReadBlockRaw error\r\n");
        return 0;
    }
    return (camera->StatusBlock[0] & kKbReadyBits) ? 1 : 0;
}

int kb_PingTrigger(_DEVICE* h, _CAMERA* camera) {
    int tries = 0;
    for (;;) {
        if (kb_read_block(h, kKbStatus, kKbStatusBytes, camera->StatusBlock) != KV_SUCCESS) {
            // The pulse still goes out: a camera whose status cannot be read may yet take it.
            TQ_LOG(5, "Ping read error\r\n");
            break;
        }
        if (tries == kPingTries) {
            TQ_LOG(5, "Ping timeout\r\n");
            return kKbErrNotReady;
        }
        ++tries;
        if ((camera->StatusBlock[0] & kKbReadyBits) && camera->bModeChanged != 1) break;
        Sleep(kPingPauseMs);
    }
    const int raised = kb_control(h, kPulseHigh);
    const int lowered = kb_control(h, kLineTrigger);
    TQ_LOG(2, "Ping %d\r\n", tries);
    return raised != KV_SUCCESS ? raised : lowered;
}

int kb_SetGPIO(_DEVICE*, _CAMERA* camera, uint32_t line, GPIO mode) {
    if (line != 1) return KV_ERR_INVALID_ARG;
    // Modes 3, 5, 6 and 7 choose the trigger edges the mode requests use.
    if (mode != 3 && mode != 5 && mode != 6 && mode != 7) return KV_ERR_INVALID_ARG;
    camera->GPIOMode[0] = mode;
    return KV_SUCCESS;
}

int kb_GetGPIO(_DEVICE*, _CAMERA* camera, uint32_t line, uint32_t* mode, uint32_t*) {
    if (line != 1) return KV_ERR_INVALID_ARG;
    if (mode) *mode = camera->GPIOMode[0] | kGpioReported;
    return KV_SUCCESS;
}

int kb_SetExtention(_DEVICE*, _CAMERA* camera, uint32_t code, uint32_t value) {
    switch (code) {
    case 1000:
        current_mode(camera).Vsub[gain_column(camera)] = (value & 0xFFFFFF) / 65536.0;
        return KV_SUCCESS;
    case 1001: {
        double gain = (value & 0xFFFFFF) / 65536.0;
        gain = std::max(gain, camera->MinGain);
        gain = std::min(gain, camera->MaxGain);
        current_mode(camera).Gain[gain_column(camera)] = gain;
        return KV_SUCCESS;
    }
    case 1002:
        camera->iGainOffsetB = static_cast<int32_t>(value);
        return KV_SUCCESS;
    case 1005:
        // 0 asks for the family's default; frames must never be taken with a depth of 0.
        if (is_bit_depth(value)) camera->dwOutBits = value ? value : kb_default_out_bits(camera);
        return KV_SUCCESS;
    case 1006: {
        // Only columns that both the text and the four per-column values have.
        const uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(camera->GainCnt), 3);
        if (value <= limit) camera->dwGainColumn = value;
        return KV_SUCCESS;
    }
    default:
        return KV_ERR_INVALID_ARG;
    }
}

int kb_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value) {
    if (!value) return KV_ERR_INVALID_ARG;
    switch (code) {
    case 1000:
        *value = to_fixed(current_mode(camera).Vsub[gain_column(camera)]);
        return KV_SUCCESS;
    case 1001:
        *value = to_fixed(current_mode(camera).Gain[gain_column(camera)]);
        return KV_SUCCESS;
    case 1002:
        *value = static_cast<uint32_t>(camera->iGainOffsetB);
        return KV_SUCCESS;
    case 1005:
        *value = camera->dwOutBits;
        return KV_SUCCESS;
    case 1006:
        *value = camera->dwGainColumn;
        return KV_SUCCESS;
    case 1007: {
        uint8_t word[4];
        const int rc = kb_read_block(h, kKbExtension1007, sizeof word, word);
        *value = read_le32(word);
        return rc;
    }
    default:
        return KV_ERR_INVALID_ARG;
    }
}

int kb_afeGainInfo(_DEVICE*, _CAMERA* camera, float* min_gain, float* max_gain, uint32_t* steps, uint32_t* current) {
    const double g = current_mode(camera).Gain[gain_column(camera)];
    const float lo = static_cast<float>(camera->MinGain - g);
    const float hi = static_cast<float>(camera->MaxGain - g);
    if (min_gain) *min_gain = lo;
    if (max_gain) *max_gain = hi;
    if (steps) *steps = kGainSteps;
    if (current) {
        // A range of width 0 has no steps to place the gain on.
        const float width = hi - lo;
        const double position = width != 0.0f ? g * kGainSteps / width : 0.0;
        *current = std::isfinite(position)
                       ? static_cast<uint32_t>(static_cast<int64_t>(std::clamp(position, -9.0e18, 9.0e18)))
                       : 0;
    }
    return KV_SUCCESS;
}

int kb_GetFactoryInfo(_DEVICE* h, char* text1, char* text2, char* text3, char* text4, uint32_t* value) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    char* texts[4] = {text1, text2, text3, text4};
    auto not_set = [&] {
        for (char* t : texts)
            copy_text(t, kNotSet);
    };
    if (camera->flashSize == 0) {
        if (!h->ftbl.DetectEEPROMsize) {
            not_set();
            if (value) *value = 0;
            return KV_ERR_NOT_SUPPORTED;
        }
        h->ftbl.DetectEEPROMsize(h);
    }
    static_assert(kFactoryImage >= 1280);
    uint8_t image[kFactoryImage] = {};
    const int rc = h->ftbl.ReadEEPROM
                       ? h->ftbl.ReadEEPROM(h, static_cast<uint32_t>(camera->factoryInfoAddress), kFactoryImage, image)
                       : KV_ERR_NOT_SUPPORTED;
    if (rc != KV_SUCCESS) {
        not_set();
        return rc;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* field = image + kFactoryText * (i + 1);
        if (!texts[i]) continue;
        if (field[0] == 0xFF) {
            copy_text(texts[i], kNotSet);
        } else {
            // A field that fills all 256 bytes has no terminator of its own.
            memcpy(texts[i], field, kFactoryText - 1);
            texts[i][kFactoryText - 1] = '\0';
        }
    }
    if (value) *value = read_le32(image + 12);
    return KV_SUCCESS;
}
