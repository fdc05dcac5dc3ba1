// DbgPrt: "kv77api: " log lines on stderr, each written with one write so lines never interleave.
#include "platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// Formats a message behind a fixed prefix, on the stack or, if it is too long, on the heap, and
// writes it to stderr; DbgPrt does not test TraceLevel itself.
std::atomic<uint8_t> TraceLevel{3};

int DbgPrt(const char* format, ...) {
    const int saved_errno = errno; // callers read errno after logging a failure
    static constexpr char kPrefix[] = "kv77api: ";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;

    char stack_buffer[1024];
    memcpy(stack_buffer, kPrefix, kPrefixLen);
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs this copy.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(stack_buffer + kPrefixLen, sizeof stack_buffer - kPrefixLen, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        errno = saved_errno;
        return n;
    }
    const char* line = stack_buffer;
    std::vector<char> heap_buffer;
    // The prefix takes 9 of 1024 bytes, leaving 1015 with the terminator: n = 1014 still fits, n =
    // 1015 moves to a heap block of 1025.
    if (static_cast<size_t>(n) >= sizeof stack_buffer - kPrefixLen) {
        heap_buffer.resize(kPrefixLen + n + 1);
        memcpy(heap_buffer.data(), kPrefix, kPrefixLen);
        vsnprintf(heap_buffer.data() + kPrefixLen, n + 1, format, again);
        line = heap_buffer.data();
    }
    va_end(again);
    size_t left = kPrefixLen + n;
    // A short write resumes at the first unsent byte; an error other than EINTR drops the rest,
    // yet n is still returned.
    while (left > 0) {
        ssize_t w = write(STDERR_FILENO, line, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        line += w;
        left -= static_cast<size_t>(w);
    }
    errno = saved_errno;
    return n;
}
