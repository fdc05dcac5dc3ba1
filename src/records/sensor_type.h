// Sensor types of the USB 3.0 cameras (SAL_SENSOR_TYPE): which driver of the sensor abstraction layer serves a
// camera. The camera catalogue's kd rows name one; the tq interface's per-sensor rules read it back.
#pragma once

#include <cstdint>

constexpr uint32_t kSensorVITA1300 = 0;
constexpr uint32_t kSensorEV76C560 = 1;
constexpr uint32_t kSensorEV76C570 = 2;
constexpr uint32_t kSensorCMV2000 = 3;
constexpr uint32_t kSensorCMV300 = 4;
constexpr uint32_t kSensorKgCCD = 5;
