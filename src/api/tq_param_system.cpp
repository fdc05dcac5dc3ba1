// Catalogue rows of the link budget, buffers and queues, cooling and temperatures, HDR, identity, versions and the
// process-wide debugging settings.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "api/tq_bandwidth.h"
#include "api/tq_modes.h"
#include "api/tq_param.h"
#include "api/tq_param_rules.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExtRecentFrame = 1052;
constexpr uint32_t kBusSpeedMeasureMs = 1000;
constexpr uint32_t kKdBuffersPerTransport = 126; // a kd acquisition buffer holds this many transport buffers
constexpr uint32_t kTransportMin = 131072, kTransportMax = 1048576, kTransportInc = 1024;
constexpr uint32_t kQueueMin = 3, kQueueMax = 128, kQueueMaxKd = 126;

// The range is the one the write takes: from the minimum of the current mode to what the link was measured to
// carry at open (at most the interface's maximum), so that a range read never names a value the write refuses.
int read_limit_bandwidth(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(s->dwBandwidthLimit),
                      static_cast<int32_t>(s->dwBandwidthLimitMin), static_cast<int32_t>(bandwidth_limit_ceiling(s)),
                      1);
}

int write_limit_bandwidth(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    TQ_DEVICE_SETUP* s = w.setup;
    if (v < 0 || static_cast<uint32_t>(v) < s->dwBandwidthLimitMin ||
        static_cast<uint32_t>(v) > bandwidth_limit_ceiling(s))
        return TQ_ERR_VALUE;
    int32_t in_force = 0;
    const bool known = kvGetBusSpeed(w.handle, &in_force) == KV_SUCCESS;
    if (int rc = kvSetBusSpeed(w.handle, v)) return rc;
    if (int rc = reapply_mode(w.handle, s)) {
        // The mode in force keeps the rate it runs at: a later mode change must not push the refused one.
        if (known) kvSetBusSpeed(w.handle, in_force);
        return rc;
    }
    s->dwBandwidthLimit = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// Level 0 (every line, the lock traces among them) is a level a write takes, so the range starts there.
int read_debug_level(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, TraceLevel.load(), 0, 4, 1);
}

int read_auto_bandwidth(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, auto_bandwidth_calculation.load(), 0, 1, 1);
}

int read_device_name(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoString(nullptr, r.size, r.type, "");
    char text[1024] = {};
    if (int rc = kvGetDeviceName(r.handle, text, sizeof text)) return rc;
    text[sizeof text - 1] = '\0';
    return tqGetParamInfoString(r.buffer, r.size, r.type, text);
}

int read_api_version(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoIntVersion(nullptr, r.size, r.type, 0, false);
    uint32_t version = 0;
    if (int rc = kvGetVersion(r.handle, 0, &version)) return rc;
    return tqGetParamInfoIntVersion(r.buffer, r.size, r.type, version, false);
}

// ---- Link ----

int read_available_bandwidth(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (r.buffer && is_value_suffix(r)) {
        uint32_t speed = 0;
        int32_t errors = 0;
        const int rc = kvTuneBusSpeed(r.handle, &speed, &errors, kBusSpeedMeasureMs);
        if (rc == KV_SUCCESS)
            s->dwMeasuredBandwidth = speed;
        else if (rc != KV_ERR_BUSY) // while acquiring, the last measurement stands
            return rc;
    }
    return read_int(r, static_cast<int32_t>(s->dwMeasuredBandwidth), 0, static_cast<int32_t>(s->dwAvailableBandwidth),
                    1);
}

// ---- Buffers and queues ----

int read_acq_buffer_size(TqRead& r) {
    TQ_DEVICE_SETUP* s = r.setup;
    if (s->dwFamily == 5) {
        // A kd camera's acquisition buffer is a fixed number of transport buffers; its range follows theirs.
        s->dwAcqBufferSize = kKdBuffersPerTransport * s->dwTransportBufferSize;
        return read_int(r, static_cast<int32_t>(s->dwAcqBufferSize), kKdBuffersPerTransport * kTransportMin,
                        kKdBuffersPerTransport * kTransportMax, kKdBuffersPerTransport * kTransportInc);
    }
    if (!family_rule(s->dwFamily).acq_buffer_read) return TQ_ERR_FAMILY;
    return read_int(r, static_cast<int32_t>(s->dwAcqBufferSize), 32768000, 1073741824, 4096);
}

