// kl cooler extension: the status-thread step that reads the camera's eight temperatures and sends its
// controller the two PID blocks, the temperature reader, and the kl extension codes.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdint>

#include "ccd/kb.h"
#include "ccd/kl.h"
#include "ccd/relaxed.h"
#include "core/catalogue.h"
#include "core/context.h"

namespace {

// Extension codes. 1015 to 1025 are the camera-side PID words, 1026 to 1036 the cooler side: one run
// over the 22 words.
constexpr uint32_t kCameraPidFirst = 1015, kPidLast = 1036;
constexpr uint32_t kTemperatureFirst = 1037, kTemperatureLast = 1044;
constexpr uint32_t kRawTemperatureFirst = 1042, kRawTemperatureLast = 1043; // without offset
constexpr uint32_t kHstFirst = 1300, kHstLast = 1314;
constexpr uint32_t kKbReadOnlyCode = 1007;         // read from the camera; not set on kl cameras
constexpr int kStatusChip = 0, kStatusHousing = 2; // temperature indices

// The kb family's own codes, answered as on kb cameras.
bool kb_code(uint32_t code) {
    return code == 1000 || code == 1001 || code == 1002 || code == 1005 || code == 1006;
}

// Temperature k (0 to 7) of the last status block, in 0.01 degrees: words 1 to 5 and 7 to 9.
int16_t temperature(_CAMERA* camera, int k) {
    const int word = k < 5 ? k + 1 : k + 2;
    return static_cast<int16_t>(relaxed_load(camera->tuning.status[word]));
}

// Offset k in 0.01 degrees, truncated and held within the 32-bit range.
int64_t offset_hundredths(_CAMERA* camera, int k) {
    const double v = relaxed_load(camera->tuning.offsets[k]) * 100.0;
    return static_cast<int64_t>(std::clamp(v, double{INT32_MIN}, double{INT32_MAX}));
}

uint32_t corrected(_CAMERA* camera, int k) {
    const int16_t t = temperature(camera, k);
    if (t == 0) return 0; // no reading
    const int64_t sum = std::clamp<int64_t>(t + offset_hundredths(camera, k), INT32_MIN, INT32_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(sum));
}

float celsius(_CAMERA* camera, int k) {
    const double v = (temperature(camera, k) + relaxed_load(camera->tuning.offsets[k]) * 100.0) / 100.0;
    return static_cast<float>(std::clamp(v, double{-FLT_MAX}, double{FLT_MAX}));
}

// HST entry i (0 to 14) of the current mode's row: H1LOC, H2LOC, HLLOC, RGLOC and SHLOC, three each.
// Null when the mode's HSSEL names no row.
int32_t* hst_entry(_CAMERA* camera, uint32_t i) {
    const uint32_t mode = camera->dwModeIndex < static_cast<uint32_t>(kModeRecords) ? camera->dwModeIndex : 0;
    const int32_t row = camera->modes[mode].HSSEL;
    if (row < 0 || row >= kAfeRows) return nullptr;
    KBHST& h = camera->HST[row];
    int32_t* groups[5] = {h.H1LOC, h.H2LOC, h.HLLOC, h.RGLOC, h.SHLOC};
    return &groups[i / 3][i % 3];
}

// An unloaded context of a model with a tuning file sends the default table, never zero words.
void ensure_tuning(_CAMERA* camera) {
    if (!relaxed_load(camera->tuning.loaded) && model_has(camera->dwModelCode, kCoolerTuning))
        kl_store_tuning(camera, kl_default_tuning());
}

void put_words(uint8_t* out, const uint16_t* words) {
    for (int k = 0; k < kPidSideWords; ++k) {
        out[2 * k] = static_cast<uint8_t>(words[k]);
        out[2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
    }
}

} // namespace

int kl_Cooler(_DEVICE* h, _CAMERA* camera) {
    tTUNING& t = camera->tuning;
    // Read into a block of its own: a failed read leaves the last good temperatures, marked stale.
    uint8_t block[kKlStatusBytes];
    const int rc = kb_read_block(h, kKlStatus, sizeof block, block);
    relaxed_store(t.readStatus, static_cast<int32_t>(rc));
    if (rc != KV_SUCCESS) {
        TQ_LOG(2, "Cooler camera status\r\n");
        return rc;
    }
    for (int w = 0; w < kKlStatusWords; ++w)
        relaxed_store(t.status[w], static_cast<uint16_t>(block[2 * w] | block[2 * w + 1] << 8));

    if (!relaxed_load(camera->cooling.coolingOn)) {
        kb_control(h, kLineCoolerOff | kLineHigh);
        return KV_SUCCESS;
    }
    ensure_tuning(camera);
    // One copy of the words for both writes of this step.
    const KlTuning tuning = kl_load_tuning(camera);
    uint8_t camera_side[kPidBlockBytes], cooler_side[kPidBlockBytes];
    put_words(camera_side, tuning.pid);
    put_words(cooler_side, tuning.pid + kPidSideWords);
    int result = kb_write_block(h, kKlCameraPid, sizeof camera_side, camera_side);
    if (result != KV_SUCCESS) return result;
    result = kb_write_block(h, kKlCoolerPid, sizeof cooler_side, cooler_side);
    kb_control(h, kLineCoolerOff);
    return result;
}

int kl_GetTemperatureEx(_DEVICE* h, float* housing, float* chip) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!housing || !chip) return KV_ERR_INVALID_ARG;
    // Until a status read succeeds again the temperatures are not the camera's.
    if (relaxed_load(camera->tuning.readStatus) != KV_SUCCESS) {
        *housing = *chip = 0.0f;
        return KV_ERR_READ;
    }
    *housing = celsius(camera.get(), kStatusHousing);
    *chip = celsius(camera.get(), kStatusChip);
    TQ_LOG(2, "kv77GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n", *housing, *chip);
    return KV_SUCCESS;
}

