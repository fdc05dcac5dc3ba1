// Remote-device feature handlers: the registers whose GenICam meaning is served by combining API parameters,
// by the device record's cached values, or by a fixed answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gentl/gentl_remote_map.h"

namespace gentl {

struct DEV_Record;

// The API's code for a call on a closed device (its camera handle is null): no call is made.
constexpr int kClosedDevice = 1;
// A value outside a handler's table.
constexpr int kValueRefused = 101;
// The camera refused the output bit depth.
constexpr int kBitDepthRefused = 108;

// API calls on the device's camera; 1 without a call when the device is closed.
int device_get_int(DEV_Record* device, const char* name, int* value);
int device_get_float(DEV_Record* device, const char* name, float* value);
int device_get_string(DEV_Record* device, const char* name, char* buffer, uint32_t size);
int device_set_int(DEV_Record* device, const char* name, int value);
int device_set_float(DEV_Record* device, const char* name, float value);
int device_set_string(DEV_Record* device, const char* name, const char* value, uint32_t size);

// Getters of number registers write the register's 4 bytes into `data`; setters read them.
int get_feature(Feature feature, DEV_Record* device, void* data);
// Getters of the identity strings: the whole text, terminated, into `text` of `size` bytes.
int get_feature_text(Feature feature, DEV_Record* device, char* text, size_t size);
int set_feature(Feature feature, DEV_Record* device, const void* data);

// API name of one colour-correction-matrix element: "ccMTX00" .. "ccMTX33", "unknown" outside 0..15.
const char* getCCParamName(int selector);

// Tells the two legacy kb-family cameras by model name.
int isLegacyKbModel(const char* model_name);

} // namespace gentl
