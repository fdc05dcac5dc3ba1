// Holds a platform mutex on another thread while alive, so that a test meets the mutex taken by someone else; and
// tells whether a thread waits for a mutex or holds it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/handle.h"
#include "platform/platform.h"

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

// Whether the thread of kernel id `thread` waits for `mutex`, a mutex that serves its waiters in turn
// (MutexServeInTurn): a test then knows the thread is inside its wait.
inline bool waits_in_turn(HANDLE mutex, pid_t thread) {
    auto* m = static_cast<MutexRecord*>(mutex);
    pthread_mutex_lock(&m->guard);
    bool waiting = false;
    for (const MutexWaiter* w = m->first_waiter; w; w = w->next)
        waiting |= w->thread == thread;
    pthread_mutex_unlock(&m->guard);
    return waiting;
}

// Whether the thread of kernel id `thread` holds `mutex`.
inline bool held_by(HANDLE mutex, pid_t thread) {
    auto* m = static_cast<MutexRecord*>(mutex);
    pthread_mutex_lock(&m->guard);
    const bool held = m->owner == thread;
    pthread_mutex_unlock(&m->guard);
    return held;
}

} // namespace tqtest