int write_acq_buffer_size(TqWrite& w) {
    if (!family_rule(w.setup->dwFamily).acq_buffer_write) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (int rc = kvSetAcquisitionBufferSize(w.handle, static_cast<uint32_t>(v))) return rc;
    w.setup->dwAcqBufferSize = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_transport_buffer_size(TqRead& r) {
    if (!family_rule(r.setup->dwFamily).transport_buffer) return TQ_ERR_FAMILY;
    return read_int(r, static_cast<int32_t>(r.setup->dwTransportBufferSize), kTransportMin, kTransportMax,
                    kTransportInc);
}

// The size reaches the camera as packets of 1 KiB per transfer, with the current mode. A size outside the range
// would be rounded up to a packet count the camera takes and then stored as a size it does not use.
int write_transport_buffer_size(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (!family_rule(s->dwFamily).transport_buffer) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < static_cast<int>(kTransportMin) || v > static_cast<int>(kTransportMax)) return TQ_ERR_VALUE;
    const uint32_t packets = (static_cast<uint32_t>(v) + kTransportInc - 1) / kTransportInc;
    SETMODE request{};
    request.wSize = offsetof(SETMODE, wChunkSel); // the first version of the record
    request.dwExposure = applied_exposure(*s);
    request.dwMode = s->dwCameraMode;
    request.dwOffsetX = s->dwOffsetX;
    request.dwOffsetY = s->dwOffsetY;
    request.dwWidth = s->dwWidth;
    request.dwHeight = s->dwHeight;
    request.dwPPTB = packets;
    const int rc = kvSetModeEx(w.handle, &request);
    if (rc == KV_SUCCESS) s->dwTransportBufferSize = static_cast<uint32_t>(v);
    return rc;
}

// How many frames the acquisition buffer holds, at most 126; 126 when the frame size is not known.
int32_t queue_max_from_frame(const TQ_DEVICE_SETUP* s) {
    const uint64_t frame = uint64_t{s->dwWidth} * s->dwHeight * GetBytesPP(s);
    if (frame == 0) return kQueueMaxKd;
    const uint64_t fit = uint64_t{kKdBuffersPerTransport} * s->dwTransportBufferSize / frame;
    return static_cast<int32_t>(std::min<uint64_t>(fit, kQueueMaxKd));
}

int read_queue_size(TqRead& r) {
    const TQ_DEVICE_SETUP* s = r.setup;
    const int32_t max = family_rule(s->dwFamily).queue_from_frame ? queue_max_from_frame(s) : kQueueMax;
    return read_int(r, static_cast<int32_t>(s->dwQueueSize), kQueueMin, max, 1);
}

int write_queue_size(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < static_cast<int>(kQueueMin) || v > static_cast<int>(kQueueMax)) return TQ_ERR_VALUE;
    if (int rc = kvSetNumberFieldBuffers(w.handle, static_cast<uint32_t>(v))) return rc;
    w.setup->dwQueueSize = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

int read_recent_frame(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwRecentFrame), 0, 1, 1);
}

// The flag is stored once the camera took it: the image road reads it too, and a refused write changes nothing.
int write_recent_frame(TqWrite& w) {
    if (!family_rule(w.setup->dwFamily).recent_frame) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    if (int rc = kvSetExtention(w.handle, kExtRecentFrame, static_cast<uint32_t>(v))) return rc;
    w.setup->dwRecentFrame = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// ---- Cooling and temperatures ----

int read_iscooled(TqRead& r) {
    const int32_t cooled = r.buffer && is_value_suffix(r) ? kvIsCooledCamera(r.handle) : 0;
    return read_int(r, cooled, 0, 1, 1);
}

int read_cooling(TqRead& r) {
    return read_int(r, static_cast<int32_t>(r.setup->dwCooling), 0, 1, 1);
}

int write_cooling(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (!family_rule(s->dwFamily).cooling) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v != 0 && v != 1) return TQ_ERR_VALUE;
    if (int rc = kvSetCooling(w.handle, static_cast<uint32_t>(v), s->fTargetTemp)) return rc;
    s->dwCooling = static_cast<uint32_t>(v);
    return KV_SUCCESS;
}

// Temperatures answer only their value; a range suffix is as unknown as a wrong name.
int read_target_temp(TqRead& r) {
    if (!is_value_suffix(r)) return TQ_ERR_UNKNOWN_PARAM;
    return tqGetParamInfoFloat(r.buffer, r.size, r.type, r.setup->fTargetTemp);
}

int write_target_temp(TqWrite& w) {
    TQ_DEVICE_SETUP* s = w.setup;
    if (!family_rule(s->dwFamily).cooling) return TQ_ERR_FAMILY;
    float v = 0;
    if (int rc = ParseParamFloat(w.value, w.size, w.type, &v)) return rc;
    if (!std::isfinite(v)) return TQ_ERR_VALUE; // the cooling control would chase it for ever
    if (int rc = kvSetCooling(w.handle, s->dwCooling, v)) return rc;
    s->fTargetTemp = v;
    return KV_SUCCESS;
}

