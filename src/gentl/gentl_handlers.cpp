// Remote-device feature handlers: identity strings, temperature, payload size, pixel format, binning and
// decimation, trigger, white balance, user output, colour-correction matrix and the registers without effect.
#include "gentl/gentl_handlers.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"
#include "gentl/gentl_ports.h"

namespace gentl {

namespace {

// Image formats of "imgdataformat".
enum ImageFormat : int { kMono8, kMono16, kBgr24, kBgra32, kPlanar, kRaw8, kRaw16 };

// Trigger sources of "trigger_source".
constexpr int kTriggerOff = 0;
constexpr int kTriggerSoftwareSource = 3;

// GenICam pixel-format codes.
constexpr uint32_t kMono8Code = 0x01080001;
constexpr uint32_t kMono10Code = 0x01100003;
constexpr uint32_t kMono12Code = 0x01100005;
constexpr uint32_t kMono14Code = 0x01100025;
constexpr uint32_t kBgr8Code = 0x02180015;
constexpr uint32_t kRgb8PlanarCode = 0x02180021;
constexpr uint32_t kBgra8Code = 0x02200017;

int32_t read_i32(const void* data) {
    int32_t v;
    memcpy(&v, data, sizeof v);
    return v;
}

void write_u32(void* data, uint32_t v) {
    memcpy(data, &v, sizeof v);
}

// Caller bytes carry no alignment: values go through a local.
int get_int_into(DEV_Record* device, const char* name, void* data);

int write_text(char* out, size_t size, const char* text) {
    snprintf(out, size, "%s", text);
    return 0;
}

struct FormatRow {
    uint32_t first, last;
    int format;
    uint32_t depth;
};
constexpr FormatRow kFormats[] = {
    {kMono8Code, kMono8Code, kMono8, 8},
    {0x01080008, 0x0108000B, kRaw8, 8},
    {kMono10Code, kMono10Code, kMono16, 10},
    {kMono12Code, kMono12Code, kMono16, 12},
    {kMono14Code, kMono14Code, kMono16, 14},
    {0x0110000C, 0x0110000F, kRaw16, 10},
    {0x01100010, 0x01100013, kRaw16, 12},
    {kBgr8Code, kBgr8Code, kBgr24, 8},
    {kRgb8PlanarCode, kRgb8PlanarCode, kPlanar, 8},
    {kBgra8Code, kBgra8Code, kBgra32, 8},
};

int getTemperature(DEV_Record* device, void* data) {
    const int32_t selector = device->registers.temperature_selector;
    int rc = kClosedDevice;
    if (selector == 0 || selector == 1) {
        float value = 0.0f;
        rc = device_get_float(device, selector == 0 ? "chip_temp" : "hous_temp", &value);
        if (rc == 0) device->registers.device_temperature = value;
    }
    memcpy(data, &device->registers.device_temperature, sizeof(float));
    return rc;
}

int getPayloadSize(DEV_Record* device, void* data) {
    int width = 0, height = 0, format = 0;
    if (int rc = device_get_int(device, "width", &width)) return rc;
    if (int rc = device_get_int(device, "height", &height)) return rc;
    const int rc = device_get_int(device, "imgdataformat", &format);
    if (rc != 0) format = kMono8;
    if (format < 0 || format > kRaw16) return kValueRefused;
    write_u32(data, static_cast<uint32_t>(width) * static_cast<uint32_t>(height) *
                        bytes_per_pixel(static_cast<uint32_t>(format)));
    return rc;
}

int setPixelFormat(DEV_Record* device, uint32_t code) {
    const FormatRow* row = nullptr;
    for (const FormatRow& r : kFormats)
        if (code >= r.first && code <= r.last) row = &r;
    if (!row) {
        LogLine("setPixelFormat() Unrecognized image format...\n").write();
        return kValueRefused;
    }
    // The camera takes only the formats its section offers: another one (a Bayer format on a mono camera, Mono8
    // on one whose section offers only its raw and BGRA formats) would read back as no entry of the enumeration.
    if (const PORT_Record* port = device->remote_port;
        port && port->xml_text && !section_offers_entry(port->xml_text, port->xml_size, "PixelFormat", code)) {
        LogLine line("setPixelFormat() ");
        line.add("Image format 0x%08X is not offered by this camera...\n", code);
        line.write();
        return kValueRefused;
    }
    if (!device->camera) return kClosedDevice;
    if (gentl_backend().kvSetExtention(device->camera, kExtensionOutputBitDepth, row->depth) != 0)
        return kBitDepthRefused;
    // Kept only once the camera took it, so that a refused depth does not change what PixelFormat reads.
    // The stream thread reads the depth for each image's pixel format.
    std::atomic_ref<uint32_t>(device->output_bit_depth).store(row->depth, std::memory_order_relaxed);
    return device_set_int(device, "imgdataformat", row->format);
}

int getPixelFormat(DEV_Record* device, void* data) {
    int format = kMono8;
    const int rc = device_get_int(device, "imgdataformat", &format);
    if (rc != 0) format = kMono8;
    if (format < 0 || format > kRaw16) {
        LogLine("getPixelFormat() Unrecognized image format...\n").write();
        return kValueRefused;
    }
    const uint32_t depth = std::atomic_ref<uint32_t>(device->output_bit_depth).load(std::memory_order_relaxed);
    // Mono16 and 16-bit raw at a depth without a code read as 0, as the stream thread labels their images.
    // The Bayer name follows the data of the current mode.
    const uint32_t mosaic =
        format == kRaw8 || format == kRaw16 ? gentl_camera_mosaic(device->camera, device->mosaic) : device->mosaic;
    const auto code = static_cast<uint32_t>(pfnc_pixel_format(static_cast<uint32_t>(format), depth, mosaic));
    write_u32(data, code);
    return rc;
}

int setDownsampling(DEV_Record* device, int type, int32_t value) {
    device_set_int(device, "downsampling_type", type); // the factor's answer is the one that counts
    return device_set_int(device, "downsampling", value);
}

int setTriggerSelector(DEV_Record* device, int32_t v) {
    if (v == 0 || v == 2 || v == 3)
        device_set_int(device, "acq_timing_mode", 1);
    else if (v == 1)
        device_set_int(device, "acq_timing_mode", 0);
    return device_set_int(device, "trigger_selector", v);
}

int setTriggerMode(DEV_Record* device, int32_t v) {
    if (v == 0) return device_set_int(device, "trigger_source", kTriggerOff);
    if (v != 1) return kValueRefused;
    int source = kTriggerSoftwareSource;
    if (device->registers.trigger_source != 0) source = device->registers.trigger_activation == 0 ? 1 : 2;
    return device_set_int(device, "trigger_source", source);
}

int getTriggerMode(DEV_Record* device, void* data) {
    int source = 0;
    if (int rc = device_get_int(device, "trigger_source", &source)) return rc;
    if (source == kTriggerOff)
        write_u32(data, 0);
    else if (source >= 1 && source <= 3)
        write_u32(data, 1);
    else
        return kValueRefused; // a source the API does not name: no mode to tell
    return 0;
}

int setTriggerSource(DEV_Record* device, int32_t v) {
    device->registers.trigger_source = v;
    if (v == 0) return 0;
    if (v < 1 || v > 4) return 1;
    if (!device->camera) return kClosedDevice;
    device_set_int(device, "gpi_selector", v);
    device_set_int(device, "gpi_mode", 1);
    return 0;
}

int getTriggerSource(DEV_Record* device, void* data) {
    int source = 0;
    if (int rc = device_get_int(device, "trigger_source", &source)) return rc;
    switch (source) {
    case kTriggerOff:
        // The camera runs free and knows no source: answer the one the consumer prepared.
        write_u32(data, static_cast<uint32_t>(device->registers.trigger_source));
        return 0;
    case kTriggerSoftwareSource:
        write_u32(data, 0);
        return 0;
    case 1:
    case 2:
        return get_int_into(device, "gpi_selector", data);
    default:
        return kValueRefused; // a source the API does not name: no entry to tell
    }
}

int setBalanceWhiteAuto(DEV_Record* device, int32_t v) {
    switch (v) {
    case 0:
        return device_set_int(device, "auto_wb", 0);
    case 1:
        return device_set_int(device, "manual_wb", 1);
    case 2:
        return device_set_int(device, "auto_wb", 1);
    default:
        return kValueRefused;
    }
}

int getBalanceWhiteAuto(DEV_Record* device, void* data) {
    int value = 0;
    const int rc = device_get_int(device, "auto_wb", &value);
    if (rc != 0) return rc;
    if (value == 1)
        write_u32(data, 2);
    else if (value == 0)
        write_u32(data, 0);
    else
        return kValueRefused;
    return 0;
}

int getUserOutputValue(DEV_Record* device, void* data) {
    int mode = 0;
    const int rc = device_get_int(device, "gpo_mode", &mode);
    write_u32(data, rc == 0 && mode == 1 ? 1 : 0);
    return rc;
}

// LineSource entries and the "gpo_mode" values of the same meaning: 0 and 1 are the levels of the user output
// (low, high), 2 and 3 the frame-active signal (plain, inverted), 4 and 5 the exposure-active signal. Off and a
// low user output are both mode 0; the device record remembers which lines their user output drives. Modes 6 to
// 9 drive signals the description has no entry for, and read as Off.
constexpr int32_t kLineSourceOff = 0;
constexpr int32_t kLineSourceFrameActive = 2;
constexpr int32_t kLineSourceExposureActive = 4;
constexpr int32_t kLineSourceUserOutput0 = 100;
constexpr int32_t kUserOutputs = 4; // UserOutput0 to UserOutput3, of output lines 1 to 4
constexpr int kGpoLow = 0, kGpoHigh = 1, kGpoFrameActive = 2, kGpoFrameActiveInverted = 3, kGpoExposureActive = 4,
              kGpoExposureActiveInverted = 5;

bool user_output_drives(const DEV_Record* device, int line) {
    return line >= 1 && line <= 32 && (device->registers.user_output_lines >> (line - 1) & 1u);
}

void mark_user_output(DEV_Record* device, int line, bool drives) {
    if (line < 1 || line > 32) return;
    const uint32_t bit = 1u << (line - 1);
    uint32_t& lines = device->registers.user_output_lines;
    lines = drives ? lines | bit : lines & ~bit;
}

// Marks the selected output line as driven by its user output or not; a failed selector read marks nothing.
void mark_selected_line(DEV_Record* device, bool drives) {
    int line = 0;
    if (device_get_int(device, "gpo_selector", &line) == 0) mark_user_output(device, line, drives);
}

int getLineSource(DEV_Record* device, void* data) {
    int mode = 0;
    if (int rc = device_get_int(device, "gpo_mode", &mode)) return rc;
    int32_t source = kLineSourceOff;
    switch (mode) {
    case kGpoLow:
    case kGpoHigh: {
        int line = 0;
        if (int rc = device_get_int(device, "gpo_selector", &line)) return rc;
        if ((mode == kGpoHigh || user_output_drives(device, line)) && line >= 1 && line <= kUserOutputs)
            source = kLineSourceUserOutput0 + line - 1;
        break;
    }
    case kGpoFrameActive:
    case kGpoFrameActiveInverted:
        source = kLineSourceFrameActive;
        break;
    case kGpoExposureActive:
    case kGpoExposureActiveInverted:
        source = kLineSourceExposureActive;
        break;
    default:
        break;
    }
    write_u32(data, static_cast<uint32_t>(source));
    return 0;
}

int setLineSource(DEV_Record* device, int32_t v) {
    if (v >= kLineSourceUserOutput0 && v < kLineSourceUserOutput0 + kUserOutputs) {
        // A line is driven by its own user output only; a level it already has is kept.
        int line = 0;
        if (int rc = device_get_int(device, "gpo_selector", &line)) return rc;
        if (line != v - kLineSourceUserOutput0 + 1) return kValueRefused;
        int mode = 0;
        if (int rc = device_get_int(device, "gpo_mode", &mode)) return rc;
        if (mode != kGpoLow && mode != kGpoHigh) {
            if (int rc = device_set_int(device, "gpo_mode", kGpoLow)) return rc;
        }
        mark_user_output(device, line, true);
        return 0;
    }
    int mode;
    switch (v) {
    case kLineSourceOff:
        mode = kGpoLow;
        break;
    case kLineSourceFrameActive:
        mode = kGpoFrameActive;
        break;
    case kLineSourceExposureActive:
        mode = kGpoExposureActive;
        break;
    default:
        return kValueRefused;
    }
    if (int rc = device_set_int(device, "gpo_mode", mode)) return rc;
    mark_selected_line(device, false);
    return 0;
}

// A user output value drives its line with that level.
int setUserOutputValue(DEV_Record* device, int32_t v) {
    if (int rc = device_set_int(device, "gpo_mode", v != 0 ? kGpoHigh : kGpoLow)) return rc;
    mark_selected_line(device, true);
    return 0;
}

// "gpo_selector" counts outputs from 1; LineSelector counts Line1 as 0.
int getLineSelector(DEV_Record* device, void* data) {
    int selector = 0;
    const int rc = device_get_int(device, "gpo_selector", &selector);
    if (rc == 0) write_u32(data, static_cast<uint32_t>(selector - (selector == INT_MIN ? 0 : 1)));
    return rc;
}

int setLineSelector(DEV_Record* device, int32_t v) {
    if (v == INT32_MAX) return kValueRefused;
    return device_set_int(device, "gpo_selector", v + 1);
}

// "bpc" takes a write, 0 as well as 1, only while the camera has a bad-pixel list with entries (the rule of the
// parameter's write): without one, BadpixelCorrection is locked.
int getBadpixelCorrectionLocked(DEV_Record* device, void* data) {
    if (!device->camera) return kClosedDevice;
    BADPIXELSTATISTICS* list = nullptr;
    const int rc = gentl_backend().kvGetBadPixelsList(device->camera, &list);
    const bool usable = rc == 0 && list && list->records && list->record_count > 0;
    write_u32(data, usable ? 0 : 1);
    return 0;
}

} // namespace

int device_get_int(DEV_Record* device, const char* name, int* value) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqGetParamInt(device->camera, name, value);
}

