// Parameter access: the exported read and write entry points, name splitting, decoders, formatters and the
// identity reads of an enumerated camera.
#include "api/tq_param.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tq_device.h"
#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"

// Serves camera parameters by name, as integer, float or string. A write is decoded from the
// caller's bytes and a read is formatted into the caller's buffer, with the type word choosing the
// form. Calls through a handle split "name:suffix", look the name up in the catalogue and hand
// over to the row's own read or write function. Writes hold the API mutex and then the state lock
// while the row runs; reads hold only the state lock. Two process-wide settings are written before
// the handle is looked at, and identity reads go by enumeration index instead of a handle.
std::atomic<int32_t> auto_bandwidth_calculation{1};

namespace {

// Extension code set to 0 before each catalogue write, so no write starts with the state an
// earlier one left.
constexpr uint32_t kExtDirectUpdate = 1100;

// Keeps the low 16 bits to fit the log's %04x: a handle ending in a4c0 logs as a4c0. Two handles
// may share a tag, so it serves for reading logs, not for identity.
unsigned handle_tag(const void* handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
}

// A string value as written: at most `size` bytes, ended at its first NUL.
std::string terminated(const void* value, uint32_t size) {
    const char* p = static_cast<const char*>(value);
    // The caller's bytes may lack a NUL, which strtol and strtof need; the copy supplies one and
    // strnlen never looks past `size`.
    return std::string(p, strnlen(p, size));
}

// Writes a text with its NUL into a buffer of *size bytes, cleared first.
int put_text(void* buffer, uint32_t* size, const char* text, bool report_needed) {
    const size_t len = strlen(text);
    // Clearing comes before the length test, so a text that does not fit leaves an empty string
    // behind, not stale bytes.
    memset(buffer, 0, *size);
    // Equality is refused as well, because the NUL needs a byte: "1394" has length 4 and needs a
    // buffer of 5. A size of 0 always ends here.
    if (len >= *size) {
        if (report_needed) *size = static_cast<uint32_t>(len + 1);
        return TQ_ERR_SIZE;
    }
    // The NUL is already there from the memset. On success the size becomes the length without it
    // (4 for "1394"), while a reported need counts it (5).
    memcpy(buffer, text, len);
    *size = static_cast<uint32_t>(len);
    return KV_SUCCESS;
}

// A number in the requested type; `text` is its string form.
int put_number(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t as_int, float as_float, const char* text) {
    const uint32_t requested = type_word(type);
    switch (requested) {
    case TQ_PRM_INT:
    case TQ_PRM_FLOAT:
        // A larger buffer is fine: four bytes are written and the size is brought down to 4.
        if (*size < 4) return TQ_ERR_SIZE;
        if (requested == TQ_PRM_INT)
            memcpy(buffer, &as_int, 4);
        else
            memcpy(buffer, &as_float, 4);
        *size = 4;
        return KV_SUCCESS;
    case TQ_PRM_STRING:
        // A string buffer that is too short leaves the caller's size as it was, since no needed
        // size is reported for numbers.
        return put_text(buffer, size, text, false);
    default:
        return TQ_ERR_TYPE;
    }
}

// Ignores the type the caller passed in and overwrites it with the value's own kind.
int size_query(uint32_t* size, TQ_PRM_TYPE* type, uint32_t bytes, TQ_PRM_TYPE kind) {
    *size = bytes;
    put_type_word(type, kind);
    return KV_SUCCESS;
}

// `as_float` is the value read as a float: a signed number keeps its sign, a word (serial, version) is unsigned.
int int_formatter(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value, float as_float, const char* text,
                  uint32_t bytes, TQ_PRM_TYPE kind) {
    // `bytes` and `kind` matter only for this query; an actual read follows the type the caller
    // requested.
    if (!buffer) return size_query(size, type, bytes, kind);
    return put_number(buffer, size, type, value, as_float, text);
}

// Hands `rc` back unchanged, so that an entry point can log and return in one statement;
// log_read_result does the same.
int log_write_result(void* handle, const char* name, int rc) {
    if (rc == KV_SUCCESS)
        TQ_LOG(2, "TQA(%04x):tqSetParam Finished OK\n", handle_tag(handle));
    else
        TQ_LOG(3, "TQA(%04x):tqSetParam (%s) Finished with ERROR: %d\n", handle_tag(handle), name, rc);
    return rc;
}

int log_read_result(void* handle, const char* name, int rc) {
    if (rc == KV_SUCCESS)
        TQ_LOG(2, "TQA(%04x):tqGetParam Finished OK\n", handle_tag(handle));
    else
        TQ_LOG(3, "TQA(%04x):tqGetParam (%s) Finished with ERROR: %d\n", handle_tag(handle), name, rc);
    return rc;
}

} // namespace

