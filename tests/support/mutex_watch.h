// Which thread holds a platform mutex, and which wait for it in turn: read from the mutex's own record under its
// guard, so that a thread test waits for another thread to hold a lock or to wait for one as an event, not a time.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/handle.h"

namespace tqtest {

// The calling thread's id, as the platform's mutexes record their holders and waiters.
inline pid_t thread_id() {
    return gettid();
}

// The thread holding the mutex; 0 when it is free.
inline pid_t mutex_holder(HANDLE mutex) {
    auto* m = static_cast<MutexRecord*>(mutex);
    pthread_mutex_lock(&m->guard);
    const pid_t owner = m->owner;
    pthread_mutex_unlock(&m->guard);
    return owner;
}

// Whether `thread` holds the mutex.
inline bool held_by(HANDLE mutex, pid_t thread) {
    return mutex_holder(mutex) == thread;
}

// Whether `thread` waits in the queue of a mutex that serves its waiters in turn (MutexServeInTurn), such as a
// camera's state lock.
inline bool waits_in_turn(HANDLE mutex, pid_t thread) {
    auto* m = static_cast<MutexRecord*>(mutex);
    pthread_mutex_lock(&m->guard);
    bool found = false;
    for (const MutexWaiter* w = m->first_waiter; w && !found; w = w->next)
        found = w->thread == thread;
    pthread_mutex_unlock(&m->guard);
    return found;
}

// Yields until `done` holds; false when it did not within a minute (the bound only ends a failing test).
template <typename Done> bool until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace tqtest