int device_get_float(DEV_Record* device, const char* name, float* value) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqGetParamFloat(device->camera, name, value);
}

int device_get_string(DEV_Record* device, const char* name, char* buffer, uint32_t size) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqGetParamString(device->camera, name, buffer, size);
}

int device_set_int(DEV_Record* device, const char* name, int value) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqSetParamInt(device->camera, name, value);
}

int device_set_float(DEV_Record* device, const char* name, float value) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqSetParamFloat(device->camera, name, value);
}

int device_set_string(DEV_Record* device, const char* name, const char* value, uint32_t size) {
    if (!device->camera) return kClosedDevice;
    return gentl_backend().tqSetParamString(device->camera, name, value, size);
}

namespace {
int get_int_into(DEV_Record* device, const char* name, void* data) {
    int value = 0;
    const int rc = device_get_int(device, name, &value);
    if (rc == 0) memcpy(data, &value, sizeof value);
    return rc;
}
} // namespace

const char* getCCParamName(int selector) {
    static const char* const kNames[kColourMatrixElements] = {
        "ccMTX00", "ccMTX01", "ccMTX02", "ccMTX03", "ccMTX10", "ccMTX11", "ccMTX12", "ccMTX13",
        "ccMTX20", "ccMTX21", "ccMTX22", "ccMTX23", "ccMTX30", "ccMTX31", "ccMTX32", "ccMTX33"};
    return selector >= 0 && selector < kColourMatrixElements ? kNames[selector] : "unknown";
}

