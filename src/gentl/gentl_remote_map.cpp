// The remote-device register map at work: each read or write of the remote-device port looked up in the
// register table and served by an API parameter, a feature handler or a value cached in the device record.
#include "gentl/gentl_remote_map.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gentl/gentl_handlers.h"
#include "gentl/gentl_lib.h"
#include "gentl/gentl_ports.h"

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

// A number register's bytes, aligned.
union RegisterValue {
    int32_t i;
    float f;
};

// Texts behind the string registers are fetched whole (a user id the camera keeps may be longer than its
// register), then laid into the register by the one string-register rule.
constexpr size_t kTextFetch = 1024;

// The selectors and the enumeration of the camera's section that lists what each of them selects.
struct SelectorList {
    uint32_t address;
    const char* enumeration;
};
constexpr SelectorList kSelectorLists[] = {
    {0x101400, "DeviceTemperatureSelector"},   {0x103600, "TriggerSelector"}, {0x104200, "LineSelector"},
    {0x104900, "UserOutputSelector"},          {0x105300, "GainSelector"},    {0x107500, "LEDSelector"},
    {0x108900, "colorCorrectionMatrixSelect"},
};

// A selector takes only the entries its camera's section lists: another value would select nothing there (a
// temperature read of no place, a matrix element "unknown"), or something the section does not describe.
bool selector_takes(const DEV_Record* device, uint32_t address, int32_t value) {
    for (const SelectorList& s : kSelectorLists) {
        if (s.address != address) continue;
        const PORT_Record* port = device->remote_port;
        return !port || !port->xml_text ||
               section_offers_entry(port->xml_text, port->xml_size, s.enumeration, static_cast<uint32_t>(value));
    }
    return true;
}

// A string register's read: the whole text from its parameter or handler, laid into the caller's `room` bytes.
int read_text_register(DEV_Record* device, const RemoteRegister& reg, void* data, size_t room) {
    char text[kTextFetch] = {};
    const int rc = reg.read == RegisterOp::String ? device_get_string(device, reg.param, text, sizeof text)
                                                  : get_feature_text(reg.feature, device, text, sizeof text);
    if (rc == 0)
        put_register_text(data, room, reg.length, text);
    else
        text[0] = '\0';
    LogLine line;
    line.add("READ_PORT %s = %.*s, result %i\n", reg.log_name, static_cast<int>(reg.length), text, rc);
    line.write();
    return rc;
}

// A string register's write: the text ends at its first zero within the register, or fills it.
int write_text_register(DEV_Record* device, const RemoteRegister& reg, const void* data) {
    char text[kTextFetch] = {};
    memcpy(text, data, reg.length);
    const size_t n = strlen(text);
    if (n == reg.length) {
        // A full register reads the first characters of a longer text the camera keeps (tq takes a user id of up
        // to 56): written back as it was read, as GenApi consumers write back their features, it keeps the
        // camera's whole text instead of cutting it.
        char stored[kTextFetch] = {};
        if (device_get_string(device, reg.param, stored, sizeof stored) == 0 && strlen(stored) > n &&
            memcmp(stored, text, n) == 0)
            return 0;
    }
    return device_set_string(device, reg.param, text, static_cast<uint32_t>(n + 1));
}

void log_access(const char* word, const RemoteRegister& reg, const RegisterValue& value, int rc) {
    LogLine line;
    switch (reg.type) {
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
    const size_t room = *size;
    *size = reg->length;
    if (reg->type == RegisterType::String) return read_text_register(device, *reg, data, room);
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
    // The user id's write writes no log line.
    if (reg->type == RegisterType::String) return write_text_register(device, *reg, data);
    RegisterValue value{};
    memcpy(&value, data, reg->length);
    if (!selector_takes(device, reg->address, value.i)) {
        LogLine line;
        line.add("WRITE_PORT %s = %i, result %i - Error; not an entry of this camera's list.\n", reg->log_name,
                 static_cast<int>(value.i), kValueRefused);
        line.write();
        return kValueRefused;
    }
    int rc = 0;
    switch (reg->write) {
    case RegisterOp::Int:
        rc = device_set_int(device, reg->param, value.i);
        break;
    case RegisterOp::Float:
        rc = device_set_float(device, reg->param, value.f);
        break;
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
