// Lock/unLock: the frame bit spin lock (kb_Lock/kb_unLock on a 32-bit word in shared memory) with a
// millisecond time-out.
#include "platform/platform.h"
#include "tqcam/kernels.h"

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
