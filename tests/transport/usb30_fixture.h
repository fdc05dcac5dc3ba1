// Fixture for tests of the USB 3.0 transport against the simulated camera: a transport context
// opened the way enumeration opens one, and the commands the camera received.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"
#include "usb_sim_fixture.h"

namespace usb30test {

using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;
using tqsim::Wire;
using tqsim::WireEntry;
using Command = tqsim::Usb30Camera::Command;
using Bytes = std::vector<uint8_t>;

using usbtest::SetupOf;
using usbtest::vendor_requests;
using usbtest::virtual_ms;

using Opened = usbtest::OpenedDevice<tUSB30CTX, OpenDeviceUSB30, DUSB30_InitFtbl, kInterfaceUSB30>;

// A KD2C with this controller firmware.
inline Usb30CameraConfig firmware(uint8_t major, uint8_t minor, bool framed, int sensor_format = 1,
                                  uint32_t serial = 0x13380082) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c(serial);
    c.firmware_major = major;
    c.firmware_minor = minor;
    c.framed = framed;
    c.sensor_format = sensor_format;
    return c;
}

// The request codes of a list of commands, in order.
inline Bytes codes(const std::vector<Command>& commands) {
    Bytes out;
    for (const Command& c : commands)
        out.push_back(c.request);
    return out;
}

inline std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

class Usb30Test : public usbtest::UsbSimTest {
  protected:
    void TearDown() override {
        opened_.reset();
        UsbSimTest::TearDown();
    }
    // Plugs a camera in and opens its transport context; the camera's command log starts empty.
    void open(const Usb30CameraConfig& config = Usb30CameraConfig::kd2c()) {
        dev_ = Usb30Camera::add(config, &camera_);
        opened_ = std::make_unique<Opened>(tqsim::usb_id(dev_));
        ASSERT_TRUE(*opened_);
        h_ = opened_->h;
        camera_->clear_commands();
        tqsim::clear_wire_log();
    }
    void close() {
        opened_.reset();
        h_ = nullptr;
    }
    tUSB30CTX* ctx() const { return opened_->ctx(); }

    int dev_ = 0;
    std::shared_ptr<Usb30Camera> camera_;
    std::unique_ptr<Opened> opened_;
    _DEVICE* h_ = nullptr;
};

} // namespace usb30test
