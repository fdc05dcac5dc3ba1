// The producer over the `default` simulated set-up: each camera listed on "USB3" or "UVC" under the name the camera
// interface lists, with a description section of its own; what each section offers the camera takes (trigger
// source, user outputs by line, link limit range, transport-layer lock, entries and features the camera cannot
// take; pixel formats it does not offer are refused); and a BGRa8 image of the simulated chart from the colour KD2C
// whose primaries come out in their own channels; the 8-bit colour buffers of the colour cameras against tq's picture
// of a 12-bit readout; and the colour cameras' raw buffers named by the Bayer phase of their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/scene_fixture.h"
#include "cmos/families.h"
#include "core/camera.h"
#include "core/catalogue.h"
#include "core/device.h"
#include "gentl/gentl_lib.h"
#include "platform/model_code.h"
#include "records/sensor_type.h"
#include "sal/sal.h"
#include "sim/core/sim_fixture.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/scene.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint64_t kPixelFormatRegister = 0x102300, kPayloadSizeRegister = 0x106600, kModelNameRegister = 0x100900,
                   kTriggerSelectorRegister = 0x103600, kTriggerModeRegister = 0x103700,
                   kTriggerSourceRegister = 0x103900, kLineSelectorRegister = 0x104200, kLineSourceRegister = 0x104700,
                   kBadpixelCorrectionRegister = 0x109100, kTLParamsLockedRegister = 0x110900,
                   kLinkLimitRegister = 0x111400, kLinkLimitMinRegister = 0x211400, kLinkLimitMaxRegister = 0x311400,
                   kBadpixelLockRegister = 0x3C9100;
// Interface port: the device selector and the selected device's model name.
constexpr uint64_t kDeviceSelectorRegister = 0x48, kDeviceModelNameRegister = 0xAC;
constexpr uint32_t kBgra8 = 0x02200017;
constexpr uint64_t kImageWaitMs = 60000;

