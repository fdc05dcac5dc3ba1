// Fixture of the sensor abstraction layer's tests: a simulated KD2C opened with kvInitialize (so the core
// has bound it, sensor type 3), its model for registers and the wire, and shortcuts to its SAL context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"
#include "transport/usb_sim_fixture.h"

namespace saltest {

using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x13380082;

class SalTest : public usbtest::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true); // a failed framed command gets no reply
    }
    void TearDown() override {
        close();
        UsbSimTest::TearDown();
    }
    // Plugs in a KD2C whose sensor speaks `sensor_format` and opens it; the command log starts empty.
    void open(int sensor_format = 1) {
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
        config.sensor_format = sensor_format;
        Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        sim_->clear_commands();
    }
    void close() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
    }
    _CAMERA* camera() const { return h_->camera; }
    SAL_ctx_t* ctx() const { return &h_->sal; }
    KdSalContext& io() const { return kd_sal(h_->camera); }
    SAL_Handlers& slots() const { return *SAL_GetHandlers(h_); }
    SensorFtbl30& sensors() const { return usb30_context(h_)->sensors; }
    // The data bytes of the commands with this request code, in order.
    std::vector<Bytes> sent(uint8_t request) {
        std::vector<Bytes> out;
        for (const Usb30Camera::Command& c : sim_->commands(request))
            out.push_back(c.data);
        return out;
    }
    // The FPGA register writes the camera received, as {register, value}.
    std::vector<std::pair<int, int>> fpga_writes() {
        std::vector<std::pair<int, int>> out;
        for (const Bytes& d : sent(kU3FpgaWrite))
            out.push_back({d[0] & 0x7F, d[1] << 8 | d[2]});
        return out;
    }

    std::shared_ptr<Usb30Camera> sim_;
    _DEVICE* h_ = nullptr;
};

} // namespace saltest