// A failed read is reported, not turned into 0 degrees; a family without sensors (12) reads 0, so that a caller
// polling every camera gets an answer.
int read_temperature(TqRead& r, bool chip) {
    if (!is_value_suffix(r)) return TQ_ERR_UNKNOWN_PARAM;
    if (!r.buffer) return tqGetParamInfoFloat(nullptr, r.size, r.type, 0);
    float housing = 0, sensor = 0;
    const int rc = kvGetTemperatureEx(r.handle, &housing, &sensor);
    if (rc == KV_ERR_NOT_SUPPORTED) return tqGetParamInfoFloat(r.buffer, r.size, r.type, 0);
    if (rc != KV_SUCCESS) return rc;
    return tqGetParamInfoFloat(r.buffer, r.size, r.type, chip ? sensor : housing);
}

int read_chip_temp(TqRead& r) {
    return read_temperature(r, true);
}
int read_hous_temp(TqRead& r) {
    return read_temperature(r, false);
}

// ---- High dynamic range ----

// The two times are percentages of the exposure that the camera keeps in one byte each; the knee points are
// percentages too. A write takes what the read range reports.
struct HdrRow {
    uint32_t code;
    int32_t max;
};
constexpr HdrRow kHdr{1070, 1}, kHdrT1{1071, 100}, kHdrT2{1072, 100}, kHdrKnee1{1074, 100}, kHdrKnee2{1075, 100};

// The camera's value, 0 when it cannot tell it.
int read_hdr_row(TqRead& r, const HdrRow& row) {
    if (!family_rule(r.setup->dwFamily).hdr) return TQ_ERR_FAMILY;
    uint32_t v = 0;
    if (r.buffer && is_value_suffix(r) && kvGetExtention(r.handle, row.code, &v) != KV_SUCCESS) v = 0;
    return read_int(r, static_cast<int32_t>(v), 0, row.max, 1);
}

// A mode the camera refuses gives the code its old value back: the camera keeps the mode it ran with that value.
int write_hdr_row(TqWrite& w, const HdrRow& row) {
    if (!family_rule(w.setup->dwFamily).hdr) return TQ_ERR_FAMILY;
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > row.max) return TQ_ERR_VALUE;
    uint32_t old = 0;
    const bool known = kvGetExtention(w.handle, row.code, &old) == KV_SUCCESS;
    if (int rc = kvSetExtention(w.handle, row.code, static_cast<uint32_t>(v))) return rc;
    const int rc = reapply_mode(w.handle, w.setup);
    if (rc != KV_SUCCESS && known) kvSetExtention(w.handle, row.code, old);
    return rc;
}

#define TQ_HDR_ROW(fn, row)                                                                                            \
    int read_##fn(TqRead& r) {                                                                                         \
        return read_hdr_row(r, row);                                                                                   \
    }                                                                                                                  \
    int write_##fn(TqWrite& w) {                                                                                       \
        return write_hdr_row(w, row);                                                                                  \
    }
TQ_HDR_ROW(hdr, kHdr)
TQ_HDR_ROW(hdr_t1, kHdrT1)
TQ_HDR_ROW(hdr_t2, kHdrT2)
TQ_HDR_ROW(hdr_knee1, kHdrKnee1)
TQ_HDR_ROW(hdr_knee2, kHdrKnee2)
#undef TQ_HDR_ROW

// ---- Presence, identity and versions ----

int read_isexist(TqRead& r) {
    const int32_t present = r.buffer && is_value_suffix(r) && kvIsDeviceExist(r.handle) == 0 ? 1 : 0;
    return read_int(r, present, 0, 1, 1);
}

// A version word by kind, in the four-byte form; the suffix is not looked at.
int read_version(TqRead& r, uint32_t kind, bool hex) {
    if (!r.buffer) return tqGetParamInfoIntVersion(nullptr, r.size, r.type, 0, hex);
    uint32_t version = 0;
    if (int rc = kvGetVersion(r.handle, kind, &version)) return rc;
    return tqGetParamInfoIntVersion(r.buffer, r.size, r.type, version, hex);
}

int read_drv_version(TqRead& r) {
    return read_version(r, 1, false);
}
int read_version_mcu1(TqRead& r) {
    return read_version(r, 2, false);
}
int read_version_mcu2(TqRead& r) {
    return read_version(r, 3, false);
}

