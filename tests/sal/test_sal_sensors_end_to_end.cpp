// The CMV2000, CMV300 and VITA1300 cameras through the core: brought up from their embedded timing texts,
// modes, windows and a lower bus speed, as the sensor link and the registers of the simulated cameras show.
#include <gtest/gtest.h>

#include "sal/sensor_fixture.h"

namespace saltest {
namespace {

struct Camera {
    SensorModel model;
    uint32_t clock;     // the text's, which mode 0 keeps on a SuperSpeed link
    int32_t slower;     // a bus speed in Mbit/s that gives mode 0 ...
    uint32_t at_slower; // ... this clock
};
const Camera kCameras[] = {{kKD2C, 48, 2520, 40}, {kKD3C, 43, 1250, 40}, {kKDNO, 62, 1015, 40}};

class SensorCameras : public SensorTest {
  protected:
    void bring_up(const SensorModel& m) {
        open_model(m);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
    }
    uint32_t clock_code() {
        uint32_t v = 0;
        EXPECT_EQ(kvGetExtention(h_, 1079, &v), 0);
        return v;
    }
};

TEST_F(SensorCameras, BringUpOnceAtTheTextsClockThenANewClockForALowerBusSpeed) {
    for (const Camera& c : kCameras) {
        SCOPED_TRACE(c.model.code);
        bring_up(c.model);
        EXPECT_EQ(link().dll_starts(), 1) << "the first mode keeps the clock of the bring-up";
        EXPECT_TRUE(link().trained());
        EXPECT_EQ(clock_code(), c.clock);
        EXPECT_EQ(camera()->XModeCurrent.dwOutWidth, static_cast<uint32_t>(camera()->modes[0].dwCx));

        ASSERT_EQ(kvSetBusSpeed(h_, c.slower), 0);
        ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
        EXPECT_EQ(clock_code(), c.at_slower);
        EXPECT_EQ(link().dll_starts(), 2) << "exactly one new bring-up";
        EXPECT_TRUE(link().trained());
        close();
        log_.reset();
        tqsim::remove(tqsim::Usb30Camera::devices().back());
    }
}

TEST_F(SensorCameras, Cmv2000HorizontalWindowNeedsItsCapability) {
    capabilities_ = 0x400;
    bring_up(kKD2C);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 64, 0, 1024, 1088), 0);
    EXPECT_EQ(fpga(50), 64);
    EXPECT_EQ(fpga(51), 0x8000 | (64 + 1024 - 1));
    close();
    log_.reset();
    tqsim::remove(tqsim::Usb30Camera::devices().back());

    capabilities_ = 0;
    bring_up(kKD2C);
    EXPECT_EQ(kvSetMode(h_, 1000, 0, 64, 0, 1024, 1088), KV_ERR_INVALID_ARG);
}

TEST_F(SensorCameras, VitaAndCmv300Windows) {
    bring_up(kKDNO);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 16, 0, 1024, 1024), 0);
    EXPECT_EQ(sensor(256), ((16 + 1024) / 8 - 1) << 8 | 16 / 8);
    ASSERT_EQ(kvSetMode(h_, 1000, 2, 0, 0, 0, 0), 0);
    EXPECT_EQ(sensor(192) & 0x80, 0x80) << "2x2 subsampling";
    EXPECT_EQ(fpga(104), 0x20);
    close();
    log_.reset();
    tqsim::remove(tqsim::Usb30Camera::devices().back());

    bring_up(kKD3C);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 32, 640, 400), 0);
    EXPECT_EQ(sensor(3) | sensor(4) << 8, 32);
    EXPECT_EQ(sensor(1) | sensor(2) << 8, 400);
}

} // namespace
} // namespace saltest