// "exposure:min" gives "exposure" and ":min"; plain "exposure" gives "exposure" and ":value".
// Further colons stay in the suffix.
int ParseParameter(const char* full, char* suffix, char* name) {
    memset(suffix, 0, kParamNameBytes);
    memset(name, 0, kParamNameBytes);
    const char* colon = strchr(full, ':');
    const size_t name_len = colon ? static_cast<size_t>(colon - full) : strlen(full);
    // Strictly below the array size, so at least one cleared byte remains after the copy and
    // terminates the name.
    if (name_len >= kParamNameBytes) return TQ_ERR_UNKNOWN_PARAM;
    memcpy(name, full, name_len);
    const char* rest = colon ? colon : ":value";
    const size_t suffix_len = strlen(rest);
    // The name is already filled in at this point and the suffix still empty; tqSetParam_internal
    // relies on that when it carries on after this error.
    if (suffix_len >= kParamNameBytes) return TQ_ERR_SUFFIX;
    memcpy(suffix, rest, suffix_len);
    return KV_SUCCESS;
}

// `out` is written only on success. Numbers must be exactly 4 bytes here, whereas a read accepts a
// larger buffer.
int ParseParamInt(const void* value, uint32_t size, int type, int* out) {
    switch (type) {
    case TQ_PRM_INT:
        if (size != 4) return TQ_ERR_SIZE;
        memcpy(out, value, 4);
        return KV_SUCCESS;
    case TQ_PRM_FLOAT: {
        if (size != 4) return TQ_ERR_SIZE;
        float f;
        // Copied bytewise because the caller's pointer need not be aligned for a float. 2.9 then
        // becomes 2 and -2.9 becomes -2.
        memcpy(&f, value, 4);
        // Truncated toward zero; a value no int holds is refused rather than converted undefined.
        if (!std::isfinite(f) || f >= 2147483648.0f || f < -2147483648.0f) return TQ_ERR_VALUE;
        *out = static_cast<int>(f);
        return KV_SUCCESS;
    }
    case TQ_PRM_STRING: {
        if (size == 0) return TQ_ERR_SIZE;
        const std::string text = terminated(value, size);
        char* end = nullptr;
        // strtol does not reset errno on success, so an ERANGE left by an earlier call would
        // refuse a good number.
        errno = 0;
        const long v = strtol(text.c_str(), &end, 10);
        // An unmoved `end` means no digits were found. Text after the digits is not looked at:
        // "12.7" gives 12. The INT32 bounds matter where long has 64 bits, ERANGE where it has 32.
        if (end == text.c_str() || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return TQ_ERR_VALUE;
        *out = static_cast<int>(v);
        return KV_SUCCESS;
    }
    default:
        return TQ_ERR_TYPE;
    }
}

// Applies no range, and a NaN or infinity is handed on as decoded; the range check belongs to the
// row, as in write_stored.
int ParseParamFloat(const void* value, uint32_t size, int type, float* out) {
    switch (type) {
    case TQ_PRM_INT: {
        // Signed, as every int is written: -1 on "sharpness" is -1, not four thousand million.
        if (size != 4) return TQ_ERR_SIZE;
        // A float holds whole numbers exactly only up to 2^24, so 16777217 arrives as 16777216.
        int32_t v;
        memcpy(&v, value, 4);
        *out = static_cast<float>(v);
        return KV_SUCCESS;
    }
    case TQ_PRM_FLOAT:
        if (size != 4) return TQ_ERR_SIZE;
        memcpy(out, value, 4);
        return KV_SUCCESS;
    case TQ_PRM_STRING: {
        if (size == 0) return TQ_ERR_SIZE;
        const std::string text = terminated(value, size);
        char* end = nullptr;
        const float v = strtof(text.c_str(), &end);
        if (end == text.c_str()) return TQ_ERR_VALUE;
        *out = v;
        return KV_SUCCESS;
    }
    default:
        return TQ_ERR_TYPE;
    }
}

// The longest text, "-2147483648", takes 12 bytes with its NUL and fits the 16.
int tqGetParamInfoInt(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return int_formatter(buffer, size, type, value, static_cast<float>(value), text, 4, TQ_PRM_INT);
}

// One word in three forms: 0x0012ABCD reads as the string "0012ABCD", as the same 32 bits in an
// int, and as a float of the unsigned value, so a set top bit does not make the float negative.
// The size query announces a 4-byte int, while the string form needs 9 bytes.
int tqGetParamInfoIntHex(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(value));
    return int_formatter(buffer, size, type, value, static_cast<float>(static_cast<uint32_t>(value)), text, 4,
                         TQ_PRM_INT);
}

