// Opening USB 3.0 cameras against the simulator: framed and control-only firmware, listing-only
// devices, the ready poll on the library's clock, link speed, enumeration with user ids, and the
// transport table.
#include "core/camera.h"
#include "usb30_fixture.h"

namespace usb30test {
namespace {

using usbtest::usb_machinery_idle;

// One row of OpenCases: the camera to add, a fault to arm before the open (or nullptr), and what
// the open must then show. The time bounds and ready_polls are checked for every row; bulk and
// below_super only matter where opens is true.
struct OpenCase {
    const char* what;
    Usb30CameraConfig config;
    void (*fault)(Usb30Camera& camera);
    bool opens;
    int bulk, below_super;
    int ready_polls; // 0xC1 requests the open made
    uint64_t min_ms; // injected time the open took at least
    uint64_t max_ms; // ... and at most
};

// Works on its own copy of the configuration, so it can wrap firmware() or another helper directly
// inside a table row.
Usb30CameraConfig high_speed(Usb30CameraConfig c) {
    c.super_speed = false;
    return c;
}

// The camera answers "not ready" this many times before it is ready, so an open makes polls + 1
// requests: 5 gives 6.
Usb30CameraConfig ready_after(Usb30CameraConfig c, int polls) {
    c.ready_after = polls;
    return c;
}

TEST_F(Usb30Test, OpenCases) {
    // The bounds show the pace of the polling: five unsuccessful polls take at least 50 ms and
    // 1000 take at least 10000 ms, about 10 ms each. Running out of polls still opens the camera,
    // while a ready request that fails does not. A reply that never comes costs about 1000 ms
    // before the open moves on or gives up.
    const OpenCase cases[] = {
        {"framed 2.7 on SuperSpeed", firmware(2, 7, true), nullptr, true, 1, 0, 1, 0, 50},
        {"framed 3.0", firmware(3, 0, true), nullptr, true, 1, 0, 1, 0, 50},
        {"control-only 2.6", firmware(2, 6, false), nullptr, true, 0, 0, 1, 0, 50},
        {"framed 2.7 on a high-speed link", high_speed(firmware(2, 7, true)), nullptr, true, 1, 1, 1, 0, 50},
        {"ready after 5 polls", ready_after(firmware(2, 7, true), 5), nullptr, true, 1, 0, 6, 50, 100},
        {"never ready: opens after the wait", ready_after(firmware(2, 7, true), Usb30CameraConfig::kNeverReady),
         nullptr, true, 1, 0, 1000, 10000, 10100},
        {"a lost probe reply falls back to control requests", firmware(2, 7, true),
         [](Usb30Camera& c) { c.fail_requests(0xB6); }, true, 0, 0, 1, 1000, 1100},
        {"a failing ready request (its reply never comes)", firmware(2, 7, true),
         [](Usb30Camera& c) { c.fail_requests(0xC1); }, false, 0, 0, 0, 1000, 1100},
        {"a failing second probe", firmware(2, 6, false), [](Usb30Camera& c) { c.fail_requests(0xB6, 1); }, false, 0, 0,
         0, 0, 50},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Usb30Camera> camera;
        const int dev = Usb30Camera::add(c.config, &camera);
        // Armed after the camera is added and before the open, so that it hits the open's own
        // requests.
        if (c.fault) c.fault(*camera);
        // Both readings come from the virtual clock, so the bounds limit injected time and a slow
        // test machine cannot break them.
        const uint64_t before = virtual_ms();
        void* opened = OpenDeviceUSB30(tqsim::usb_id(dev));
        const uint64_t took = virtual_ms() - before;
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        EXPECT_EQ(camera->ready_polls(), c.ready_polls);
        if (!c.opens) {
            // A failed open returns the no_transport() marker, which has to be compared as such
            // and not with nullptr. The row ends here because there is no context to look into.
            EXPECT_EQ(opened, no_transport());
            EXPECT_TRUE(usb_machinery_idle()) << "a failed open leaves nothing behind";
            EXPECT_EQ(tqsim::open_handles(dev), 0);
            tqsim::remove(dev);
            continue;
        }
        // Must stop the test on failure: the cast below would otherwise treat the marker as a
        // context.
        ASSERT_NE(opened, no_transport());
        auto* ctx = static_cast<tUSB30CTX*>(opened);
        EXPECT_EQ(ctx->bulk, c.bulk);
        EXPECT_EQ(ctx->below_super, c.below_super);
        // The version is stored minor first, so firmware 2.7 gives version[0] = 7 and version[1] =
        // 2.
        EXPECT_EQ(ctx->version[0], c.config.firmware_minor);
        EXPECT_EQ(ctx->version[1], c.config.firmware_major);
        EXPECT_EQ(ctx->id, tqsim::usb_id(dev));
        EXPECT_NE(ctx->lock, nullptr);
        EXPECT_EQ(ctx->instance_path[0], '\0');
        EXPECT_EQ(CloseDeviceUSB30(opened), 0);
        EXPECT_TRUE(usb_machinery_idle());
        tqsim::remove(dev);
    }
    // The marker may be passed to close; it is answered with 1, where a real context gives 0.
    EXPECT_EQ(CloseDeviceUSB30(no_transport()), 1);
}

TEST_F(Usb30Test, ControlOnlyFirmwareGetsOneByteWhereThereIsNoData) {
    std::shared_ptr<Usb30Camera> camera;
    const int dev = Usb30Camera::add(firmware(2, 6, false), &camera);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    // The framed probe went to the bulk endpoint and was not answered; every later request is a
    // control request.
    for (const Command& c : camera->commands())
        EXPECT_FALSE(c.framed) << std::hex << int(c.request);
    EXPECT_EQ(StartDataStreamUSB30(o.h, 0, nullptr), 0);
    EXPECT_EQ(StopDataStreamUSB30(o.h), 0);
    std::vector<uint8_t> seen;
    for (const WireEntry& e : vendor_requests(dev)) {
        const SetupOf s(e);
        seen.push_back(s.request);
        // These commands carry no data when framed, but as control requests they go out with a
        // length of 1. Type 0x40 is a vendor request from host to device.
        if (s.request == 0xB6 || (s.request >= 0xD1 && s.request <= 0xD3)) {
            EXPECT_EQ(s.type, 0x40);
            EXPECT_EQ(s.length, 1) << "request " << std::hex << int(s.request);
        }
    }
    // The test stream's start stops the image stream first: the controller runs one at a time.
    EXPECT_EQ(seen, (Bytes{0xB6, 0xC1, 0xC0, 0xD1, 0xD2, 0xD3}));
}

TEST_F(Usb30Test, ListingOnlyDevicesAreListedButNotOpened) {
    const int old_product = Usb30Camera::add_listing_only(0x6C3A, 0x3000);
    const int boot_loader = Usb30Camera::add_listing_only(0x04B4, 0x00F3);
    const int camera = Usb30Camera::add(Usb30CameraConfig::kd2c());
    uint16_t ids[16] = {};
    // Listing does not depend on being able to open: all three devices are returned, in the order
    // they were added.
    ASSERT_EQ(GetDeviceListUSB30(ids, 16), 3u);
    EXPECT_EQ(ids[0], tqsim::usb_id(old_product));
    EXPECT_EQ(ids[1], tqsim::usb_id(boot_loader));
    EXPECT_EQ(ids[2], tqsim::usb_id(camera));
    for (int dev : {old_product, boot_loader}) {
        // Clearing the log ties the one claim and one release below to this device's open attempt.
        tqsim::clear_wire_log();
        EXPECT_EQ(OpenDeviceUSB30(tqsim::usb_id(dev)), no_transport());
        EXPECT_EQ(tqsim::wire_log(Wire::Claim, dev).size(), 1u);
        EXPECT_EQ(tqsim::wire_log(Wire::Release, dev).size(), 1u) << "the interface is released";
        EXPECT_EQ(tqsim::open_handles(dev), 0);
        EXPECT_TRUE(usb_machinery_idle());
    }
    EXPECT_EQ(OpenDeviceUSB30(0x0F0F), no_transport()) << "no such device";
}

TEST_F(Usb30Test, EnumerationListsCamerasWithTheirUserIds) {
    Usb30CameraConfig damaged = Usb30CameraConfig::kd2c(0x13380091, "hidden");
    // Version 3 fails the information page check, which accepts 1 and 2. This camera is added
    // between two good ones to show that it leaves no gap: index 1 is the camera added third.
    damaged.info.version = 3;
    Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380082, "Line 3 camera"));
    Usb30Camera::add(damaged);
    Usb30CameraConfig no_record = Usb30CameraConfig::kd2c(0x13380090);
    // A missing user id record is not an error: the camera is still listed, with an empty user id.
    no_record.user_id_record = false;
    Usb30Camera::add(no_record);

    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    ASSERT_EQ(count, 2u) << "the camera whose information page has version 3 is not listed";
    const struct {
        uint32_t serial;
        const char* user_id;
    } want[] = {{0x13380082, "Line 3 camera"}, {0x13380090, ""}};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serial = 0, kind = 0;
        EXPECT_EQ(kvGetDevice(i, &serial), 0);
        EXPECT_EQ(serial, want[i].serial);
        EXPECT_EQ(kvGetModelFamilyById(i, &kind), 0);
        EXPECT_EQ(kind, 5u);
        char user_id[1024];
        // Filled with 'x' so that the empty user id passes only if the call itself writes the
        // terminator.
        memset(user_id, 'x', sizeof user_id);
        EXPECT_EQ(kvGetDeviceUserIDById(i, user_id, sizeof user_id), 0);
        EXPECT_STREQ(user_id, want[i].user_id);
        char path[1024];
        EXPECT_EQ(kvGetDeviceInstancePathById(i, path, sizeof path), 0);
        EXPECT_STREQ(path, "");
    }

    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x13380082, &h), 0);
    uint32_t code = 0;
    EXPECT_EQ(kvGetModelName(h, &code), 0);
    // The model code is four characters packed into the integer, read here in memory order; there
    // is no terminator, hence the explicit length of 4.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&code), 4), "KD2C");
    auto* d = static_cast<_DEVICE*>(h);
    EXPECT_EQ(d->interface_kind, kInterfaceUSB30);
    // The device and its transport context share one mutex, so holding either name locks both.
    EXPECT_EQ(d->resource_mutex, usb30_context(d)->lock);
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_EQ(kvInitialize(nullptr, 0x13380091, &h), 56) << "not listed, not opened";
}

