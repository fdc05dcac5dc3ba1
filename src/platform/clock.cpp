// Millisecond clock and sleep behind a replaceable seam, second clocks and bus time stamps.
#include "platform/platform.h"

#include <sched.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

uint64_t real_wall_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Sleeps the whole time even when signals interrupt it.
void real_sleep_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

constexpr PlatformClock kRealClock{real_wall_us, real_sleep_ms};
std::atomic<const PlatformClock*> g_clock{&kRealClock};

} // namespace

const PlatformClock& platform_clock() {
    return *g_clock.load(std::memory_order_acquire);
}

void platform_set_clock(const PlatformClock* clock) {
    g_clock.store(clock ? clock : &kRealClock, std::memory_order_release);
}

uint32_t timeGetTime() {
    return static_cast<uint32_t>(platform_clock().wall_us() / 1000u);
}

void Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    platform_clock().sleep_ms(ms);
}

double getSysTime() {
    uint64_t us = platform_clock().wall_us();
    return static_cast<double>(us / 1000000u) + static_cast<double>((us % 1000000u) / 1000u) * 0.001;
}

double RDTSC(double start_seconds) {
    return getSysTime() - start_seconds;
}

// The bus stamp carries its bytes in reverse order (byte 3 stays): seconds in the bits from 17 up,
// then a 13-bit count of 1/8000 s in bits 4 to 16.
double CYCLE_TIMES(uint32_t stamp) {
    uint32_t v = (stamp & 0xFF000000u) | ((stamp & 0xFFu) << 16) | (stamp & 0xFF00u) | ((stamp >> 16) & 0xFFu);
    uint64_t counts = static_cast<uint64_t>(v >> 17) * 8000u + ((v >> 4) & 0x1FFFu);
    return static_cast<double>(counts) * 0.000125;
}

int time2asc(char* buffer, size_t size, double seconds) {
    if (!buffer || size <= 5) {
        if (buffer && size) buffer[0] = '\0';
        return 0;
    }
    double whole = std::floor(seconds);
    time_t t = static_cast<time_t>(whole);
    tm local{};
    localtime_r(&t, &local);
    size_t n = strftime(buffer, size - 5, "%c", &local);
    buffer[n] = '\0';
    int ms = static_cast<int>(1000.0 * (seconds - whole));
    if (ms < 0) ms = 0;
    if (ms > 999) ms = 999;
    return snprintf(buffer + n, size - n, ".%03d", ms);
}
