// The sensor abstraction layer as the device core sees it.
#pragma once

#include <cstdint>

struct _DEVICE;

// Sensor types of the USB 3.0 cameras.
constexpr uint32_t kSensorVITA1300 = 0;
constexpr uint32_t kSensorEV76C560 = 1;
constexpr uint32_t kSensorEV76C570 = 2;
constexpr uint32_t kSensorCMV2000 = 3;
constexpr uint32_t kSensorCMV300 = 4;
constexpr uint32_t kSensorKgCCD = 5;

// Binds a USB 3.0 device to the layer for its sensor type; the handle is bound to its context.
void SAL_tqCAM_InitFtbl(_DEVICE* h, uint32_t sensor_type);