int isLegacyKbModel(const char* model_name) {
    if (!model_name) return 0;
    return !strcmp(model_name, "TQ-KB1300 Classic") || !strcmp(model_name, "TQ-KB4000 Classic") ? 1 : 0;
}

int get_feature_text(Feature feature, DEV_Record* device, char* text, size_t size) {
    const auto room = static_cast<uint32_t>(size);
    switch (feature) {
    case Feature::VendorName:
        return write_text(text, size, "Telqa GmbH");
    case Feature::ModelName:
        return device_get_string(device, "device_name", text, room);
    case Feature::ManufacturerInfo:
        return write_text(text, size, "https://www.telqa.example");
    case Feature::FirmwareVersion:
        return write_text(text, size, "V4.01.16");
    case Feature::DeviceId:
        return device_get_string(device, "device_sn", text, room);
    default:
        return kRemoteNotServed;
    }
}

int get_feature(Feature feature, DEV_Record* device, void* data) {
    switch (feature) {
    case Feature::Temperature:
        return getTemperature(device, data);
    case Feature::PayloadSize:
        return getPayloadSize(device, data);
    case Feature::PixelFormat:
        return getPixelFormat(device, data);
    case Feature::Binning:
    case Feature::Skipping:
        return get_int_into(device, "downsampling", data);
    case Feature::TriggerSelector:
        return get_int_into(device, "trigger_selector", data);
    case Feature::TriggerMode:
        return getTriggerMode(device, data);
    case Feature::TriggerSource:
        return getTriggerSource(device, data);
    case Feature::BalanceWhiteAuto:
        return getBalanceWhiteAuto(device, data);
    case Feature::UserOutputValue:
        return getUserOutputValue(device, data);
    case Feature::ColorMatrixValue: {
        float value = 0.0f;
        const int rc = device_get_float(device, getCCParamName(device->registers.ccm_selector), &value);
        if (rc == 0) memcpy(data, &value, sizeof value);
        return rc;
    }
    case Feature::TLParamsLocked:
        write_u32(data, static_cast<uint32_t>(device->registers.tl_params_locked));
        return 0;
    case Feature::LineSelector:
        return getLineSelector(device, data);
    case Feature::LineSource:
        return getLineSource(device, data);
    case Feature::BadpixelCorrectionLocked:
        return getBadpixelCorrectionLocked(device, data);
    default:
        return kRemoteNotServed;
    }
}

