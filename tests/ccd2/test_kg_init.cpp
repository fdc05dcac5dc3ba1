// kg hardware initialisation on the simulated link-board camera: the device state by firmware, config.ini's
// PPTB, the packet size by link speed, the sensor enable, a null text, a second call, a reader error, and the
// mode-0 program a first initialisation leaves in the camera.
#include <gtest/gtest.h>

#include <string>

#include "ccd2/families.h"
#include "ccd2/kg_family.h"
#include "ccd2/kg_fixture.h"
#include "support/capture_stderr.h"
#include "transport/usb30.h"

namespace kgtest {
namespace {

class KgInit : public KgSimTest {
  protected:
    // The fixture's camera of this configuration, its commands so far forgotten.
    void plug(tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial)) {
        KgSimTest::plug(config);
        if (kg_) kg_->usb().clear_commands();
    }
    int init(const char* text) { return kg_InitHardware(h_, camera(), const_cast<char*>(text)); }
    int init() { return init(text_.c_str()); }
    void unplug() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
        if (kg_) tqsim::remove(kg_->device());
        kg_.reset();
    }
    const std::string text_ = g814();
};

TEST_F(KgInit, DeviceStateByFirmware) {
    struct Case {
        const char* name;
        uint16_t state;
        uint8_t major, minor;
        int stop_write_fails; // the stop's write of register 2 (and the clear after it) fail
        int rc;
    } cases[] = {
        {"start state", 0, 2, 7, 0, 0},
        {"left streaming, stop clears it", 1, 2, 5, 0, 0},
        {"stop write lost, 2.7 clears", 1, 2, 7, 1, 0},
        {"stop write lost, 3.0 clears", 1, 3, 0, 1, 0},
        {"stop write lost, 2.5 resets", 1, 2, 5, 1, 55},
        {"clear fails", 1, 2, 7, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial);
        config.device_state = c.state;
        config.firmware_major = c.major;
        config.firmware_minor = c.minor;
        plug(config);
        if (c.stop_write_fails) kg_->usb().fail_requests(kU3FpgaWrite, c.stop_write_fails);
        tqtest::CaptureStderr err;
        EXPECT_EQ(init(), c.rc);
        EXPECT_EQ(camera()->bHardwareInitialised, c.rc == 0 ? 1 : 0);
        const bool reset = c.rc == 55;
        EXPECT_EQ(kg_->usb().resets(), reset ? 1 : 0) << "the reset request 0xFF";
        EXPECT_EQ(err.text().find("Error: kd_InitHardware unknown device state - reset started") != std::string::npos,
                  reset)
            << err.text();
        if (reset) {
            // The camera comes back in its start state: the next open brings it up.
            kg_->usb().set_fpga_register(kKgRegDeviceState, 0);
            EXPECT_EQ(init(), 0);
        }
        if (c.rc == 0) {
            EXPECT_EQ(kg_->usb().fpga_register(kKgRegDeviceState), 0);
        }
        unplug();
    }
}

TEST_F(KgInit, UnreadableDeviceStateAnswers2) {
    plug();
    kg_->usb().fail_requests(kU3FpgaRead);
    EXPECT_EQ(init(), 2);
    EXPECT_EQ(camera()->bHardwareInitialised, 0);
}

TEST_F(KgInit, PacketsPerTransferFromConfigIni) {
    const struct {
        const char* ini;
        int pptb;
        bool logged;
    } cases[] = {{nullptr, 1024, false},     {"PPTB=1234\n", 1024, false}, {"PPTB=1\n", 1, false},
                 {"PPTB=512\n", 512, false}, {"PPTB=0\n", 1024, true},     {"PPTB=1025\n", 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "absent");
        write_resource("config.ini", std::string("[BrimCode\\kv77api]\n") + (c.ini ? c.ini : ""));
        plug();
        tqtest::CaptureStderr err;
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(camera()->iPPTB, c.pptb);
        EXPECT_EQ(err.text().find("PPTB") != std::string::npos, c.logged) << err.text();
        unplug();
    }
}

TEST_F(KgInit, PacketSizeByLinkSpeed) {
    for (bool super : {true, false}) {
        SCOPED_TRACE(super);
        tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial);
        config.super_speed = super;
        plug(config);
        ASSERT_EQ(init(nullptr), 0) << "a null text sets the packet size too";
        EXPECT_EQ(camera()->iChunk, super ? 1024 : 512);
        unplug();
    }
}

TEST_F(KgInit, FirstInitEnablesTheSensorAndLeavesAModeZeroProgram) {
    plug();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(camera()->bHardwareInitialised, 1);
    EXPECT_EQ(camera()->iBusSpeed, kKgBusSpeed);
    EXPECT_EQ(camera()->dwRingSize, 4u);
    EXPECT_EQ(nb_state(camera())->pivSelector, 3);
    EXPECT_EQ(camera()->bTimingText, 1);
    EXPECT_EQ(camera()->dwOutBits, 12u);
    EXPECT_EQ(camera()->bEdgeRepair, 1);
    EXPECT_EQ(camera()->bModeChanged, 1);
    // The register writers are installed, and the sensor enable reached the camera over the link board.
    EXPECT_NE(nb_writers(h_)->FR18_Write, nullptr);
    EXPECT_GT(kg_->frames(), 0);
    // Mode 0 was requested: its program reaches the camera with the first camera update.
    EXPECT_EQ(camera()->XModeCurrent.dwModeIndex, 0u);
    EXPECT_GE(kg_->programs(), 1);
}

TEST_F(KgInit, SecondCallOnlyRefreshesTheSwitches) {
    plug();
    ASSERT_EQ(init(), 0);
    const int32_t requests = camera()->iSetMode;
    camera()->bModeChanged = 0;
    camera()->dwOutBits = 0;
    kg_->usb().clear_commands();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(camera()->iSetMode, requests) << "no SetMode";
    EXPECT_TRUE(kg_->usb().commands().empty()) << "nothing sent";
    EXPECT_EQ(camera()->bModeChanged, 1);
    EXPECT_EQ(camera()->dwOutBits, 12u);
}

TEST_F(KgInit, NullTextSkipsTheTextAndTheSensor) {
    plug();
    WriterLog::install(h_);
    EXPECT_EQ(init(nullptr), 0);
    EXPECT_EQ(camera()->bHardwareInitialised, 1);
    EXPECT_TRUE(WriterLog::calls().empty()) << "no sensor enable";
}

TEST_F(KgInit, ReaderErrorLeavesTheContextUninitialised) {
    plug();
    const int rc = init("@@ not a timing text\n");
    EXPECT_NE(rc, 0);
    EXPECT_EQ(camera()->bHardwareInitialised, 0);
    // The next open runs the whole initialisation again.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(camera()->bHardwareInitialised, 1);
}

} // namespace
} // namespace kgtest
