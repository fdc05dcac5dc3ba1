// A close of a device handle beside kvfsInit on another thread, each way the two meet forced in turn: the close waits
// for a kvfsInit that got into the handle before it, a wait of kvfsInit for another thread's flash binding ends when
// its handle closes, and the camera's state lock, taken or waited for on the handle by a thread outside the handle's
// calls (as the status thread works on a handle of its own), is given back or no longer waited for once the close
// began. A case that never ends stops the process with its name (the close hung), so that ctest does not hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/device.h"
#include "core/status_thread.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "support/case_watchdog.h"
#include "support/mutex_holder.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "tqcam/tq.h"

namespace {

using namespace std::chrono_literals;

// Waits until `done` holds (the watchdog ends a wait that never does).
template <typename F> void wait_until(F done) {
    while (!done())
        std::this_thread::sleep_for(1ms);
}

// Waits until `done` holds or `limit` passed; whether it holds.
template <typename F> bool holds_within(std::chrono::milliseconds limit, F done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return done();
}

// A KD2C, whose flash the flash file system binds, and its handles.
class CloseBesideKvfsInit : public tqtest::TqSimTest {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor()), 0);
        list(1);
    }
    void list(uint32_t cameras) {
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0);
        ASSERT_EQ(count, cameras);
    }
    static void* open(uint32_t index = 0) {
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(tqOpenDevice(index, &h), 0);
        return h;
    }
    // The camera's state lock (kvAcquireCameraContext with lock 1 takes it).
    static HANDLE state_lock(void* h) {
        const CameraLocal* local = camera_local(static_cast<_DEVICE*>(h));
        return local ? local->context_mutex : nullptr;
    }

    // Far beyond a case's few seconds on a loaded machine under a sanitizer: only a hang reaches it.
    tqtest::CaseWatchdog watchdog_{std::chrono::seconds(60), "a close or a call beside it never ended"};
};

// A kvfsInit that waits for the camera's state lock (another thread holds it) when the close of its handle begins
// got into the handle first: the close waits for it, it goes on once the lock is free and binds the camera's flash
// (0), and the close, which returns after it, ends the session bound through the handle (kvfsClose then answers 3).
// Another handle of the camera stays open, so that the close itself needs no state lock.
TEST_F(CloseBesideKvfsInit, TheCloseWaitsForAKvfsInitThatGotInBeforeIt) {
    void* keep = open();
    void* h = open();
    const HANDLE lock = state_lock(h);
    ASSERT_NE(lock, nullptr);
    auto holder = std::make_unique<tqtest::MutexHolder>(lock);
    std::atomic<pid_t> binder_id{0};
    std::atomic<int> init_rc{-1};
    std::atomic<bool> init_done{false};
    std::thread binder([&] {
        binder_id = gettid();
        init_rc = kvfsInit(h);
        init_done = true;
    });
    wait_until([&] { return binder_id && tqtest::waits_in_turn(lock, binder_id); });

    std::atomic<bool> closed{false};
    std::atomic<int> close_rc{-1};
    std::thread closer([&] {
        close_rc = tqCloseDevice(h);
        closed = true;
    });
    wait_until([&] { return handle_closing(h) || closed; });
    // The close must not end while the kvfsInit is under way: given its time, an early end shows.
    EXPECT_FALSE(holds_within(300ms, [&] { return closed.load(); }))
        << "the close of the handle ended while a kvfsInit on it was under way";
    // A kvfsInit the close did not wait for is refused at its next look at the handle (the handle is gone by now);
    // only then is the lock let go, which it would otherwise take on the freed handle.
    if (closed) wait_until([&] { return init_done.load(); });
    holder.reset();
    binder.join();
    closer.join();
    EXPECT_EQ(init_rc, 0) << "the kvfsInit that got into the handle before its close";
    EXPECT_EQ(close_rc, 0);
    EXPECT_EQ(kvfsClose(), 3) << "the close ended the session bound through its handle";
    EXPECT_EQ(kvfsInit(h), 20) << "kvfsInit on the closed handle";
    EXPECT_EQ(kvfsInit(keep), 0) << "the camera's other handle binds its flash";
    EXPECT_EQ(kvfsClose(), 0);
    EXPECT_EQ(tqCloseDevice(keep), 0);
}

