// The kd calibration tables (process-local, kept in CameraLocal::kd_calibration) and their one lookup: the kd
// profile and extension codes fill them, the CMV sensor drivers read them.
#pragma once

#include <cstddef>
#include <cstdint>

struct _DEVICE;
struct CameraLocal;

constexpr int kKdTableCMV2000 = 0, kKdTableCMV300 = 1;
constexpr uint32_t kKdTableWords[2] = {3, 4}; // u16 words per entry: frequency and the calibration values

// A table keeps the bounds it was sized from: later changes of the frequency block never move an index
// outside its entries.
struct KdCalibTable {
    uint16_t freq_min;
    uint16_t freq_step;
    uint32_t count;
    uint32_t words; // per entry
    uint16_t entries[];
};

// Entries a frequency block describes: one per frequency from min to max in steps of step; 0 when the
// block is not valid (max not above min, or step 0).
uint32_t kd_calib_count(uint16_t freq_min, uint16_t freq_max, uint16_t freq_step);
// Frees the table `which` of this process and, when the block is valid, allocates a zeroed one sized from
// it. Answers the new table or null.
KdCalibTable* kd_calib_rebuild(CameraLocal* local, int which, uint16_t freq_min, uint16_t freq_max, uint16_t freq_step);
// The entry of a frequency, or null for a missing table, a zero step, a frequency below the table's
// minimum or an index past its entries.
uint16_t* kd_calib_entry(const void* table, uint32_t frequency);
// The table `which` of the handle's camera in this process, or null.
KdCalibTable* kd_calib_table(const _DEVICE* h, int which);
