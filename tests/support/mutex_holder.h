// Holds a platform mutex on another thread while alive, so that a test meets the mutex taken by someone else.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace tqtest {

class MutexHolder {
  public:
    // Returns once the other thread has the mutex (or has waited `wait_ms` for it).
    explicit MutexHolder(HANDLE mutex, uint32_t wait_ms = INFINITE)
        : thread_([this, mutex, wait_ms] {
              WaitForSingleObject(mutex, wait_ms);
              taken_ = true;
              while (!release_)
                  std::this_thread::yield();
              ReleaseMutex(mutex);
          }) {
        while (!taken_)
            std::this_thread::yield();
    }
    ~MutexHolder() {
        release_ = true;
        thread_.join();
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

  private:
    std::atomic<bool> taken_{false}, release_{false};
    std::thread thread_;
};

} // namespace tqtest
