// The mix table's rows of the tq interface: its entry points, and every tq parameter name with the two values the
// mix writes and the answers its reads and writes allow.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mix_table.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace tqmix {
namespace tq_table {

using tqtest::Kind;

// Answers every parameter read may give: 106 where the family refuses the name.
constexpr Codes kRead = {0, TQ_ERR_FAMILY};
// Reads of a name that answers only its value: a range suffix answers 107 (the temperatures 100).
constexpr Codes kReadValueOnly = {0, TQ_ERR_FAMILY, TQ_ERR_SUFFIX};
// A write the parameter takes, or refuses where its family does not offer it (106) or the model lacks it (12).
constexpr Codes kWrite = {0, TQ_ERR_FAMILY, KV_ERR_NOT_SUPPORTED};
constexpr Codes kReadOnly = {TQ_ERR_READ_ONLY};
// A version the camera does not have (a second controller) answers 12.
constexpr Codes kReadVersion = {0, KV_ERR_NOT_SUPPORTED};
// A read that measures the link answers 38 when the measurement measured nothing (another thread's kvStopBusSpeed
// can end it before its first transfer).
constexpr Codes kReadMeasured = {0, TQ_ERR_FAMILY, KV_ERR_NO_SNAPSHOT};

// Writes that choose another camera mode reset the region to the mode's whole frame: the window is written after
// them, so that images stay small. Both window writes may meet a mode of another thread's choosing (101 below the
// new mode's minimum or past its size; 11 for a region outside the mode).
void small_window(Mix& m, Draw& d) {
    static constexpr int kWidths[] = {128, 64}, kHeights[] = {64, 32};
    const uint32_t k = d.random.below(2);
    d.expect(tqSetParamInt(m.h, "width", kWidths[k]), {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG}, "width");
    d.expect(tqSetParamInt(m.h, "height", kHeights[k]), {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG}, "height");
}

// A format between raw and processed, 8 and 16 bits: every format in turn.
int write_format(Mix& m, Draw& d, int which) {
    const int format = static_cast<int>(d.random.below(7));
    (void)which;
    const int rc = tqSetParamInt(m.h, "imgdataformat", format);
    small_window(m, d);
    return rc;
}

// The readout depth and the packing need a format other than 0 and 5 (which answer 101): in those the row writes
// a 16-bit one first, so only a format write of another thread between the two makes the depth answer 101.
void format_with_depth(Mix& m, Draw& d) {
    int format = 0;
    d.expect(tqGetParamInt(m.h, "imgdataformat", &format), {0}, "imgdataformat");
    if (format == 0 || format == 5)
        d.expect(tqSetParamInt(m.h, "imgdataformat", format == 0 ? 1 : 6), {0}, "imgdataformat");
}
int write_depth(Mix& m, Draw& d, int which) {
    format_with_depth(m, d);
    const int rc = tqSetParamInt(m.h, "output_bit_depth", which ? 12 : 8);
    small_window(m, d);
    return rc;
}
int write_packing(Mix& m, Draw& d, int which) {
    format_with_depth(m, d);
    const int rc = tqSetParamInt(m.h, "output_bit_packing", which);
    small_window(m, d);
    return rc;
}

// A mode choice by its index in the list, its factor or its type, then the small window again.
int write_mode_choice(Mix& m, Draw& d, const char* name, int which) {
    const ParamPlan* plan = nullptr;
    for (const ParamPlan& p : m.plans)
        if (!strcmp(p.row->name, name)) plan = &p;
    const int rc = tqSetParamInt(m.h, name, plan ? static_cast<int>(plan->values[which]) : 0);
    small_window(m, d);
    return rc;
}
int write_sensor_mode(Mix& m, Draw& d, int which) {
    return write_mode_choice(m, d, "sensor_mode", which);
}
int write_downsampling(Mix& m, Draw& d, int which) {
    return write_mode_choice(m, d, "downsampling", which);
}
int write_downsampling_type(Mix& m, Draw& d, int which) {
    return write_mode_choice(m, d, "downsampling_type", which);
}

// The fastest rate the current settings allow, or the middle of the range: both lie in the range the camera reads
// at that moment. A setting another thread changes between the reads and the write may leave it outside (11): the
// row reads the range once more and writes again.
int write_framerate(Mix& m, Draw& d, int which) {
    (void)d;
    int rc = 0;
    for (int tries = 0; tries < 2; ++tries) {
        float slowest = 0, fastest = 0;
        if ((rc = tqGetParamFloat(m.h, "framerate:min", &slowest)) != 0) return rc;
        if ((rc = tqGetParamFloat(m.h, "framerate:max", &fastest)) != 0) return rc;
        rc = tqSetParamFloat(m.h, "framerate", which ? (slowest + fastest) / 2 : fastest);
        if (rc != KV_ERR_INVALID_ARG) break;
    }
    return rc;
}

// Software triggering for a moment: two pulses while the camera waits for them, then free run again, so that the
// image threads keep getting images.
int write_trigger_source(Mix& m, Draw& d, int which) {
    (void)which;
    const int rc = tqSetParamInt(m.h, "trigger_source", 3);
    for (int i = 0; i < 2; ++i)
        d.expect(tqSetParamInt(m.h, "trigger_software", 1), {0, KV_ERR_SENSOR_LAYER, KV_ERR_NOT_SUPPORTED},
                 "trigger_software");
    const int back = tqSetParamInt(m.h, "trigger_source", 0);
    d.expect(back, {0}, "trigger_source 0");
    return rc;
}

// The limit between the value the open set and the link's rate; a mode of another thread's choosing between the
// read and the write may raise the minimum above the first (101).
int write_limit_bandwidth(Mix& m, Draw& d, int which) {
    (void)d;
    for (const ParamPlan& p : m.plans)
        if (!strcmp(p.row->name, "limit_bandwidth"))
            return tqSetParamInt(m.h, "limit_bandwidth", static_cast<int>(p.values[which]));
    return kNotCalled;
}

// Writes that choose a mode or a region: the mode's refusal by the camera passes on its kv code (a kd sensor that
// does not reach the wanted state in time, 40; one whose register write fails, 3).
constexpr Codes kModeWrite = {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG, TQ_ERR_FAMILY, KV_ERR_NOT_SUPPORTED};
// A region write: below the minimum or beyond the mode another thread chose (101), a region outside the mode (11).
constexpr Codes kRegion = {0, TQ_ERR_VALUE, KV_ERR_INVALID_ARG};

constexpr ParamRow kParams[] = {
    // exposure, gain, format and geometry
    {"exposure", Kind::Int, Values::Fixed, 1000, 2000, {0}, kRead},
    // The gain limits are the mode's: a mode of another thread's choosing may hold the other end (11).
    {"gain", Kind::Float, Values::Range, 0, 0, {0, KV_ERR_INVALID_ARG}, kRead},
    {"sensor_mode", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_sensor_mode},
    {"downsampling", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_downsampling},
    {"downsampling_type", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_downsampling_type},
    {"imgdataformat", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_format},
    {"sensor_taps", Kind::Int, Values::Keep, 0, 0, {TQ_ERR_FAMILY}, kRead},
    {"sensor_bit_depth", Kind::Int, Values::Keep, 0, 0, {TQ_ERR_FAMILY}, kRead},
    {"output_bit_depth", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_depth},
    {"output_bit_packing", Kind::Int, Values::Scenario, 0, 0, kModeWrite, kRead, write_packing},
    {"iscolor", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"cfa", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"framerate",
     Kind::Float,
     Values::Scenario,
     0,
     0,
     {0, KV_ERR_INVALID_ARG, KV_ERR_NOT_SUPPORTED},
     kRead,
     write_framerate},
    {"offsetX", Kind::Int, Values::Fixed, 0, 16, kRegion, kRead},
    {"offsetY", Kind::Int, Values::Fixed, 0, 8, kRegion, kRead},
    {"width", Kind::Int, Values::Fixed, 128, 64, kRegion, kRead},
    {"height", Kind::Int, Values::Fixed, 64, 32, kRegion, kRead},
    // LUT, colour, automatic control, bad pixels
    {"LUTEnable", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"LUTIndex", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"LUTValue", Kind::Int, Values::Fixed, 0, 255, kWrite, kRead},
    {"wb_kr", Kind::Float, Values::Fixed, 1.0, 1.5, {0}, kRead},
    {"wb_kg", Kind::Float, Values::Fixed, 1.0, 1.25, {0}, kRead},
    {"wb_kb", Kind::Float, Values::Fixed, 1.0, 1.5, {0}, kRead},
    {"manual_wb", Kind::Command, Values::Command, 1, 1, {0}, {TQ_ERR_SUFFIX}},
    {"auto_wb", Kind::Int, Values::Fixed, 0, 1, {0}, kRead},
    {"gammaY", Kind::Float, Values::Fixed, 1.0, 0.5, {0}, kRead},
    {"gammaC", Kind::Float, Values::Fixed, 1.0, 0.5, {0}, kRead},
    {"sharpness", Kind::Float, Values::Fixed, 0, 1, {0}, kRead},
    {"ccMTX00", Kind::Float, Values::Fixed, 1, 0.9, {0}, kRead},
    {"ccMTX01", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX02", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX03", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX10", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX11", Kind::Float, Values::Fixed, 1, 0.9, {0}, kRead},
    {"ccMTX12", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX13", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX20", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX21", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX22", Kind::Float, Values::Fixed, 1, 0.9, {0}, kRead},
    {"ccMTX23", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX30", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX31", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX32", Kind::Float, Values::Fixed, 0, 0.1, {0}, kRead},
    {"ccMTX33", Kind::Float, Values::Fixed, 1, 0.9, {0}, kRead},
    {"defccMTX", Kind::Command, Values::Command, 1, 1, {0}, {TQ_ERR_SUFFIX}},
    {"aeag", Kind::Int, Values::Fixed, 0, 1, {0}, kRead},
    {"exp_priority", Kind::Float, Values::Fixed, 1, 0.5, {0}, kRead},
    // The automatic exposure stays short, so that images keep coming quickly.
    {"ae_max_limit", Kind::Int, Values::Fixed, 3000, 6000, {0}, kRead},
    // The gain limits are the mode's: another thread's mode may hold the other end (101).
    {"ag_max_limit", Kind::Float, Values::Range, 0, 0, {0, TQ_ERR_VALUE}, kRead},
    {"aeag_level", Kind::Int, Values::Fixed, 30, 50, {0}, kRead},
    // 12 while the camera has no bad-pixel list with entries; a kv row gives it one.
    {"bpc", Kind::Int, Values::Fixed, 0, 1, {0, KV_ERR_NOT_SUPPORTED}, kRead, nullptr, {}, true},
    {"cms", Kind::Int, Values::Fixed, 0, 1, {0}, kRead},
    {"apply_cms", Kind::Int, Values::Fixed, 0, 1, {0}, kRead},
    {"input_cms_profile",
     Kind::String,
     Values::Text,
     0,
     0,
     {0},
     kReadValueOnly,
     nullptr,
     {"mix-in.icc", "mix-in2.icc"}},
    {"output_cms_profile",
     Kind::String,
     Values::Text,
     0,
     0,
     {0},
     kReadValueOnly,
     nullptr,
     {"mix-out.icc", "mix-out2.icc"}},
    // trigger, inputs, outputs, LEDs
    {"trigger_source", Kind::Int, Values::Scenario, 0, 0, {0}, kRead, write_trigger_source},
    // Selector 1 is refused on the EV76C5x0 cameras (12); the kd models only (12 elsewhere).
    {"trigger_selector", Kind::Int, Values::Fixed, 0, 2, kWrite, kRead},
    {"acq_timing_mode", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"acq_frame_burst_count", Kind::Int, Values::Fixed, 1, 4, kWrite, kRead},
    // With the trigger off a write is one pulse: a camera busy with its frame answers 49.
    {"trigger_software", Kind::Int, Values::Fixed, 0, 1, {0, KV_ERR_SENSOR_LAYER, KV_ERR_NOT_SUPPORTED}, kRead},
    {"gpi_selector", Kind::Int, Values::Range, 0, 0, kWrite, kRead},
    {"gpi_mode", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"gpi_level", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"gpo_selector", Kind::Int, Values::Range, 0, 0, kWrite, kRead},
    {"gpo_mode", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"led_selector", Kind::Int, Values::Range, 0, 0, kWrite, kRead},
    // 7 and 8 (off, on) are modes of every kd LED.
    {"led_mode", Kind::Int, Values::Fixed, 7, 8, kWrite, kRead},
    {"dbnc_en", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"dbnc_t0", Kind::Int, Values::Fixed, 0, 100, kWrite, kRead},
    {"dbnc_t1", Kind::Int, Values::Fixed, 0, 100, kWrite, kRead},
    {"dbnc_pol", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    // link, buffers, cooling, HDR, identity, versions, debugging
    // A read measures the link (kvTuneBusSpeed): while acquiring it keeps the last measurement.
    {"available_bandwidth", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kReadMeasured},
    {"limit_bandwidth", Kind::Int, Values::Scenario, 0, 0, {0, TQ_ERR_VALUE}, kRead, write_limit_bandwidth},
    {"buffer_policy", Kind::Int, Values::Fixed, 0, 1, {0}, kRead},
    {"acq_buffer_size", Kind::Int, Values::Keep, 0, 0, kWrite, kRead},
    // The kd cameras only (106 elsewhere); a size change while acquiring waits for the next start. The smallest
    // sizes: each start makes at least 126 transport buffers of it.
    {"acq_transport_buffer_size", Kind::Int, Values::Fixed, 131072, 132096, kWrite, kRead},
    // 41 while acquiring.
    {"buffers_queue_size", Kind::Int, Values::Fixed, 4, 8, {0, KV_ERR_BUSY}, kRead},
    {"recent_frame", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"iscooled", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"cooling", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"target_temp", Kind::Float, Values::Fixed, 10, 20, kWrite, {0, TQ_ERR_FAMILY, TQ_ERR_UNKNOWN_PARAM}},
    // A temperature the sensor cannot read reports its status (2).
    {"chip_temp", Kind::Float, Values::ReadOnly, 0, 0, kReadOnly, {0, TQ_ERR_UNKNOWN_PARAM, KV_ERR_READ}},
    {"hous_temp", Kind::Float, Values::ReadOnly, 0, 0, kReadOnly, {0, TQ_ERR_UNKNOWN_PARAM, KV_ERR_READ}},
    {"hdr", Kind::Int, Values::Fixed, 0, 1, kWrite, kRead},
    {"hdr_t1", Kind::Int, Values::Fixed, 50, 60, kWrite, kRead},
    {"hdr_t2", Kind::Int, Values::Fixed, 50, 60, kWrite, kRead},
    {"hdr_kneepoint1", Kind::Int, Values::Fixed, 50, 60, kWrite, kRead},
    {"hdr_kneepoint2", Kind::Int, Values::Fixed, 50, 60, kWrite, kRead},
    {"isexist", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"api_version", Kind::Version, Values::ReadOnly, 0, 0, kReadOnly, kReadVersion},
    {"drv_version", Kind::Version, Values::ReadOnly, 0, 0, kReadOnly, kReadVersion},
    {"version_mcu1", Kind::Version, Values::ReadOnly, 0, 0, kReadOnly, kReadVersion},
    {"version_mcu2", Kind::Version, Values::ReadOnly, 0, 0, kReadOnly, kReadVersion},
    {"version_fpga1", Kind::Version, Values::ReadOnly, 0, 0, kReadOnly, kReadVersion},
    {"device_name", Kind::String, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"device_type", Kind::String, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"device_inst_path", Kind::String, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    {"device_sn", Kind::Int, Values::ReadOnly, 0, 0, kReadOnly, kRead},
    // The camera's EEPROM or flash; the kd cameras only (12 elsewhere).
    {"device_user_id",
     Kind::String,
     Values::Text,
     0,
     0,
     kWrite,
     {0, KV_ERR_NOT_SUPPORTED},
     nullptr,
     {"mix one", "mix two"}},
    // Levels 3 (the default) and 4 (errors only): a lower level would log every call.
    {"debug_level", Kind::Int, Values::HandleLess, 3, 4, {0}, kRead},
    // The measurement at open comes only with a camera's first open in the process, which the mix never makes
    // (its handles stay open): both values leave the images coming.
    {"auto_bandwidth_calculation", Kind::Int, Values::HandleLess, 0, 1, {0}, kRead},
};

// ---- Writing and reading a parameter by each of the entry points ----

bool variant_fits(Kind kind, int variant) {
    switch (kind) {
    case Kind::Int:
    case Kind::Command:
        return true;
    case Kind::Float:
        return variant != kInt; // an int write would truncate the value
    case Kind::String:
        return variant == kParam || variant == kString;
    case Kind::Version:
        return variant != kFloat;
    }
    return false;
}

int write_value(void* h, const ParamRow& row, int variant, double value, const char* text, const char* suffix = "") {
    char full[96];
    snprintf(full, sizeof full, "%s%s", row.name, suffix);
    const char* name = full;
    char decimal[64];
    if (row.kind == Kind::Float)
        snprintf(decimal, sizeof decimal, "%.4f", value);
    else
        snprintf(decimal, sizeof decimal, "%d", static_cast<int>(value));
    if (row.kind == Kind::String || row.values == Values::Text) {
        const char* t = text ? text : "";
        return variant == kParam ? tqSetParam(h, name, t, static_cast<uint32_t>(strlen(t) + 1), TQ_PRM_STRING)
                                 : tqSetParamString(h, name, t, static_cast<uint32_t>(strlen(t) + 1));
    }
    switch (variant) {
    case kParam:
        if (row.kind == Kind::Float) {
            const float f = static_cast<float>(value);
            return tqSetParam(h, name, &f, sizeof f, TQ_PRM_FLOAT);
        } else {
            const int i = static_cast<int>(value);
            return tqSetParam(h, name, &i, sizeof i, TQ_PRM_INT);
        }
    case kInt:
        return tqSetParamInt(h, name, static_cast<int>(value));
    case kFloat:
        return tqSetParamFloat(h, name, static_cast<float>(value));
    default:
        return tqSetParamString(h, name, decimal, static_cast<uint32_t>(strlen(decimal) + 1));
    }
}

} // namespace tq_table

using namespace tq_table;

std::span<const ParamRow> param_rows() {
    return kParams;
}

int write_param(Mix& m, Draw& d, const ParamPlan& plan, int which, int variant) {
    const ParamRow& row = *plan.row;
    while (!variant_fits(row.kind, variant))
        variant = (variant + 1) % 4;
    void* h = row.values == Values::HandleLess ? nullptr : m.h;
    switch (row.values) {
    case Values::Scenario:
        return row.write(m, d, which);
    case Values::Text:
        return write_value(h, row, variant, 0, row.texts[which]);
    case Values::ReadOnly: {
        // Any value of the name's kind: the write is refused before it is read.
        static const char* const kText = "0";
        return write_value(h, row, variant, 0, kText);
    }
    default:
        // The exposure and the gain also as a direct update, which a kd camera applies without a mode change and
        // the kf refuses (107): the kf's write is then made again without it.
        if ((!strcmp(row.name, "exposure") || !strcmp(row.name, "gain")) && d.random.coin()) {
            const int rc = write_value(h, row, variant, plan.values[which], nullptr, ":direct_update");
            if (m.camera != Camera::Kf9p) return rc;
            d.expect(rc, {TQ_ERR_SUFFIX}, "a direct update on the kf");
        }
        return write_value(h, row, variant, plan.values[which], nullptr);
    }
}

namespace tq_table {

// Parameters only their own row writes: a read finds one of the two values the mix writes (where the camera takes
// them). The others are changed by other rows too (the mode rows, the automatic controls, the kv calls).
constexpr const char* kOwnValue[] = {"dbnc_t0", "dbnc_t1", "hdr_t1", "hdr_t2", "hdr_kneepoint1",
                                     "hdr_kneepoint2", "aeag_level", "ae_max_limit", "acq_frame_burst_count"};

// A value read against the set-up: the camera's identity, or one of the values of a parameter only its row writes.
void check_read_value(Mix& m, Draw& d, const ParamRow& row, int v) {
    if (!strcmp(row.name, "device_sn")) d.check_value(static_cast<uint32_t>(v) == m.serial, "device_sn");
    if (!strcmp(row.name, "iscolor")) d.check_value((v != 0) == m.colour, "iscolor");
    if (!strcmp(row.name, "isexist")) d.check_value(v == 1, "isexist");
    for (const char* name : kOwnValue)
        if (!strcmp(row.name, name))
            for (const ParamPlan& p : m.plans)
                if (p.row == &row && p.writable)
                    d.check_value(v == static_cast<int>(p.values[0]) || v == static_cast<int>(p.values[1]), name);
}

} // namespace tq_table

int read_param(Mix& m, Draw& d, const ParamRow& row, int suffix, int variant) {
    static constexpr const char* kSuffixes[] = {"", ":min", ":max", ":inc"};
    (void)d;
    while (!variant_fits(row.kind, variant))
        variant = (variant + 1) % 4;
    // The link measurement of a read runs a second: the mix reads its value only now and then (the row of
    // "available_bandwidth" in the kv rows' turn measures too).
    char name[96];
    snprintf(name, sizeof name, "%s%s", row.name, kSuffixes[suffix % 4]);
    // The handle-less names are read with a handle.
    void* h = m.h;
    switch (variant) {
    case kParam: {
        char buffer[1024];
        uint32_t size = sizeof buffer;
        // The type asked for: a text as a text, a number as any type but a float for an int of a version.
        TQ_PRM_TYPE type = TQ_PRM_STRING;
        if (row.kind == Kind::Int || row.kind == Kind::Command)
            type = static_cast<TQ_PRM_TYPE>(d.random.below(3));
        else if (row.kind == Kind::Float)
            type = d.random.coin() ? TQ_PRM_FLOAT : TQ_PRM_STRING;
        else if (row.kind == Kind::Version)
            type = d.random.coin() ? TQ_PRM_INT : TQ_PRM_STRING;
        // Every other read asks for the size and type only.
        return tqGetParam(h, name, d.random.coin() ? buffer : nullptr, &size, &type);
    }
    case kInt: {
        int v = 0;
        const int rc = tqGetParamInt(h, name, &v);
        if (rc == 0 && suffix % 4 == 0 && row.kind != Kind::Float) check_read_value(m, d, row, v);
        return rc;
    }
    case kFloat: {
        float v = 0;
        return tqGetParamFloat(h, name, &v);
    }
    default: {
        char text[1024];
        return tqGetParamString(h, name, text, sizeof text);
    }
    }
}

namespace tq_table {

// A parameter plan the entry point `variant` can write, at random.
ParamPlan* plan_for(Mix& m, Draw& d, int variant) {
    for (int tries = 0; tries < 64; ++tries) {
        ParamPlan& p = m.plans[d.random.below(static_cast<uint32_t>(m.plans.size()))];
        if (variant_fits(p.row->kind, variant) && p.row->values != Values::Scenario)
            return &p;
    }
    return nullptr;
}

int write_by(Mix& m, Draw& d, int variant) {
    ParamPlan* p = plan_for(m, d, variant);
    if (!p) return kNotCalled;
    const int which = static_cast<int>(p->writes++ % 2);
    // The answer must be the plan's: what the camera takes, or its refusal.
    m.check_write(*p, write_param(m, d, *p, which, variant), d.row);
    return kChecked;
}

int read_by(Mix& m, Draw& d, int variant) {
    const auto rows = param_rows();
    const ParamRow* pick = nullptr;
    while (!pick)
        pick = &rows[d.random.below(static_cast<uint32_t>(rows.size()))];
    const ParamRow& row = *pick;
    m.check_read(row, read_param(m, d, row, static_cast<int>(d.random.below(4)), variant), d.row);
    return kChecked;
}

// Opens another handle of the camera, reads from it and closes it. The mix's own handles stay open, so the open
// is never the camera's first in the process.
int open_read_close(Mix& m, Draw& d, int (*open)(Mix&, Draw&, void**)) {
    void* h = KV_NO_DEVICE;
    const int rc = open(m, d, &h);
    if (rc != 0) return rc;
    char sn[64] = {};
    d.expect(tqGetParamString(h, "device_sn", sn, sizeof sn), {0}, "device_sn");
    if (strcmp(sn, m.serial_text) != 0) m.fail(d.row, -1, "opened another camera");
    d.expect(tqCloseDevice(h), {0}, "tqCloseDevice");
    return rc;
}

int open_by_index(Mix& m, Draw& d, void** h) {
    (void)d;
    (void)m;
    return tqOpenDevice(0, h);
}

// By instance path, serial or user id. The user id may change under the open (a row writes it): no match, 1.
int open_by_identifier(Mix& m, Draw& d, void** h) {
    const uint32_t kind = d.random.below(3);
    char user_id[64] = {};
    if (kind == TQ_OPEN_BY_USER_ID && tqGetDeviceInfoString(0, "device_user_id", user_id, sizeof user_id) != 0)
        return kNotCalled;
    const char* id = kind == TQ_OPEN_BY_INST_PATH ? m.inst_path : kind == TQ_OPEN_BY_SERIAL ? m.serial_text : user_id;
    if (kind == TQ_OPEN_BY_USER_ID && !user_id[0]) return kNotCalled; // a camera without one
    // The camera's path and serial always find it; only a user id another thread rewrote finds none (1).
    d.allow(kind == TQ_OPEN_BY_USER_ID ? Codes{0, KV_ERR_INVALID_HANDLE} : Codes{0});
    return tqOpenDeviceBy(kind, id, h);
}

// The names tqGetDeviceInfo reads, and one it does not (106); index 1 is beyond the list (11).
const char* info_name(Draw& d) {
    static constexpr const char* kNames[] = {"device_sn",   "device_name",    "device_inst_path",
                                             "device_type", "device_user_id", "exposure"};
    return kNames[d.random.below(6)];
}
constexpr Codes kInfo = {0, KV_ERR_INVALID_ARG, TQ_ERR_FAMILY, TQ_ERR_SIZE};
// What a draw of index and name answers: the case's one camera is index 0.
uint32_t info_draw(Mix& m, Draw& d, const char* name) {
    const uint32_t index = d.random.below(2);
    d.allow(index >= m.devices ? Codes{KV_ERR_INVALID_ARG} : !strcmp(name, "exposure") ? Codes{TQ_ERR_FAMILY} : Codes{0});
    return index;
}
// The device info the set-up read, read again.
void check_info(Mix& m, Draw& d, const char* name, int rc, const char* text) {
    if (rc != 0) return;
    if (!strcmp(name, "device_sn")) d.check_value(!strcmp(text, m.serial_text), "device_sn");
    if (!strcmp(name, "device_inst_path")) d.check_value(!strcmp(text, m.inst_path), "device_inst_path");
}

constexpr Row kRows[] = {
    {"tqGetNumberDevices",
     Drive::Any,
     [](Mix& m, Draw& d) {
         uint32_t n = 0;
         const int rc = tqGetNumberDevices(&n);
         d.check_value(n == m.devices, "the number of cameras");
         return rc;
     },
     {0}},
    {"tqOpenDevice", Drive::Any, [](Mix& m, Draw& d) { return open_read_close(m, d, open_by_index); }, {0}},
    {"tqOpenDeviceBy",
     Drive::Any,
     [](Mix& m, Draw& d) { return open_read_close(m, d, open_by_identifier); },
     {0, KV_ERR_INVALID_HANDLE}},
    // A close, and a close of the handle again (refused by the core, answers 0).
    {"tqCloseDevice",
     Drive::Any,
     [](Mix& m, Draw& d) {
         (void)m;
         void* h = KV_NO_DEVICE;
         d.expect(tqOpenDevice(0, &h), {0}, "tqOpenDevice");
         if (h == KV_NO_DEVICE) return kNotCalled;
         const int rc = tqCloseDevice(h);
         d.expect(tqCloseDevice(h), {0}, "second close");
         return rc;
     },
     {0}},
    {"tqSetParam", Drive::Any, [](Mix& m, Draw& d) { return write_by(m, d, kParam); }, {0}},
    {"tqSetParamInt", Drive::Any, [](Mix& m, Draw& d) { return write_by(m, d, kInt); }, {0}},
    {"tqSetParamFloat", Drive::Any, [](Mix& m, Draw& d) { return write_by(m, d, kFloat); }, {0}},
    {"tqSetParamString", Drive::Any, [](Mix& m, Draw& d) { return write_by(m, d, kString); }, {0}},
    {"tqGetParam", Drive::Any, [](Mix& m, Draw& d) { return read_by(m, d, kParam); }, {0}},
    {"tqGetParamInt", Drive::Any, [](Mix& m, Draw& d) { return read_by(m, d, kInt); }, {0}},
    {"tqGetParamFloat", Drive::Any, [](Mix& m, Draw& d) { return read_by(m, d, kFloat); }, {0}},
    {"tqGetParamString", Drive::Any, [](Mix& m, Draw& d) { return read_by(m, d, kString); }, {0}},
    // A start finds the camera running when the GenTL stream started it (41).
    {"tqStartAcquisition", Drive::Rounds, [](Mix& m, Draw&) { return tqStartAcquisition(m.h); }, {0, KV_ERR_BUSY}},
    {"tqStopAcquisition", Drive::Rounds, [](Mix& m, Draw&) { return tqStopAcquisition(m.h); }, {0}},
    // No image within the time-out (10), not acquiring (45), the frame went with a stop (36); a kd camera whose
    // raw readout a kv call chose while the format asks for colour (44); under policy 1 an image of a mode's whole
    // frame, larger than the image thread's own buffer (105).
    {"tqGetImage",
     Drive::Images,
     nullptr,
     {0, KV_ERR_TIMEOUT, KV_ERR_NOT_ACQUIRING, KV_ERR_NO_FRAME, KV_ERR_RAW_FRAME, TQ_ERR_IMAGE_BUFFER}},
    // The serial as a number or a text, the other names as texts.
    {"tqGetDeviceInfo", Drive::Any,
     [](Mix& m, Draw& d) {
         char buffer[1024] = {};
         uint32_t size = sizeof buffer;
         const char* name = info_name(d);
         const bool number = !strcmp(name, "device_sn") && d.random.coin();
         TQ_PRM_TYPE type = number ? TQ_PRM_INT : TQ_PRM_STRING;
         const int rc = tqGetDeviceInfo(info_draw(m, d, name), name, buffer, &size, &type);
         if (number && rc == 0) {
             int v = 0;
             memcpy(&v, buffer, sizeof v);
             d.check_value(static_cast<uint32_t>(v) == m.serial, "device_sn");
         } else {
             check_info(m, d, name, rc, buffer);
         }
         return rc;
     },
     kInfo},
    {"tqGetDeviceInfoInt", Drive::Any,
     [](Mix& m, Draw& d) {
         int v = 0;
         const char* name = d.random.coin() ? "device_sn" : "exposure";
         const int rc = tqGetDeviceInfoInt(info_draw(m, d, name), name, &v);
         if (rc == 0) d.check_value(static_cast<uint32_t>(v) == m.serial, "device_sn");
         return rc;
     },
     kInfo},
    {"tqGetDeviceInfoString", Drive::Any,
     [](Mix& m, Draw& d) {
         char text[1024] = {};
         const char* name = info_name(d);
         const int rc = tqGetDeviceInfoString(info_draw(m, d, name), name, text, sizeof text);
         check_info(m, d, name, rc, text);
         return rc;
     },
     kInfo},
};

} // namespace tq_table

std::span<const Row> tq_rows() {
    return tq_table::kRows;
}

} // namespace tqmix
