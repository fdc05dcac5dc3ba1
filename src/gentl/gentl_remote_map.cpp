// The remote-device register map at work: each read or write of the remote-device port looked up in the
// register table and served by an API parameter, a feature handler or a value cached in the device record.
#include "gentl/gentl_remote_map.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gentl/gentl_handlers.h"
#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

int32_t* cache_field(DEV_Record* device, Cached cache) {
    RemoteRegisters& r = device->registers;
    switch (cache) {
    case Cached::TemperatureSelector:
        return &r.temperature_selector;
    case Cached::WidthMax:
        return &r.width_max;
    case Cached::HeightMax:
        return &r.height_max;
    case Cached::AcquisitionMode:
        return &r.acquisition_mode;
    case Cached::ExposureMode:
        return &r.exposure_mode;
    case Cached::TriggerActivation:
        return &r.trigger_activation;
    case Cached::LineMode:
        return &r.line_mode;
    case Cached::LineInverter:
        return &r.line_inverter;
    case Cached::LineFormat:
        return &r.line_format;
    case Cached::GainSelector:
        return &r.gain_selector;
    case Cached::AcquisitionTimeout:
        return &r.acquisition_timeout_ms;
    case Cached::CcmSelector:
        return &r.ccm_selector;
    default:
        return nullptr;
    }
}

// The register's bytes, aligned, with room for a string's terminating zero.
union RegisterValue {
    int32_t i;
    float f;
    char text[49];
};

void log_access(const char* word, const RemoteRegister& reg, const RegisterValue& value, int rc) {
    LogLine line;
    switch (reg.type) {
    case RegisterType::String:
        line.add("%s %s = %.*s, result %i\n", word, reg.log_name, static_cast<int>(reg.length), value.text, rc);
        break;
    case RegisterType::Float:
        line.add("%s %s = %4.2f, result %i\n", word, reg.log_name, static_cast<double>(value.f), rc);
        break;
    default:
        line.add("%s %s = %i, result %i\n", word, reg.log_name, static_cast<int>(value.i), rc);
        break;
    }
    line.write();
}

} // namespace

int gentl_getParam(DEV_Record* device, uint64_t address, void* data, size_t* size) {
    const RemoteRegister* reg = find_remote_register(address);
    if (!reg || reg->read == RegisterOp::None) return kRemoteNotServed;
    if (!data || !size || *size < reg->length) return kRemoteShortBuffer;
    *size = reg->length;
    // The read works on a copy of the caller's bytes, so a read that writes nothing leaves them as they were.
    RegisterValue value{};
    memcpy(&value, data, reg->length);
    int rc = 0;
    switch (reg->read) {
    case RegisterOp::Int:
        rc = device_get_int(device, reg->param, &value.i);
        break;
    case RegisterOp::Float:
        rc = device_get_float(device, reg->param, &value.f);
        break;
    case RegisterOp::String:
        rc = device_get_string(device, reg->param, value.text, reg->length);
        break;
    case RegisterOp::Cache:
        // The stream thread reads the acquisition time-out while a consumer may write it.
        value.i = std::atomic_ref<int32_t>(*cache_field(device, reg->cache)).load(std::memory_order_relaxed);
        break;
    case RegisterOp::Increment:
        rc = device_get_int(device, reg->param, &value.i);
        // The camera interface reports no step where the region has none of its own: the kd models with a
        // free region (whose widths still go in fours) and those without one (only the full width at offset 0,
        // where any step describes the single value). A GenApi increment must be at least 1.
        if (rc == 0 && value.i < 1) value.i = kRegionStep;
        break;
    default:
        rc = get_feature(reg->feature, device, &value);
        break;
    }
    memcpy(data, &value, reg->length);
    log_access("READ_PORT", *reg, value, rc);
    return rc;
}

int gentl_setParam(DEV_Record* device, uint64_t address, const void* data, size_t* size) {
    const RemoteRegister* reg = find_remote_register(address);
    if (!reg || reg->write == RegisterOp::None) return kRemoteNotServed;
    if (!data || !size || *size < reg->length) return kRemoteShortBuffer;
    *size = reg->length;
    RegisterValue value{};
    memcpy(&value, data, reg->length);
    int rc = 0;
    switch (reg->write) {
    case RegisterOp::Int:
        rc = device_set_int(device, reg->param, value.i);
        break;
    case RegisterOp::Float:
        rc = device_set_float(device, reg->param, value.f);
        break;
    case RegisterOp::String:
        // The text ends at its first zero within the register; a full register is cut to 48 characters.
        value.text[reg->length] = '\0';
        return device_set_string(device, reg->param, value.text, static_cast<uint32_t>(strlen(value.text) + 1));
    case RegisterOp::Cache:
        // The stream thread waits this long for each image: a negative or huge wait would hang every stop.
        if (reg->cache == Cached::AcquisitionTimeout && (value.i < 0 || value.i > kAcquisitionTimeoutMax)) {
            rc = kValueRefused;
            break;
        }
        std::atomic_ref<int32_t>(*cache_field(device, reg->cache)).store(value.i, std::memory_order_relaxed);
        break;
    default:
        rc = set_feature(reg->feature, device, &value);
        break;
    }
    log_access("WRITE_PORT", *reg, value, rc);
    return rc;
}

} // namespace gentl