int tqGetParamInfoIntVersion(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, uint32_t value, bool hex) {
    char text[64];
    snprintf(text, sizeof text, hex ? "%x.%02x.%02x.%02x" : "%d.%02d.%02d.%02d", value >> 24, (value >> 16) & 0xFF,
             (value >> 8) & 0xFF, value & 0xFF);
    return int_formatter(buffer, size, type, static_cast<int32_t>(value), static_cast<float>(value), text, 64,
                         TQ_PRM_STRING);
}

// Same text as tqGetParamInfoIntHex, but a size query announces a 64-byte string instead of a
// 4-byte int.
int tqGetKBFw(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return int_formatter(buffer, size, type, static_cast<int32_t>(value), static_cast<float>(value), text, 64,
                         TQ_PRM_STRING);
}

int tqGetParamInfoFloat(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, float value) {
    if (!buffer) return size_query(size, type, 4, TQ_PRM_FLOAT);
    // The largest float prints 39 digits, a point and 6 decimals, which fits with sign and NUL.
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    int32_t as_int = 0;
    // Only an int read needs the range: converting a NaN or an oversized float to int is
    // undefined, while the float and string forms can still show it.
    if (type_word(type) == TQ_PRM_INT) {
        if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) return TQ_ERR_VALUE;
        as_int = static_cast<int32_t>(value);
    }
    return put_number(buffer, size, type, as_int, value, text);
}

int tqGetParamInfoString(void* buffer, uint32_t* size, TQ_PRM_TYPE* type, const char* text) {
    // The query answers a fixed 1024, not the length of this text.
    if (!buffer) return size_query(size, type, 1024, TQ_PRM_STRING);
    if (type_word(type) != TQ_PRM_STRING) return TQ_ERR_TYPE;
    return put_text(buffer, size, text, true);
}

namespace {

// The value a range suffix names: ":value", ":min", ":max" or ":inc"; false for any other suffix.
template <typename T> bool ranged_value(const char* suffix, T value, T min, T max, T inc, T* out) {
    // The whole suffix must match, colon and case included. On false `*out` stays unset, so
    // callers must return before using it.
    if (!strcmp(suffix, ":value"))
        *out = value;
    else if (!strcmp(suffix, ":min"))
        *out = min;
    else if (!strcmp(suffix, ":max"))
        *out = max;
    else if (!strcmp(suffix, ":inc"))
        *out = inc;
    else
        return false;
    return true;
}

} // namespace

// With value 50 and range 0 to 100, ":max" answers 100. The suffix is checked before the buffer,
// so a size query with an unknown suffix fails too.
int GetInfoInt(const char* suffix, void* buffer, uint32_t* size, TQ_PRM_TYPE* type, int32_t value, int32_t min,
               int32_t max, int32_t inc) {
    int32_t v;
    if (!ranged_value(suffix, value, min, max, inc, &v)) return TQ_ERR_SUFFIX;
    return tqGetParamInfoInt(buffer, size, type, v);
}

int GetInfoFloat(const char* suffix, void* buffer, uint32_t* size, TQ_PRM_TYPE* type, float value, float min, float max,
                 float inc) {
    float v;
    if (!ranged_value(suffix, value, min, max, inc, &v)) return TQ_ERR_SUFFIX;
    return tqGetParamInfoFloat(buffer, size, type, v);
}

