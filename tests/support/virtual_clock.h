// A virtual clock for the platform layer's clock seam: sleeps advance time at once, so the long waits
// of the code under test (1 s, 5 s, 10 s polls) cost nothing. Tests compare readings, never absolute times.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace tqtest {

inline std::atomic<uint64_t> g_virtual_us{1'000'000'000};

inline uint64_t virtual_now() {
    return g_virtual_us.load();
}

inline void virtual_sleep(uint32_t ms) {
    g_virtual_us += uint64_t{ms} * 1000;
    std::this_thread::yield(); // let the threads the sleeper waits for run
}

inline const PlatformClock kVirtualClock{virtual_now, virtual_sleep};

// Puts the virtual clock in place for a scope.
struct VirtualTime {
    VirtualTime() { platform_set_clock(&kVirtualClock); }
    ~VirtualTime() { platform_set_clock(nullptr); }
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;
};

} // namespace tqtest
