// Reads of a caller's block whose length the call is not told: a read that meets a page the process may not read
// ends there instead of faulting.
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

std::atomic<bool> g_fallback_logged{false};

} // namespace

size_t copy_from_caller(void* destination, const void* source, size_t bytes) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    size_t done = 0;
    // The kernel copies from this process to itself and stops at the first page it cannot read (EFAULT), where a
    // plain copy would take the process down.
    while (done < bytes) {
        iovec local{to + done, bytes - done};
        iovec remote{const_cast<uint8_t*>(from + done), bytes - done};
        const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            // A sandbox that refuses the call: the block is read as the caller gave it.
            if (!g_fallback_logged.exchange(true))
                TQ_LOG(4, "copy_from_caller: process_vm_readv refused (%d); reading without a check\n", errno);
            std::memcpy(to + done, from + done, bytes - done);
            return bytes;
        }
        break; // EFAULT or no progress: the block ends here
    }
    return done;
}
