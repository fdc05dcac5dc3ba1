// The CMV2000, CMV300 and VITA1300 cameras through the core: brought up from their embedded timing texts,
// modes, windows and a lower bus speed, as the sensor link and the registers of the simulated cameras show.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sal/sensor_fixture.h"
#include "sim/parts/kd_frame_source.h"

namespace saltest {
namespace {

struct Camera {
    SensorModel model;
    uint32_t clock;     // the text's, which mode 0 keeps on a SuperSpeed link
    int32_t slower;     // a bus speed in Mbit/s that gives mode 0 ...
    uint32_t at_slower; // ... this clock
};
constexpr SensorModel kKD4C{"KD4C", SensorLink::Kind::Cmv2000, 1}; // the CMV4000 through the CMV2000 driver
const Camera kCameras[] = {{kKD2C, 48, 2520, 40}, {kKD4C, 48, 2530, 40}, {kKD3C, 43, 1250, 40}, {kKDNO, 62, 1015, 40}};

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

// The next field of the ring, or null after 30 s without one (a bound that only ends a failing test).
FLD* next_field(_DEVICE* h) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (kvWaitForField(h, 1000) != 0) continue;
        FLD* f = nullptr;
        if (kvAcquireField(h, &f) == 0 && f) return f;
    }
    return nullptr;
}

TEST_F(SensorCameras, VitaFramesCarryTheModelsBlackLevelAtTheSensorTemperature) {
    open_model(kKDNO);
    sim_->set_temperature(45 * 16 << 4);
    ASSERT_EQ(kvInitializeHardware(h_), 0);
    ASSERT_EQ(kvSetMode(h_, 0, 0, 0, 0, 256, 64), 0);
    auto source = std::make_shared<tqsim::KdFrameSource>();
    source->set_geometry(camera()->XModeCurrent.dwOutWidth, camera()->XModeCurrent.dwOutLines);
    source->limit_frames(3);
    sim_->set_image_source(source);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    for (int i = 0; i < 3; ++i) {
        FLD* f = next_field(h_);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(kvUpdateFrame(h_, f), 0);
        const tFLW* frame = camera_local(h_)->current_frame;
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->data[1], tqsim::KdFrameSource::pattern(static_cast<uint64_t>(frame->frameWord), 2, 0) & 0xFF);
        // 8.36 - 0.043 x 45 at 8 bits without exposure: 6.425.
        EXPECT_NEAR(frame->blackLevel, 6.425, 1e-4);
        uint32_t level = 0;
        ASSERT_EQ(kvGetBlackLevel(h_, &level), 0);
        EXPECT_EQ(level, 6u);
    }
    EXPECT_EQ(kvStopAcquisition(h_), 0);
}

} // namespace
} // namespace saltest
