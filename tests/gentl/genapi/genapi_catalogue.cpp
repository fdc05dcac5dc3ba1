// The GenApi reader over the whole device description file: every camera section, presented as a fake camera of
// that model (its serial's model number and variant, so its interface, mosaic and bit depth are the model's)
// with the values a camera of it has after the producer's open, evaluated feature by feature with Aravis through
// the producer's remote-device port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "genapi_eval.h"
#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"
#include "platform/platform.h"

// Builds whose producer lacks the port calls skip this run.
#pragma weak DevGetPort
#pragma weak GCReadPort
#pragma weak GCWritePort
#pragma weak GCGetPortURLInfo

namespace {

using gentl_test::FakeBackend;
using gentl_test::Value;

struct NameRow {
    int model;
    int variant; // -1: every variant
    const char* text;
};

const NameRow kModelNames[] = {
#define MODEL_NAME(model, variant, text, traits) {model, variant, text},
#include "catalogue/families.inc"
};

// The keys the producer identifies (serial number AND 0x000F00FF), from the catalogue's listing rows.
struct Identified {
    uint32_t key;
    const char* interface_id;
    int mosaic; // 1 mono
};
const Identified kIdentified[] = {
#define GENTL_MODEL(name, interface_id, mosaic, key) {key, interface_id, mosaic},
#define GENTL_MODEL_PAIR(name, interface_id, mosaic, key_a, key_b)                                                     \
    {key_a, interface_id, mosaic}, {key_b, interface_id, mosaic},
#include "catalogue/families.inc"
};

// Core's model name of a key: its variant's own row, else the row for every variant.
const char* core_name(uint32_t key) {
    const int model = int(key & 0xFF), variant = int(key >> 16 & 0xF);
    const char* any = nullptr;
    for (const NameRow& m : kModelNames) {
        if (m.model != model) continue;
        if (m.variant == variant) return m.text;
        if (m.variant < 0) any = m.text;
    }
    return any;
}

// A serial number of a camera that the producer lists and that core names `name`. A name whose variant the
// producer lists under no key (kb and kh variants, which are never enumerated) gets a key of the section's
// mosaic: of its model number, else of that model number's interface, else of any. 0 when there is none.
uint32_t serial_of(const std::string& name, int mosaic) {
    for (const Identified& id : kIdentified) {
        const char* text = core_name(id.key);
        if (text && name == text) return 0x13000000u | id.key;
    }
    const NameRow* row = nullptr;
    for (const NameRow& m : kModelNames)
        if (name == m.text) row = &m;
    if (!row) return 0;
    const char* interface_id = nullptr;
    for (const Identified& id : kIdentified) {
        if (int(id.key & 0xFF) != row->model) continue;
        interface_id = id.interface_id;
        if (id.mosaic == mosaic) return 0x13000000u | id.key;
    }
    for (const Identified& id : kIdentified)
        if (interface_id && strcmp(id.interface_id, interface_id) == 0 && id.mosaic == mosaic)
            return 0x13000000u | id.key;
    for (const Identified& id : kIdentified)
        if (id.mosaic == mosaic) return 0x13000000u | id.key;
    return 0;
}

// The model names the file's markers carry, in file order.
std::vector<std::string> section_names(const char* text, size_t size) {
    static const char kMarker[] = "<!--Camera model ";
    std::vector<std::string> names;
    const char* end = text + size;
    for (const char* at = text; (at = static_cast<const char*>(memmem(at, end - at, kMarker, sizeof kMarker - 1)));) {
        at += sizeof kMarker - 1;
        const char* close = static_cast<const char*>(memmem(at, end - at, "-->", 3));
        if (!close) break;
        names.emplace_back(at, close);
        at = close;
    }
    return names;
}

// The mosaic a section's first Bayer entry names (2 RG, 3 BG, 4 GR, 5 GB), or 1 (monochrome).
int section_mosaic(const char* text, size_t size, const std::string& name) {
    const std::string marker = "<!--Camera model " + name + "-->";
    const char* end = text + size;
    const char* start = static_cast<const char*>(memmem(text, size, marker.data(), marker.size()));
    if (!start) return 1;
    start += marker.size();
    const char* next = static_cast<const char*>(memmem(start, end - start, "<!--Camera model", 16));
    if (!next) next = end;
    const char* bayer = static_cast<const char*>(memmem(start, next - start, "\"Bayer", 6));
    if (!bayer || next - bayer < 9) return 1;
    const std::string order(bayer + 6, 2);
    return order == "RG" ? 2 : order == "BG" ? 3 : order == "GR" ? 4 : order == "GB" ? 5 : 1;
}

// The values of the parameters the remote-device registers read, as a camera has them after the producer's
// open; each lies inside the range its description declares.
void set_open_values(FakeBackend& fake, size_t camera) {
    const std::pair<const char*, Value> values[] = {
        {"exposure", 10000},
        {"exposure:max", 1000000},
        {"width:min", 8},
        {"width:max", 1280},
        {"width:inc", 4},
        {"width", 640},
        {"height:min", 8},
        {"height:max", 1024},
        {"height:inc", 2},
        {"height", 480},
        {"offsetX", 0},
        {"offsetX:max", 640},
        {"offsetX:inc", 4},
        {"offsetY", 0},
        {"offsetY:max", 544},
        {"offsetY:inc", 2},
        {"downsampling", 1},
        {"downsampling:max", 4},
        {"downsampling_type", 0},
        {"trigger_source", 0},
        {"trigger_selector", 0},
        {"trigger_software", 0},
        {"gpi_selector", 1},
        {"gpi_mode", 0},
        {"gpi_level", 0},
        {"gpo_selector", 1},
        {"gpo_mode", 0},
        {"LUTEnable", 0},
        {"LUTIndex", 0},
        {"LUTIndex:max", 4095},
        {"LUTValue", 0},
        {"LUTValue:max", 65535},
        {"limit_bandwidth", 300},
        {"limit_bandwidth:min", 80},
        {"limit_bandwidth:max", 3600},
        {"acq_transport_buffer_size", 1048576},
        {"acq_transport_buffer_size:min", 1024},
        {"acq_transport_buffer_size:max", 16777216},
        {"buffers_queue_size", 8},
        {"buffers_queue_size:min", 1},
        {"buffers_queue_size:max", 64},
        {"acq_frame_burst_count", 1},
        {"acq_frame_burst_count:min", 1},
        {"acq_frame_burst_count:max", 255},
        {"aeag", 0},
        {"ae_max_limit", 100000},
        {"ae_max_limit:min", 10},
        {"ae_max_limit:max", 1000000},
        {"aeag_level", 50},
        {"aeag_level:min", 0},
        {"aeag_level:max", 100},
        {"bpc", 0},
        {"cooling", 0},
        {"led_selector", 1},
        {"led_mode", 5},
        {"auto_wb", 0},
        {"manual_wb", 0},
        {"gain", 1.0f},
        {"gain:min", 0.0f},
        {"gain:max", 24.0f},
        {"wb_kr", 1.0f},
        {"wb_kr:min", 0.0f},
        {"wb_kr:max", 8.0f},
        {"wb_kg", 1.0f},
        {"wb_kb", 1.0f},
        {"gammaY", 1.0f},
        {"gammaY:min", 0.1f},
        {"gammaY:max", 4.0f},
        {"gammaC", 1.0f},
        {"gammaC:min", 0.1f},
        {"gammaC:max", 4.0f},
        {"sharpness", 0.0f},
        {"target_temp", 0.0f},
        {"exp_priority", 0.5f},
        {"ag_max_limit", 12.0f},
        {"ag_max_limit:min", 0.0f},
        {"ag_max_limit:max", 24.0f},
        {"framerate", 30.0f},
        {"framerate:min", 1.0f},
        {"framerate:max", 60.0f},
        {"chip_temp", 35.0f},
        {"hous_temp", 30.0f},
        {"device_user_id", std::string("catalogue")},
    };
    for (const auto& [name, value] : values)
        fake.set_param(camera, name, value);
    static const char* const kMatrix[] = {"ccMTX00", "ccMTX01", "ccMTX02", "ccMTX03", "ccMTX10", "ccMTX11",
                                          "ccMTX12", "ccMTX13", "ccMTX20", "ccMTX21", "ccMTX22", "ccMTX23",
                                          "ccMTX30", "ccMTX31", "ccMTX32", "ccMTX33"};
    for (int i = 0; i < 16; ++i)
        fake.set_param(camera, kMatrix[i], i % 5 == 0 ? 1.0f : 0.0f);
}

int32_t read_port(void* port, uint64_t address, void* data, size_t* size) {
    return GCReadPort(port, address, data, size);
}
int32_t write_port(void* port, uint64_t address, const void* data, size_t* size) {
    return GCWritePort(port, address, data, size);
}
int32_t url_info(void* port, uint32_t index, int32_t command, int32_t* type, void* data, size_t* size) {
    return GCGetPortURLInfo(port, index, command, type, data, size);
}

TEST(GenapiCatalogue, EverySectionEvaluatesOnAFakeCameraOfItsModel) {
    if (!DevGetPort || !GCReadPort || !GCWritePort || !GCGetPortURLInfo)
        GTEST_SKIP() << "the producer does not serve ports in this build";
    const char* text = static_cast<const char*>(LoadResource(nullptr, gentl::kResourceDeviceDescription));
    const size_t size = SizeofResource(nullptr, gentl::kResourceDeviceDescription);
    ASSERT_NE(text, nullptr);
    const std::vector<std::string> names = section_names(text, size);
    if (names.empty()) {
        GTEST_SKIP() << "the device description file has no camera section in this build";
    }
    EXPECT_EQ(names.size(), 70u);

    FakeBackend& fake = FakeBackend::instance();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const int mosaic = section_mosaic(text, size, name);
        const uint32_t serial = serial_of(name, mosaic);
        if (serial == 0) {
            ADD_FAILURE() << "no camera the producer lists is named so";
            continue;
        }
        fake.reset();
        fake.install();
        gentl_test::FakeCamera camera;
        camera.serial = serial;
        camera.device_name = name;
        camera.iscolor = mosaic != 1 ? 1 : 0;
        const size_t index = fake.add_camera(camera);
        set_open_values(fake, index);

        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        TL_HANDLE tl = nullptr;
        ASSERT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
        char id[16];
        snprintf(id, sizeof id, "%x", serial);
        DEV_HANDLE dev = nullptr;
        std::string port_name;
        for (const char* interface_id : {"IIDC", "UVC", "Custom", "USB3"}) {
            IF_HANDLE in = nullptr;
            ASSERT_EQ(TLOpenInterface(tl, interface_id, &in), GC_ERR_SUCCESS);
            ASSERT_EQ(IFUpdateDeviceList(in, nullptr, 0), GC_ERR_SUCCESS);
            if (dev) continue;
            if (IFOpenDevice(in, id, DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS)
                port_name = name + " on " + interface_id;
            else
                dev = nullptr;
        }
        if (!dev) {
            ADD_FAILURE() << "serial " << id << " opens on no interface";
        } else {
            PORT_HANDLE port = nullptr;
            ASSERT_EQ(DevGetPort(dev, &port), GC_ERR_SUCCESS);
            const int before = genapi_failures;
            const GenapiPort gp{port, read_port, write_port, url_info};
            genapi_evaluate_port(&gp, port_name.c_str());
            EXPECT_EQ(genapi_failures, before) << "features failed (listed above)";
        }
        EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
        fake.uninstall();
    }
    genapi_report_exemptions();
}

} // namespace
