// Waiting on what a camera's status thread changes: it runs in real time beside the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tqtest {

// A word of the shared camera context that another thread changes.
inline int32_t shared(int32_t& word) {
    return std::atomic_ref<int32_t>(word).load();
}

// Waits (up to 5 s) until `done` holds.
template <typename F> bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace tqtest
