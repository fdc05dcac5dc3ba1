// A flash binding (kvfsInit) on one thread while a flash size detection (kvDetectEEPROMsizeUSB30) on another reads
// the camera's flash descriptor and records its geometry, which the binding reads: on a simulated KD2C whose
// descriptor read is held in the camera until the binding has read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb30_camera.h"
#include "support/mutex_watch.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "tqcam/tq.h"

namespace {

// A KD2C that holds the first command an armed thread sends it until opened. The hold is let go through a relaxed
// atomic, which orders nothing for ThreadSanitizer: what the held thread does next is ordered with what the test's
// thread did meanwhile only by the library's own locks.
class HoldingCamera : public tqsim::Usb30Camera {
  public:
    using Usb30Camera::Usb30Camera;
    tqsim::Answer bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) override {
        if (armed_.load() != 0 && armed_.load() == tqtest::thread_id()) {
            armed_ = 0;
            {
                std::lock_guard hold(m_);
                held_ = true;
                changed_.notify_all();
            }
            while (!open_.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
        return Usb30Camera::bulk_out(endpoint, data, length);
    }
    void arm(pid_t thread) { armed_ = thread; }
    // Waits until the armed thread is held, or until `gone` holds (it waits elsewhere, or its call ended).
    bool wait_held(const std::function<bool()>& gone) {
        std::unique_lock hold(m_);
        while (!held_ && !gone())
            changed_.wait_for(hold, std::chrono::milliseconds(1));
        return held_;
    }
    void open() { open_.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<pid_t> armed_{0};
    std::atomic<bool> open_{false};
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
};

class FlashGeometry : public tqtest::TqSimTest {};

// The detection sends its first command for the descriptor and is held there, before it records anything; the test's
// thread then binds the flash (kvfsInit reads the geometry recorded at an earlier detection) and lets the detection go
// on. The binding reads under the camera's state lock, which the test's thread holds from before the detection
// begins: a detection that records under the lock too waits for it, and one that records without it races the
// binding's reads (ThreadSanitizer reports it). Both calls answer 0 and the geometry is the descriptor's.
TEST_F(FlashGeometry, ADetectionBesideABindingRecordsUnderTheStateLock) {
    const tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c_sensor();
    auto camera = std::make_shared<HoldingCamera>(config);
    ASSERT_GE(tqsim::add_device(tqsim::Usb30Camera::describe(config), camera), 0);
    uint32_t count = 0;
    ASSERT_EQ(tqGetNumberDevices(&count), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(tqOpenDevice(0, &h_), 0);
    ASSERT_EQ(kvDetectEEPROMsizeUSB30(h_), 0);
    _CAMERA* c = static_cast<_DEVICE*>(h_)->camera;
    const HANDLE state_mutex = camera_local(static_cast<_DEVICE*>(h_))->context_mutex;

    std::atomic<pid_t> detector{0};
    std::atomic<int> detected{-1};
    int bound = -1;
    {
        StateLock state(h_);
        std::thread detect([&] {
            detector = tqtest::thread_id();
            camera->arm(detector);
            detected = kvDetectEEPROMsizeUSB30(h_);
        });
        while (detector.load() == 0)
            std::this_thread::yield();
        camera->wait_held([&] { return detected != -1 || tqtest::waits_in_turn(state_mutex, detector); });
        bound = kvfsInit(h_);
        camera->open();
        state.unlock();
        detect.join();
    }
    EXPECT_EQ(detected, 0);
    EXPECT_EQ(bound, 0);
    if (bound == 0) {
        EXPECT_EQ(kvfsClose(), 0);
    }
    StateLock state(h_);
    EXPECT_EQ(c->flashSize, 2 * 1024 * 1024);
    EXPECT_EQ(c->flashSub1Size, 0x100000);
    EXPECT_EQ(c->flashSub2Size, 0x40000);
}

} // namespace