TEST_F(Usb30Test, DefaultSetUpHoldsAKD2CAKDEVAKD3CAKDNOAndAColourKD2C) {
    ASSERT_TRUE(tqsim::install_setup("default"));
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    // Stops the test on any other count, as the loop below uses count to index the six serials.
    ASSERT_EQ(count, 6u);
    const uint32_t serials[] = {0x13370059, 0x13340250, 0x13320150, 0x13390350, 0x13300450, 0x13340551};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t listed = 0;
        EXPECT_EQ(kvGetDevice(i, &listed), 0);
        EXPECT_EQ(listed, serials[i]);
    }
    uint32_t serial = 0, kind = 0;
    // Index 1 is looked up again because kvInitialize below opens by serial number, not by index.
    EXPECT_EQ(kvGetDevice(1, &serial), 0);
    EXPECT_EQ(kvGetModelFamilyById(1, &kind), 0);
    EXPECT_EQ(kind, 5u);
    char user_id[64] = {};
    EXPECT_EQ(kvGetDeviceUserIDById(1, user_id, sizeof user_id), 0);
    EXPECT_STREQ(user_id, "KD2C sim");
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, serial, &h), 0);
    uint32_t code = 0;
    EXPECT_EQ(kvGetModelName(h, &code), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&code), 4), "KD2C");
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_EQ(kvGetDevice(2, &serial), 0);
    EXPECT_EQ(serial, 0x13320150u);
    // The KDEV reports the same family, 5, as the KD2C, so the family alone does not tell the two
    // apart; the user id does.
    EXPECT_EQ(kvGetModelFamilyById(2, &kind), 0);
    EXPECT_EQ(kind, 5u);
    EXPECT_EQ(kvGetDeviceUserIDById(2, user_id, sizeof user_id), 0);
    EXPECT_STREQ(user_id, "KDEV sim");
}

TEST_F(Usb30Test, TableHoldsEverySlotButTheBlockPairAndTheCleanupHook) {
    open();
    const DeviceFtbl& t = h_->ftbl;
    // The table as its 26 slots in order: ReadBlock (5), WriteBlock (6) and the cleanup hook (25)
    // stay empty.
    void* slots[26];
    // Reads the table as plain pointers in declaration order. Adding, removing or moving a member
    // of DeviceFtbl shifts the slot numbers here, and a table of fewer than 26 pointers would be
    // read past its end.
    memcpy(slots, &t, sizeof slots);
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(slots[i] == nullptr, i == 5 || i == 6 || i == 25) << "slot " << i;
    // Starts at 7 so that the 0 expected below must have been written by the call.
    uint32_t version = 7;
    EXPECT_EQ(t.GetSYSVersion(h_, &version), 0);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(t.WriteQlet(h_, 0x4858, 1), 0);
    EXPECT_EQ(t.AcquireImage(h_, nullptr), 10);
    EXPECT_EQ(t.IsDeviceExist(h_), 0);
    EXPECT_TRUE(camera_->commands().empty()) << "nothing of this reached the camera";
}

} // namespace
} // namespace usb30test
