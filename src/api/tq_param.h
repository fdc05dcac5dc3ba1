// Parameter access: name splitting, value decoding and formatting, the catalogue's row type and lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "api/tq_setup.h"
#include "tqcam/tq.h"

constexpr size_t kParamNameBytes = 1024; // a name or a suffix holds at most 1023 characters

// The caller's type word, read and written as a 32-bit integer: a C caller may hand any word, and one outside the
// enumeration must never be loaded as a TQ_PRM_TYPE (nor switched on).
static_assert(sizeof(TQ_PRM_TYPE) == sizeof(uint32_t), "a type word is 32 bits");
inline uint32_t type_word(const TQ_PRM_TYPE* type) {
    uint32_t word;
    memcpy(&word, type, sizeof word);
    return word;
}
inline void put_type_word(TQ_PRM_TYPE* type, TQ_PRM_TYPE kind) {
    const uint32_t word = kind;
    memcpy(type, &word, sizeof word);
}
inline bool is_value_type(uint32_t word) {
    return word == TQ_PRM_INT || word == TQ_PRM_FLOAT || word == TQ_PRM_STRING;
}

// Splits at the first colon: the name before it, the colon and the rest as the suffix (":value" without a
// colon). Both outputs are cleared first. 0; 100 when the name does not fit, 107 when the suffix does not.
int ParseParameter(const char* full, char* suffix, char* name);

// Decode a written value: 0, or 103 (type), 104 (size), 101 (not a number, or out of the integer's range).
int ParseParamInt(const void* value, uint32_t size, int type, int* out);
int ParseParamFloat(const void* value, uint32_t size, int type, float* out);

// Formatters of a read: a null buffer reports the size and type of the value; otherwise the value is
// written in the requested type. Strings are written with their NUL: a text that does not fit with it
// gives 104 (tqGetParamInfoString then reports the size it needs).
int tqGetParamInfoInt(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value);
int tqGetParamInfoIntHex(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value);
int tqGetParamInfoIntVersion(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, uint32_t value, bool hex);
int tqGetKBFw(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, uint32_t value);
int tqGetParamInfoFloat(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, float value);
int tqGetParamInfoString(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, const char* text);

// Ranged reads: the value, minimum, maximum or increment by the suffix; 107 for any other suffix.
int GetInfoInt(const char* suffix, void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value, int32_t min,
               int32_t max, int32_t inc);
int GetInfoFloat(const char* suffix, void* buffer, uint32_t* size, TQ_PRM_TYPE* type, float value, float min, float max,
                 float inc);

// Handle-less writes ("debug_level", "auto_bandwidth_calculation"): their status, or 106 for another name.
int CheckParamNeedDevice(const char* name, const void* value, uint32_t size, int type);
// Identity reads of an enumerated camera; 106 for another name.
int CheckParamWithoutHandle(uint32_t index, const char* name, const char* suffix, void* buffer, uint32_t* size,
                            TQ_PRM_TYPE* type);
// The interface name of a family or interface kind, as a string read.
int GetDeviceInterface(uint32_t family, void* buffer, uint32_t* size, TQ_PRM_TYPE* type);

// Whether the camera reports a capability: the extension code read non-zero (the read's status not looked at).
bool IsCameraCapable(void* handle, uint32_t code);

int tqSetParam_internal(void* handle, const char* name, const void* value, uint32_t size, TQ_PRM_TYPE type);
int tqGetParam_internal(void* handle, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type);

// ---- The catalogue ----

struct TqRead {
    void* handle;
    TQ_DEVICE_SETUP* setup;
    const char* suffix;
    void* buffer; // null: size and type query
    uint32_t* size;
    TQ_PRM_TYPE* type;
};

struct TqWrite {
    void* handle;
    TQ_DEVICE_SETUP* setup;
    const char* suffix;
    const void* value;
    uint32_t size;
    TQ_PRM_TYPE type;
};

// One parameter: a null write means the name has no write entry (100).
struct TqParamRow {
    const char* name;
    int (*read)(TqRead& r);
    int (*write)(TqWrite& w);
};

// The rows of each part of the catalogue, and the lookup over all of them.
std::span<const TqParamRow> image_parameter_rows();  // exposure, gain, format and geometry
std::span<const TqParamRow> colour_parameter_rows(); // LUT, colour, automatic control and bad pixels
std::span<const TqParamRow> io_parameter_rows();     // trigger, inputs, outputs, LEDs
std::span<const TqParamRow> system_parameter_rows(); // link, buffers, cooling, HDR, identity, versions
const TqParamRow* find_parameter(const char* name);

// Helpers the rows share.
int tq_read_only(TqWrite& w); // 109
inline int read_int(TqRead& r, int32_t value, int32_t min, int32_t max, int32_t inc) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, value, min, max, inc);
}
inline int read_float(TqRead& r, float value, float min, float max, float inc) {
    return GetInfoFloat(r.suffix, r.buffer, r.size, r.type, value, min, max, inc);
}
inline bool is_value_suffix(const TqRead& r) {
    return !strcmp(r.suffix, ":value");
}
// A string value as written, taken from at most `size` bytes and terminated within `cap` bytes (cap > 0).
void copy_terminated(char* out, size_t cap, const void* value, uint32_t size);

// Process-wide setting read by AutoSetBandwidth (1: measure the link at open).
extern std::atomic<int32_t> auto_bandwidth_calculation;
