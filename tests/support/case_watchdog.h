// A watchdog for thread cases: stops the process, naming the case and what hung, when the case has not ended within
// its limit (a wait that never ends would otherwise leave ctest to its own time-out with nothing said).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tqtest {

class CaseWatchdog {
  public:
    // `what` says what never ended, for the line printed before the process stops.
    CaseWatchdog(std::chrono::seconds limit, const char* what)
        : limit_(limit), what_(what), thread_([this] { watch(); }) {}
    ~CaseWatchdog() {
        {
            std::lock_guard hold(lock_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    CaseWatchdog(const CaseWatchdog&) = delete;
    CaseWatchdog& operator=(const CaseWatchdog&) = delete;

  private:
    void watch() {
        std::unique_lock hold(lock_);
        if (ended_.wait_for(hold, limit_, [this] { return done_; })) return;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        fprintf(stderr, "%s: still under way %lld s after it began: %s\n", test ? test->name() : "a case",
                static_cast<long long>(limit_.count()), what_);
        abort();
    }
    const std::chrono::seconds limit_;
    const char* const what_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_; // last: it starts once the rest is built
};

} // namespace tqtest
