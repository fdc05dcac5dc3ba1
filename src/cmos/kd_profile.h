// The kd binary calibration profile: its flash layout and its reader and writer. The calibration tables it
// fills are the sensor layer's (sal/kd_calibration.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sal/kd_calibration.h"

struct _DEVICE;
struct _CAMERA;

// The profile's flash layout.
constexpr uint32_t kKdSectorAddress = 0x50000;
constexpr uint32_t kKdListAddress = 0x51000;
constexpr uint32_t kKdListSize = 4096;
