// The kd calibration tables: sizing from a frequency block, rebuilding and the entry of a frequency.
#include "sal/kd_calibration.h"

#include <cstdlib>

#include "core/context.h"

// Turns a frequency block into a zeroed per-camera table and a frequency into a pointer to its
// row. The count includes both ends: 100 to 250 in steps of 50 gives (250 + 50 - 100) / 50 = 4
// entries. A rebuild frees the old table first, so table and entry pointers taken before it must
// not be used afterwards.
uint32_t kd_calib_count(uint16_t freq_min, uint16_t freq_max, uint16_t freq_step) {
    if (freq_max <= freq_min || freq_step == 0) return 0;
    return static_cast<uint16_t>((freq_max + freq_step - freq_min) / freq_step);
}

KdCalibTable* kd_calib_rebuild(CameraLocal* local, int which, uint16_t freq_min, uint16_t freq_max,
                               uint16_t freq_step) {
    if (!local) return nullptr;
    free(local->kd_calibration[which]);
    // Cleared before the early returns, so that neither an invalid block nor a failed allocation
    // leaves a freed pointer in the slot.
    local->kd_calibration[which] = nullptr;
    const uint32_t count = kd_calib_count(freq_min, freq_max, freq_step);
    if (count == 0) return nullptr;
    const uint32_t words = kKdTableWords[which];
    auto* t = static_cast<KdCalibTable*>(calloc(1, sizeof(KdCalibTable) + size_t{count} * words * 2));
    if (!t) return nullptr;
    t->freq_min = freq_min;
    t->freq_step = freq_step;
    t->count = count;
    t->words = words;
    local->kd_calibration[which] = t;
    return t;
}

uint16_t* kd_calib_entry(const void* table, uint32_t frequency) {
    auto* t = static_cast<KdCalibTable*>(const_cast<void*>(table));
    if (!t || t->freq_step == 0 || frequency < t->freq_min) return nullptr;
    // Division rounds down: with minimum 100 and step 50, 149 still gets entry 0.
    const uint32_t index = (frequency - t->freq_min) / t->freq_step;
    if (index >= t->count) return nullptr;
    return t->entries + size_t{index} * t->words;
}

KdCalibTable* kd_calib_table(const _DEVICE* h, int which) {
    CameraLocal* local = camera_local(h);
    return local ? static_cast<KdCalibTable*>(local->kd_calibration[which]) : nullptr;
}
