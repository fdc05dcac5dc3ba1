// The simulated KD2C (CMV2000), KD3C (CMV300), KDNO (VITA1300) and KD4C (CMV4000) through the kv interface:
// listed, brought up, their modes and windows streamed from the sensor link and checked against the sensor's
// pattern at its window registers, packed 10-bit frames, the software trigger and the model's black level.
#include <string>
#include <vector>

#include "cmos/kd.h"
#include "core/context.h"
#include "records/frame.h"
#include "sal/kd_frame_checks.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

using tqsim::SensorLink;

class CmvVitaEndToEnd : public SalTest {
  protected:
    void TearDown() override {
        if (h_) kvStopAcquisition(h_);
        SalTest::TearDown();
    }
    void bring_up(const Usb30CameraConfig& config) {
        Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, config.info.serial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
    }
    SensorLink& link() { return sim_->sensor_link(); }
    // The depth the FPGA sends the frames at (FPGA 8's low nibble).
    uint32_t fpga_depth() { return sim_->fpga_register(8) & 0x0F; }
    // Ten frames of the current request, each out_width x out_height from sensor column x0, row y0.
    void expect_frames(uint32_t out_width, uint32_t out_height, uint32_t x0, uint32_t y0, uint32_t skip = 1,
                       int frames = 10) {
        const uint32_t bits = fpga_depth();
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        for (int i = 0; i < frames; ++i) {
            ASSERT_NE(next_merged_frame(h_), nullptr) << "frame " << i;
            KVGETFRAMEEX f{};
            ASSERT_EQ(kvRetrieveFrameEx(h_, &f), 0);
            EXPECT_EQ(f.dwWidth, out_width);
            EXPECT_EQ(f.dwHeight, out_height);
            EXPECT_EQ(camera_local(h_)->current_frame->lostPackets, 0u);
            ASSERT_TRUE(matches_sensor_pattern(h_, out_width, out_height, x0, y0, skip, bits));
        }
        ASSERT_EQ(kvStopAcquisition(h_), 0);
    }
};

TEST_F(CmvVitaEndToEnd, EachCameraIsListedBroughtUpAndStreamsItsModesAndWindow) {
    struct Request {
        const char* name;
        uint32_t mode, x, y, width, height; // 0 size: the whole mode
        uint32_t out_width, out_height, skip;
    };
    struct Camera {
        Usb30CameraConfig config;
        std::vector<Request> requests;
        uint32_t clock;     // the text's, which mode 0 keeps on a SuperSpeed link
        int32_t slower;     // a bus speed in Mbit/s inside the sensor's (calibrated) clock range ...
        uint32_t at_slower; // ... and the clock it gives mode 0
    };
    Usb30CameraConfig kd2c = Usb30CameraConfig::kd2c_sensor();
    kd2c.capabilities = 0x400; // the FPGA cuts a horizontal window
    const Camera cameras[] = {
        {kd2c,
         {{"mode 0", 0, 0, 0, 0, 0, 2048, 1088, 1},
          {"mode 1", 1, 0, 0, 0, 0, 2048, 1088, 1},
          {"1024 wide at x 64", 0, 64, 0, 1024, 1088, 1024, 1088, 1}},
         48,
         2520,
         40},
        {Usb30CameraConfig::kd3c(),
         {{"mode 0", 0, 0, 0, 0, 0, 640, 480, 1},
          {"mode 1", 1, 0, 0, 0, 0, 640, 480, 1},
          {"400 lines at y 32", 0, 0, 32, 640, 400, 640, 400, 1}},
         43,
         1250,
         40},
        {Usb30CameraConfig::kdno(),
         {{"mode 0", 0, 0, 0, 0, 0, 1280, 1024, 1},
          {"mode 1", 1, 0, 0, 0, 0, 1280, 1024, 1},
          {"1024 wide at x 16", 1, 16, 0, 1024, 1024, 1024, 1024, 1},
          {"2x2 mode 2", 2, 0, 0, 0, 0, 640, 512, 2},
          {"2x2 mode 3", 3, 0, 0, 0, 0, 640, 512, 2}},
         62,
         1015,
         40},
    };
    for (const Camera& c : cameras) {
        SCOPED_TRACE(c.config.info.model);
        Usb30Camera::add(c.config, &sim_);
        uint32_t count = 0, serial = 0;
        ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(kvGetDevice(0, &serial), 0);
        EXPECT_EQ(serial, c.config.info.serial);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, serial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
        EXPECT_TRUE(link().trained());
        uint32_t mhz = 0;
        for (const Request& r : c.requests) {
            SCOPED_TRACE(r.name);
            ASSERT_EQ(kvSetMode(h_, 1000, r.mode, r.x, r.y, r.width, r.height), 0);
            expect_frames(r.out_width, r.out_height, r.x * r.skip, r.y * r.skip, r.skip);
        }
        // A lower bus speed inside the clock range: a new clock and exactly one new bring-up, then frames again.
        ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
        ASSERT_EQ(kvGetExtention(h_, 1079, &mhz), 0);
        EXPECT_EQ(mhz, c.clock);
        const int starts = link().dll_starts();
        ASSERT_EQ(kvSetBusSpeed(h_, c.slower), 0);
        ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
        ASSERT_EQ(kvGetExtention(h_, 1079, &mhz), 0);
        EXPECT_EQ(mhz, c.at_slower);
        EXPECT_EQ(link().dll_starts(), starts + 1);
        EXPECT_TRUE(link().trained());
        expect_frames(c.requests[0].out_width, c.requests[0].out_height, 0, 0, 1, 2);
        close();
        tqsim::remove(Usb30Camera::devices().back());
    }
}

