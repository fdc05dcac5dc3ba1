// Catalogue rows of the link, identity, version and debugging parameters.
#include <cstring>

#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "tqcam/kv.h"

namespace {

// The value is not parsed, so even a malformed one gets TQ_ERR_READ_ONLY here and not a parse
// error.
int read_only(TqWrite&) {
    return TQ_ERR_READ_ONLY;
}

int read_limit_bandwidth(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(s->dwBandwidthLimit),
                      static_cast<int32_t>(s->dwBandwidthLimitMin), static_cast<int32_t>(s->dwBandwidthLimitMax), 1);
}

// Checks the request against the limits in the setup block, hands it to the bus and then sets the
// mode again through reapply_mode; any failing step ends the write with that step's code.
int write_limit_bandwidth(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    // The sign is tested before the casts: -1 would turn into 4294967295 and be compared as a huge
    // limit.
    if (v < 0 || static_cast<uint32_t>(v) < s->dwBandwidthLimitMin ||
        static_cast<uint32_t>(v) > s->dwAvailableBandwidth)
        return TQ_ERR_VALUE;
    if (int rc = kvSetBusSpeed(w.handle, v)) return rc;
    if (int rc = reapply_mode(w.handle, s)) return rc;
    // Stored last, so that after a failed call read_limit_bandwidth still reports the former
    // limit.
    s->dwBandwidthLimit = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_debug_level(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, TraceLevel.load(), 1, 4, 1);
}

int read_auto_bandwidth(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, auto_bandwidth_calculation.load(), 0, 1, 1);
}

int read_device_name(TqRead& r) {
    // Without a buffer the call is answered here, before the device is asked for its name.
    if (!r.buffer) return tqGetParamInfoString(nullptr, r.size, r.type, "");
    char text[1024] = {};
    if (int rc = kvGetDeviceName(r.handle, text, sizeof text)) return rc;
    // A name that fills all 1024 bytes still ends in a zero, at the cost of its last character.
    text[sizeof text - 1] = '\0';
    return tqGetParamInfoString(r.buffer, r.size, r.type, text);
}

int read_api_version(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoIntVersion(nullptr, r.size, r.type, 0, false);
    uint32_t version = 0;
    if (int rc = kvGetVersion(r.handle, 0, &version)) return rc;
    return tqGetParamInfoIntVersion(r.buffer, r.size, r.type, version, false);
}

// "debug_level" and "auto_bandwidth_calculation" are written without a handle; with a suffix they reach
// the catalogue, which has no write for them.
constexpr TqParamRow kRows[] = {
    {"limit_bandwidth", read_limit_bandwidth, write_limit_bandwidth},
    {"device_name", read_device_name, read_only},
    {"api_version", read_api_version, read_only},
    {"debug_level", read_debug_level, nullptr},
    {"auto_bandwidth_calculation", read_auto_bandwidth, nullptr},
};

} // namespace

// The span points into a constant array of static lifetime, so callers may keep it.
std::span<const TqParamRow> device_parameter_rows() {
    return kRows;
}
