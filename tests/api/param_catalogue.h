// The public parameter names with their value kinds, and the names and range queries the GenTL producer uses.
#pragma once

#include <cstdint>

namespace tqtest {

// Holds three constant tables for tests to loop over: parameter names with a value kind, names
// with the type a consumer reads them as, and range queries. The tables are linked only by the
// spelling of their names, and no code here checks one against another, so a renamed or retyped
// parameter has to be changed in each table that lists it. The kind is how the catalogue classes a
// parameter and need not equal the type of a read: device_sn is Int here but is read as a string,
// and manual_wb is a Command but is read as an int.
enum class Kind { Int, Float, String, Version, Command };

// An aggregate filled by position, name first. An entry that leaves out its kind still compiles
// and becomes Kind::Int, the enumerator with value 0, so a forgotten kind shows up as a wrong one
// and not as an error.
struct NamedParam {
    // Points to a string literal, which lives as long as the program, so nothing has to free it.
    // Compare by content, for instance with strcmp: equal literals in two tables need not share an
    // address.
    const char* name;
    // A scoped enum, so comparing it with the int type of a ContractRead needs a cast. Int, Float
    // and String have the values 0, 1 and 2, the same as the read codes; Version and Command, 3
    // and 4, have no read code.
    Kind kind;
};

// clang-format off
inline constexpr NamedParam kCatalogue[] = {
    // exposure, gain, format and geometry
    {"exposure", Kind::Int}, {"gain", Kind::Float}, {"sensor_mode", Kind::Int}, {"downsampling", Kind::Int},
    {"downsampling_type", Kind::Int}, {"imgdataformat", Kind::Int}, {"sensor_taps", Kind::Int},
    {"sensor_bit_depth", Kind::Int}, {"output_bit_depth", Kind::Int}, {"output_bit_packing", Kind::Int},
    {"iscolor", Kind::Int}, {"cfa", Kind::Int}, {"framerate", Kind::Float}, {"offsetX", Kind::Int},
    {"offsetY", Kind::Int}, {"width", Kind::Int}, {"height", Kind::Int},
    // LUT, colour, automatic control, bad pixels
    {"LUTEnable", Kind::Int}, {"LUTIndex", Kind::Int}, {"LUTValue", Kind::Int}, {"wb_kr", Kind::Float},
    {"wb_kg", Kind::Float}, {"wb_kb", Kind::Float}, {"manual_wb", Kind::Command}, {"auto_wb", Kind::Int},
    {"gammaY", Kind::Float}, {"gammaC", Kind::Float}, {"sharpness", Kind::Float},
    {"ccMTX00", Kind::Float}, {"ccMTX01", Kind::Float}, {"ccMTX02", Kind::Float}, {"ccMTX03", Kind::Float},
    {"ccMTX10", Kind::Float}, {"ccMTX11", Kind::Float}, {"ccMTX12", Kind::Float}, {"ccMTX13", Kind::Float},
    {"ccMTX20", Kind::Float}, {"ccMTX21", Kind::Float}, {"ccMTX22", Kind::Float}, {"ccMTX23", Kind::Float},
    {"ccMTX30", Kind::Float}, {"ccMTX31", Kind::Float}, {"ccMTX32", Kind::Float}, {"ccMTX33", Kind::Float},
    {"defccMTX", Kind::Command}, {"aeag", Kind::Int}, {"exp_priority", Kind::Float}, {"ae_max_limit", Kind::Int},
    {"ag_max_limit", Kind::Float}, {"aeag_level", Kind::Int}, {"bpc", Kind::Int}, {"cms", Kind::Int},
    {"apply_cms", Kind::Int}, {"input_cms_profile", Kind::String}, {"output_cms_profile", Kind::String},
    // trigger, inputs, outputs, LEDs
    {"trigger_source", Kind::Int}, {"trigger_selector", Kind::Int}, {"acq_timing_mode", Kind::Int},
    {"acq_frame_burst_count", Kind::Int}, {"trigger_software", Kind::Int}, {"gpi_selector", Kind::Int},
    {"gpi_mode", Kind::Int}, {"gpi_level", Kind::Int}, {"gpo_selector", Kind::Int}, {"gpo_mode", Kind::Int},
    {"led_selector", Kind::Int}, {"led_mode", Kind::Int}, {"dbnc_en", Kind::Int}, {"dbnc_t0", Kind::Int},
    {"dbnc_t1", Kind::Int}, {"dbnc_pol", Kind::Int},
    // link, buffers, cooling, HDR, identity, versions, debugging
    {"available_bandwidth", Kind::Int}, {"limit_bandwidth", Kind::Int}, {"buffer_policy", Kind::Int},
    {"acq_buffer_size", Kind::Int}, {"acq_transport_buffer_size", Kind::Int}, {"buffers_queue_size", Kind::Int},
    {"recent_frame", Kind::Int}, {"iscooled", Kind::Int}, {"cooling", Kind::Int}, {"target_temp", Kind::Float},
    {"chip_temp", Kind::Float}, {"hous_temp", Kind::Float}, {"hdr", Kind::Int}, {"hdr_t1", Kind::Int},
    {"hdr_t2", Kind::Int}, {"hdr_kneepoint1", Kind::Int}, {"hdr_kneepoint2", Kind::Int}, {"isexist", Kind::Int},
    {"api_version", Kind::Version}, {"drv_version", Kind::Version}, {"version_mcu1", Kind::Version},
    {"version_mcu2", Kind::Version}, {"version_fpga1", Kind::Version}, {"device_name", Kind::String},
    {"device_type", Kind::String}, {"device_inst_path", Kind::String}, {"device_sn", Kind::Int},
    {"device_user_id", Kind::String}, {"debug_level", Kind::Int}, {"auto_bandwidth_calculation", Kind::Int},
};

// The GenTL producer's reads: each name with the type it reads it as (0 int, 1 float, 2 string).
struct ContractRead {
    // A plain parameter name without a :min or :max suffix, spelled exactly as in kCatalogue,
    // upper and lower case included.
    const char* name;
    // Left out of an entry, this becomes 0, an int read.
    int type;
};
// Grouped by type: ints, then floats, then strings. Each name also stands in kCatalogue, but not
// the reverse; no Version parameter is listed, for example. The array has no end marker, so loop
// over it by range or with std::size.
inline constexpr ContractRead kGentlReads[] = {
    {"width", 0}, {"height", 0}, {"offsetX", 0}, {"offsetY", 0}, {"exposure", 0}, {"imgdataformat", 0},
    {"downsampling", 0}, {"downsampling_type", 0}, {"trigger_selector", 0}, {"acq_timing_mode", 0},
    {"trigger_source", 0}, {"trigger_software", 0}, {"gpi_selector", 0}, {"gpi_mode", 0}, {"gpi_level", 0},
    {"gpo_selector", 0}, {"gpo_mode", 0}, {"auto_wb", 0}, {"manual_wb", 0}, {"LUTEnable", 0}, {"LUTIndex", 0},
    {"LUTValue", 0}, {"led_selector", 0}, {"led_mode", 0}, {"cooling", 0}, {"aeag", 0}, {"ae_max_limit", 0},
    {"aeag_level", 0}, {"bpc", 0}, {"limit_bandwidth", 0}, {"acq_transport_buffer_size", 0},
    {"buffers_queue_size", 0}, {"acq_frame_burst_count", 0}, {"iscolor", 0},
    {"gain", 1}, {"wb_kr", 1}, {"wb_kg", 1}, {"wb_kb", 1}, {"gammaY", 1}, {"gammaC", 1}, {"sharpness", 1},
    {"target_temp", 1}, {"chip_temp", 1}, {"hous_temp", 1}, {"exp_priority", 1}, {"ag_max_limit", 1},
    {"framerate", 1}, {"ccMTX00", 1}, {"ccMTX01", 1}, {"ccMTX02", 1}, {"ccMTX03", 1}, {"ccMTX10", 1},
    {"ccMTX11", 1}, {"ccMTX12", 1}, {"ccMTX13", 1}, {"ccMTX20", 1}, {"ccMTX21", 1}, {"ccMTX22", 1},
    {"ccMTX23", 1}, {"ccMTX30", 1}, {"ccMTX31", 1}, {"ccMTX32", 1}, {"ccMTX33", 1},
    {"device_name", 2}, {"device_type", 2}, {"device_sn", 2}, {"device_user_id", 2},
};
// Each entry is a whole query string, the parameter name, a colon and the bound. No type is
// stored: the part before the colon is a name in kGentlReads, so "gain:min" leads to "gain" and
// its type 1, float. Don't assume pairs: offsetX, offsetY, exposure, downsampling, LUTIndex and
// LUTValue have only a :max entry.
inline constexpr const char* kGentlRanges[] = {
    "width:min", "width:max", "height:min", "height:max", "offsetX:max", "offsetY:max", "exposure:max",
    "downsampling:max", "gain:min", "gain:max", "wb_kr:min", "wb_kr:max", "gammaY:min", "gammaY:max",
    "gammaC:min", "gammaC:max", "LUTIndex:max", "LUTValue:max", "ae_max_limit:min", "ae_max_limit:max",
    "ag_max_limit:min", "ag_max_limit:max", "aeag_level:min", "aeag_level:max", "limit_bandwidth:min",
    "limit_bandwidth:max", "framerate:min", "framerate:max", "acq_transport_buffer_size:min",
    "acq_transport_buffer_size:max", "buffers_queue_size:min", "buffers_queue_size:max",
    "acq_frame_burst_count:min", "acq_frame_burst_count:max",
};
// clang-format on

} // namespace tqtest
