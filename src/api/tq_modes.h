// Camera modes of the tq interface: the per-model downsampling tables, the sensor-mode list and the mode chooser.
#pragma once

#include <cstdint>

#include "core/tq_device_setup.h"

constexpr uint8_t kNoMode = 255;

// Fills the twelve mode rows and the maxima from the serial number (model byte and variant); true when the
// camera has a table. The 0x50/0x51 cameras that program their own modes are asked through the handle.
bool UpdateDownsampleTable(void* handle, TQ_DEVICE_SETUP* setup);
// Rebuilds the sensor-mode list from the rows of the current taps value.
void FillTqMode(TQ_DEVICE_SETUP* setup);
bool DoNeedInterpolation(void* handle, TQ_DEVICE_SETUP* setup);
// Interpolation extensions, the look-up table and the bandwidth minimum of the current camera mode.
void SetParams(void* handle, TQ_DEVICE_SETUP* setup);
uint32_t GetBytesPP(const TQ_DEVICE_SETUP* setup);
// Chooses the camera mode for a downsampling factor and applies it; status. When the camera refuses the mode, the
// block goes back to the mode it keeps (ModeSelection).
int tqSetMode(void* handle, uint32_t factor);

// What the block says about the camera mode in force and how it was chosen: mode number and descriptor, region,
// downsampling factor, type and maximum, taps, sensor-mode index and the pending reload. Kept before a mode
// selection and put back when the camera refuses it, so that the block keeps describing the mode the camera keeps.
// The output format is the caller's choice of conversion and stays.
class ModeSelection {
  public:
    explicit ModeSelection(const TQ_DEVICE_SETUP* setup);
    void restore(TQ_DEVICE_SETUP* setup) const;

  private:
    uint32_t camera_mode_;
    KVMODE descriptor_;
    uint32_t region_[4];
    uint32_t downsampling_, downsampling_max_, downsampling_type_, taps_;
    uint32_t sensor_mode_index_, pending_;
};

// kvSetMode with the block's exposure, camera mode and region; on success waits for the mode to complete. The
// kvSetMode status, else the end of the wait: 0 once applied, and also when the wait ran out (a later round of the
// status thread applies it); 39 when the status thread stopped meanwhile; 1 when the handle's close began.
int reapply_mode(void* handle, TQ_DEVICE_SETUP* setup);
// Gain limits of the current mode from kvGetGainInfo, lowering "ag_max_limit" to the new maximum; the old
// limits stay when the camera cannot tell them (its status is returned). Under the gain-limits lock; the
// limits stored are given back in *min and *max (optional), as a later refresh may already have changed them.
int refresh_gain_limits(void* handle, TQ_DEVICE_SETUP* setup, float* min = nullptr, float* max = nullptr);
