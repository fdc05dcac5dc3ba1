// kf and kh cameras through the shared library's kv interface: simulated KF9P and KF9J cameras brought up,
// described, switched between modes and frame rates and switched off at the last close; the virtual kh
// cameras brought up without a USB request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "support/status_thread_wait.h"
#include "tqcam/kv.h"

namespace {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqtest::eventually;

class KfEndToEnd : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        char tmpl[] = "/tmp/tqcam_kf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TQCAM_RESOURCES", (dir_ + "/").c_str(), 1);
    }
    void TearDown() override {
        rmdir(dir_.c_str());
        SimTest::TearDown();
    }
    std::string dir_;
};

struct Model {
    const char* name;
    uint32_t serial;
    uint16_t bcd;
    int modes;
    uint32_t width0, width1; // output widths of modes 0 and 1
    uint8_t sensor;
    uint16_t hblank, vblank; // blanking registers
    // At half the rate of mode 0 the frame grows by vertical blanking: the line is at its longest already
    // (the MT9P031's horizontal blanking ends at 4095). Otherwise the line grows first.
    bool vertical;
    uint16_t enable, disabled; // the output or reset register and its value when off
};

const Model kModels[] = {
    {"KF9P (KF9P.TM)", 0x13370059, 3, 7, 2592, 1296, 0x48, 0x05, 0x06, true, 0x07, 0x1F80},
    {"KF9P (KF9PS.TM)", 0x13380058, 5, 7, 2592, 1296, 0x48, 0x05, 0x06, false, 0x07, 0x1F80},
    {"KF9J (KF_MT9J003.TM)", 0x13380059, 7, 3, 3664, 1832, 0x10, 0x1148, 0x114A, false, 0x301A, 0x1010},
};

TEST_F(KfEndToEnd, CameraIsBroughtUpTakesModesAndIsSwitchedOff) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        std::shared_ptr<Usb20Camera> sim;
        Usb20CameraConfig config = Usb20CameraConfig::ready(m.bcd);
        config.serial = m.serial;
        const int dev = Usb20Camera::add(config, &sim);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(nullptr, m.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        int32_t family = -1;
        ASSERT_EQ(kvGetModelFamily(h, &family), 0);
        EXPECT_EQ(family, 2);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; })) << "mode 0 applied";
        EXPECT_EQ(sim->sensor_window().width, m.width0);
        if (m.sensor == 0x48) {
            EXPECT_TRUE(sim->sensor_window().runs);
        }

        for (int i = 0; i < m.modes; ++i) {
            KVMODE d{};
            EXPECT_EQ(kvGetModeDescriptor(h, static_cast<uint32_t>(i), &d), 0) << i;
        }
        KVMODE d{};
        EXPECT_EQ(kvGetModeDescriptor(h, static_cast<uint32_t>(m.modes), &d), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetMode(h, 1000, static_cast<uint32_t>(m.modes), 0, 0, 0, 0), KV_ERR_INVALID_ARG);

        ASSERT_EQ(kvSetMode(h, 1000, 1, 0, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        const tqsim::SensorWindow w = sim->sensor_window();
        EXPECT_EQ(w.width, m.width1);
        EXPECT_EQ(w.bin_x, 2u);
        EXPECT_EQ(w.bin_y, 2u);
        float t[4] = {}, fps = 0;
        ASSERT_EQ(kvGetModeTiming(h, &t[0], &t[1], &t[2], &t[3]), 0);
        ASSERT_EQ(kvGetFPS(h, &fps), 0);
        ASSERT_GT(t[3], 0.0f);
        EXPECT_FLOAT_EQ(fps, 1.0f / t[3]);

        // Mode 0 at half its rate, the same exposure: more blanking.
        ASSERT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        ASSERT_EQ(kvGetFPS(h, &fps), 0);
        const uint16_t line = sim->i2c_register(m.sensor, m.hblank), frame = sim->i2c_register(m.sensor, m.vblank);
        ASSERT_EQ(kvSetFPS(h, fps / 2), 0);
        ASSERT_EQ(kvSetExposure(h, 1000), 0);
        const uint16_t grows = m.vertical ? m.vblank : m.hblank;
        const uint16_t before = m.vertical ? frame : line;
        EXPECT_TRUE(eventually([&] { return sim->i2c_register(m.sensor, grows) > before; }))
            << "blanking register " << grows << " stays at " << before;
        float half = 0;
        ASSERT_EQ(kvGetFPS(h, &half), 0);
        EXPECT_FLOAT_EQ(half, fps / 2);

        EXPECT_EQ(kvStartAcquisition(h), KV_ERR_NOT_SUPPORTED) << "the kf worker is not in this build";
        EXPECT_EQ(kvUninitialize(h), 0);
        EXPECT_EQ(sim->i2c_register(m.sensor, m.enable), m.disabled) << "the last close switches the sensor off";
        tqsim::remove(dev);
    }
}

TEST_F(KfEndToEnd, VirtualKhCamerasComeUpWithoutAUsbRequest) {
    const struct {
        const char* name;
        uint32_t serial;
    } cameras[] = {{"KH04", 0x570057}, {"KH13", 0x540054}, {"KH50", 0x520052}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        int32_t family = -1;
        ASSERT_EQ(kvGetModelFamily(h, &family), 0);
        EXPECT_EQ(family, 3);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; })) << "mode 0 applied";
        SETMODE r{};
        r.wVersion = 1;
        r.wSize = sizeof r;
        r.dwMode = 99;
        ASSERT_EQ(kvGetModeEx(h, &r), 0);
        EXPECT_EQ(r.dwMode, 0u);
        KVMODE d{};
        EXPECT_EQ(kvGetModeDescriptor(h, 0, &d), 0);
        EXPECT_EQ(kvUninitialize(h), 0);
    }
    EXPECT_TRUE(tqsim::wire_log().empty());
}

} // namespace
