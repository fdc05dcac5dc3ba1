// The simulated KDEV and KDE2 through the kv interface with their own sensor drivers: listing, bring-up,
// every mode of the timing text streamed and checked against the sensor model's pattern, exposure, gain,
// bus speed and the clock it selects, a width change while streaming, the software trigger, and the first failure's
// code answered by a start that meets a sensor time-out and lost register writes.
#include <string>
#include <vector>

#include "cmos/kd.h"
#include "core/context.h"
#include "records/frame.h"
#include "sal/ev_fixture.h"
#include "sal/kd_frame_checks.h"
#include "sim/parts/kd_frame_source.h"

namespace saltest {
namespace {

class KdevEndToEnd : public EvTest {
  protected:
    void TearDown() override {
        if (h_) kvStopAcquisition(h_);
        EvTest::TearDown();
    }
    void bring_up(const Usb30CameraConfig& config) {
        open_ev(config);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
    }
    FLD* next_frame() { return next_merged_frame(h_); }
    bool no_frame() { return no_field(h_); }
    tFLW* frame() { return camera_local(h_)->current_frame; }
    ::testing::AssertionResult matches_pattern(uint32_t width, uint32_t height, uint32_t x0, uint32_t y0, uint32_t skip,
                                               uint32_t bits, bool mirror_rows = false, bool mirror_columns = false) {
        return matches_sensor_pattern(h_, width, height, x0, y0, skip, bits, mirror_rows, mirror_columns);
    }
};

constexpr uint32_t kActiveX = 16, kActiveY = 8; // the texts' HactvStart and VactvStart

TEST_F(KdevEndToEnd, ListedWithItsKindSerialAndUserIdAndBroughtUp) {
    Usb30Camera::add(Usb30CameraConfig::kdev(kKdevSerial, "bench KDEV"), &sim_);
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    ASSERT_EQ(count, 1u);
    uint32_t serial = 0, kind = 0;
    char user[64] = "";
    ASSERT_EQ(kvGetDevice(0, &serial), 0);
    ASSERT_EQ(kvGetModelFamilyById(0, &kind), 0);
    ASSERT_EQ(kvGetDeviceUserIDById(0, user, sizeof user), 0);
    EXPECT_EQ(serial, kKdevSerial);
    EXPECT_EQ(kind, 5u);
    EXPECT_STREQ(user, "bench KDEV");
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, serial, &handle), 0);
    h_ = static_cast<_DEVICE*>(handle);
    ASSERT_EQ(kvInitializeHardware(h_), 0);
    int32_t family = -1;
    ASSERT_EQ(kvGetModelFamily(h_, &family), 0);
    EXPECT_EQ(family, 5);
    EXPECT_EQ(io().dwSensorReady, 1u);
    EXPECT_EQ(io().kdTwoPoint.bl_1p, 40u); // the profile in the camera's flash
    EXPECT_EQ(io().kdTwoPoint.bl_2p_990ms, 60u);
    EXPECT_FALSE(sim_->ev_sensor()->in_reset());
}

TEST_F(KdevEndToEnd, EveryModeStreamsTheSensorsWindow) {
    struct Case {
        const char* name;
        uint32_t mode, depth;         // depth: the output depth (1005), 0 to leave it
        uint32_t x, y, width, height; // the request (0 size: the whole mode)
        uint32_t out_width, out_height, skip, bits;
        uint32_t black;
    };
    const Case cases[] = {
        {"mode 1 at 12 bits", 1, 12, 0, 0, 0, 0, 1280, 1024, 1, 12, 160},
        {"mode 1 at 8 bits", 1, 8, 0, 0, 0, 0, 1280, 1024, 1, 8, 10},
        {"8-bit readout mode 0", 0, 12, 0, 0, 0, 0, 1280, 1024, 1, 8, 10},
        {"2x2 mode 2", 2, 12, 0, 0, 0, 0, 640, 512, 2, 12, 160},
        {"mode 1, 640 x 480 at (64, 32)", 1, 12, 64, 32, 640, 480, 640, 480, 1, 12, 160},
    };
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kvSetExtention(h_, 1005, c.depth), 0);
        ASSERT_EQ(kvSetMode(h_, 500, c.mode, c.x, c.y, c.width, c.height), 0);
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        for (int i = 0; i < 10; ++i) {
            ASSERT_NE(next_frame(), nullptr) << "frame " << i;
            KVGETFRAMEEX f{};
            ASSERT_EQ(kvRetrieveFrameEx(h_, &f), 0);
            EXPECT_EQ(f.dwWidth, c.out_width);
            EXPECT_EQ(f.dwHeight, c.out_height);
            EXPECT_EQ(frame()->lostPackets, 0u);
            ASSERT_TRUE(matches_pattern(c.out_width, c.out_height, kActiveX + c.x * c.skip, kActiveY + c.y * c.skip,
                                        c.skip, c.bits));
            uint32_t black = 0;
            ASSERT_EQ(kvGetBlackLevel(h_, &black), 0);
            EXPECT_EQ(black, c.black);
        }
        ASSERT_EQ(kvStopAcquisition(h_), 0);
    }
}