// The test's thread keeps the flash binding (its kvfsInit bound the KD2C's flash through another handle) and a
// kvfsInit on another thread waits for it, on a second handle of the KD2C or on a KF9P, holding that camera's state
// lock. The close of its handle ends that wait at once (kvfsInit answers 1), rather than after the binding's 10 s,
// and the session bound through the other handle goes on.
TEST_F(CloseBesideKvfsInit, TheCloseEndsAKvfsInitsWaitForTheBinding) {
    std::shared_ptr<tqsim::Usb20Camera> kf;
    ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf), 0);
    kf->set_source(std::make_shared<tqsim::KfImageSource>());
    list(2); // the USB 2.0 camera first
    constexpr uint32_t kKf9p = 0, kKd2c = 1;
    void* session = open(kKd2c);
    ASSERT_EQ(kvfsInit(session), 0);
    const struct {
        const char* name;
        uint32_t camera;
    } cases[] = {{"another handle of the KD2C", kKd2c}, {"the KF9P", kKf9p}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = open(c.camera);
        const HANDLE lock = state_lock(h);
        ASSERT_NE(lock, nullptr);
        std::atomic<pid_t> binder_id{0};
        std::atomic<int> init_rc{-1};
        std::thread binder([&] {
            binder_id = gettid();
            init_rc = kvfsInit(h);
        });
        // Holding the camera's state lock, kvfsInit goes on to wait for the binding.
        wait_until([&] { return binder_id && tqtest::held_by(lock, binder_id); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tqCloseDevice(h), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        binder.join();
        EXPECT_EQ(init_rc, 1) << "kvfsInit whose handle closed while it waited for the binding";
        EXPECT_LT(took, 5s) << "the close waited for the kvfsInit on its handle to give up on the binding";
        if (took >= 5s) break; // the next case would wait as long
    }
    EXPECT_EQ(kvfsClose(), 0) << "the session bound through the other handle, which the closes left alone";
    EXPECT_EQ(tqCloseDevice(session), 0);
}

// A thread outside the handle's calls holds the camera's state lock, taken through the handle, when the handle's
// close begins; the check of the handle fails for that thread from then on. It lets the lock go, and the lock is
// free: the close, the camera's last, stops the camera's status thread, whose next round takes the lock, and returns.
// Then the camera opens again and its flash binds.
TEST_F(CloseBesideKvfsInit, ALockTakenOutsideTheHandlesCallsIsGivenBackOnceItsCloseBegan) {
    void* h = open();
    ASSERT_TRUE(camera_status_recorded(static_cast<_DEVICE*>(h))) << "the camera's status thread runs";
    std::atomic<bool> holding{false}, closed{false};
    std::thread worker([&] {
        ContextGuard camera(h, 1);
        EXPECT_TRUE(camera);
        holding = true;
        wait_until([&] { return handle_closing(h) || closed; });
        EXPECT_FALSE(device_is_valid(h)) << "the handle's check for a thread outside its calls, once it closes";
    });
    wait_until([&] { return holding.load(); });
    std::atomic<int> close_rc{-1};
    std::thread closer([&] {
        close_rc = tqCloseDevice(h);
        closed = true;
    });
    worker.join();
    closer.join();
    EXPECT_EQ(close_rc, 0);
    void* again = open();
    EXPECT_EQ(kvfsInit(again), 0);
    EXPECT_EQ(kvfsClose(), 0);
    EXPECT_EQ(tqCloseDevice(again), 0);
}

// A thread outside the handle's calls waits for the camera's state lock through the handle (another thread holds it
// throughout) when the handle closes: the wait ends, refused, though the lock is still held; the close does not wait
// for that thread, and the holder might be waiting for the close. The wait looks at the handle once a second.
TEST_F(CloseBesideKvfsInit, AWaitForTheStateLockOutsideTheHandlesCallsEndsWhenItCloses) {
    void* keep = open();
    void* h = open();
    const HANDLE lock = state_lock(h);
    ASSERT_NE(lock, nullptr);
    auto holder = std::make_unique<tqtest::MutexHolder>(lock);
    std::atomic<pid_t> waiter_id{0};
    std::atomic<bool> waited{false}, taken{false};
    std::thread waiter([&] {
        waiter_id = gettid();
        ContextGuard camera(h, 1);
        taken = static_cast<bool>(camera);
        waited = true;
    });
    wait_until([&] { return waiter_id && tqtest::waits_in_turn(lock, waiter_id); });
    EXPECT_EQ(tqCloseDevice(h), 0);
    // Its next look at the handle, a second on; a wait blind to the close goes on for as long as the lock is held.
    EXPECT_TRUE(holds_within(20s, [&] { return waited.load(); }))
        << "the wait for the state lock went on after its handle closed";
    holder.reset();
    waiter.join();
    EXPECT_FALSE(taken) << "the lock was taken through the closed handle";
    EXPECT_EQ(tqCloseDevice(keep), 0);
}

} // namespace
