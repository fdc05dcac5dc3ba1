// Holds a platform mutex on another thread while alive, so that a test meets the mutex taken by someone else.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/platform.h"
#include "support/mutex_watch.h"

namespace tqtest {

class MutexHolder {
  public:
    // Returns once the other thread has the mutex (or has waited `wait_ms` for it).
    explicit MutexHolder(HANDLE mutex, uint32_t wait_ms = INFINITE)
        : thread_([this, mutex, wait_ms] {
              WaitForSingleObject(mutex, wait_ms);
              taken_ = true;
              taken_.notify_all();
              release_.wait(false); // asleep: a hold may last seconds
              ReleaseMutex(mutex);
          }) {
        taken_.wait(false);
    }
    ~MutexHolder() {
        release_ = true;
        release_.notify_all();
        thread_.join();
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

  private:
    std::atomic<bool> taken_{false}, release_{false};
    std::thread thread_;
};

} // namespace tqtest