// The kb family's FPGA word is a build code, printed as eight hexadecimal digits.
int read_version_fpga1(TqRead& r) {
    if (r.setup->dwFamily != 1) return read_version(r, 4, true);
    if (!r.buffer) return tqGetKBFw(nullptr, r.size, r.type, 0);
    uint32_t version = 0;
    if (int rc = kvGetVersion(r.handle, 4, &version)) return rc;
    return tqGetKBFw(r.buffer, r.size, r.type, version);
}

int read_device_type(TqRead& r) {
    return GetDeviceInterface(r.setup->dwFamily, r.buffer, r.size, r.type);
}

int read_device_inst_path(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoString(nullptr, r.size, r.type, "");
    char text[1024] = {};
    if (int rc = kvGetDeviceInstancePath(r.handle, text, sizeof text)) return rc;
    text[sizeof text - 1] = '\0';
    return tqGetParamInfoString(r.buffer, r.size, r.type, text);
}

int read_device_sn(TqRead& r) {
    return tqGetParamInfoIntHex(r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwSerial));
}

int read_device_user_id(TqRead& r) {
    if (!r.buffer) return tqGetParamInfoString(nullptr, r.size, r.type, "");
    char text[1024] = {};
    uint32_t length = sizeof text;
    if (int rc = kvGetDeviceUserID(r.handle, text, &length)) return rc;
    text[sizeof text - 1] = '\0';
    return tqGetParamInfoString(r.buffer, r.size, r.type, text);
}

// The identifier is taken from at most `size` bytes and passed on terminated.
int write_device_user_id(TqWrite& w) {
    if (w.type != TQ_PRM_STRING) return TQ_ERR_TYPE;
    char text[1024];
    copy_terminated(text, sizeof text, w.value, w.size);
    return kvSetDeviceUserID(w.handle, text);
}

// "debug_level" and "auto_bandwidth_calculation" are written without a handle; with a suffix they reach
// the catalogue, which has no write for them.
int read_buffer_policy(TqRead& r) {
    return GetInfoInt(r.suffix, r.buffer, r.size, r.type, static_cast<int32_t>(r.setup->dwBufferPolicy), 0, 1, 1);
}

int write_buffer_policy(TqWrite& w) {
    int v = 0;
    if (int rc = ParseParamInt(w.value, w.size, w.type, &v)) return rc;
    if (v < 0 || v > 1) return TQ_ERR_VALUE;
    store_whole(w.setup->dwBufferPolicy, static_cast<uint32_t>(v));
    return KV_SUCCESS;
}

constexpr TqParamRow kRows[] = {
    {"limit_bandwidth", read_limit_bandwidth, write_limit_bandwidth},
    {"device_name", read_device_name, tq_read_only},
    {"api_version", read_api_version, tq_read_only},
    {"debug_level", read_debug_level, nullptr},
    {"auto_bandwidth_calculation", read_auto_bandwidth, nullptr},
    {"buffer_policy", read_buffer_policy, write_buffer_policy},
    {"available_bandwidth", read_available_bandwidth, tq_read_only},
    {"acq_buffer_size", read_acq_buffer_size, write_acq_buffer_size},
    {"acq_transport_buffer_size", read_transport_buffer_size, write_transport_buffer_size},
    {"buffers_queue_size", read_queue_size, write_queue_size},
    {"recent_frame", read_recent_frame, write_recent_frame},
    {"iscooled", read_iscooled, tq_read_only},
    {"cooling", read_cooling, write_cooling},
    {"target_temp", read_target_temp, write_target_temp},
    {"chip_temp", read_chip_temp, tq_read_only},
    {"hous_temp", read_hous_temp, tq_read_only},
    {"hdr", read_hdr, write_hdr},
    {"hdr_t1", read_hdr_t1, write_hdr_t1},
    {"hdr_t2", read_hdr_t2, write_hdr_t2},
    {"hdr_kneepoint1", read_hdr_knee1, write_hdr_knee1},
    {"hdr_kneepoint2", read_hdr_knee2, write_hdr_knee2},
    {"isexist", read_isexist, tq_read_only},
    {"drv_version", read_drv_version, tq_read_only},
    {"version_mcu1", read_version_mcu1, tq_read_only},
    {"version_mcu2", read_version_mcu2, tq_read_only},
    {"version_fpga1", read_version_fpga1, tq_read_only},
    {"device_type", read_device_type, tq_read_only},
    {"device_inst_path", read_device_inst_path, tq_read_only},
    {"device_sn", read_device_sn, tq_read_only},
    {"device_user_id", read_device_user_id, write_device_user_id},
};

} // namespace

std::span<const TqParamRow> system_parameter_rows() {
    return kRows;
}
