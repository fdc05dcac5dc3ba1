// Camera identification helpers shared inside the library.
#pragma once

#include <cstddef>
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

// Copies a text of at most `capacity` bytes (ended by a NUL or by the capacity) into the caller's `length` bytes:
// cut to length - 1 characters and terminated, the rest zero-filled. A text getter that reports success thus never
// leaves the caller an unterminated string. Nothing is written when length is 0.
void copy_text_cut(char* out, uint32_t length, const char* text, size_t capacity);
