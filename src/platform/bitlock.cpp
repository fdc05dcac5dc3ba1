// The frame bit spin lock: the test-and-set kernels kb_Lock/kb_unLock on a bit of a lock word in shared memory,
// and Lock/unLock, which retry the kernel with a millisecond time-out.
#include <atomic>

#include "platform/platform.h"
#include "tqcam/kernels.h"

namespace {

// The lock bit's 32-bit word: bit n lies in 32-bit word n / 32 at bit n % 32, which on this little-endian
// machine is the same bit as bit n % 64 of 64-bit word n / 64. Touching only that 32-bit word keeps a
// lock word in shared memory from disturbing the word beside it.
inline std::atomic_ref<uint32_t> lock_word(void* word, int bit) {
    return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(word)[bit / 32]);
}

} // namespace

extern "C" {

TQ_API int kb_Lock(void* word, int bit) {
    if (!word || bit < 0) return 1;
    const uint32_t mask = 1u << (bit % 32);
    return (lock_word(word, bit).fetch_or(mask, std::memory_order_acquire) & mask) ? 1 : 0;
}

TQ_API void kb_unLock(void* word, int bit) {
    if (!word || bit < 0) return;
    lock_word(word, bit).fetch_and(~(1u << (bit % 32)), std::memory_order_release);
}

} // extern "C"

int Lock(uint32_t& word, int bit, uint32_t timeout_ms) {
    // The word is 32 bits wide: keep the bit inside it.
    bit &= 31;
    bool have_start = false;
    uint32_t start = 0;
    for (;;) {
        if (kb_Lock(&word, bit) == 0) return 1;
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
    kb_unLock(&word, bit & 31);
}
