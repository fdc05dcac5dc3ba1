// What the tests of both USB transports against the simulator share: a virtual clock for the long
// waits, a Resources folder of their own, vendor requests read from the wire log, and a check that
// nothing of the USB machinery is left behind.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/device.h"
#include "platform/platform.h"
#include "sim/core/sim_fixture.h"
#include "sim/core/sim_platform_clock.h"
#include "support/virtual_clock.h"
#include "transport/usb_common.h"

namespace usbtest {

using tqsim::Wire;
using tqsim::WireEntry;

// Sleeps advance time at once; the simulator's delays run on the same clock.
using tqtest::g_virtual_us;
using tqtest::kVirtualClock;

inline uint64_t virtual_ms() {
    return g_virtual_us.load() / 1000;
}

// The setup packet of a control wire entry.
struct SetupOf {
    explicit SetupOf(const WireEntry& e)
        : type(e.setup[0]), request(e.setup[1]), value(static_cast<uint16_t>(e.setup[2] | e.setup[3] << 8)),
          index(static_cast<uint16_t>(e.setup[4] | e.setup[5] << 8)),
          length(static_cast<uint16_t>(e.setup[6] | e.setup[7] << 8)) {}
    uint8_t type, request;
    uint16_t value, index, length;
};

// Vendor control requests of a device in the wire log, in order.
inline std::vector<WireEntry> vendor_requests(int device) {
    std::vector<WireEntry> out;
    for (const WireEntry& e : tqsim::wire_log(Wire::Control, device))
        if ((e.setup[0] & 0x60) == 0x40) out.push_back(e);
    return out;
}

// Nothing of the USB machinery is in use: no registry entry, no use, no context, no event thread.
inline bool usb_machinery_idle() {
    UsbLock hold;
    for (libusb_device_handle* d : usbDevs)
        if (d) return false;
    return usb_usage == 0 && usb_ctx == nullptr && usb_event_thread_running() == 0;
}

// The little-endian 32-bit word at an offset of a buffer.
inline uint32_t word_at(const void* buffer, size_t offset) {
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t*>(buffer) + offset, 4);
    return v;
}

// A transport context opened the way enumeration opens one, with a handle around it that is not
// bound to a camera context.
template <class Context, void* (*Open)(uint16_t), _DEVICE* (*Fill)(_DEVICE*), uint8_t Kind> struct OpenedDevice {
    explicit OpenedDevice(uint16_t id) {
        void* ctx = Open(id);
        if (ctx == no_transport()) return;
        h = static_cast<_DEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(_DEVICE)));
        h->transport = ctx;
        h->marker = kDeviceMarker;
        h->interface_kind = Kind;
        h->resource_mutex = static_cast<Context*>(ctx)->lock;
        Fill(h);
        device_register(h);
    }
    ~OpenedDevice() {
        if (!h) return;
        device_unregister(h);
        h->ftbl.CloseDevice(h->transport);
        free(h);
    }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    explicit operator bool() const { return h != nullptr; }
    Context* ctx() const { return static_cast<Context*>(h->transport); }
    _DEVICE* h = nullptr;
};

class UsbSimTest : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // A child process that a test runs (and may kill) works in its parent's folder, which the parent removes.
        if (const char* parent = getenv(kParentResources)) {
            dir_ = parent;
            own_dir_ = false;
        } else {
            char tmpl[] = "/tmp/tqcam_usb_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
        }
        setenv("TQCAM_RESOURCES", (dir_ + "/").c_str(), 1);
        platform_set_clock(&kVirtualClock);
        tqsim::bind_clock_to_platform();
    }
    void TearDown() override {
        {
            UsbLock hold;
            EXPECT_EQ(usb_usage, 0) << "a USB use is left";
            EXPECT_EQ(usb_ctx, nullptr) << "the USB context is left";
            EXPECT_EQ(usb_event_thread_running(), 0);
            for (libusb_device_handle* d : usbDevs)
                EXPECT_EQ(d, nullptr) << "a registry entry is left";
        }
        platform_set_clock(nullptr);
        for (const std::string& f : written_)
            unlink((dir_ + "/" + f).c_str());
        if (own_dir_) rmdir(dir_.c_str());
        SimTest::TearDown();
    }
    // The environment entry that gives a child process this test's folder.
    std::string child_resources() const { return std::string(kParentResources) + "=" + dir_; }
    void write_resource(const std::string& file, const std::string& text) {
        std::ofstream(dir_ + "/" + file, std::ios::binary) << text;
        written_.push_back(file);
    }
    static constexpr const char* kParentResources = "TQ_TEST_PARENT_RESOURCES";
    std::string dir_;
    bool own_dir_ = true;
    std::vector<std::string> written_;
};

} // namespace usbtest