int CheckParamNeedDevice(const char* name, const void* value, uint32_t size, int type) {
    const bool debug = !strcmp(name, "debug_level");
    // TQ_ERR_FAMILY means "not one of mine" to tqSetParam_internal, which then goes on to the
    // handle. ParseParamInt never returns that code, so a bad value cannot be mistaken for it.
    if (!debug && strcmp(name, "auto_bandwidth_calculation") != 0) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(value, size, type, &v)) return rc;
    if (debug) {
        // Below 0 would wrap to a level above every gate and silence even the error lines.
        if (v > 4 || v < 0) return TQ_ERR_VALUE;
        TraceLevel.store(static_cast<uint8_t>(v));
        return KV_SUCCESS;
    }
    if (v > 1 || v < 0) return TQ_ERR_VALUE;
    auto_bandwidth_calculation.store(v);
    return KV_SUCCESS;
}

int GetDeviceInterface(uint32_t family, void* buffer, uint32_t* size, TQ_PRM_TYPE* type) {
    // Kinds outside the tests below, such as 4, answer "unknown" as a successful read.
    const char* name = "unknown";
    if (family == 0 || family == 1)
        name = "1394";
    else if (family == 2)
        name = "USB2.0";
    else if (family == 3)
        name = "VERDANY";
    else if (family == 5 || family == 6)
        name = "USB3.0";
    return tqGetParamInfoString(buffer, size, type, name);
}

int CheckParamWithoutHandle(uint32_t index, const char* name, const char* suffix, void* buffer, uint32_t* size,
                            TQ_PRM_TYPE* type) {
    (void)suffix; // identity values answer every suffix
    // Unlike tqGetParam, a null buffer is an error here and not a size query.
    if (!name || !buffer || !size || !type) return KV_ERR_INVALID_ARG;
    if (!is_value_type(type_word(type))) return TQ_ERR_TYPE;
    char text[1024] = {};
    if (!strcmp(name, "device_sn")) {
        uint32_t serial = 0;
        if (int rc = kv77GetDevice(index, &serial)) return rc;
        return tqGetParamInfoIntHex(buffer, size, type, static_cast<int32_t>(serial));
    }
    if (!strcmp(name, "device_name")) {
        // The name is found in two steps, index to serial number and serial number to name, so
        // either step's failure is returned.
        uint32_t serial = 0;
        if (int rc = kv77GetDevice(index, &serial)) return rc;
        if (int rc = kvGetDeviceNameBySerialNumber(serial, text, sizeof text)) return rc;
    } else if (!strcmp(name, "device_inst_path")) {
        if (int rc = kvGetDeviceInstancePathById(index, text, sizeof text)) return rc;
    } else if (!strcmp(name, "device_type")) {
        uint32_t kind = 0;
        if (int rc = kvGetModelFamilyById(index, &kind)) return rc;
        return GetDeviceInterface(kind, buffer, size, type);
    } else if (!strcmp(name, "device_user_id")) {
        if (int rc = kvGetDeviceUserIDById(index, text, sizeof text)) return rc;
    } else {
        return TQ_ERR_FAMILY;
    }
    // Ends the text whatever the calls above left in the last byte, since the formatter runs
    // strlen on it.
    text[sizeof text - 1] = '\0';
    return tqGetParamInfoString(buffer, size, type, text);
}

bool IsCameraCapable(void* handle, uint32_t code) {
    // Starts at 0 so that a read which fails without storing anything counts as not capable.
    uint32_t v = 0;
    kvGetExtention(handle, code, &v);
    return v != 0;
}

// As a row's write entry this answers "read only", where a null entry would answer "unknown
// parameter".
int tq_read_only(TqWrite&) {
    return TQ_ERR_READ_ONLY;
}

void copy_terminated(char* out, size_t cap, const void* value, uint32_t size) {
    // One byte of `cap` is kept for the NUL; a `cap` of 0 would wrap around. The rest is zeroed,
    // so a shorter text leaves nothing of a longer one it replaces.
    const size_t len = strnlen(static_cast<const char*>(value), std::min<size_t>(size, cap - 1));
    memcpy(out, value, len);
    memset(out + len, 0, cap - len);
}

// Linear search with an exact, case-sensitive match. If two parts held the same name, the earlier
// one in the list would win.
const TqParamRow* find_parameter(const char* name) {
    for (std::span<const TqParamRow> rows :
         {image_parameter_rows(), colour_parameter_rows(), io_parameter_rows(), system_parameter_rows()})
        for (const TqParamRow& row : rows)
            if (!strcmp(row.name, name)) return &row;
    return nullptr;
}