int set_feature(Feature feature, DEV_Record* device, const void* data) {
    const int32_t v = read_i32(data);
    switch (feature) {
    case Feature::PixelFormat:
        return setPixelFormat(device, static_cast<uint32_t>(v));
    case Feature::Binning:
        return setDownsampling(device, 0, v);
    case Feature::Skipping:
        return setDownsampling(device, 1, v);
    case Feature::TriggerSelector:
        return setTriggerSelector(device, v);
    case Feature::TriggerMode:
        return setTriggerMode(device, v);
    case Feature::TriggerSource:
        return setTriggerSource(device, v);
    case Feature::TriggerSoftware:
        return device_set_int(device, "trigger_software", 1);
    case Feature::BalanceWhiteAuto:
        return setBalanceWhiteAuto(device, v);
    case Feature::UserOutputValue:
        return setUserOutputValue(device, v);
    case Feature::LineSource:
        return setLineSource(device, v);
    case Feature::ColorMatrixValue: {
        float value;
        memcpy(&value, data, sizeof value);
        return device_set_float(device, getCCParamName(device->registers.ccm_selector), value);
    }
    case Feature::LineSelector:
        return setLineSelector(device, v);
    case Feature::TLParamsLocked:
        // Kept, not enforced: the lock tells the consumer's own layers which parameters to leave alone.
        if (v != 0 && v != 1) return kValueRefused;
        device->registers.tl_params_locked = v;
        return 0;
    case Feature::StartAcquisition: // the data stream starts and stops acquisition
    case Feature::StopAcquisition:
    case Feature::DeviceReset:
        return 0;
    default:
        return kRemoteNotServed;
    }
}

} // namespace gentl
