// Threads sharing the simulated KDEV through the tq and kv interfaces: the mode timing and frame rate read and
// set beside exposure writes that change them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "api/tq_device.h"
#include "sim/core/sim_fixture.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

class TqKdThreads : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
        ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdev(), &sim_), 0);
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
    }
    void TearDown() override {
        if (h_ != KV_NO_DEVICE) {
            tqStopAcquisition(h_);
            tqCloseDevice(h_);
        }
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        SimTest::TearDown();
    }

    std::shared_ptr<tqsim::Usb30Camera> sim_;
    void* h_ = KV_NO_DEVICE;
};

// Each exposure write recomputes the frame timing on the writer's thread; the readers see whole values.
TEST_F(TqKdThreads, ModeTimingReadBesideExposureWrites) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(tqSetParamInt(h_, "exposure", i % 2 ? 20000 : 2000), 0);
        done = true;
    });
    int rounds = 0;
    while (!done.load() || rounds == 0) {
        float t1 = 0, t2 = 0, t3 = 0, period = 0, longest = 0, fps = 0;
        ASSERT_EQ(kvGetModeTiming(h_, &t1, &t2, &t3, &period), 0);
        ASSERT_EQ(kvGetModeTimingMaximum(h_, &t1, &t2, &t3, &longest), 0);
        ASSERT_EQ(kvGetFPS(h_, &fps), 0);
        EXPECT_GT(period, 0.0f);
        EXPECT_GT(fps, 0.0f);
        // The limit set here may meet a new mode timing that no longer takes it.
        const int rc = kvSetFPS(h_, fps);
        EXPECT_TRUE(rc == KV_SUCCESS || rc == KV_ERR_INVALID_ARG) << rc;
        ++rounds;
    }
    writer.join();
    TQ_IMG img{};
    img.size = sizeof img;
    EXPECT_EQ(tqGetImage(h_, 10000, &img), 0) << "images come on after the writes";
}

} // namespace
