// A link measurement beside acquisition on a KF9P and a KDEV: the camera's image stream and the measurement's test
// stream exclude each other (a start during a measurement answers 41, and so does a measurement during acquisition),
// settings written during a measurement leave it its stream, a close ends a measurement on its handle, and starts,
// images and stops on one thread beside kvTuneBusSpeed calls and "available_bandwidth" reads on another never share the
// camera's stream. TQ_STRESS_SECONDS runs the thread case that long, on both cameras under ThreadSanitizer too (make
// stress).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"
#include "tq_sim_test.h"

namespace {
namespace link_measure {

constexpr uint32_t kImageMs = 10000;
constexpr uint32_t kRoundImageMs = 2000; // an image after a start: a loaded machine may answer 10
constexpr uint32_t kShortMeasureMs = 20;
constexpr uint32_t kLongMeasureMs = 60000; // far longer than a close may take
constexpr int kMaxTries = 40;              // a start refused is tried again after the measurement
constexpr int kSmallTransportBuffer = 131072;
// The KDEV's test stream at the KF9P's pace: at SuperSpeed's it would keep a core busy while a measurement runs.
constexpr uint64_t kTestStreamRate = 40'000'000;

// Under ThreadSanitizer every start and measurement costs much (the shadow of its transfer ring): the thread case
// runs on the KDEV alone with two starts (on both cameras when TQ_STRESS_SECONDS asks for a long run), and the
// others not at all.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
bool short_tsan_run() {
    return kThreadSanitizer && !getenv("TQ_STRESS_SECONDS");
}

enum class Kind { Kf9p, Kdev };

struct Camera {
    Kind kind;
    const char* name;
    const char* serial; // "device_sn"
};

const Camera kCameras[] = {{Kind::Kf9p, "KF9P", "13370059"}, {Kind::Kdev, "KDEV", "13320150"}};

std::string camera_name(const ::testing::TestParamInfo<Camera>& info) {
    return info.param.name;
}

// One simulated camera opened through tqOpenDeviceBy, with a small window.
class LinkMeasurement : public tqtest::TqSimTest, public ::testing::WithParamInterface<Camera> {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        if (short_tsan_run() && GetParam().kind != Kind::Kdev) GTEST_SKIP() << "the KDEV's run covers the threads";
        if (GetParam().kind == Kind::Kf9p) {
            tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
            config.serial = 0x13370059;
            std::shared_ptr<tqsim::Usb20Camera> sim;
            ASSERT_GE(tqsim::Usb20Camera::add(config, &sim), 0);
            sim->set_source(std::make_shared<tqsim::KfImageSource>());
        } else {
            std::shared_ptr<tqsim::Usb30Camera> sim;
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdev(0x13320150), &sim), 0);
            sim->set_test_rate(kTestStreamRate);
        }
        ASSERT_EQ(tqOpenDeviceBy(1, GetParam().serial, &h_), 0);
        // Small images and transfers keep each start cheap.
        if (GetParam().kind == Kind::Kf9p) {
            ASSERT_EQ(tqSetParamInt(h_, "downsampling", 4), 0);
        } else {
            ASSERT_EQ(tqSetParamInt(h_, "acq_transport_buffer_size", kSmallTransportBuffer), 0);
        }
        // A window write leaves a kd camera's image stream on: the measurement stops it for its test stream.
        ASSERT_EQ(tqSetParamInt(h_, "width", 128), 0);
        ASSERT_EQ(tqSetParamInt(h_, "height", 64), 0);
    }
    std::atomic_ref<int32_t> measuring() const {
        return std::atomic_ref<int32_t>(static_cast<_DEVICE*>(h_)->camera->bBusSpeedRunning);
    }
    int image(uint32_t timeout_ms) {
        TQ_IMG img{};
        img.size = sizeof img;
        return tqGetImage(h_, timeout_ms, &img);
    }
    int available_bandwidth() {
        int v = -1;
        EXPECT_EQ(tqGetParamInt(h_, "available_bandwidth", &v), 0);
        return v;
    }
    // A measurement that must measure: a loaded machine may bring no transfer within a short one (38), so a longer
    // one follows, up to seconds; a link that delivers nothing answers 38 to each.
    int measure(uint32_t* speed, int32_t* errors) {
        int rc = KV_ERR_NO_SNAPSHOT;
        for (uint32_t ms : {kShortMeasureMs, 200u, 2000u}) {
            rc = kvTuneBusSpeed(h_, speed, errors, ms);
            if (rc != KV_ERR_NO_SNAPSHOT) break;
        }
        return rc;
    }
    // The camera starts and delivers.
    void expect_delivers() {
        ASSERT_EQ(tqStartAcquisition(h_), 0);
        EXPECT_EQ(image(kImageMs), 0);
        EXPECT_EQ(tqStopAcquisition(h_), 0);
    }
};