TEST_F(CmvVitaEndToEnd, Kd2cWindowNeedsTheFpgasCapability) {
    bring_up(Usb30CameraConfig::kd2c_sensor());
    EXPECT_EQ(kvSetMode(h_, 1000, 0, 64, 0, 1024, 1088), KV_ERR_INVALID_ARG);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
    expect_frames(2048, 1088, 0, 0, 1, 2);
}

TEST_F(CmvVitaEndToEnd, Kd2cSendsPacked10BitFramesThatUnpackToThePattern) {
    bring_up(Usb30CameraConfig::kd2c_sensor());
    ASSERT_EQ(kvSetExtention(h_, 1005, 10), 0);
    ASSERT_EQ(kvEnableDataPacking(h_, 1), 0);
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(sim_->fpga_register(8) & 0xFF, 0x1A) << "10 bits, grouped";
    expect_frames(2048, 1088, 0, 0, 1, 3);
}

TEST_F(CmvVitaEndToEnd, KdnoSoftwareTriggerGivesOneFramePerPingAndTheModelsBlackLevel) {
    Usb30CameraConfig config = Usb30CameraConfig::kdno();
    config.temperature = 45 * 16 << 4;
    bring_up(config);
    ASSERT_EQ(kvSetTrigger(h_, 4, 0), 0);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    EXPECT_TRUE(no_field(h_));
    for (int ping = 0; ping < 3; ++ping) {
        ASSERT_EQ(kvPingTrigger(h_), 0);
        ASSERT_NE(next_merged_frame(h_), nullptr) << ping;
        ASSERT_TRUE(matches_sensor_pattern(h_, 1280, 1024, 0, 0, 1, 8));
        // 8.36 - 0.043 x 45 at 8 bits without exposure: 6.425.
        uint32_t level = 0;
        ASSERT_EQ(kvGetBlackLevel(h_, &level), 0);
        EXPECT_EQ(level, 6u);
        EXPECT_TRUE(no_field(h_)) << ping;
    }
    EXPECT_EQ(link().frames_taken(), 3u);
    EXPECT_EQ(link().pulses_seen(), 3u);
}

TEST_F(CmvVitaEndToEnd, Kd4cBringsUpWithTheCmv4000TextAndTakesMode0) {
    Usb30CameraConfig config = Usb30CameraConfig::kd2c_sensor(0x13320650, "KD4C sim");
    config.info.model = "KD4C";
    bring_up(config);
    EXPECT_EQ(h_->sal.sensor_type, kSensorCMV2000);
    EXPECT_EQ(camera()->modes[0].dwCy, 2048u);
    ASSERT_EQ(kvSetMode(h_, 1000, 0, 0, 0, 0, 0), 0);
    expect_frames(2048, 2048, 0, 0, 1, 2);
}

} // namespace
} // namespace saltest