// A node of a description section, from its opening tag to its closing one ("" when the section has none).
std::string node_text(const std::string& xml, const std::string& tag, const std::string& name) {
    const size_t at = xml.find("<" + tag + " Name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    return xml.substr(at, xml.find("</" + tag + ">", at) - at);
}

std::string element(const std::string& node, const std::string& tag) {
    const size_t at = node.find("<" + tag + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + tag.size() + 2;
    return node.substr(start, node.find("</" + tag + ">", start) - start);
}

// The entries an enumeration of a section offers: name, value and the availability node it names ("" for none).
struct EntryOf {
    std::string name;
    int64_t value;
    std::string available;
};
std::vector<EntryOf> entries_of(const std::string& xml, const std::string& enumeration) {
    const std::string node = node_text(xml, "Enumeration", enumeration);
    std::vector<EntryOf> list;
    const std::string open = "<EnumEntry Name=\"";
    for (size_t a = node.find(open); a != std::string::npos; a = node.find(open, a + 1)) {
        const std::string entry = node.substr(a, node.find("</EnumEntry>", a) - a);
        const size_t name = a + open.size();
        list.push_back({node.substr(name, node.find('"', name) - name),
                        strtoll(element(entry, "Value").c_str(), nullptr, 0), element(entry, "pIsAvailable")});
    }
    return list;
}

bool offers(const std::vector<EntryOf>& entries, int64_t value) {
    for (const EntryOf& e : entries)
        if (e.value == value) return true;
    return false;
}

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
        if (uvc_) IFClose(uvc_);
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
    GC_ERROR write_register(PORT_HANDLE port, uint64_t address, uint32_t value) {
        const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        size_t size = sizeof bytes;
        return GCWritePort(port, address, bytes, &size);
    }
    // Opens a camera of the set-up on its interface ("UVC" for the KF9P, "USB3" for the others) with its remote
    // port; the device is closed by TearDown.
    PORT_HANDLE open_camera(const char* id) {
        IF_HANDLE on = iface_;
        if (!strcmp(id, kKf9p)) {
            if (!uvc_) {
                EXPECT_EQ(TLOpenInterface(tl_, "UVC", &uvc_), GC_ERR_SUCCESS);
                EXPECT_EQ(IFUpdateDeviceList(uvc_, nullptr, 0), GC_ERR_SUCCESS);
            }
            on = uvc_;
        }
        if (dev_) {
            EXPECT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
        }
        dev_ = nullptr;
        EXPECT_EQ(IFOpenDevice(on, id, DEVICE_ACCESS_CONTROL, &dev_), GC_ERR_SUCCESS) << id;
        PORT_HANDLE port = nullptr;
        EXPECT_EQ(DevGetPort(dev_, &port), GC_ERR_SUCCESS) << id;
        return port;
    }
    // The port's description section, read at the address and size its URL names.
    static std::string section_of(PORT_HANDLE port) {
        char url[256] = {};
        size_t size = sizeof url;
        EXPECT_EQ(GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
        uint64_t address = 0;
        uint32_t length = 0;
        EXPECT_EQ(sscanf(url, "local:Telqa_gentl.xml;%" SCNx64 ";%x", &address, &length), 2) << url;
        std::string xml(length, '\0');
        size = length;
        EXPECT_EQ(GCReadPort(port, address, xml.data(), &size), GC_ERR_SUCCESS);
        return xml;
    }

    static constexpr const char* kKf9p = "13370059";
    static constexpr const char* kKdCameras[] = {"13340250", "13320150", "13390350", "13300450", "13340551"};
    IF_HANDLE uvc_ = nullptr;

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

// One name for each camera: the camera interface's list (tq), the interface's device information, its port's
// DeviceModelName, the opened device's information and its remote port's DeviceModelName; the name marks the
// camera's own section of the description file.
TEST_F(GentlScene, EveryCameraHasTheNameTqListsEverywhereAndASectionOfItsOwn) {
    const std::map<std::string, std::string> expected = {{"13340250", "TQ-KD2C Mono"},  {"13320150", "TQ-KDEV Mono"},
                                                         {"13390350", "TQ-KD3C Mono"},  {"13300450", "TQ-KDNO Mono"},
                                                         {"13340551", "TQ-KD2C Color"}, {"13370059", "TQ-89 Color"}};
    std::map<std::string, std::string> listed_by_tq;
    uint32_t cameras = 0;
    ASSERT_EQ(tqGetNumberDevices(&cameras), 0);
    for (uint32_t i = 0; i < cameras; ++i) {
        int serial = 0;
        char name[256] = {};
        ASSERT_EQ(tqGetDeviceInfoInt(i, "device_sn", &serial), 0);
        ASSERT_EQ(tqGetDeviceInfoString(i, "device_name", name, sizeof name), 0);
        char id[16];
        snprintf(id, sizeof id, "%x", static_cast<unsigned>(serial));
        listed_by_tq[id] = name;
    }
    EXPECT_EQ(listed_by_tq, expected);

    ASSERT_EQ(TLOpenInterface(tl_, "UVC", &uvc_), GC_ERR_SUCCESS);
    ASSERT_EQ(IFUpdateDeviceList(uvc_, nullptr, 0), GC_ERR_SUCCESS);
    std::map<std::string, std::string> listed;
    for (IF_HANDLE on : {iface_, uvc_}) {
        uint32_t count = 0;
        ASSERT_EQ(IFGetNumDevices(on, &count), GC_ERR_SUCCESS);
        for (uint32_t i = 0; i < count; ++i) {
            char id[256] = {}, model[256] = {}, display[256] = {}, port_model[32] = {};
            size_t size = sizeof id;
            ASSERT_EQ(IFGetDeviceID(on, i, id, &size), GC_ERR_SUCCESS);
            INFO_DATATYPE type = 0;
            size = sizeof model;
            ASSERT_EQ(IFGetDeviceInfo(on, id, DEVICE_INFO_MODEL, &type, model, &size), GC_ERR_SUCCESS);
            size = sizeof display;
            ASSERT_EQ(IFGetDeviceInfo(on, id, DEVICE_INFO_DISPLAYNAME, &type, display, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(std::string(display), "Telqa GmbH. " + std::string(model) + " (" + id + ")");
            const uint8_t index[4] = {uint8_t(i), 0, 0, 0};
            size = sizeof index;
            ASSERT_EQ(GCWritePort(on, kDeviceSelectorRegister, index, &size), GC_ERR_SUCCESS);
            size = sizeof port_model;
            ASSERT_EQ(GCReadPort(on, kDeviceModelNameRegister, port_model, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(std::string(port_model), model) << id;
            listed[id] = model;
        }
    }
    EXPECT_EQ(listed, expected);

    std::ifstream file(TQ_GENTL_XML, std::ios::binary);
    const std::string description{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(description.empty()) << TQ_GENTL_XML;
    // Opened, each keeps its name and reads its own section of the description file.
    for (const auto& [id, model] : expected) {
        SCOPED_TRACE(id);
        PORT_HANDLE port = open_camera(id.c_str());
        ASSERT_NE(port, nullptr);
        char name[256] = {};
        size_t size = sizeof name;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(DevGetInfo(dev_, DEVICE_INFO_MODEL, &type, name, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(std::string(name), model);
        char remote_model[32] = {};
        size = sizeof remote_model;
        EXPECT_EQ(GCReadPort(port, kModelNameRegister, remote_model, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(std::string(remote_model), model);
        // Its port's XML is the text behind its model's marker in the description file.
        const std::string xml = section_of(port);
        const std::string marker = "<!--Camera model " + model + "-->";
        const size_t at = description.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        EXPECT_EQ(description.compare(at + marker.size(), xml.size(), xml), 0);
    }
}

// The catalogue's own rows and a new kd camera on a known sensor, the KD5C: the rows of its one catalogue row
// (KD_CAMERA_LIKE("KD5C", 10, "KD_CMV2000.TM", 130, kSensorCMV2000, kFirstLineLater, 5, 4) in kd_models.inc):
// its model row, the names and listing rows of its monochrome and colour products, and that both are like the
// KD2C's (variant 4). In use while the object lives.
class CatalogueWithKd5c {
  public:
    CatalogueWithKd5c() {
        const CameraCatalogue& own = own_camera_catalogue();
        models_.assign(own.models.begin(), own.models.end());
        models_.push_back({model_code("KD5C"), kFamilyKD, kd_InitFtbl, "KD_CMV2000.TM", 130, 0, kInterfaceUSB30,
                           SAL_tqCAM_InitFtbl, kSensorCMV2000, kFirstLineLater});
        names_.assign(own.names.begin(), own.names.end());
        names_.push_back({80, 10, "TQ-KD5C Mono", 0});
        names_.push_back({81, 10, "TQ-KD5C Color", kColourCamera});
        listed_.assign(own.listed.begin(), own.listed.end());
        listed_.push_back({"TQ-KD5C Mono", "USB3", 1, 1, {serial_key(80, 10), 0}});
        listed_.push_back({"TQ-KD5C Color", "USB3", 5, 1, {serial_key(81, 10), 0}});
        likes_.assign(own.likes.begin(), own.likes.end());
        likes_.push_back({serial_key(80, 10), serial_key(80, 4)});
        likes_.push_back({serial_key(81, 10), serial_key(81, 4)});
        catalogue_ = own;
        catalogue_.models = models_;
        catalogue_.names = names_;
        catalogue_.listed = listed_;
        catalogue_.likes = likes_;
        set_camera_catalogue(&catalogue_);
    }
    ~CatalogueWithKd5c() { set_camera_catalogue(nullptr); }

  private:
    std::vector<CameraModel> models_;
    std::vector<ModelName> names_;
    std::vector<ListedModel> listed_;
    std::vector<ProductLike> likes_;
    CameraCatalogue catalogue_;
};

// A new kd camera on a known sensor is one catalogue row: plugged in, it is named by tq and kv, listed by the
// producer on "USB3" under that name, opened (family, sensor and timing text of its row, the tq tables of the
// camera it is like) and described by the section of the camera it is like, without a section of its own.
TEST_F(GentlScene, ANewKdCameraOnAKnownSensorIsOneCatalogueRow) {
    CatalogueWithKd5c catalogue;
    constexpr uint32_t kSerial = 0x133A0250; // model 80, variant 10
    tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c_sensor(kSerial);
    config.info.model = "KD5C";
    config.kvf1_formatted = true;
    std::string error;
    ASSERT_GE(tqsim::Usb30Camera::add(config, nullptr, &error), 0) << error;

    char name[64] = {};
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(kSerial, name, sizeof name), 0);
    EXPECT_STREQ(name, "TQ-KD5C Mono");
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial_key(81, 10), name, sizeof name), 0);
    EXPECT_STREQ(name, "TQ-KD5C Color");
    bool named_by_tq = false;
    uint32_t cameras = 0;
    ASSERT_EQ(tqGetNumberDevices(&cameras), 0);
    for (uint32_t i = 0; i < cameras; ++i) {
        int serial = 0;
        ASSERT_EQ(tqGetDeviceInfoInt(i, "device_sn", &serial), 0);
        if (static_cast<uint32_t>(serial) != kSerial) continue;
        ASSERT_EQ(tqGetDeviceInfoString(i, "device_name", name, sizeof name), 0);
        EXPECT_STREQ(name, "TQ-KD5C Mono");
        named_by_tq = true;
    }
    EXPECT_TRUE(named_by_tq);

    ASSERT_EQ(IFUpdateDeviceList(iface_, nullptr, 0), GC_ERR_SUCCESS);
    char model[256] = {};
    size_t size = sizeof model;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(IFGetDeviceInfo(iface_, "133a0250", DEVICE_INFO_MODEL, &type, model, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(model, "TQ-KD5C Mono");

    PORT_HANDLE port = open_camera("133a0250");
    ASSERT_NE(port, nullptr);
    size = sizeof model;
    EXPECT_EQ(DevGetInfo(dev_, DEVICE_INFO_MODEL, &type, model, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(model, "TQ-KD5C Mono");
    char remote_model[32] = {};
    size = sizeof remote_model;
    EXPECT_EQ(GCReadPort(port, kModelNameRegister, remote_model, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(remote_model, "TQ-KD5C Mono");

    std::ifstream file(TQ_GENTL_XML, std::ios::binary);
    const std::string description{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(description.find("<!--Camera model TQ-KD5C Mono-->"), std::string::npos);
    const std::string xml = section_of(port);
    const std::string marker = "<!--Camera model TQ-KD2C Mono-->";
    const size_t at = description.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(description.compare(at + marker.size(), xml.size(), xml), 0);
    EXPECT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
    dev_ = nullptr;
}

// The bytes a read of a string register of `length` bytes leaves in a buffer of `room` bytes: the text cut to the
// register and zeros to its end, with a zero behind a text that fills it where the buffer has room; a buffer
// shorter than the register gets the text cut to end in its zero.
std::string register_bytes(const std::string& text, size_t length, size_t room) {
    if (room < length) {
        const size_t cut = std::min(text.size(), room - 1);
        return text.substr(0, cut) + std::string(room - cut, '\0');
    }
    const size_t n = std::min(text.size(), length);
    return text.substr(0, n) + std::string(length - n, '\0') +
           (n == length && room > length ? std::string(1, '\0') : "");
}

// Every string register of every port, read as a consumer reads it into buffers of the register's length, one byte
// more, 64 and 256 bytes preset with 0x7F: each read answers success and leaves the register's bytes (and nothing
// past them) holding the text its module's information or its camera's parameter gives; a port without a device
// to describe reads the empty text.
TEST_F(GentlScene, EveryStringRegisterIsWrittenWholeOnEveryRead) {
    const char* const id = kKdCameras[4]; // the colour KD2C
    PORT_HANDLE remote = open_camera(id);
    ASSERT_NE(remote, nullptr);
    ASSERT_EQ(DevOpenDataStream(dev_, "Stream1", &ds_), GC_ERR_SUCCESS);
    IF_HANDLE iidc = nullptr; // no kb camera is enumerated: an interface without devices
    ASSERT_EQ(TLOpenInterface(tl_, "IIDC", &iidc), GC_ERR_SUCCESS);
    ASSERT_EQ(IFUpdateDeviceList(iidc, nullptr, 0), GC_ERR_SUCCESS);
    char path[512] = {}, serial[64] = {}, user_id[64] = {};
    size_t size = sizeof path;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(TLGetInfo(tl_, TL_INFO_PATHNAME, &type, path, &size), GC_ERR_SUCCESS);
    void* camera = static_cast<gentl::DEV_Record*>(dev_)->camera;
    ASSERT_EQ(tqGetParamString(camera, "device_sn", serial, sizeof serial), 0);
    ASSERT_EQ(tqGetParamString(camera, "device_user_id", user_id, sizeof user_id), 0);
    ASSERT_NE(user_id[0], '\0') << "the simulated camera keeps a user id";

    const struct {
        void* port;
        uint64_t address;
        size_t length;
        std::string text;
    } registers[] = {
        // clang-format off
        {tl_, 0x01, 32, "Telqa GmbH."}, {tl_, 0x02, 32, "tqAPI"}, {tl_, 0x03, 64, path}, {tl_, 0x04, 32, "V4.01.16"},
        {tl_, 0x05, 512, path}, {tl_, 0x0A, 64, "IIDC"},
        {iface_, 0x00, 64, "USB3"}, {iface_, 0x4C, 64, device_text(0, DEVICE_INFO_ID)},
        {iface_, 0x8C, 32, "Telqa GmbH"}, {iface_, 0xAC, 32, device_text(0, DEVICE_INFO_MODEL)},
        {iidc, 0x00, 64, "IIDC"}, {iidc, 0x4C, 64, ""}, {iidc, 0x8C, 32, ""}, {iidc, 0xAC, 32, ""},
        {dev_, 0x00, 64, id}, {dev_, 0x01, 32, "Telqa GmbH"}, {dev_, 0x02, 32, "TQ-KD2C Color"}, {dev_, 0x03, 64, "USB3"},
        {dev_, 0x05, 64, "Stream1"},
        {ds_, 0x00, 64, "Stream1"},
        {remote, 0x100800, 32, "Telqa GmbH"}, {remote, 0x100900, 32, "TQ-KD2C Color"},
        {remote, 0x101000, 48, "https://www.telqa.example"}, {remote, 0x101100, 32, "V4.01.16"},
        {remote, 0x101200, 48, serial}, {remote, 0x101300, 48, user_id},
        // clang-format on
    };
    for (const auto& r : registers) {
        for (size_t room : {r.length, r.length + 1, size_t{64}, size_t{256}}) {
            SCOPED_TRACE(testing::Message() << std::hex << r.address << std::dec << " of " << r.length << " into "
                                            << room << ": \"" << r.text << '"');
            std::string out(room + 8, '\x7F');
            size = room;
            ASSERT_EQ(GCReadPort(r.port, r.address, out.data(), &size), GC_ERR_SUCCESS);
            const std::string want = register_bytes(r.text, r.length, room);
            EXPECT_EQ(out.substr(0, want.size()), want);
            EXPECT_EQ(out.substr(want.size()), std::string(out.size() - want.size(), '\x7F')) << "past the register";
            if (r.port == remote) {
                EXPECT_EQ(size, r.length);
            }
        }
    }
}

// A user id that fills DeviceUserID's 48 bytes, with no zero, written through the remote port: it is kept on the
// camera, reads back whole through the port into buffers of 48, 49, 64 and 256 bytes, and through tq and kv, also
// once the device is opened anew. A longer id written through tq (the camera keeps up to 56 characters) reads its
// first 48, and written back as it was read it stays whole.
TEST_F(GentlScene, UserIdFillingItsRegisterIsKeptAndReadsBackWhole) {
    constexpr uint64_t kUserIdRegister = 0x101300;
    const char* const id = kKdCameras[1]; // the KDEV
    const std::string full = "user id of the KDEV on line 3, bay 14: 48 chars.";
    ASSERT_EQ(full.size(), 48u);
    auto read_back = [&](PORT_HANDLE port) {
        for (size_t room : {48, 49, 64, 256}) {
            SCOPED_TRACE(room);
            std::string out(room, '\x7F');
            size_t size = room;
            ASSERT_EQ(GCReadPort(port, kUserIdRegister, out.data(), &size), GC_ERR_SUCCESS);
            EXPECT_EQ(size, 48u);
            EXPECT_EQ(out.substr(0, 48), full);
            if (room > 48) {
                EXPECT_EQ(out[48], '\0') << "a zero behind the full register where there is room";
            }
        }
    };
    PORT_HANDLE port = open_camera(id);
    ASSERT_NE(port, nullptr);
    size_t size = 48;
    ASSERT_EQ(GCWritePort(port, kUserIdRegister, full.data(), &size), GC_ERR_SUCCESS);
    read_back(port);
    char text[256] = {};
    void* camera = static_cast<gentl::DEV_Record*>(dev_)->camera;
    ASSERT_EQ(tqGetParamString(camera, "device_user_id", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), full) << "tq";

    port = open_camera(id); // closed and opened again
    ASSERT_NE(port, nullptr);
    read_back(port);
    uint32_t cameras = 0;
    ASSERT_EQ(kvGetNumberDevices("", &cameras), 0);
    bool listed = false;
    for (uint32_t i = 0; i < cameras; ++i) {
        uint32_t serial = 0;
        if (kvGetDevice(i, &serial) != 0 || serial != 0x13320150) continue;
        ASSERT_EQ(kvGetDeviceUserIDById(i, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), full) << "kv";
        listed = true;
    }
    EXPECT_TRUE(listed);

    const std::string longer = full + "+8 chars";
    camera = static_cast<gentl::DEV_Record*>(dev_)->camera;
    ASSERT_EQ(tqSetParamString(camera, "device_user_id", longer.c_str(), static_cast<uint32_t>(longer.size() + 1)), 0);
    read_back(port);
    std::string back(48, '\0');
    size = 48;
    ASSERT_EQ(GCReadPort(port, kUserIdRegister, back.data(), &size), GC_ERR_SUCCESS);
    ASSERT_EQ(GCWritePort(port, kUserIdRegister, back.data(), &size), GC_ERR_SUCCESS);
    ASSERT_EQ(tqGetParamString(camera, "device_user_id", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), longer) << "the write-back kept the whole id";
}

// Every selector of every port takes the values of its list and refuses a value past it, keeping the value it
// had: the module ports' selectors with GC_ERR_INVALID_INDEX, the remote port's (bounded by their section's
// entries, the camera's lines, LEDs and triggers) with GC_ERR_ERROR. What a module selector selects still reads.
TEST_F(GentlScene, SelectorsRefuseValuesPastTheirList) {
    IF_HANDLE iidc = nullptr;
    ASSERT_EQ(TLOpenInterface(tl_, "IIDC", &iidc), GC_ERR_SUCCESS);
    ASSERT_EQ(IFUpdateDeviceList(iidc, nullptr, 0), GC_ERR_SUCCESS);
    uint32_t listed = 0;
    ASSERT_EQ(IFGetNumDevices(iface_, &listed), GC_ERR_SUCCESS);
    ASSERT_EQ(listed, 5u);
    ASSERT_NE(open_camera(kKdCameras[4]), nullptr);
    const struct {
        void* port;
        uint64_t selector;
        uint32_t last;
        uint64_t selected; // a string register it selects
        size_t length;
    } module_selectors[] = {{tl_, 0x09, 3, 0x0A, 64},
                            {iface_, 0x48, 4, 0x4C, 64},
                            {iface_, 0x48, 4, 0xAC, 32},
                            {iidc, 0x48, 0, 0x4C, 64},
                            {dev_, 0x04, 0, 0x05, 64}};
    for (const auto& m : module_selectors) {
        SCOPED_TRACE(testing::Message() << std::hex << m.selector << " selecting " << m.selected);
        ASSERT_EQ(write_register(m.port, m.selector, m.last), GC_ERR_SUCCESS);
        for (uint32_t past : {m.last + 1, 0xFFFFFFFFu, 0x80000000u}) {
            EXPECT_EQ(write_register(m.port, m.selector, past), GC_ERR_INVALID_INDEX) << past;
        }
        EXPECT_EQ(read_register(m.port, m.selector), m.last);
        std::string out(m.length, '\x7F');
        size_t size = out.size();
        ASSERT_EQ(GCReadPort(m.port, m.selected, out.data(), &size), GC_ERR_SUCCESS);
        EXPECT_NE(out.find('\0'), std::string::npos) << "the selected text is written and ends in the register";
    }

    for (const char* id : {kKdCameras[4], kKf9p}) {
        SCOPED_TRACE(id);
        PORT_HANDLE remote = open_camera(id);
        ASSERT_NE(remote, nullptr);
        const std::string xml = section_of(remote);
        int checked = 0;
        for (const char* name : {"DeviceTemperatureSelector", "GainSelector", "LineSelector", "UserOutputSelector",
                                 "TriggerSelector", "LEDSelector", "colorCorrectionMatrixSelect"}) {
            const std::vector<EntryOf> entries = entries_of(xml, name);
            if (entries.empty()) continue;
            SCOPED_TRACE(name);
            int64_t last = 0;
            for (const EntryOf& e : entries)
                last = std::max(last, e.value);
            const std::string reg = element(node_text(xml, "Enumeration", name), "pValue");
            const uint64_t address = strtoull(element(node_text(xml, "IntReg", reg), "Address").c_str(), nullptr, 0);
            ASSERT_NE(address, 0u) << reg;
            const uint32_t before = read_register(remote, address);
            for (uint32_t past : {static_cast<uint32_t>(last + 1), 0xFFFFFFFFu})
                EXPECT_EQ(write_register(remote, address, past), GC_ERR_ERROR) << past;
            EXPECT_EQ(read_register(remote, address), before);
            ++checked;
        }
        EXPECT_GE(checked, 4) << "the section's selectors";
    }
}

// The mono KD2C's section offered Line1 alone while its trigger, off at open, read Software. Every kd camera's
// TriggerSource reads an entry of its section at open, after a software trigger is switched on, and on Line1.
TEST_F(GentlScene, TriggerSourceAlwaysReadsAnEntryItsSectionOffers) {
    for (const char* id : kKdCameras) {
        SCOPED_TRACE(id);
        PORT_HANDLE port = open_camera(id);
        ASSERT_NE(port, nullptr);
        const std::vector<EntryOf> sources = entries_of(section_of(port), "TriggerSource");
        EXPECT_TRUE(offers(sources, read_register(port, kTriggerSourceRegister))) << "at open";
        ASSERT_EQ(write_register(port, kTriggerModeRegister, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(read_register(port, kTriggerSourceRegister), 0u) << "the software trigger";
        EXPECT_TRUE(offers(sources, 0)) << "Software";
        ASSERT_EQ(write_register(port, kTriggerSourceRegister, 1), GC_ERR_SUCCESS);
        ASSERT_EQ(write_register(port, kTriggerModeRegister, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(read_register(port, kTriggerSourceRegister), 1u) << "Line1";
        EXPECT_EQ(write_register(port, kTriggerModeRegister, 0), GC_ERR_SUCCESS);
    }
}

// A line is driven by its own user output only: on each of the KF9P's four lines its section makes available
// exactly the UserOutput entry of that line (an IntSwissKnife over LineSelectorReg), and exactly that one writes.
TEST_F(GentlScene, LineSourceOffersEachUserOutputOnItsOwnLineOnly) {
    PORT_HANDLE port = open_camera(kKf9p);
    ASSERT_NE(port, nullptr);
    const std::string xml = section_of(port);
    const std::vector<EntryOf> lines = entries_of(xml, "LineSelector");
    ASSERT_EQ(lines.size(), 4u);
    int user_outputs = 0;
    for (const EntryOf& source : entries_of(xml, "LineSource")) {
        if (source.value < 100) {
            EXPECT_EQ(source.available, "") << source.name << " is offered on every line";
            continue;
        }
        ++user_outputs;
        SCOPED_TRACE(source.name);
        const std::string knife = node_text(xml, "IntSwissKnife", source.available);
        ASSERT_NE(knife, "") << source.available;
        EXPECT_NE(knife.find(">LineSelectorReg</pVariable>"), std::string::npos) << knife;
        const std::string formula = element(knife, "Formula");
        ASSERT_EQ(formula.rfind("LINE = ", 0), 0u) << formula;
        const int64_t available_on = strtoll(formula.c_str() + 7, nullptr, 10);
        for (const EntryOf& line : lines) {
            SCOPED_TRACE(line.name);
            ASSERT_EQ(write_register(port, kLineSelectorRegister, uint32_t(line.value)), GC_ERR_SUCCESS);
            const bool available = line.value == available_on;
            EXPECT_EQ(write_register(port, kLineSourceRegister, uint32_t(source.value)),
                      available ? GC_ERR_SUCCESS : GC_ERR_ERROR);
            if (available) {
                EXPECT_EQ(read_register(port, kLineSourceRegister), uint32_t(source.value));
            }
        }
    }
    EXPECT_EQ(user_outputs, 4);
}

// The link limit's range is what its writes take: the minimum (the KDNO's sensor takes no less), the middle and
// the maximum write and read back on every camera, in an 8-bit and a 16-bit format, and the range reads the same
// after them.
TEST_F(GentlScene, LinkThroughputLimitTakesItsWholeRangeAndTheRangeHolds) {
    for (const char* id : {"13340250", "13320150", "13390350", "13300450", "13340551", kKf9p}) {
        SCOPED_TRACE(id);
        PORT_HANDLE port = open_camera(id);
        ASSERT_NE(port, nullptr);
        const std::vector<EntryOf> formats = entries_of(section_of(port), "PixelFormat");
        ASSERT_GE(formats.size(), 3u);
        const uint32_t initial = read_register(port, kLinkLimitRegister);
        // The first format (8 bits) and the last but one (12 bits, or Bayer 12 on a colour camera).
        for (const EntryOf& format : {formats.front(), formats[formats.size() - 2]}) {
            SCOPED_TRACE(format.name);
            ASSERT_EQ(write_register(port, kPixelFormatRegister, uint32_t(format.value)), GC_ERR_SUCCESS);
            const uint32_t min = read_register(port, kLinkLimitMinRegister);
            const uint32_t max = read_register(port, kLinkLimitMaxRegister);
            ASSERT_LE(min, max);
            for (const uint32_t value : {min, min + (max - min) / 2, max, initial}) {
                if (value < min) continue;
                EXPECT_EQ(write_register(port, kLinkLimitRegister, value), GC_ERR_SUCCESS) << value;
                EXPECT_EQ(read_register(port, kLinkLimitRegister), value);
                EXPECT_EQ(read_register(port, kLinkLimitMinRegister), min);
                EXPECT_EQ(read_register(port, kLinkLimitMaxRegister), max);
            }
            EXPECT_EQ(write_register(port, kLinkLimitRegister, max + 1), GC_ERR_ERROR);
            if (min > 0) {
                EXPECT_EQ(write_register(port, kLinkLimitRegister, min - 1), GC_ERR_ERROR);
            }
        }
        EXPECT_EQ(write_register(port, kPixelFormatRegister, uint32_t(formats.front().value)), GC_ERR_SUCCESS);
    }
}

// PixelFormat takes the entries its section offers and no other: on the mono and the colour KD2C every pixel
// format the producer knows is written; an offered one is taken and reads back, another is refused and PixelFormat
// and PayloadSize keep their values (a Bayer format on the mono camera once was taken and read back as 0).
TEST_F(GentlScene, PixelFormatTakesTheEntriesItsSectionOffersAndNoOther) {
    const uint32_t known[] = {0x01080001, 0x01080008, 0x01080009, 0x0108000A, 0x0108000B, 0x01100003, 0x01100005,
                              0x01100025, 0x0110000C, 0x0110000D, 0x0110000E, 0x0110000F, 0x01100010, 0x01100011,
                              0x01100012, 0x01100013, 0x02180015, 0x02180021, 0x02200017};
    for (const char* id : {"13340250", "13340551"}) {
        SCOPED_TRACE(id);
        PORT_HANDLE port = open_camera(id);
        ASSERT_NE(port, nullptr);
        const std::vector<EntryOf> offered = entries_of(section_of(port), "PixelFormat");
        ASSERT_FALSE(offered.empty());
        int taken = 0;
        for (const uint32_t code : known) {
            SCOPED_TRACE(testing::Message() << std::hex << code);
            const uint32_t before = read_register(port, kPixelFormatRegister);
            const uint32_t payload = read_register(port, kPayloadSizeRegister);
            ASSERT_TRUE(offers(offered, before)) << std::hex << before;
            if (offers(offered, code)) {
                EXPECT_EQ(write_register(port, kPixelFormatRegister, code), GC_ERR_SUCCESS);
                EXPECT_EQ(read_register(port, kPixelFormatRegister), code);
                ++taken;
            } else {
                EXPECT_EQ(write_register(port, kPixelFormatRegister, code), GC_ERR_ERROR);
                EXPECT_EQ(read_register(port, kPixelFormatRegister), before);
                EXPECT_EQ(read_register(port, kPayloadSizeRegister), payload);
            }
        }
        EXPECT_EQ(taken, int(offered.size())) << "every offered entry is a format the producer knows";
    }
}

// TLParamsLocked keeps what a consumer writes, so that it can lock the transport-layer parameters around an
// acquisition and unlock them after.
TEST_F(GentlScene, TransportLayerLockReadsWhatWasWritten) {
    PORT_HANDLE port = open_camera("13300450");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(read_register(port, kTLParamsLockedRegister), 0u);
    for (const uint32_t value : {1u, 0u, 1u}) {
        ASSERT_EQ(write_register(port, kTLParamsLockedRegister, value), GC_ERR_SUCCESS);
        EXPECT_EQ(read_register(port, kTLParamsLockedRegister), value);
    }
    EXPECT_EQ(write_register(port, kTLParamsLockedRegister, 2), GC_ERR_ERROR);
    EXPECT_EQ(read_register(port, kTLParamsLockedRegister), 1u);
}

// What a camera cannot take its section does not offer: the KDEV's trigger selector has no ExposureActive and a
// kd camera has one output line; every entry they offer writes. BadpixelCorrection is locked while a camera has
// no bad-pixel list (its writes refused), and takes 0 and 1 where the camera has one (the KF9P's EEPROM list).
TEST_F(GentlScene, EntriesAndFeaturesTheCameraCannotTakeAreNotOffered) {
    PORT_HANDLE port = open_camera("13320150");
    ASSERT_NE(port, nullptr);
    std::string xml = section_of(port);
    const std::vector<EntryOf> selectors = entries_of(xml, "TriggerSelector");
    EXPECT_FALSE(offers(selectors, 1)) << "ExposureActive";
    for (const EntryOf& e : selectors)
        EXPECT_EQ(write_register(port, kTriggerSelectorRegister, uint32_t(e.value)), GC_ERR_SUCCESS) << e.name;
    EXPECT_EQ(write_register(port, kTriggerSelectorRegister, 0), GC_ERR_SUCCESS);
    const std::vector<EntryOf> lines = entries_of(xml, "LineSelector");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(write_register(port, kLineSelectorRegister, uint32_t(lines[0].value)), GC_ERR_SUCCESS);
    EXPECT_EQ(write_register(port, kLineSelectorRegister, 1), GC_ERR_ERROR) << "no Line2";

    const std::string correction = node_text(xml, "Boolean", "BadpixelCorrection");
    EXPECT_EQ(element(correction, "pIsLocked"), "BadpixelCorrectionLockedReg");
    EXPECT_EQ(element(node_text(xml, "IntReg", "BadpixelCorrectionReg"), "pIsLocked"), "BadpixelCorrectionLockedReg");
    EXPECT_EQ(read_register(port, kBadpixelLockRegister), 1u) << "the KDEV has no list";
    EXPECT_EQ(write_register(port, kBadpixelCorrectionRegister, 0), GC_ERR_ERROR);

    port = open_camera(kKf9p);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(read_register(port, kBadpixelLockRegister), 0u);
    for (const uint32_t value : {1u, 0u}) {
        EXPECT_EQ(write_register(port, kBadpixelCorrectionRegister, value), GC_ERR_SUCCESS);
        EXPECT_EQ(read_register(port, kBadpixelCorrectionRegister), value);
    }
}

// A BGRa8 buffer of the colour KD2C: the red, green and blue patches brightest in their own channels.
TEST_F(GentlScene, ColourKd2cDeliversTheChartInBgra8) {
    ASSERT_EQ(IFOpenDevice(iface_, "13340551", DEVICE_ACCESS_CONTROL, &dev_), GC_ERR_SUCCESS);
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(DevGetPort(dev_, &port), GC_ERR_SUCCESS);
    const uint8_t format[4] = {kBgra8 & 0xFF, (kBgra8 >> 8) & 0xFF, (kBgra8 >> 16) & 0xFF, kBgra8 >> 24};
    size_t size = sizeof format;
    ASSERT_EQ(GCWritePort(port, kPixelFormatRegister, format, &size), GC_ERR_SUCCESS);
    const uint32_t payload = read_register(port, kPayloadSizeRegister);
    ASSERT_EQ(payload, 2048u * 1088u * 4u);

    uint64_t pixel_format = 0, width = 0, height = 0;
    const uint8_t* pixels = acquire(payload, &pixel_format, &width, &height);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(pixel_format, kBgra8);
    ASSERT_EQ(width * height * 4, uint64_t{payload});
    // The chart fills the KD2C's full frame: each patch's middle half, its mean by channel (red, green, blue).
    const auto means = [&](const char* name) {
        const tqsim::PixelRect r = tqsim::Scene::middle_half(name, uint32_t(width), uint32_t(height));
        std::array<double, 3> sum{};
        double n = 0;
        for (uint64_t y = r.y0; y < r.y1; ++y)
            for (uint64_t x = r.x0; x < r.x1; ++x, ++n)
                for (int c = 0; c < 3; ++c)
                    sum[c] += pixels[(y * width + x) * 4 + 2 - c];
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

// Processed buffers read the chart's black surround as black, within 1 % of full scale, at the readout depth each
// pixel format sets: the KF9P's BGRa8 at 8 bits, the mono KD2C's Mono8 at 8 bits and Mono10 and Mono12 at their own.
TEST_F(GentlScene, ProcessedBuffersShowTheSurroundBlackAtEveryDepth) {
    const struct {
        const char* id;
        uint32_t serial;
        uint32_t code;
        uint32_t bytes; // per pixel: 4 hold B, G, R and a fourth byte, 2 a little-endian sample, 1 a byte
        double full;
    } formats[] = {{kKf9p, 0x13370059, kBgra8, 4, 255},
                   {"13340250", 0x13340250, 0x01080001, 1, 255},   // Mono8
                   {"13340250", 0x13340250, 0x01100003, 2, 1023},  // Mono10
                   {"13340250", 0x13340250, 0x01100005, 2, 4095}}; // Mono12
    PORT_HANDLE port = nullptr;
    const char* open = "";
    for (const auto& f : formats) {
        SCOPED_TRACE(testing::Message() << f.id << " " << std::hex << f.code);
        if (strcmp(open, f.id) != 0) {
            port = open_camera(f.id);
            open = f.id;
        }
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(write_register(port, kPixelFormatRegister, f.code), GC_ERR_SUCCESS);
        uint64_t format = 0, width = 0, height = 0;
        const uint8_t* pixels = acquire(read_register(port, kPayloadSizeRegister), &format, &width, &height);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(format, f.code);
        const tqsim::PixelRect r = tqtest::chart_surround(tqtest::sim_camera(f.serial));
        ASSERT_LE(r.x1, width);
        ASSERT_LE(r.y1, height);
        double level = 0; // the brightest channel's mean
        for (uint32_t c = 0; c < (f.bytes == 4 ? 3u : 1u); ++c) {
            double sum = 0;
            for (uint64_t y = r.y0; y < r.y1; ++y)
                for (uint64_t x = r.x0; x < r.x1; ++x) {
                    const uint8_t* p = pixels + (y * width + x) * f.bytes;
                    sum += f.bytes == 2 ? p[0] | p[1] << 8 : p[c];
                }
            level = std::max(level, sum / (double(r.x1 - r.x0) * (r.y1 - r.y0)));
        }
        EXPECT_LE(level / f.full, 0.01) << level;
        close_stream();
    }
}

// The producer reads its colour formats at readout depth 8, and its buffers show the picture tq shows at depth 12:
// on the colour KF9P and the colour KD2C, whose blacks lie well above 0, the means of the 32 x 32-pixel blocks of a
// BGRa8 buffer lie within rounding of those of a tq BGRA image at depth 12, both at exposure 3000 us and 0 dB. (Its
// Mono8 is tq's grey 8 at depth 8, which the tq tests compare with depth 12.)
TEST_F(GentlScene, ColourBuffersShowThePictureOfATwelveBitReadout) {
    constexpr uint64_t kExposureTimeRegister = 0x103400, kGainRegister = 0x105400;
    for (const uint32_t serial : {0x13370059u, 0x13340551u}) {
        char id[16];
        snprintf(id, sizeof id, "%08X", serial);
        SCOPED_TRACE(id);
        std::vector<double> reference;
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, id, &h), 0);
        EXPECT_EQ(tqSetParamFloat(h, "gain", 0), 0);
        EXPECT_EQ(tqSetParamInt(h, "exposure", 3000), 0);
        EXPECT_EQ(tqSetParamInt(h, "imgdataformat", TQ_IMG_BGRA32), 0);
        EXPECT_EQ(tqSetParamInt(h, "output_bit_depth", 12), 0);
        EXPECT_EQ(tqStartAcquisition(h), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        EXPECT_EQ(tqGetImage(h, kImageWaitMs, &img), 0);
        if (img.bp && img.frm == TQ_IMG_BGRA32) reference = tqtest::block_means(img.bp, img.frm, img.width, img.height);
        tqStopAcquisition(h);
        ASSERT_EQ(tqCloseDevice(h), 0);
        ASSERT_FALSE(reference.empty()) << "no tq image";
        EXPECT_GT(*std::max_element(reference.begin(), reference.end()), 100) << "the chart's brightest block";

        PORT_HANDLE port = open_camera(id);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(write_register(port, kExposureTimeRegister, 3000), GC_ERR_SUCCESS);
        const float gain = 0;
        size_t size = sizeof gain;
        ASSERT_EQ(GCWritePort(port, kGainRegister, &gain, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(write_register(port, kPixelFormatRegister, kBgra8), GC_ERR_SUCCESS);
        uint64_t format = 0, width = 0, height = 0;
        const uint8_t* pixels = acquire(read_register(port, kPayloadSizeRegister), &format, &width, &height);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(format, kBgra8);
        const tqtest::BlockDifference d = tqtest::block_difference(
            reference, tqtest::block_means(pixels, TQ_IMG_BGRA32, uint32_t(width), uint32_t(height)));
        EXPECT_LE(d.median, 1.0) << d;
        EXPECT_LE(d.p99, 3.0) << d;
        close_stream();
    }
}

// Each colour camera's raw buffer carries the Bayer name of its data: the red patch is brightest at the 2 x 2
// position that the name gives red, the PixelFormat register reads the same name, and the camera's section offers
// it (the KF9P's data is RGGB, which its model's table row once named BG).
TEST_F(GentlScene, RawBuffersOfTheColourCamerasCarryTheBayerNameOfTheirData) {
    const uint32_t cameras[] = {0x13370059, 0x13340551}; // the KF9P on "UVC", the colour KD2C on "USB3"
    const struct {
        uint32_t code;
        const char* name;
        int red; // quad position of red: top left, top right, bottom left, bottom right
    } bayer[] = {{0x01080009, "BayerRG8", 0},
                 {0x01080008, "BayerGR8", 1},
                 {0x0108000A, "BayerGB8", 2},
                 {0x0108000B, "BayerBG8", 3}};
    for (const uint32_t serial : cameras) {
        char id[16];
        snprintf(id, sizeof id, "%08X", serial);
        SCOPED_TRACE(id);
        PORT_HANDLE port = open_camera(id);
        ASSERT_NE(port, nullptr);
        const uint32_t code = read_register(port, kPixelFormatRegister); // a colour camera opens on its raw format
        const auto* name = std::find_if(std::begin(bayer), std::end(bayer), [&](auto& b) { return b.code == code; });
        ASSERT_NE(name, std::end(bayer)) << std::hex << code;
        EXPECT_NE(section_of(port).find(std::string("<EnumEntry Name=\"") + name->name + "\""), std::string::npos)
            << name->name << " is not among the section's pixel formats";
        uint64_t format = 0, width = 0, height = 0;
        const uint8_t* pixels = acquire(read_register(port, kPayloadSizeRegister), &format, &width, &height);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(format, code) << "the buffer's pixel format is the register's";
        const tqtest::SimCamera sim = tqtest::sim_camera(serial);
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
    }
}

} // namespace