int kl_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value) {
    if (kb_code(code)) return kb_SetExtention(h, camera, code, value);
    if (code >= kCameraPidFirst && code <= kPidLast) {
        relaxed_store(camera->tuning.pid[code - kCameraPidFirst], static_cast<uint16_t>(value));
        return KV_SUCCESS;
    }
    if (code >= kHstFirst && code <= kHstLast) {
        int32_t* entry = hst_entry(camera, code - kHstFirst);
        if (!entry) return KV_ERR_INVALID_ARG;
        relaxed_store(*entry, static_cast<int32_t>(value));
        return KV_SUCCESS;
    }
    return KV_ERR_INVALID_ARG; // 1007, the temperatures and unknown codes
}

int kl_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value) {
    if (!value) return KV_ERR_INVALID_ARG;
    if (kb_code(code) || code == kKbReadOnlyCode) return kb_GetExtention(h, camera, code, value);
    if (code >= kCameraPidFirst && code <= kPidLast) {
        *value = relaxed_load(camera->tuning.pid[code - kCameraPidFirst]);
        return KV_SUCCESS;
    }
    if (code >= kRawTemperatureFirst && code <= kRawTemperatureLast) {
        *value = static_cast<uint32_t>(static_cast<int32_t>(temperature(camera, code - kTemperatureFirst)));
        return KV_SUCCESS;
    }
    if (code >= kTemperatureFirst && code <= kTemperatureLast) {
        *value = corrected(camera, code - kTemperatureFirst);
        return KV_SUCCESS;
    }
    if (code >= kHstFirst && code <= kHstLast) {
        int32_t* entry = hst_entry(camera, code - kHstFirst);
        if (!entry) return KV_ERR_INVALID_ARG;
        *value = static_cast<uint32_t>(relaxed_load(*entry));
        return KV_SUCCESS;
    }
    return KV_ERR_INVALID_ARG;
}
