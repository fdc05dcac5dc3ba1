// The acquisition settings the tq interface keeps in its block of the camera context and the sensor layer
// obeys, handed down without the block's layout.
#pragma once

#include <cstdint>

struct _CAMERA;

struct AcquisitionSettings {
    uint32_t trigger_selector; // 0 frame start, 1 exposure active, 2 frame burst start, 3 frame burst active
    uint32_t timing_mode;      // 1: frame-rate mode
    uint32_t burst_count;      // frames of a burst
};

// The settings as stored: every process that opens the camera reads the same ones, and they read 0 until the
// tq interface first opens the camera.
AcquisitionSettings acquisition_settings(const _CAMERA* camera);