// The flips (extension codes 1013 rows, 1014 columns) read back and mirror the images of the next mode; 0 puts
// the rows and columns back in order.
TEST_F(KdevEndToEnd, FlipsMirrorTheImagesOfTheNextModeAndReadBack) {
    const struct { uint32_t vertical, horizontal; } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vertical " << c.vertical << ", horizontal " << c.horizontal);
        ASSERT_EQ(kvSetExtention(h_, 1005, 12), 0);
        ASSERT_EQ(kvSetExtention(h_, 1013, c.vertical ? 7 : 0), 0);
        ASSERT_EQ(kvSetExtention(h_, 1014, c.horizontal), 0);
        uint32_t vertical = 9, horizontal = 9;
        ASSERT_EQ(kvGetExtention(h_, 1013, &vertical), 0);
        ASSERT_EQ(kvGetExtention(h_, 1014, &horizontal), 0);
        EXPECT_EQ(vertical, c.vertical);
        EXPECT_EQ(horizontal, c.horizontal);
        ASSERT_EQ(kvSetMode(h_, 500, 1, 64, 32, 640, 480), 0);
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        ASSERT_NE(next_frame(), nullptr);
        EXPECT_TRUE(matches_pattern(640, 480, kActiveX + 64, kActiveY + 32, 1, 12, c.vertical, c.horizontal));
        ASSERT_EQ(kvStopAcquisition(h_), 0);
    }
}

