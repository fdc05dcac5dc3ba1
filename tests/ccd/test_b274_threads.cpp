// The virtual camera B274 driven from two threads at once: start and stop, mode changes beside the frame
// path, and single-value setters beside mode requests and read-backs. Bounded in iterations.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tqcam/kv.h"

namespace {

// Drives one camera handle from several threads to check that starting, stopping, mode setting and
// frame handling can overlap. The fixture opens the handle and brings it up, and each test shares
// it between its threads and joins them before looking at the final state. Where the interleaving
// is free, a test accepts each answer that a legal order could give, such as success or busy;
// where it needs an exact count, a barrier fixes the order.
constexpr uint32_t kSerial = 0x800080;

class B274Threads : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", kSerial, &camera_), 0);
        ASSERT_EQ(kvInitializeHardware(camera_), 0);
    }
    void TearDown() override {
        if (camera_ == KV_NO_DEVICE) return;
        // Ends a worker that a failed assertion may have left running, before the handle is
        // closed.
        kvStopAcquisition(camera_);
        EXPECT_EQ(kvUninitialize(camera_), 0);
    }
    void* camera_ = KV_NO_DEVICE;
};

TEST_F(B274Threads, OneOfTwoSimultaneousStartsRunsTheWorkerTheOtherAnswers41) {
    constexpr int kRounds = 25;
    std::barrier sync(2);
    std::atomic<int> started{0}, busy{0}, other{0};
    auto starter = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Lines up the two starts, and also holds the next round back until the previous
            // winner has stopped its worker.
            sync.arrive_and_wait();
            const int rc = kvStartAcquisition(camera_);
            (rc == 0 ? started : rc == KV_ERR_BUSY ? busy : other)++;
            // Neither thread goes on to stop until both have tried to start. Without this a quick
            // winner could start and stop before the other's attempt, which would then succeed too
            // and spoil the counts.
            sync.arrive_and_wait();
            if (rc == 0) {
                EXPECT_EQ(kvStopAcquisition(camera_), 0);
            }
        }
    };
    std::thread a(starter), b(starter);
    a.join();
    b.join();
    // Two threads make 50 attempts in 25 rounds, one winner and one busy answer in each.
    EXPECT_EQ(started.load(), kRounds);
    EXPECT_EQ(busy.load(), kRounds);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(kvIsAcquisition(camera_), 0);
}

TEST_F(B274Threads, StartAndStopHammeredFromTwoThreadsLeaveOneWorkerAtMost) {
    constexpr int kRounds = 60;
    auto hammer = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const int rc = kvStartAcquisition(camera_);
            EXPECT_TRUE(rc == 0 || rc == KV_ERR_BUSY) << rc;
            // Stop is called even after a busy start, so it may end the other thread's worker or
            // find none; both must answer 0.
            const int stopped = kvStopAcquisition(camera_);
            EXPECT_EQ(stopped, 0);
        }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    EXPECT_EQ(kvIsAcquisition(camera_), 0);
    // The camera is still usable afterwards.
    ASSERT_EQ(kvStartAcquisition(camera_), 0);
    // A field arriving shows that the new worker really delivers, which the start's return value
    // alone would not.
    EXPECT_EQ(kvWaitForField(camera_, 5000), 0);
    EXPECT_EQ(kvStopAcquisition(camera_), 0);
}

// One thread asks for modes and starts; the other takes what fields there are, merges, processes and stops.
TEST_F(B274Threads, StopEndsWhileAnotherThreadChangesModesAndStarts) {
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread controller([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 20 == 0) {
                // Every twentieth round asks for the next of modes 0, 1 and 2: i = 0, 20, 40 and
                // 60 give 0, 1, 2 and 0.
                const int set = kvSetMode(camera_, 1000, static_cast<uint32_t>(i / 20 % 3), 0, 0, 0, 0);
                EXPECT_TRUE(set == 0 || set == KV_ERR_TIMEOUT) << set;
            }
            const int rc = kvStartAcquisition(camera_);
            EXPECT_TRUE(rc == 0 || rc == KV_ERR_BUSY) << rc;
        }
        done = true;
    });
    std::thread consumer([&] {
        // The consumer outlasts the controller, so its stops overlap with starts and mode changes
        // to the end.
        for (int i = 0; i < kRounds || !done.load(); ++i) {
            // A zero timeout only polls, which keeps the loop busy with stops when no field is
            // there.
            if (kvWaitForField(camera_, 0) == 0) {
                FLD* field = nullptr;
                if (kvAcquireField(camera_, &field) == 0 && kvUpdateFrame(camera_, field) == 0 &&
                    kvIsFrameComplete(camera_) == 1) {
                    const int processed = kvProcessFrame(camera_);
                    // The controller may change the mode between the completeness check and the
                    // processing, so a frame that has gone by then is a legal answer.
                    EXPECT_TRUE(processed == 0 || processed == KV_ERR_NO_FRAME) << processed;
                }
            }
            EXPECT_EQ(kvStopAcquisition(camera_), 0);
        }
    });
    controller.join();
    consumer.join();
    // The controller's last start may come after the consumer's last stop, so one more stop is
    // needed before the final check.
    EXPECT_EQ(kvStopAcquisition(camera_), 0);
    EXPECT_EQ(kvIsAcquisition(camera_), 0);
}

// Exposure re-applies the stored request: it must read that request under the lock its writers take.
TEST_F(B274Threads, ExposureModeAndReadBackFromThreeThreadsKeepARequestWhole) {
    constexpr int kRounds = 40;
    std::thread exposure([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int rc = kvSetExposure(camera_, 1000 + static_cast<uint32_t>(i));
            EXPECT_TRUE(rc == 0 || rc == KV_ERR_TIMEOUT) << rc;
        }
    });
    std::thread modes([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int rc = kvSetMode(camera_, 500, static_cast<uint32_t>(i % 3), 0, 0, 0, 0);
            EXPECT_TRUE(rc == 0 || rc == KV_ERR_TIMEOUT) << rc;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            SETMODE r{};
            r.wVersion = 3;
            r.wSize = sizeof r;
            // A failed ASSERT returns from this lambda only; the other threads run on and are
            // still joined.
            ASSERT_EQ(kvGetModeEx(camera_, &r), 0);
            EXPECT_LT(r.dwMode, 3u);
        }
    });
    exposure.join();
    modes.join();
    reader.join();
    SETMODE r{};
    r.wVersion = 3;
    r.wSize = sizeof r;
    ASSERT_EQ(kvGetModeEx(camera_, &r), 0);
    // The last request to be applied decides: 500 from kvSetMode, or 1000 + 39 = 1039 from the
    // final kvSetExposure. Another value would mean that an old request was put back.
    EXPECT_TRUE(r.dwExposure == 500 || r.dwExposure == 1000 + kRounds - 1) << r.dwExposure;
}

} // namespace
