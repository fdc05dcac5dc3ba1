// Platform primitives against what a user would write with the standard library or pthreads.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace {

// One round trip between two threads through a pair of auto-reset events.
void event_handoff_ours(benchmark::State& state) {
    HANDLE ping = CreateEvent(nullptr, 0, 0, nullptr);
    HANDLE pong = CreateEvent(nullptr, 0, 0, nullptr);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        // Tests `stop` after each wake, so the last ping ends the loop without a pong.
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop)
            SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // Set before the final ping: were the order reversed, the echo thread could wake, still read
    // false, answer and wait again, and the join would hang.
    stop = true;
    SetEvent(ping);
    echo.join();
    // Closed only after the join, since the echo thread waits on `ping` until then.
    CloseHandle(ping);
    CloseHandle(pong);
}

// The same round trip with condition variables, which remember no signal: the flags under the
// mutex do, so a notify sent before the other side waits is not lost.
void event_handoff_baseline(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv_ping, cv_pong;
    bool ping = false, pong = false, stop = false;
    std::thread echo([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv_ping.wait(lock, [&] { return ping || stop; });
            if (stop) return;
            ping = false;
            pong = true;
            cv_pong.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        ping = true;
        cv_ping.notify_one();
        // Waiting releases the mutex, which the echo thread needs before it can see `ping` and
        // answer.
        cv_pong.wait(lock, [&] { return pong; });
        pong = false;
    }
    {
        // Changed under the mutex so that it cannot fall between the echo thread's check of its
        // predicate and its sleep.
        std::lock_guard lock(m);
        stop = true;
    }
    cv_ping.notify_one();
    echo.join();
}

void mutex_take_release_ours(benchmark::State& state) {
    HANDLE m = CreateMutex(nullptr, 0, nullptr);
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}

void mutex_take_release_baseline(benchmark::State& state) {
    pthread_mutex_t m;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, as a Win32 mutex also lets its owner take it again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}

void bit_lock_ours(benchmark::State& state) {
    uint32_t word = 0;
    for (auto _ : state) {
        Lock(word, 2, 100);
        unLock(word, 2);
    }
    benchmark::DoNotOptimize(word);
}

void bit_lock_baseline(benchmark::State& state) {
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
    for (auto _ : state) {
        // Only this thread uses the flag, so the first try succeeds and the loop body never runs:
        // the uncontended cost is timed.
        while (flag.test_and_set(std::memory_order_acquire)) {
        }
        flag.clear(std::memory_order_release);
    }
}

// A log site whose gate is closed must cost next to nothing.
void gated_log_ours(benchmark::State& state) {
    TraceLevel = 3;
    int i = 0;
    for (auto _ : state) {
        TQ_LOG(2, "trace %d\n", i);
        benchmark::DoNotOptimize(++i);
    }
}

// The same counting loop without the log site, so the gap between the two is what the closed gate
// costs.
void gated_log_baseline(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(++i);
}

// Wall time, because half of each trip runs on the echo thread while this one sleeps. Both sides
// need it: the reporter cuts out "/ours" or "/baseline" and pairs them by what remains, here
// "platform/event_handoff/real_time".
BENCHMARK(event_handoff_ours)->Name("platform/event_handoff/ours")->UseRealTime();
BENCHMARK(event_handoff_baseline)->Name("platform/event_handoff/baseline")->UseRealTime();
BENCHMARK(mutex_take_release_ours)->Name("platform/mutex_take_release/ours");
BENCHMARK(mutex_take_release_baseline)->Name("platform/mutex_take_release/baseline");
BENCHMARK(bit_lock_ours)->Name("platform/bit_lock/ours");
BENCHMARK(bit_lock_baseline)->Name("platform/bit_lock/baseline");
BENCHMARK(gated_log_ours)->Name("platform/gated_log/ours");
BENCHMARK(gated_log_baseline)->Name("platform/gated_log/baseline");

} // namespace