int tqSetParam_internal(void* handle, const char* full, const void* value, uint32_t size, TQ_PRM_TYPE type) {
    if (type != TQ_PRM_INT && type != TQ_PRM_FLOAT && type != TQ_PRM_STRING) return KV_ERR_INVALID_ARG;
    // An empty string value gets past this test and is left to the decoder or the row to refuse.
    if (type != TQ_PRM_STRING && size == 0) return KV_ERR_INVALID_ARG;
    if (!full || !value) return KV_ERR_INVALID_ARG;
    // Runs before the handle is looked up, so these settings need no valid handle here. It
    // compares the full text, suffix included.
    const int handle_less = CheckParamNeedDevice(full, value, size, type);
    if (handle_less != TQ_ERR_FAMILY) return handle_less;

    char suffix[kParamNameBytes], name[kParamNameBytes];
    const int split = ParseParameter(full, suffix, name);
    if (split == TQ_ERR_UNKNOWN_PARAM) return split;
    if (split == TQ_ERR_SUFFIX) suffix[0] = '\0'; // an over-long suffix is ignored on a write
    const bool direct = !strcmp(suffix, ":direct_update");
    // Refused before any lock is taken or the camera touched.
    if (direct && strcmp(name, "exposure") != 0 && strcmp(name, "gain") != 0) return TQ_ERR_SUFFIX;

    TQ_DEVICE_SETUP* setup = tq_open_handle_setup(handle);
    if (!setup) return KV_ERR_INVALID_HANDLE;
    if (int rc = tq_check_write_access(handle)) return rc;
    ApiLock lock(setup);
    // The lock can time out, and nothing below may run without it.
    if (!lock.held()) return TQ_ERR_LOCK_TIMEOUT;
    // The write reads and changes the block and the camera: under the camera's state lock, after the API mutex.
    StateLock state(handle);
    // Cleared under the lock: outside it, it would meet another writer's direct update halfway.
    kvSetExtention(handle, kExtDirectUpdate, 0);
    // The lookup follows the handle and access checks, so an unknown name on a bad handle reports
    // the handle.
    const TqParamRow* row = find_parameter(name);
    if (!row || !row->write) return TQ_ERR_UNKNOWN_PARAM;
    TqWrite w{handle, setup, suffix, value, size, type};
    return row->write(w);
}

// Takes neither the write-access check nor the API mutex, so a read is not refused for lack of
// write access.
int tqGetParam_internal(void* handle, const char* full, void* value, uint32_t* size, TQ_PRM_TYPE* type) {
    if (!full) return KV_ERR_INVALID_ARG;
    char suffix[kParamNameBytes], name[kParamNameBytes];
    const int split = ParseParameter(full, suffix, name);
    // Stricter than a write: an over-long suffix fails here, because the suffix decides what is
    // read.
    if (split) return split;
    TQ_DEVICE_SETUP* setup = tq_open_handle_setup(handle);
    if (!setup) return KV_ERR_INVALID_HANDLE;
    if (!size || !type) return KV_ERR_INVALID_ARG;
    // A size query (no buffer) answers whatever type was asked for; a value is read only in a type there is.
    if (value && !is_value_type(type_word(type))) return TQ_ERR_TYPE;
    const TqParamRow* row = find_parameter(name);
    if (!row || !row->read) return TQ_ERR_UNKNOWN_PARAM;
    // The read sees the block and the camera as no write is halfway through them.
    StateLock state(handle);
    TqRead r{handle, setup, suffix, value, size, type};
    return row->read(r);
}