// The cases the plain and AddressSanitizer passes run alone: the calls in turn, and a close that meets the thread of
// a measurement, which the thread case meets too.
class LinkMeasurementInTurn : public LinkMeasurement {
  protected:
    void SetUp() override {
        if (kThreadSanitizer) GTEST_SKIP() << "the thread case covers it";
        LinkMeasurement::SetUp();
    }
};

// Each stream refuses the other with 41, through the kv and the tq calls; "available_bandwidth" then reports the
// measurement that stands, and the measurement taken before the start is a real one.
TEST_P(LinkMeasurementInTurn, TheImageStreamAndTheMeasurementExcludeEachOther) {
    uint32_t speed = 0;
    int32_t errors = 0;
    ASSERT_EQ(measure(&speed, &errors), 0);
    EXPECT_GT(speed, 0u);

    ASSERT_EQ(kvStartBusSpeed(h_), 0);
    EXPECT_EQ(tqStartAcquisition(h_), KV_ERR_BUSY);
    EXPECT_EQ(kvStartAcquisition(h_), KV_ERR_BUSY);
    EXPECT_EQ(kvIsAcquisition(h_), 0);
    EXPECT_EQ(kvTuneBusSpeed(h_, &speed, &errors, kShortMeasureMs), KV_ERR_BUSY);
    EXPECT_EQ(kvStopBusSpeed(h_), 0);

    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(kvStartBusSpeed(h_), KV_ERR_BUSY);
    EXPECT_EQ(kvTuneBusSpeed(h_, &speed, &errors, kShortMeasureMs), KV_ERR_BUSY);
    EXPECT_EQ(available_bandwidth(), static_cast<int>(tqGetContext(h_)->dwMeasuredBandwidth))
        << "the last measurement stands";
    EXPECT_EQ(image(kImageMs), 0);
    EXPECT_EQ(tqStopAcquisition(h_), 0);
}