// Listed dark and bright pixels on a flat field (a pixel with its right and lower neighbours listed too) in a
// region: in order, with both flips (the flips one by one are the KF9P's cases), and after a width change of the
// mirrored window, the frame shows each at its mirrored place, the correction makes each the mean of its
// listed-free neighbours in the image, and no other pixel changes. (No state of threads of its own: the plain and
// sanitizer passes run it, ThreadSanitizer's does not.)
TEST_F(KdevEndToEnd, BadPixelCorrectionFollowsTheFlips) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no state of threads of its own";
#endif
    constexpr uint16_t kFlat = 1000, kDark = 100, kBright = 3000;
    constexpr uint32_t kLeft = 64, kTop = 32; // the region's place in the mode
    const struct {
        uint32_t x, y; // in the region
        uint16_t value;
    } listed[] = {{10, 5, kDark}, {11, 5, kBright}, {10, 6, kDark}};
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    sim_->ev_sensor()->set_image([&](uint64_t, uint32_t column, uint32_t row) {
        for (const auto& p : listed)
            if (column == kActiveX + kLeft + p.x && row == kActiveY + kTop + p.y) return p.value;
        return kFlat;
    });
    ASSERT_EQ(kvSetExtention(h_, 1005, 12), 0);
    ASSERT_EQ(kvSetMode(h_, 500, 1, kLeft, kTop, 64, 16), 0);
    std::string text = "POINTS total : 3\n";
    for (const auto& p : listed)
        text += std::string(p.value == kDark ? "Dark" : "Bright") + " Point at " + std::to_string(kLeft + p.x) + ", " +
                std::to_string(kTop + p.y) + "\n";
    BADPIXELSTATISTICS list{};
    ASSERT_EQ(kvParseBadPixelsList(h_, text.c_str(), &list, 0), 0);
    const struct {
        uint32_t vertical, horizontal, width; // width 0: the mode request's, else a width change after it
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {1, 1, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vertical " << c.vertical << ", horizontal " << c.horizontal << ", width "
                                        << c.width);
        ASSERT_EQ(kvSetExtention(h_, 1013, c.vertical), 0);
        ASSERT_EQ(kvSetExtention(h_, 1014, c.horizontal), 0);
        ASSERT_EQ(kvSetMode(h_, 500, 1, kLeft, kTop, 64, 16), 0);
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        if (c.width) {
            ASSERT_EQ(kvSetWidth(h_, c.width), 0);
        }
        const uint32_t width = c.width ? c.width : 64;
        KVGETFRAMEEX f{};
        for (int i = 0; i < 8 && f.dwWidth != width; ++i) {
            ASSERT_NE(next_frame(), nullptr);
            ASSERT_EQ(kvRetrieveFrameEx(h_, &f), 0);
        }
        ASSERT_EQ(f.dwWidth, width);
        ASSERT_EQ(f.dwHeight, 16u);
        const size_t words = size_t{f.dwPitch} * f.dwLines;
        const std::vector<uint16_t> before(f.pData, f.pData + words);
        std::vector<std::pair<uint32_t, uint32_t>> at;
        for (const auto& p : listed) {
            // The sensor mirrors its window exactly.
            const uint32_t x = c.horizontal ? width - 1 - p.x : p.x, y = c.vertical ? 15 - p.y : p.y;
            uint16_t v = 0;
            ASSERT_EQ(kvGetRawPixelEx(h_, x, y, &v), 0);
            ASSERT_EQ(v, p.value) << "the defect at " << x << ", " << y;
            at.emplace_back(x, y);
        }
        ASSERT_EQ(kvCorrectBadPixels(h_, &list), 0);
        for (const auto& [x, y] : at) {
            uint16_t v = 0;
            ASSERT_EQ(kvGetRawPixelEx(h_, x, y, &v), 0);
            EXPECT_EQ(v, kFlat) << "listed pixel at " << x << ", " << y;
        }
        size_t changed = 0;
        for (size_t i = 0; i < words; ++i)
            changed += f.pData[i] != before[i];
        EXPECT_EQ(changed, std::size(listed)) << "only the listed pixels change";
        ASSERT_EQ(kvStopAcquisition(h_), 0);
    }
    ASSERT_EQ(kvReleaseBadPixelsList(h_, &list), 0);
}

TEST_F(KdevEndToEnd, ExposureAndGainReachTheirRegisters) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    const uint32_t trow = SAL_KD_EV76C560_CalculateTRow(ctx(), 0);
    ASSERT_EQ(kvSetExposure(h_, 5000), 0);
    EXPECT_EQ(sim_->sensor_register(14), 5000u * 16 / trow);
    // 12 dB is a factor of 3.98: the ×3 stage and a digital 1.33.
    ASSERT_EQ(kvSetGainAsync(h_, 12.0f), 0);
    EXPECT_EQ(sim_->sensor_register(17), 0x0314);
}

TEST_F(KdevEndToEnd, BusSpeedSelectsAndCalibratesTheClock) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    uint32_t mhz = 0;
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvGetExtention(h_, 1079, &mhz), 0);
    EXPECT_EQ(mhz, 110u); // a USB 3.0 link: the top of the search
    const int calibrations = sim_->dll()->calibrations();
    ASSERT_EQ(kvSetBusSpeed(h_, 384), 0);
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvGetExtention(h_, 1079, &mhz), 0);
    EXPECT_EQ(mhz, 25u);
    EXPECT_EQ(sim_->dll()->calibrations(), calibrations + 1);
    EXPECT_EQ(sim_->dll()->clock_mhz(), 25u);
    EXPECT_TRUE(sim_->dll()->locked());
}