extern "C" {

TQ_API int tqSetParam(void* handle, const char* name, const void* value, uint32_t size, TQ_PRM_TYPE type) {
    HandleCall call(handle);
    // The type stays a plain integer until is_value_type has accepted it; only then is it cast
    // back to the enumeration.
    const uint32_t word = type_word(&type);
    if (!name) return TQ_ERR_UNKNOWN_PARAM;
    if (!value) return TQ_ERR_VALUE;
    // Caller names reach the log only as arguments, never as a format.
    if (word == TQ_PRM_INT && size >= 4) {
        int v;
        memcpy(&v, value, 4);
        TQ_LOG(2, "TQA(%04x):tqSetParam Started (%s):%d\n", handle_tag(handle), name, v);
    } else {
        TQ_LOG(2, "TQA(%04x):tqSetParam Started (%s)\n", handle_tag(handle), name);
    }
    if (!is_value_type(word)) return log_write_result(handle, name, KV_ERR_INVALID_ARG);
    return log_write_result(handle, name,
                            tqSetParam_internal(handle, name, value, size, static_cast<TQ_PRM_TYPE>(word)));
}

TQ_API int tqGetParam(void* handle, const char* name, void* value, uint32_t* size, TQ_PRM_TYPE* type) {
    HandleCall call(handle);
    // Tested before logging, since a null pointer must not reach %s. A null `value` is let through
    // as a size query.
    if (!name) return TQ_ERR_UNKNOWN_PARAM;
    TQ_LOG(2, "TQA(%04x):tqGetParam Started (%s)\n", handle_tag(handle), name);
    return log_read_result(handle, name, tqGetParam_internal(handle, name, value, size, type));
}

// tqSetParam opens its own HandleCall on the same handle, so HandleCall has to allow nesting; the
// other typed wrappers rely on this too.
TQ_API int tqSetParamInt(void* handle, const char* name, int value) {
    HandleCall call(handle);
    return tqSetParam(handle, name, &value, 4, TQ_PRM_INT);
}

TQ_API int tqSetParamFloat(void* handle, const char* name, float value) {
    HandleCall call(handle);
    return tqSetParam(handle, name, &value, 4, TQ_PRM_FLOAT);
}

TQ_API int tqSetParamString(void* handle, const char* name, const char* value, uint32_t size) {
    HandleCall call(handle);
    return tqSetParam(handle, name, value, size, TQ_PRM_STRING);
}

TQ_API int tqGetParamInt(void* handle, const char* name, int* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG; // a null buffer would turn the read into a size query
    uint32_t size = 4;
    TQ_PRM_TYPE type = TQ_PRM_INT;
    return tqGetParam(handle, name, value, &size, &type);
}

TQ_API int tqGetParamFloat(void* handle, const char* name, float* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG;
    uint32_t size = 4;
    TQ_PRM_TYPE type = TQ_PRM_FLOAT;
    return tqGetParam(handle, name, value, &size, &type);
}

TQ_API int tqGetParamString(void* handle, const char* name, char* buffer, uint32_t size) {
    HandleCall call(handle);
    if (!buffer) return KV_ERR_INVALID_ARG;
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    // `size` is this function's own copy, so neither the written length nor a needed size gets
    // back to the caller.
    return tqGetParam(handle, name, buffer, &size, &type);
}

TQ_API int tqGetDeviceInfo(uint32_t index, const char* full, void* value, uint32_t* size, TQ_PRM_TYPE* type) {
    uint32_t count = 0;
    if (int rc = kvGetNumberDevices("", &count)) return rc;
    // The count is fetched afresh on each call, so an index is judged against the current
    // enumeration.
    if (index >= count) return KV_ERR_INVALID_ARG;
    if (!full) return TQ_ERR_UNKNOWN_PARAM;
    char suffix[kParamNameBytes], name[kParamNameBytes];
    if (int rc = ParseParameter(full, suffix, name)) return rc;
    TQ_LOG(2, "tqGetDeviceInfo Started (%s)\n", full);
    // No handle is involved, and neither the API mutex nor the state lock is taken on this path.
    const int rc = CheckParamWithoutHandle(index, name, suffix, value, size, type);
    if (rc)
        TQ_LOG(3, "tqGetDeviceInfo (%s) Finished with ERROR: %d\n", full, rc);
    else
        TQ_LOG(2, "tqGetDeviceInfo Finished OK\n");
    return rc;
}

TQ_API int tqGetDeviceInfoInt(uint32_t index, const char* name, int* value) {
    uint32_t size = 4;
    TQ_PRM_TYPE type = TQ_PRM_INT;
    // Only "device_sn" can succeed as an int; the other identity values are strings and give
    // TQ_ERR_TYPE. A serial with its top bit set arrives negative.
    return tqGetDeviceInfo(index, name, value, &size, &type);
}

// "device_sn" comes as 8 hex digits and so needs a buffer of at least 9 bytes.
TQ_API int tqGetDeviceInfoString(uint32_t index, const char* name, char* buffer, uint32_t size) {
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    return tqGetDeviceInfo(index, name, buffer, &size, &type);
}

} // extern "C"
