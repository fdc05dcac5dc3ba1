// Camera identification helpers shared inside the library.
#pragma once

#include <cstdint>

struct _CAMERA;

// Model number (low byte of the serial) and variant (bits 16 to 19) of a serial number.
constexpr uint32_t serial_model(uint32_t serial) {
    return serial & 0xFF;
}
constexpr uint32_t serial_variant(uint32_t serial) {
    return (serial >> 16) & 0xF;
}

// Whether the camera's model is cooled / has a colour sensor, from the serial number in its context.
int IsCooled(const _CAMERA* camera);
int IsColor(const _CAMERA* camera);
bool serial_is_cooled(uint32_t serial);
bool serial_is_color(uint32_t serial);

// The model-name text of a serial number, or "UNKNOWN DEVICE".
const char* model_name_of(uint32_t serial);
