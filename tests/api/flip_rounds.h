// Images taken on one thread while another writes flips and mode requests: which images count as taken after both
// had answered, and the wait for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tqcam/tq.h"

// The image thread waits at the closed gate while the writes run, so the two threads' calls never overlap: the
// ThreadSanitizer pass would find nothing there that the other passes do not, at many times their cost.
#if defined(__SANITIZE_THREAD__)
#define TQ_FLIP_ROUNDS_OUTSIDE_TSAN()                                                                                  \
    GTEST_SKIP() << "the image and the writing thread take turns: the other passes run it"
#else
#define TQ_FLIP_ROUNDS_OUTSIDE_TSAN() static_cast<void>(0)
#endif

namespace tqtest {

// Images taken on one thread while another writes flips: a round closes the gate, writes its flips and a mode request
// and opens the gate again with the orientation they make; an image counts for the round only when its call began
// and ended with the gate open on it, so that both writes had answered before the call began. Each such image goes
// to `check` with the flips of its round; a round ends once `images` of them came.
class FlipRounds {
  public:
    using Check = std::function<void(const TQ_IMG&, bool vertical, bool horizontal)>;
    FlipRounds(void* handle, int images, Check check)
        : handle_(handle), images_(images), check_(std::move(check)), taker_([this] { take(); }) {}
    ~FlipRounds() {
        {
            std::lock_guard hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        taker_.join();
    }
    FlipRounds(const FlipRounds&) = delete;
    FlipRounds& operator=(const FlipRounds&) = delete;

    // One round: `write` makes the flips and the request; false when it failed or the images did not come.
    bool round(bool vertical, bool horizontal, const std::function<bool()>& write) {
        {
            std::unique_lock hold(lock_);
            ++gate_; // odd: closed
            if (!changed_.wait_for(hold, std::chrono::seconds(30), [this] { return parked_ || failed_; }) || failed_)
                return false;
        }
        if (!write()) return false;
        std::unique_lock hold(lock_);
        ++gate_;
        vertical_ = vertical;
        horizontal_ = horizontal;
        counted_ = 0;
        changed_.notify_all();
        return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return counted_ >= images_ || failed_; }) &&
               !failed_;
    }

  private:
    static constexpr uint32_t kImageWaitMs = 10000;

    void take() {
        for (;;) {
            uint64_t gate;
            {
                // No image call while the gate is closed: the frames taken meanwhile wait in the queue.
                std::unique_lock hold(lock_);
                parked_ = gate_ % 2 != 0;
                changed_.notify_all();
                changed_.wait(hold, [this] { return gate_ % 2 == 0 || quit_; });
                parked_ = false;
                if (quit_) return;
                gate = gate_;
            }
            TQ_IMG img{};
            img.size = sizeof img;
            const int rc = tqGetImage(handle_, kImageWaitMs, &img);
            std::lock_guard hold(lock_);
            if (gate_ != gate || gate % 2 != 0) continue;
            if (rc != 0) {
                ADD_FAILURE() << "image call answered " << rc;
                failed_ = true;
            } else {
                check_(img, vertical_, horizontal_);
                ++counted_;
            }
            changed_.notify_all();
            if (failed_) return;
        }
    }

    void* handle_;
    const int images_;
    const Check check_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t gate_ = 0; // even: open
    bool vertical_ = false, horizontal_ = false, quit_ = false, failed_ = false;
    bool parked_ = false; // the image thread waits at the closed gate
    int counted_ = 0;
    std::thread taker_; // last: it runs on the members above
};

} // namespace tqtest
