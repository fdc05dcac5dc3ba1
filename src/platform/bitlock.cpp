// Lock/unLock: a bit spin lock on a 32-bit word (in shared memory) with a millisecond time-out.
#include "platform/platform.h"

namespace {

// Test-and-set of one bit; true when this call set it.
bool try_take_bit(uint32_t& word, int bit) {
    const uint32_t mask = 1u << (bit & 31);
    return (std::atomic_ref<uint32_t>(word).fetch_or(mask, std::memory_order_acquire) & mask) == 0;
}

} // namespace

int Lock(uint32_t& word, int bit, uint32_t timeout_ms) {
    bool have_start = false;
    uint32_t start = 0;
    for (;;) {
        if (try_take_bit(word, bit)) return 1;
        Sleep(1);
        const uint32_t now = timeGetTime();
        // The start is the smallest reading seen, so a clock step backwards cannot stretch the wait.
        if (!have_start || static_cast<int32_t>(now - start) < 0) {
            start = now;
            have_start = true;
        }
        if (now - start >= timeout_ms) return 0;
    }
}

void unLock(uint32_t& word, int bit) {
    std::atomic_ref<uint32_t>(word).fetch_and(~(1u << (bit & 31)), std::memory_order_release);
}
