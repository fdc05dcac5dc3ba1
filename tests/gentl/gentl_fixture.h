// The producer's white-box fixture: the fake backend in place, the library closed before and after each test,
// and helpers that open a tree.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"

namespace gentl_test {

// Cameras with the traits the tests need: hexadecimal letters in the id, colour and mono, both transports, and
// a key no row knows.
constexpr uint32_t kMonoUsb3 = 0xABC20050;   // "TQ-KDEV Mono" on "USB3", id "abc20050"
constexpr uint32_t kColourUsb3 = 0x0DE40051; // "TQ-KD2C Color" on "USB3", mosaic 5
constexpr uint32_t kColourUsb2 = 0x13370059; // "TQ-89 Color" (a KF9P) on "UVC", mosaic 2
constexpr uint32_t kUnknownKey = 0x000000EE;

// Sends stderr to /dev/null while it lives (tests that make thousands of log lines).
class QuietStderr {
  public:
    QuietStderr() {
        fflush(stderr);
        saved_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_;
};

class GentlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake().reset();
        fake().install();
        close_library();
    }
    void TearDown() override {
        close_library();
        EXPECT_EQ(gentl::registered_handles(), 0u) << "every record left the registry";
        EXPECT_EQ(fake().open_handles(), 0u) << "every camera was closed";
        fake().uninstall();
    }
    static void close_library() {
        if (gentl::lib().initialised) GCCloseLib();
    }
    static FakeBackend& fake() { return FakeBackend::instance(); }

    static size_t add(uint32_t serial, const char* name = "TQ-KDEV Mono", const char* type = "USB3.0", int colour = 0) {
        FakeCamera c;
        c.serial = serial;
        c.device_name = name;
        c.device_type = type;
        c.iscolor = colour;
        return fake().add_camera(c);
    }
    // GCInitLib and TLOpen.
    static TL_HANDLE open_system() {
        EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        TL_HANDLE tl = nullptr;
        EXPECT_EQ(TLOpen(&tl), GC_ERR_SUCCESS);
        return tl;
    }
    // Opens an interface and lists its devices.
    static IF_HANDLE open_interface(TL_HANDLE tl, const char* id) {
        IF_HANDLE iface = nullptr;
        EXPECT_EQ(TLOpenInterface(tl, id, &iface), GC_ERR_SUCCESS);
        EXPECT_EQ(IFUpdateDeviceList(iface, nullptr, 0), GC_ERR_SUCCESS);
        return iface;
    }
    static std::string id_of(uint32_t serial) {
        char text[16];
        snprintf(text, sizeof text, "%x", serial);
        return text;
    }
    static DEV_HANDLE open_device(IF_HANDLE iface, uint32_t serial, DEVICE_ACCESS_FLAGS flags = DEVICE_ACCESS_CONTROL) {
        DEV_HANDLE dev = nullptr;
        EXPECT_EQ(IFOpenDevice(iface, id_of(serial).c_str(), flags, &dev), GC_ERR_SUCCESS);
        return dev;
    }
    static DS_HANDLE open_stream(DEV_HANDLE dev) {
        DS_HANDLE ds = nullptr;
        EXPECT_EQ(DevOpenDataStream(dev, "Stream1", &ds), GC_ERR_SUCCESS);
        return ds;
    }
    static std::string device_id(IF_HANDLE iface, uint32_t index) {
        char id[256] = {};
        size_t size = sizeof id;
        return IFGetDeviceID(iface, index, id, &size) == GC_ERR_SUCCESS ? std::string(id) : std::string("-");
    }
    static int param_int(size_t camera, const char* name) {
        Value v;
        return fake().get_param(camera, name, &v) && std::holds_alternative<int>(v) ? std::get<int>(v) : -12345;
    }
};

} // namespace gentl_test