// Settings written while a measurement runs: a kd setter stops and restarts the image stream around its change,
// which must leave the controller to the measurement's test stream (the simulator refuses an image stream beside
// it). Every write answers 0, the measurement goes on receiving data after them, and the camera then starts and
// delivers with the window written last.
TEST_P(LinkMeasurementInTurn, SettingsWrittenDuringAMeasurementLeaveItsStreamAlone) {
    ASSERT_EQ(kvStartBusSpeed(h_), 0);
    ASSERT_EQ(measuring().load(), 1);
    for (int width : {96, 128, 64}) {
        EXPECT_EQ(tqSetParamInt(h_, "width", width), 0) << width;
        EXPECT_EQ(tqSetParamInt(h_, "exposure", 1000 + width), 0) << width;
        EXPECT_EQ(tqSetParamFloat(h_, "gain", 1.0f), 0) << width;
    }
    std::atomic_ref<int32_t> measured(static_cast<_DEVICE*>(h_)->camera->iMeasuredBusSpeed);
    measured.store(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kImageMs);
    while (measured.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(measured.load(), 0) << "the test stream stopped delivering after the writes";
    EXPECT_EQ(kvStopBusSpeed(h_), 0);
    expect_delivers();
    int width = 0;
    EXPECT_EQ(tqGetParamInt(h_, "width", &width), 0);
    EXPECT_EQ(width, 64);
}

// A long measurement on a second handle, closed while it runs: the close ends it at once, the measurement answers as
// a call on a closed handle, and the first handle starts and delivers.
TEST_P(LinkMeasurementInTurn, ACloseEndsTheMeasurementOnItsHandle) {
    void* m = KV_NO_DEVICE;
    ASSERT_EQ(tqOpenDeviceBy(1, GetParam().serial, &m), 0);
    std::atomic<int> tune_rc{-1};
    std::thread measurer([&] {
        uint32_t speed = 0;
        int32_t errors = 0;
        tune_rc = kvTuneBusSpeed(m, &speed, &errors, kLongMeasureMs);
    });
    while (!measuring().load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tqStartAcquisition(h_), KV_ERR_BUSY);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tqCloseDevice(m), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    measurer.join();
    EXPECT_LT(took, std::chrono::milliseconds(kLongMeasureMs / 2)) << "the close waited for the measurement";
    EXPECT_EQ(tune_rc, KV_ERR_INVALID_HANDLE);
    expect_delivers();
}

// Starts, one image and stops on this thread; kvTuneBusSpeed calls and "available_bandwidth" reads on another.
// Each measurement after the first waits for the next try of a start: every other one for its beginning (the two
// then race for the camera) and the others for its answer (the measurement then meets the image and the stop, and
// the next start finds the camera free or meets the measurement). Every start answers 0 or 41 (a measurement runs),
// every image after a start that answered 0 answers 0 (or 10 on a loaded machine), and afterwards the camera starts
// and delivers. A start refused is tried again once the measurement has ended, until three starts went through (two
// under ThreadSanitizer).
TEST_P(LinkMeasurement, StartsAndImagesBesideMeasurementsOnTwoThreads) {
    std::atomic<bool> done{false};
    std::atomic<int> begun{0}, answered{0}, measured{0};
    const auto counted = [](std::atomic<int>& counter) {
        ++counter;
        counter.notify_all();
    };
    std::thread measurer([&] {
        for (int i = 0; !done; ++i) {
            if (i % 8 == 1) {
                // After a start answered: the last measurement while the camera acquires, or one of 1 s.
                available_bandwidth();
            } else {
                uint32_t speed = 0;
                int32_t errors = 0;
                // 38: a loaded machine delivered no transfer within the short measurement.
                const int rc = kvTuneBusSpeed(h_, &speed, &errors, kShortMeasureMs);
                EXPECT_TRUE(rc == 0 || rc == KV_ERR_BUSY || rc == KV_ERR_NO_SNAPSHOT) << rc;
                if (rc == 0) {
                    EXPECT_GT(speed, 0u);
                }
            }
            counted(measured);
            std::atomic<int>& next = i % 2 ? begun : answered;
            const int seen = next;
            if (done) break; // set before the last try is counted
            next.wait(seen);
        }
    });
    const char* seconds = getenv("TQ_STRESS_SECONDS");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? atoi(seconds) : 0);
    const int starts = short_tsan_run() ? 2 : 3;
    int started = 0;
    for (int round = 0; seconds ? std::chrono::steady_clock::now() < end : started < starts && round < kMaxTries;
         ++round) {
        const int before = measured;
        counted(begun);
        const int rc = tqStartAcquisition(h_);
        counted(answered);
        if (rc == KV_ERR_BUSY) {
            measured.wait(before); // tried again once the measurement that refused it has ended
            continue;
        }
        EXPECT_EQ(rc, 0) << round;
        if (rc != 0) continue;
        ++started;
        const int got = image(kRoundImageMs);
        EXPECT_TRUE(got == 0 || got == KV_ERR_TIMEOUT) << round << ": " << got;
        EXPECT_EQ(tqStopAcquisition(h_), 0) << round;
    }
    done = true;
    counted(begun);
    counted(answered);
    measurer.join();
    EXPECT_GT(started, 0);
    expect_delivers();
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, LinkMeasurementInTurn, ::testing::ValuesIn(kCameras), camera_name);
INSTANTIATE_TEST_SUITE_P(BothFamilies, LinkMeasurement, ::testing::ValuesIn(kCameras), camera_name);

} // namespace link_measure
} // namespace
