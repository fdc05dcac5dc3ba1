// The producer over the `default` simulated set-up: each kd camera listed on "USB3" under its sensor's model name
// with a description section of its own, a BGR8 image of the simulated chart from the colour KD2C whose
// primaries come out in their own channels, and the colour cameras' raw buffers named by the Bayer phase of their
// data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "api/scene_fixture.h"
#include "gentl/gentl_lib.h"
#include "sim/core/sim_fixture.h"
#include "sim/parts/scene.h"
#include "tqcam/tq.h"

namespace {

constexpr uint64_t kPixelFormatRegister = 0x102300, kPayloadSizeRegister = 0x106600;
constexpr uint32_t kBgr8 = 0x02180015;
constexpr uint64_t kImageWaitMs = 60000;

class GentlScene : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
        ASSERT_TRUE(tqsim::install_setup("default"));
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpen(&tl_), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpenInterface(tl_, "USB3", &iface_), GC_ERR_SUCCESS);
        ASSERT_EQ(IFUpdateDeviceList(iface_, nullptr, 0), GC_ERR_SUCCESS);
    }
    void TearDown() override {
        if (ds_) DSClose(ds_);
        if (dev_) DevClose(dev_);
        if (iface_) IFClose(iface_);
        if (tl_) TLClose(tl_);
        GCCloseLib();
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        SimTest::TearDown();
    }
    std::string device_text(uint32_t index, DEVICE_INFO_CMD command) {
        char id[256] = {}, text[256] = {};
        size_t size = sizeof id;
        EXPECT_EQ(IFGetDeviceID(iface_, index, id, &size), GC_ERR_SUCCESS);
        INFO_DATATYPE type = 0;
        size = sizeof text;
        if (command == DEVICE_INFO_ID) return id;
        EXPECT_EQ(IFGetDeviceInfo(iface_, id, command, &type, text, &size), GC_ERR_SUCCESS);
        return text;
    }
    uint32_t read_register(PORT_HANDLE port, uint64_t address) {
        uint8_t bytes[4] = {};
        size_t size = sizeof bytes;
        EXPECT_EQ(GCReadPort(port, address, bytes, &size), GC_ERR_SUCCESS) << std::hex << address;
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    }

    // The remote port's section of an open device.
    std::string section(PORT_HANDLE port) {
        char url[256] = {};
        size_t size = sizeof url;
        EXPECT_EQ(GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
        uint64_t address = 0;
        uint32_t length = 0;
        if (sscanf(url, "local:Telqa_gentl.xml;%" SCNx64 ";%x", &address, &length) != 2) {
            ADD_FAILURE() << url;
            return {};
        }
        std::string xml(length, '\0');
        size = length;
        EXPECT_EQ(GCReadPort(port, address, xml.data(), &size), GC_ERR_SUCCESS);
        return xml;
    }
    // Opens the stream of the open device, takes one image into a buffer of `bytes` and answers the buffer's
    // memory (null when no image came), with its pixel format, width and height.
    const uint8_t* acquire(uint64_t bytes, uint64_t* pixel_format, uint64_t* width, uint64_t* height) {
        EXPECT_EQ(DevOpenDataStream(dev_, "Stream1", &ds_), GC_ERR_SUCCESS);
        EXPECT_EQ(DSAllocAndAnnounceBuffer(ds_, bytes, nullptr, &buffer_), GC_ERR_SUCCESS);
        EXPECT_EQ(DSQueueBuffer(ds_, buffer_), GC_ERR_SUCCESS);
        EVENT_HANDLE event = nullptr;
        EXPECT_EQ(GCRegisterEvent(ds_, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
        EXPECT_EQ(DSStartAcquisition(ds_, ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (EventGetData(event, &data, &size, kImageWaitMs) != GC_ERR_SUCCESS) return nullptr;
        EXPECT_EQ(data.BufferHandle, buffer_);
        *pixel_format = buffer_info(BUFFER_INFO_PIXELFORMAT);
        *width = buffer_info(BUFFER_INFO_WIDTH);
        *height = buffer_info(BUFFER_INFO_HEIGHT);
        return reinterpret_cast<const uint8_t*>(buffer_info(BUFFER_INFO_BASE));
    }
    uint64_t buffer_info(BUFFER_INFO_CMD command) {
        uint64_t value = 0;
        size_t bytes = sizeof value;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(DSGetBufferInfo(ds_, buffer_, command, &type, &value, &bytes), GC_ERR_SUCCESS) << command;
        return value;
    }
    void close_stream() {
        EXPECT_EQ(DSStopAcquisition(ds_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        EXPECT_EQ(GCUnregisterEvent(ds_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
        EXPECT_EQ(DSFlushQueue(ds_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        EXPECT_EQ(DSRevokeBuffer(ds_, buffer_, nullptr, nullptr), GC_ERR_SUCCESS);
        EXPECT_EQ(DSClose(ds_), GC_ERR_SUCCESS);
        ds_ = nullptr;
        buffer_ = nullptr;
    }

    TL_HANDLE tl_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    DEV_HANDLE dev_ = nullptr;
    DS_HANDLE ds_ = nullptr;
    BUFFER_HANDLE buffer_ = nullptr;
};

TEST_F(GentlScene, KdCamerasListUnderTheirSensorsNamesWithSectionsOfTheirOwn) {
    const std::map<std::string, std::string> expected = {{"13340250", "TQ-KD2C Mono"},
                                                         {"13320150", "TQ-KDEV Mono"},
                                                         {"13390350", "TQ-KD3C Mono"},
                                                         {"13300450", "TQ-KDNO Mono"},
                                                         {"13340551", "TQ-KD2C Color"}};
    uint32_t count = 0;
    ASSERT_EQ(IFGetNumDevices(iface_, &count), GC_ERR_SUCCESS);
    std::map<std::string, std::string> listed;
    for (uint32_t i = 0; i < count; ++i)
        listed[device_text(i, DEVICE_INFO_ID)] = device_text(i, DEVICE_INFO_MODEL);
    EXPECT_EQ(listed, expected);
    std::ifstream file(TQ_GENTL_XML, std::ios::binary);
    const std::string description{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(description.empty()) << TQ_GENTL_XML;
    // Opened, each reads its own section of the description file.
    for (const auto& [id, model] : expected) {
        SCOPED_TRACE(id);
        DEV_HANDLE dev = nullptr;
        ASSERT_EQ(IFOpenDevice(iface_, id.c_str(), DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
        PORT_HANDLE port = nullptr;
        EXPECT_EQ(DevGetPort(dev, &port), GC_ERR_SUCCESS);
        char name[256] = {};
        size_t size = sizeof name;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(DevGetInfo(dev, DEVICE_INFO_MODEL, &type, name, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(std::string(name), model);
        // Its port's XML is the text behind its model's marker in the description file.
        const std::string xml = section(port);
        ASSERT_FALSE(xml.empty());
        const std::string marker = "<!--Camera model " + model + "-->";
        const size_t at = description.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        EXPECT_EQ(description.compare(at + marker.size(), xml.size(), xml), 0);
        EXPECT_EQ(DevClose(dev), GC_ERR_SUCCESS);
    }
}

// A BGR8 buffer of the colour KD2C: the red, green and blue patches brightest in their own channels.
TEST_F(GentlScene, ColourKd2cDeliversTheChartInBgr8) {
    ASSERT_EQ(IFOpenDevice(iface_, "13340551", DEVICE_ACCESS_CONTROL, &dev_), GC_ERR_SUCCESS);
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(DevGetPort(dev_, &port), GC_ERR_SUCCESS);
    const uint8_t format[4] = {kBgr8 & 0xFF, (kBgr8 >> 8) & 0xFF, (kBgr8 >> 16) & 0xFF, kBgr8 >> 24};
    size_t size = sizeof format;
    ASSERT_EQ(GCWritePort(port, kPixelFormatRegister, format, &size), GC_ERR_SUCCESS);
    const uint32_t payload = read_register(port, kPayloadSizeRegister);
    ASSERT_EQ(payload, 2048u * 1088u * 3u);

    uint64_t pixel_format = 0, width = 0, height = 0;
    const uint8_t* pixels = acquire(payload, &pixel_format, &width, &height);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(pixel_format, kBgr8);
    ASSERT_EQ(width * height * 3, uint64_t{payload});
    // The chart fills the KD2C's full frame: each patch's middle half, its mean by channel (red, green, blue).
    const auto means = [&](const char* name) {
        const tqsim::PixelRect r = tqsim::Scene::middle_half(name, uint32_t(width), uint32_t(height));
        std::array<double, 3> sum{};
        double n = 0;
        for (uint64_t y = r.y0; y < r.y1; ++y)
            for (uint64_t x = r.x0; x < r.x1; ++x, ++n)
                for (int c = 0; c < 3; ++c)
                    sum[c] += pixels[(y * width + x) * 3 + 2 - c];
        for (double& v : sum)
            v /= n;
        return sum;
    };
    const char* primaries[] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(primaries[c]);
        const std::array<double, 3> m = means(primaries[c]);
        for (int other = 0; other < 3; ++other) {
            if (other == c) continue;
            EXPECT_GT(m[c], 1.5 * m[other]) << m[0] << " " << m[1] << " " << m[2];
        }
    }
    close_stream();
}

// Each colour camera's raw buffer carries the Bayer name of its data: the red patch is brightest at the 2 x 2
// position that the name gives red, the PixelFormat register reads the same name, and the camera's section offers
// it (the KF9P's data is RGGB, which its model's table row once named BG).
TEST_F(GentlScene, RawBuffersOfTheColourCamerasCarryTheBayerNameOfTheirData) {
    const struct {
        const char* interface_id;
        uint32_t serial;
    } cameras[] = {{"UVC", 0x13370059}, {"USB3", 0x13340551}};
    const struct {
        uint32_t code;
        const char* name;
        int red; // quad position of red: top left, top right, bottom left, bottom right
    } bayer[] = {{0x01080009, "BayerRG8", 0},
                 {0x01080008, "BayerGR8", 1},
                 {0x0108000A, "BayerGB8", 2},
                 {0x0108000B, "BayerBG8", 3}};
    for (const auto& c : cameras) {
        char id[16];
        snprintf(id, sizeof id, "%08X", c.serial);
        SCOPED_TRACE(id);
        const bool usb3 = std::string(c.interface_id) == "USB3"; // open since SetUp
        IF_HANDLE iface = iface_;
        if (!usb3) {
            ASSERT_EQ(TLOpenInterface(tl_, c.interface_id, &iface), GC_ERR_SUCCESS);
            ASSERT_EQ(IFUpdateDeviceList(iface, nullptr, 0), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(IFOpenDevice(iface, id, DEVICE_ACCESS_CONTROL, &dev_), GC_ERR_SUCCESS);
        PORT_HANDLE port = nullptr;
        ASSERT_EQ(DevGetPort(dev_, &port), GC_ERR_SUCCESS);
        const uint32_t code = read_register(port, kPixelFormatRegister); // a colour camera opens on its raw format
        const auto* name = std::find_if(std::begin(bayer), std::end(bayer), [&](auto& b) { return b.code == code; });
        ASSERT_NE(name, std::end(bayer)) << std::hex << code;
        EXPECT_NE(section(port).find(std::string("<EnumEntry Name=\"") + name->name + "\""), std::string::npos)
            << name->name << " is not among the section's pixel formats";
        uint64_t format = 0, width = 0, height = 0;
        const uint8_t* pixels = acquire(read_register(port, kPayloadSizeRegister), &format, &width, &height);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(format, code) << "the buffer's pixel format is the register's";
        const tqtest::SimCamera sim = tqtest::sim_camera(c.serial);
        ASSERT_NE(sim.scene, nullptr);
        const tqsim::PixelRect r = tqtest::chart_patch(sim, "red");
        ASSERT_LE(r.x1, width);
        ASSERT_LE(r.y1, height);
        std::array<double, 4> quad{};
        for (uint64_t y = r.y0; y + 1 < r.y1; y += 2)
            for (uint64_t x = r.x0; x + 1 < r.x1; x += 2)
                for (int q = 0; q < 4; ++q)
                    quad[q] += pixels[(y + q / 2) * width + x + q % 2];
        const int brightest = static_cast<int>(std::max_element(quad.begin(), quad.end()) - quad.begin());
        EXPECT_EQ(brightest, name->red) << name->name << ": " << quad[0] << " " << quad[1] << " " << quad[2] << " "
                                        << quad[3];
        close_stream();
        EXPECT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
        dev_ = nullptr;
        if (!usb3) {
            EXPECT_EQ(IFClose(iface), GC_ERR_SUCCESS);
        }
    }
}

} // namespace