TEST_F(KdevEndToEnd, ModeAfterAFailedCalibrationCalibratesAgain) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    ASSERT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    sim_->dll()->set_never_lock(true);
    ASSERT_EQ(kvSetBusSpeed(h_, 384), 0);
    EXPECT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 40);
    sim_->dll()->set_never_lock(false);
    sim_->clear_commands();
    EXPECT_EQ(kvSetMode(h_, 1000, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(values_of(fpga_writes(), 33), std::vector<int>{0xF0});
    EXPECT_TRUE(sim_->dll()->locked());
}

TEST_F(KdevEndToEnd, WidthChangeWhileStreamingNeverMixesTwoWidths) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    ASSERT_EQ(kvSetMode(h_, 500, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    ASSERT_NE(next_frame(), nullptr);
    ASSERT_EQ(kvSetWidth(h_, 640), 0);
    bool narrow = false;
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(next_frame(), nullptr);
        KVGETFRAMEEX f{};
        ASSERT_EQ(kvRetrieveFrameEx(h_, &f), 0);
        if (narrow) {
            EXPECT_EQ(f.dwWidth, 640u) << "a wide frame after a narrow one";
        }
        narrow = f.dwWidth == 640;
        ASSERT_TRUE(f.dwWidth == 640 || f.dwWidth == 1280);
        EXPECT_EQ(frame()->lostPackets, 0u);
        ASSERT_TRUE(matches_pattern(f.dwWidth, 1024, kActiveX, kActiveY, 1, 12));
    }
    EXPECT_TRUE(narrow);
}

TEST_F(KdevEndToEnd, SoftwareTriggerGivesOneFramePerPing) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    ASSERT_EQ(kvSetTrigger(h_, 4, 0), 0);
    ASSERT_EQ(kvSetMode(h_, 500, 2, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    EXPECT_TRUE(no_frame());
    for (int ping = 0; ping < 3; ++ping) {
        ASSERT_EQ(kvPingTrigger(h_), 0);
        ASSERT_NE(next_frame(), nullptr) << ping;
        EXPECT_TRUE(no_frame()) << ping;
    }
    EXPECT_EQ(sim_->ev_sensor()->frames_taken(), 3u);
    sim_->set_trigger_busy(true);
    EXPECT_EQ(kvPingTrigger(h_), 49);
    EXPECT_TRUE(no_frame());
    EXPECT_EQ(sim_->ev_sensor()->frames_taken(), 3u);
}

// A sensor that never reports its new state (a time-out, 40) and lost FPGA register writes (3): every step of the
// start still runs, and the start answers the code of the failure that came first. ORed, the two answered 43, a
// failed wait.
TEST_F(KdevEndToEnd, StartAnswersItsFirstFailure) {
    bring_up(Usb30CameraConfig::kdev(kKdevSerial));
    ASSERT_EQ(kvSetMode(h_, 500, 1, 0, 0, 320, 64), 0); // a small window keeps the start cheap
    sim_->ev_sensor()->set_status_reads(tqsim::Ev76c5x0Sensor::kNever);
    const uint64_t polls = sim_->ev_sensor()->status_polls();
    // The start's register writes (its trigger and stream switches) are lost before it polls for the running state.
    sim_->fail_requests(kU3FpgaWrite, 1000);
    EXPECT_EQ(kvStartAcquisition(h_), KV_ERR_WRITE);
    EXPECT_GT(sim_->ev_sensor()->status_polls(), polls) << "the acquisition start ran after the failed write";
    EXPECT_EQ(kvIsAcquisition(h_), 0);
    sim_->clear_failures();
}

TEST_F(KdevEndToEnd, Kde2TakesEveryMode) {
    bring_up(Usb30CameraConfig::kde2(kKde2Serial));
    EXPECT_EQ(h_->sal.sensor_type, kSensorEV76C570);
    EXPECT_EQ(values_of(sensor_writes(), 73), std::vector<int>{0x8D6F}); // its own start-up list
    uint32_t mhz = 0;
    const struct {
        uint32_t mode, width, height, skip, bits;
    } modes[] = {{0, 1280, 1024, 1, 8}, {1, 1280, 1024, 1, 12}, {2, 640, 512, 2, 12}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_EQ(kvSetMode(h_, 500, m.mode, 0, 0, 0, 0), 0);
        ASSERT_EQ(kvGetExtention(h_, 1079, &mhz), 0);
        EXPECT_EQ(mhz, 122u);
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(next_frame(), nullptr);
            KVGETFRAMEEX f{};
            ASSERT_EQ(kvRetrieveFrameEx(h_, &f), 0);
            EXPECT_EQ(f.dwWidth, m.width);
            EXPECT_EQ(f.dwHeight, m.height);
            ASSERT_TRUE(matches_pattern(m.width, m.height, kActiveX, kActiveY, m.skip, m.bits));
        }
        ASSERT_EQ(kvStopAcquisition(h_), 0);
    }
}

} // namespace
} // namespace saltest
