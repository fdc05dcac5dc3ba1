// The producer's handle tree over a fake camera interface: device lists that follow plugs and unplugs, the
// device open with its camera defaults, the identification table, list limits, and handle classification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gentl/gentl_fixture.h"
#include "gentl/module_walk.h"
#include "support/capture_stderr.h"

namespace gentl_test {
namespace {

using gentl::DEV_Record;
using gentl::IF_Record;
using gentl::TL_Record;

// A refused call marks the test as failed but lets it run on, and n starts at 0 so that the result
// is defined even then.
uint32_t count_devices(IF_HANDLE iface) {
    uint32_t n = 0;
    EXPECT_EQ(IFGetNumDevices(iface, &n), GC_ERR_SUCCESS);
    return n;
}

// Returns whether the list update reported a change. The flag starts at 0, so a call that leaves
// it unwritten reads as no change.
bool update(IF_HANDLE iface) {
    bool8_t changed = 0;
    EXPECT_EQ(IFUpdateDeviceList(iface, &changed, 0), GC_ERR_SUCCESS);
    return changed != 0;
}

// Every line a call writes starts with the call's name, with no blank line after it: the interface count, an
// interface id copied out, the cameras a list update finds and adds, the device information and the open.
TEST_F(GentlTest, EveryLogLineStartsWithItsCallsName) {
    add(0x00020050);
    TL_HANDLE tl = nullptr;
    IF_HANDLE usb3 = nullptr;
    {
        // The set-up is silenced in a scope of its own, so the captures below hold only the lines
        // of the call under test.
        QuietStderr quiet;
        tl = open_system();
        EXPECT_EQ(TLOpenInterface(tl, "USB3", &usb3), GC_ERR_SUCCESS);
    }
    const struct {
        const char* call;
        std::function<GC_ERROR()> run;
    } calls[] = {
        {"TLGetNumInterfaces",
         [&] {
             uint32_t n = 0;
             return TLGetNumInterfaces(tl, &n);
         }},
        {"TLGetInterfaceID",
         [&] {
             char id[16];
             size_t size = sizeof id;
             return TLGetInterfaceID(tl, 3, id, &size);
         }},
        {"IFUpdateDeviceList", [&] { return IFUpdateDeviceList(usb3, nullptr, 0); }},
        {"IFGetDeviceInfo",
         [&] {
             INFO_DATATYPE type = 0;
             // Four bytes are too few for the vendor name "Telqa GmbH", so the call meets a short
             // buffer. Its result is not checked, only what it logs.
             char text[4];
             size_t size = sizeof text;
             return IFGetDeviceInfo(usb3, "20050", DEVICE_INFO_VENDOR, &type, text, &size);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        std::string log;
        {
            tqtest::CaptureStderr capture;
            c.run();
            log = capture.text();
        }
        // This has to be fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
        // Steps from line start to line start: for "ab\ncd\n" the offsets are 0 and 3, then 6,
        // which is the size and ends the loop. A blank line fails because the comparison starts at
        // its newline.
        for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
            EXPECT_EQ(log.compare(at, strlen(c.call), c.call), 0)
                << "line: " << log.substr(at, log.find('\n', at) - at);
    }
    QuietStderr quiet;
    close_library();
}

// ---- Device list ---------------------------------------------------------------------------------------------

TEST_F(GentlTest, DeviceSlotsStayStableAcrossUnplugAndReplug) {
    QuietStderr quiet;
    // Device ids are the serials in lower-case hex without leading zeros, so 0x0DE40051 is listed
    // as "de40051".
    const uint32_t a = 0x00020050, b = 0xABC20050, c = 0x0DE40051;
    add(a);
    const size_t cam_b = add(b);
    add(c, "TQ-KD2C Color", "USB3.0", 1);
    TL_HANDLE tl = open_system();
    IF_HANDLE usb3 = open_interface(tl, "USB3");
    // A handle is the address of its record, which lets the test look at the slots directly.
    auto* list = static_cast<IF_Record*>(usb3);
    ASSERT_EQ(count_devices(usb3), 3u);
    // Kept to show later that the record itself survives the updates, not merely an equal copy of
    // it.
    DEV_Record* dev_c = list->devices[2];
    EXPECT_EQ(std::string(list->devices[1]->id), "abc20050");
    EXPECT_STREQ(list->devices[1]->display_name, "Telqa GmbH. TQ-KDEV Mono (abc20050)");
    EXPECT_STREQ(dev_c->display_name, "Telqa GmbH. TQ-KD2C Color (de40051)");
    EXPECT_FALSE(update(usb3)) << "nothing changed";

    fake().set_present(cam_b, false);
    EXPECT_TRUE(update(usb3));
    EXPECT_EQ(list->devices[1], nullptr) << "the unplugged camera's slot is emptied";
    EXPECT_EQ(list->devices[2], dev_c) << "the others keep slot and record";
    EXPECT_EQ(count_devices(usb3), 2u);
    // Indices count listed devices: the last one is still reached by 0 .. count - 1.
    EXPECT_EQ(device_id(usb3, 0), "20050");
    // Slot 1 is empty here, so index 1 passes over it and reaches the record in slot 2.
    EXPECT_EQ(device_id(usb3, 1), "de40051");
    // The size starts at 5 so that the 0 written by the refused call can be seen. Index 2 is
    // refused although slot 2 is filled, because only two devices are listed.
    size_t size = 5;
    EXPECT_EQ(IFGetDeviceID(usb3, 2, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(size, 0u);

    fake().set_present(cam_b, true);
    EXPECT_TRUE(update(usb3));
    ASSERT_NE(list->devices[1], nullptr) << "a new camera takes the first empty slot";
    EXPECT_STREQ(list->devices[1]->id, "abc20050");
    EXPECT_EQ(list->devices[2], dev_c);
}

TEST_F(GentlTest, EachCameraIsListedOnItsOwnInterfaceOnly) {
    QuietStderr quiet;
    add(kMonoUsb3);
    add(kColourUsb2, "TQ-89 Color", "USB2.0", 1);
    add(kUnknownKey);
    add(0x00010052, "Verdany", "USB2.0"); // a "Custom" key
    TL_HANDLE tl = open_system();
    // Looking up an interface that listed nothing creates an empty vector, which is what the IIDC
    // check below relies on.
    std::map<std::string, std::vector<std::string>> listed;
    for (const char* id : {"IIDC", "UVC", "Custom", "USB3"}) {
        IF_HANDLE iface = open_interface(tl, id);
        for (uint32_t i = 0; i < count_devices(iface); ++i)
            listed[id].push_back(device_id(iface, i));
    }
    EXPECT_TRUE(listed["IIDC"].empty());
    EXPECT_EQ(listed["UVC"], std::vector<std::string>{"13370059"});
    EXPECT_EQ(listed["Custom"], std::vector<std::string>{"10052"});
    EXPECT_EQ(listed["USB3"], std::vector<std::string>{"abc20050"}) << "the unknown key is listed nowhere";
}

// The list update is what notices the unplug: it closes the camera and retires the device and
// stream handles, while the second camera on the same interface keeps its handle.
TEST_F(GentlTest, UnpluggedOpenDeviceHasItsStreamAndCameraClosed) {
    QuietStderr quiet;
    const size_t cam = add(kMonoUsb3);
    add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
    TL_HANDLE tl = open_system();
    IF_HANDLE usb3 = open_interface(tl, "USB3");
    DEV_HANDLE dev = open_device(usb3, kMonoUsb3);
    DS_HANDLE ds = open_stream(dev);
    DEV_HANDLE other = open_device(usb3, kColourUsb3);
    // Cleared after the opens, so that the exact comparison below covers the calls of the update
    // alone.
    fake().clear_calls();

    fake().set_present(cam, false);
    EXPECT_TRUE(update(usb3));
    EXPECT_EQ(fake().calls(), (std::vector<std::string>{"kvGetNumberDevices \"\"", "tqCloseDevice abc20050"}));
    EXPECT_EQ(gentl::GetModuleType(ds), gentl::kTypeNone);
    EXPECT_EQ(gentl::GetModuleType(dev), gentl::kTypeNone);
    EXPECT_EQ(gentl::GetModuleType(other), gentl::kTypeDevice);
    EXPECT_EQ(fake().open_handles(), 1u) << "the other camera stays open";
}

// A failed enumeration keeps the list and its open cameras; only a real count of 0 empties it.
TEST_F(GentlTest, FailedEnumerationKeepsTheDeviceList) {
    struct Failure {
        const char* call;
        int skip;
    };
    // The three cases fail the count itself, the first camera's entry, and the second camera's
    // entry after the first was read. The last one shows that a half-read list does not replace
    // the old one.
    for (Failure f : {Failure{"kvGetNumberDevices", 0}, Failure{"kvGetDevice", 0}, Failure{"kvGetDevice", 1}}) {
        SCOPED_TRACE(std::string(f.call) + " after " + std::to_string(f.skip));
        // The fake keeps its cameras and scripted failures between rounds, so each round starts
        // from a clean one.
        fake().reset();
        add(kMonoUsb3);
        add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
        QuietStderr quiet;
        TL_HANDLE tl = open_system();
        IF_HANDLE usb3 = open_interface(tl, "USB3");
        DEV_HANDLE dev = open_device(usb3, kMonoUsb3);
        DS_HANDLE ds = open_stream(dev);
        fake().clear_calls();

        fake().script(f.call, 9, 1, f.skip);
        // 7 is neither of the two answers a call would give, so it shows whether the flag was
        // written at all.
        bool8_t changed = 7;
        EXPECT_EQ(IFUpdateDeviceList(usb3, &changed, 0), GC_ERR_ERROR);
        EXPECT_EQ(changed, 7) << "nothing reported";
        EXPECT_EQ(count_devices(usb3), 2u);
        EXPECT_EQ(fake().count_calls("tqCloseDevice"), 0u);
        EXPECT_EQ(gentl::GetModuleType(ds), gentl::kTypeStream);
        close_library();
    }

    // The counterpart: here the enumeration succeeds with no camera present, so the open device is
    // dropped and its camera closed.
    fake().reset();
    const size_t cam = add(kMonoUsb3);
    QuietStderr quiet;
    TL_HANDLE tl = open_system();
    IF_HANDLE usb3 = open_interface(tl, "USB3");
    open_device(usb3, kMonoUsb3);
    fake().set_present(cam, false);
    EXPECT_TRUE(update(usb3));
    EXPECT_EQ(count_devices(usb3), 0u);
    EXPECT_EQ(fake().open_handles(), 0u);
}

TEST_F(GentlTest, ListsHold256Records) {
    QuietStderr quiet;
    // 300 cameras are offered and 256 kept; the other 44 are left out without failing the open.
    fake().set_mass_enumeration(300);
    TL_HANDLE tl = open_system();
    IF_HANDLE usb3 = open_interface(tl, "USB3");
    EXPECT_EQ(count_devices(usb3), 256u);
    EXPECT_EQ(fake().count_calls("kvGetNumberDevices"), 1u);

    // Interfaces and streams: a full list refuses the next record with its own message.
    auto* system = static_cast<TL_Record*>(tl);
    // One record on the stack stands in for every missing interface. It fills only the empty
    // slots, so the record of the open USB3 interface stays where it is.
    IF_Record placeholder;
    for (IF_Record*& slot : system->interfaces)
        if (!slot) slot = &placeholder;
    IF_HANDLE uvc = nullptr;
    {
        tqtest::CaptureStderr capture;
        EXPECT_EQ(TLOpenInterface(tl, "UVC", &uvc), GC_ERR_RESOURCE_IN_USE);
        EXPECT_NE(capture.text().find(" - Error; No more space in the Interface list.\n"), std::string::npos);
    }
    for (IF_Record*& slot : system->interfaces)
        if (slot == &placeholder) slot = nullptr;

    fake().set_mass_enumeration(0);
    add(kMonoUsb3);
    // One update replaces the 256 listed cameras with the single real one, which is then opened.
    EXPECT_TRUE(update(usb3));
    DEV_HANDLE dev = open_device(usb3, kMonoUsb3);
    auto* device = static_cast<DEV_Record*>(dev);
    gentl::STREAM_Record other;
    // No stream has been opened on this device, so every slot can be overwritten without losing a
    // record.
    for (auto*& slot : device->streams)
        slot = &other;
    {
        tqtest::CaptureStderr capture;
        DS_HANDLE ds = nullptr;
        EXPECT_EQ(DevOpenDataStream(dev, "Stream1", &ds), GC_ERR_RESOURCE_IN_USE);
        EXPECT_NE(capture.text().find(" - Error; No free place for a new Stream in the list.\n"), std::string::npos);
    }
    // Emptied for the same reason as the interface list: the teardown must not close a record that
    // lives on the stack.
    for (auto*& slot : device->streams)
        slot = nullptr;
}

// ---- Device open -------------------------------------------------------------------------------------------

TEST_F(GentlTest, OpenSetsTheProducersCameraDefaults) {
    // One expected outcome: writes holds the parameter writes in the order the open makes them,
    // while format and mosaic are the values found afterwards in the camera and in the device
    // record.
    struct Camera {
        uint32_t serial;
        const char* interface_id;
        const char* type;
        int colour;
        std::vector<std::string> writes;
        int format;
        uint32_t mosaic;
    };
    // The rows differ in two ways. A colour camera gets image format 5 (RAW8) where the mono one
    // gets 0 (MONO8), and the USB2.0 camera gets no acq_timing_mode write, so it has two writes
    // and not three.
    const Camera cameras[] = {
        {kMonoUsb3,
         "USB3",
         "USB3.0",
         0,
         {"tqSetParamInt exposure 10000", "tqSetParamInt acq_timing_mode 1", "tqSetParamInt imgdataformat 0"},
         TQ_IMG_MONO8,
         1},
        {kColourUsb3,
         "USB3",
         "USB3.0",
         1,
         {"tqSetParamInt exposure 10000", "tqSetParamInt acq_timing_mode 1", "tqSetParamInt imgdataformat 5"},
         TQ_IMG_RAW8,
         5},
        {kColourUsb2,
         "UVC",
         "USB2.0",
         1,
         {"tqSetParamInt exposure 10000", "tqSetParamInt imgdataformat 5"},
         TQ_IMG_RAW8,
         2},
    };
    for (const Camera& c : cameras) {
        SCOPED_TRACE(c.serial);
        fake().reset();
        const size_t cam = add(c.serial, "Camera's own name", c.type, c.colour);
        QuietStderr quiet;
        TL_HANDLE tl = open_system();
        IF_HANDLE iface = open_interface(tl, c.interface_id);
        fake().clear_calls();
        // Opened read-only on purpose: the defaults are written to the camera all the same.
        DEV_HANDLE dev = open_device(iface, c.serial, DEVICE_ACCESS_READONLY);
        ASSERT_NE(dev, nullptr);
        std::vector<std::string> writes;
        // rfind with position 0 can match only at the start, so this keeps the calls whose names
        // begin with tqSet and drops the reads.
        for (const std::string& call : fake().calls())
            if (call.rfind("tqSet", 0) == 0) writes.push_back(call);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(param_int(cam, "exposure"), 10000);
        EXPECT_EQ(param_int(cam, "imgdataformat"), c.format);
        // Three expected writes mean that the timing mode was among them; with two, the parameter
        // has to keep its 0.
        EXPECT_EQ(param_int(cam, "acq_timing_mode"), c.writes.size() == 3 ? 1 : 0);

        auto* device = static_cast<DEV_Record*>(dev);
        EXPECT_STREQ(device->model, "Camera's own name");
        EXPECT_STREQ(device->vendor, "Telqa GmbH");
        EXPECT_EQ(device->mosaic, c.mosaic);
        EXPECT_EQ(device->access_flags, DEVICE_ACCESS_READONLY) << "kept for the calls that change the camera";
        EXPECT_EQ(device->registers.acquisition_timeout_ms, 1000);
        EXPECT_EQ(device->registers.exposure_mode, 1);
        EXPECT_EQ(device->registers.acquisition_mode, 2);
        EXPECT_EQ(device->registers.width_max, 1280);
        EXPECT_EQ(device->registers.height_max, 1024);
        EXPECT_EQ(device->output_bit_depth, 12u);
        ASSERT_NE(device->port, nullptr);
        EXPECT_STREQ(device->port->id, "InfoID");
        EXPECT_STREQ(device->port->model, "Camera's own name");
        EXPECT_STREQ(device->port->tl_type, c.interface_id);
        char url[256];
        // The expected address and size come from the same resource and are printed in upper-case
        // hex, so the comparison holds wherever the module is loaded.
        snprintf(url, sizeof url, "local:brimcode_GenTL_Device.xml;%" PRIX64 ";%X?SchemaVersion=1.1.0",
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(::LoadResource(nullptr, 120))),
                 static_cast<unsigned>(::SizeofResource(nullptr, 120)));
        EXPECT_STREQ(device->port->url, url);
        close_library();
    }
}

// Each round refuses one of the three default writes. The open has to log that write, close the
// camera again and return no handle, yet leave the listed record fit for another open.
TEST_F(GentlTest, RefusedDefaultClosesTheCameraAndALaterOpenWorks) {
    // The two arrays go together by index: the first names the call to refuse, the second the line
    // it has to log. The colour USB3 camera is used because its open makes all three writes.
    const char* const writes[] = {"tqSetParamInt exposure", "tqSetParamInt acq_timing_mode",
                                  "tqSetParamInt imgdataformat"};
    const char* const lines[] = {"tqSetParamInt exposure failed with error 7.\n",
                                 "tqSetParamInt acquisition timing mode failed with error 7.\n",
                                 "tqSetParamInt image format failed with error 7.\n"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(writes[i]);
        fake().reset();
        add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
        TL_HANDLE tl = nullptr;
        IF_HANDLE usb3 = nullptr;
        {
            QuietStderr quiet;
            tl = open_system();
            usb3 = open_interface(tl, "USB3");
        }
        // Scripted only after the interface is open, so that the failure falls into the device
        // open.
        fake().script(writes[i], 7);
        fake().clear_calls();
        DEV_HANDLE dev = nullptr;
        std::string log;
        {
            tqtest::CaptureStderr capture;
            EXPECT_EQ(IFOpenDevice(usb3, "de40051", DEVICE_ACCESS_CONTROL, &dev), GC_ERR_ERROR);
            log = capture.text();
        }
        EXPECT_NE(log.find(lines[i]), std::string::npos) << log;
        EXPECT_EQ(dev, nullptr);
        // The close comes last, so nothing is sent to the camera after it.
        EXPECT_EQ(fake().calls().back(), "tqCloseDevice de40051");
        EXPECT_EQ(fake().open_handles(), 0u);
        // The record stays in its slot after the failed open, only marked as not open and without
        // a camera handle.
        auto* device = static_cast<IF_Record*>(usb3)->devices[0];
        EXPECT_EQ(device->open, 0u);
        EXPECT_EQ(device->camera, nullptr);

        QuietStderr quiet;
        EXPECT_EQ(IFOpenDevice(usb3, "de40051", DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
        // The second open hands out the very record that the first one failed on.
        EXPECT_EQ(dev, device);
        close_library();
    }
}

// Unlike a refused write, a failed read of iscolor does not stop the open. The camera is a colour
// one, yet it ends with the mono format.
TEST_F(GentlTest, FailedColourReadOpensAsMono) {
    QuietStderr quiet;
    const size_t cam = add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
    fake().script("tqGetParamInt iscolor", 100);
    TL_HANDLE tl = open_system();
    open_device(open_interface(tl, "USB3"), kColourUsb3);
    EXPECT_EQ(param_int(cam, "imgdataformat"), TQ_IMG_MONO8);
}

// Closing from above closes every open camera once and frees every record.
TEST_F(GentlTest, ClosesFromAboveCloseEverythingBelow) {
    QuietStderr quiet;
    add(kMonoUsb3);
    add(kColourUsb2, "TQ-89 Color", "USB2.0", 1);
    // Round 0 closes only the USB3 interface, round 1 the system and round 2 the whole library.
    // The device on UVC survives round 0 alone, which is why its expectations depend on how.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        TL_HANDLE tl = open_system();
        IF_HANDLE usb3 = open_interface(tl, "USB3");
        IF_HANDLE uvc = open_interface(tl, "UVC");
        DEV_HANDLE a = open_device(usb3, kMonoUsb3);
        DS_HANDLE ds = open_stream(a);
        DEV_HANDLE b = open_device(uvc, kColourUsb2);
        fake().clear_calls();
        const GC_ERROR rc = how == 0 ? IFClose(usb3) : how == 1 ? TLClose(tl) : GCCloseLib();
        EXPECT_EQ(rc, GC_ERR_SUCCESS);
        for (void* h : {usb3, static_cast<void*>(a), ds})
            EXPECT_EQ(gentl::GetModuleType(h), gentl::kTypeNone);
        EXPECT_EQ(fake().count_calls("tqCloseDevice abc20050"), 1u);
        EXPECT_EQ(fake().count_calls("tqCloseDevice 13370059"), how == 0 ? 0u : 1u);
        EXPECT_EQ(gentl::GetModuleType(b), how == 0 ? gentl::kTypeDevice : gentl::kTypeNone);
        close_library();
        // Checked in every round, so a record left registered by one way of closing is not hidden
        // by the next.
        EXPECT_EQ(gentl::registered_handles(), 0u);
    }
}

// ---- Identification table ----------------------------------------------------------------------------------

// Every interface lists the product types of its family: "USB3" the kd cameras (0x50, 0x51) and model 79, "UVC" the
// kf cameras (0x58, 0x59), "Custom" the Verdany pairs (0x52 to 0x57), "IIDC" the kb and kn cameras. Each key answers
// its own row, no key is listed twice, and no row gives GR.
TEST(GentlIdentify, InterfacesPairsAndTellingRows) {
    size_t rows = 0;
    const gentl::GentlModel* models = gentl::gentl_models(&rows);
    ASSERT_GT(rows, 0u);
    // States the expected interface from the low byte of the key alone, independently of the
    // table. Whatever matches no listed type counts as IIDC, so a stray row fails unless it names
    // that interface.
    const auto interface_of = [](uint32_t key) {
        const uint32_t type = key & 0xFF;
        if (type == 0x4F || type == 0x50 || type == 0x51) return "USB3";
        if (type == 0x58 || type == 0x59) return "UVC";
        if (type >= 0x52 && type <= 0x57) return "Custom";
        return "IIDC";
    };
    std::set<uint32_t> keys;
    for (size_t r = 0; r < rows; ++r) {
        const gentl::GentlModel& m = models[r];
        for (uint32_t k = 0; k < m.key_count; ++k) {
            EXPECT_TRUE(keys.insert(m.keys[k]).second) << "key listed twice: " << std::hex << m.keys[k];
            EXPECT_EQ(m.keys[k] & ~gentl::kIdentityKeyMask, 0u);
            EXPECT_STREQ(m.interface_id, interface_of(m.keys[k])) << std::hex << m.keys[k];
            EXPECT_TRUE(m.mosaic == 1 || m.mosaic == 2 || m.mosaic == 3 || m.mosaic == 5)
                << std::hex << m.keys[k] << ": mosaic " << m.mosaic << " (GR is never produced)";
            // Each key answers its own row.
            char name[256], iface[256];
            // Bits outside the key are set on purpose, as in a full serial, and the lookup has to
            // ignore them: key 0x00020051 is asked for as 0x7FF2FF51. The mosaic lookup below does
            // the same with other bits.
            gentl::gentl_identify(m.keys[k] | 0x7FF0FF00, name, iface);
            EXPECT_STREQ(name, m.name);
            EXPECT_STREQ(iface, m.interface_id);
            EXPECT_EQ(gentl::gentl_mosaic(m.keys[k] | 0x12300A00), m.mosaic);
        }
        if (!strcmp(m.interface_id, "Custom")) {
            ASSERT_EQ(m.key_count, 2u);
            EXPECT_EQ(m.keys[0] & 0xFF, m.keys[1] & 0xFF) << "one product type";
            // The variant sits above bit 16, so the keys 0x00010052 and 0x00030052 give 3 - 1 = 2.
            // The subtraction is unsigned, so a pair listed in the opposite order would wrap
            // around and fail.
            EXPECT_EQ((m.keys[1] >> 16) - (m.keys[0] >> 16), 2u) << "variants 0 and 2, or 1 and 3";
        } else {
            EXPECT_EQ(m.key_count, 1u);
        }
    }

    // The telling rows and the simulated cameras' keys.
    char name[256], iface[256];
    for (uint32_t variant = 0; variant <= 9; ++variant) {
        SCOPED_TRACE(variant);
        // The shift binds tighter than the or, so variant 2 gives 0x00020050.
        gentl::gentl_identify(variant << 16 | 0x50, name, iface);
        EXPECT_STREQ(iface, "USB3");
        EXPECT_EQ(gentl::gentl_mosaic(variant << 16 | 0x50), 1u);
        gentl::gentl_identify(variant << 16 | 0x51, name, iface);
        EXPECT_STREQ(iface, "USB3");
        // For product 0x51, variants 2 and 4 to 8 have mosaic 5, and 0, 1, 3 and 9 have mosaic 2.
        const bool gb = variant == 2 || (variant >= 4 && variant <= 8);
        EXPECT_EQ(gentl::gentl_mosaic(variant << 16 | 0x51), gb ? 5u : 2u);
    }
    for (uint32_t product = 0x52; product <= 0x57; ++product) {
        gentl::gentl_identify(product, name, iface);
        EXPECT_STREQ(iface, "Custom");
    }
    for (uint32_t key : {0x00070059u, 0x00080058u, 0x00080059u}) {
        gentl::gentl_identify(key, name, iface);
        EXPECT_STREQ(iface, "UVC");
    }
    // A key without a row still fills both texts, and its mosaic is 0, a value that no row is
    // allowed to hold.
    gentl::gentl_identify(0xAB0000EE, name, iface);
    EXPECT_STREQ(name, "UNKNOWN MODE");
    EXPECT_STREQ(iface, "UNKNOWN INTERFACE");
    EXPECT_EQ(gentl::gentl_mosaic(0xAB0000EE), 0u);
}

// ---- Handle classification ---------------------------------------------------------------------------------

// Random trees built and torn down through the calls: the registry answers as a walk of the whole tree does, for
// live, closed and freed handles alike.
TEST_F(GentlTest, ModuleTypeAgreesWithTheTreeWalk) {
    QuietStderr quiet;
    // The fixed seed makes the random sequence repeatable, so the tree and step in a failure
    // message lead back to the same place.
    std::mt19937 random(20261214);
    // One or more cameras for each of USB3, UVC and Custom, and one whose key is in no row, so it
    // is never listed.
    const uint32_t serials[] = {0x00020050, 0x00130051, 0x00070059, 0x00080058, 0x00000052, 0x000000EE};
    const char* const interfaces[] = {"IIDC", "UVC", "Custom", "USB3"};
    for (int tree = 0; tree < 1000; ++tree) {
        fake().reset();
        std::vector<size_t> cams;
        for (uint32_t s : serials)
            cams.push_back(add(s, "Name", (s & 0xFF) == 0x59 || (s & 0xFF) == 0x58 ? "USB2.0" : "USB3.0"));
        // Handles are added and never removed, so closed and freed ones are asked about after
        // every later step. The allocator may reuse an address for a new record; both lookups then
        // have to report the new one.
        std::set<void*> seen;
        // The address of a local variable is no handle, and it is asked about before the library
        // is initialised.
        EXPECT_EQ(gentl::GetModuleType(&tree), gentl::kTypeNone);
        GCInitLib();
        TL_HANDLE tl = nullptr;
        TLOpen(&tl);
        seen.insert(tl);
        EXPECT_EQ(gentl::GetModuleType(nullptr), gentl::kTypeNone);
        // Between 5 and 34 steps for each tree.
        const int steps = 5 + static_cast<int>(random() % 30);
        for (int step = 0; step < steps; ++step) {
            // Read anew on each step because case 7 may have closed the system, after which there
            // is nothing left to act on.
            auto* system = static_cast<TL_Record*>(gentl::lib().system);
            if (!system) break;
            const char* id = interfaces[random() % 4];
            // Stays null unless the chosen interface is open at this moment, and the cases that
            // need one then do nothing.
            IF_Record* iface = nullptr;
            for (IF_Record* i : system->interfaces)
                if (i && !strcmp(i->id, id)) iface = i;
            // Opening interfaces and opening devices have two cases each and the rest one, so
            // trees tend to grow before they are torn down.
            switch (random() % 8) {
            case 0:
            case 1: {
                IF_HANDLE h = nullptr;
                if (TLOpenInterface(tl, id, &h) == GC_ERR_SUCCESS) seen.insert(h);
                if (h) IFUpdateDeviceList(h, nullptr, 0);
                break;
            }
            case 2:
                if (iface) IFClose(iface);
                break;
            case 3:
                // The change reaches the device list only with a later update, so an open camera
                // can be unplugged while its record still looks alive.
                fake().set_present(cams[random() % cams.size()], random() % 2);
                if (iface) IFUpdateDeviceList(iface, nullptr, 0);
                break;
            case 4:
            case 5:
                if (iface)
                    for (DEV_Record*& slot : iface->devices) {
                        DEV_Record* d = slot;
                        if (!d) continue;
                        seen.insert(d);
                        DEV_HANDLE h = nullptr;
                        // The open refreshes the list, which frees the record of a camera unplugged meanwhile.
                        if (!d->open && random() % 2) IFOpenDevice(iface, d->id, DEVICE_ACCESS_CONTROL, &h);
                        // Only the pointer is compared here. The record may have been freed, so d
                        // must not be read until the slot is known to hold it still.
                        if (slot != d) continue;
                        DS_HANDLE ds = nullptr;
                        if (d->open && DevOpenDataStream(d, "Stream1", &ds) == GC_ERR_SUCCESS) seen.insert(ds);
                    }
                break;
            case 6:
                if (iface)
                    for (DEV_Record* d : iface->devices) {
                        // Some streams are closed by themselves and others are left for the device
                        // close to take down, so both ways are covered. A close of a device that
                        // is not open may simply be refused.
                        if (!d) continue;
                        for (gentl::STREAM_Record* s : d->streams)
                            if (s && random() % 2) DSClose(s);
                        if (random() % 2) DevClose(d);
                    }
                break;
            case 7:
                // One chance in six within one case of eight closes the system on about one step
                // in 48, so most trees live for many steps.
                if (random() % 6 == 0) TLClose(tl);
                break;
            }
            // Held over both lookups, so that the registry and the walk describe the same state of
            // the tree.
            gentl::TreeLock hold(gentl::tree_mutex());
            for (void* h : seen)
                ASSERT_EQ(gentl::GetModuleType(h), walk_module_type(h)) << "tree " << tree << " step " << step;
        }
        // Also called when the system was closed earlier in the run. Afterwards no handle ever
        // seen may be known, whichever way its record went.
        GCCloseLib();
        for (void* h : seen)
            ASSERT_EQ(gentl::GetModuleType(h), gentl::kTypeNone);
    }
}

} // namespace
} // namespace gentl_test
