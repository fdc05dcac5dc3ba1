// Events, mutexes and threads of the platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/platform.h"
#include "support/capture_stderr.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct EventCase {
    const char* name;
    int manual;
    int sets;
    bool reset;
    std::vector<uint32_t> waits; // results of successive waits with time-out 0
};

TEST(Events, StateFollowsSetsResetsAndWaits) {
    const EventCase cases[] = {
        {"clear", 0, 0, false, {258}},
        {"manual set stays set", 1, 1, false, {0, 0, 0}},
        {"auto set twice counts two", 0, 2, false, {0, 0, 258}},
        {"manual set three times is binary, reset clears", 1, 3, true, {258}},
        {"auto set twice then reset clears all", 0, 2, true, {258}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE e = CreateEvent(nullptr, c.manual, 0, nullptr);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < c.sets; ++i)
            EXPECT_EQ(SetEvent(e), 1);
        if (c.reset) {
            EXPECT_EQ(ResetEvent(e), 1);
        }
        for (uint32_t expected : c.waits)
            EXPECT_EQ(WaitForSingleObject(e, 0), expected);
        EXPECT_EQ(CloseHandle(e), 1);
    }
}

TEST(Events, ResetWhileAnotherThreadWaitsClearsTheEvent) {
    HANDLE e = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE started = CreateEvent(nullptr, 1, 0, nullptr);
    std::thread waiter([&] {
        SetEvent(started);
        EXPECT_EQ(WaitForSingleObject(e, 5000), 0u);
    });
    ASSERT_EQ(WaitForSingleObject(started, 5000), 0u);
    EXPECT_EQ(ResetEvent(e), 1);
    EXPECT_EQ(SetEvent(e), 1);
    waiter.join();
    std::thread second([&] { EXPECT_EQ(WaitForSingleObject(e, 5000), 0u) << "manual: still set"; });
    second.join();
    EXPECT_EQ(ResetEvent(e), 1);
    EXPECT_EQ(WaitForSingleObject(e, 0), 258u);
    CloseHandle(started);
    CloseHandle(e);
}

TEST(Events, SetWakesAWaiterOnAnotherThread) {
    HANDLE e = CreateEvent(nullptr, 0, 0, nullptr);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, 5000), 0u);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), 258u) << "auto-reset: the wait took the only count";
    CloseHandle(e);
}

TEST(Events, InitialStateAndWrongKinds) {
    HANDLE e = CreateEvent(nullptr, 0, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), 0u);
    HANDLE m = CreateMutex(nullptr, 0, nullptr);
    errno = 0;
    EXPECT_EQ(SetEvent(m), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ReleaseMutex(e), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(SetEvent(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(CloseHandle(nullptr), 0);
    CloseHandle(e);
    CloseHandle(m);
}

TEST(Events, UnsupportedArgumentsAreLoggedAndIgnored) {
    tqtest::CaptureStderr err;
    int dummy = 0;
    HANDLE e = CreateEvent(&dummy, 1, 1, "name");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), 0u);
    CloseHandle(e);
    EXPECT_NE(err.text().find("kv77api: Unsupported arguments passed to CreateEvent\n"), std::string::npos);
}

TEST(Mutexes, OneNameTwiceIsOneHandleThatSurvivesTheFirstClose) {
    HANDLE a = CreateMutex(nullptr, 0, "test_same_name");
    HANDLE b = CreateMutex(nullptr, 0, "test_same_name");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CloseHandle(a), 1);
    EXPECT_EQ(WaitForSingleObject(b, 0), 0u) << "still alive after the first close";
    EXPECT_EQ(ReleaseMutex(b), 1);
    EXPECT_EQ(CloseHandle(b), 1);
    HANDLE c = CreateMutex(nullptr, 0, "test_same_name");
    EXPECT_EQ(CloseHandle(c), 1);
}

TEST(Mutexes, EleventhNameIsLoggedAndStillLocks) {
    std::vector<HANDLE> named;
    // The library holds two named mutexes of its own.
    for (int i = 0; i < 8; ++i)
        named.push_back(CreateMutex(nullptr, 0, ("test_slot_" + std::to_string(i)).c_str()));
    tqtest::CaptureStderr err;
    HANDLE extra = CreateMutex(nullptr, 0, "test_slot_extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_NE(err.text().find("Exceeded maximum number of named mutexes!!!\n"), std::string::npos);
    EXPECT_EQ(WaitForSingleObject(extra, 0), 0u);
    EXPECT_EQ(ReleaseMutex(extra), 1);
    HANDLE again = CreateMutex(nullptr, 0, "test_slot_extra");
    EXPECT_NE(again, extra) << "an unnamed fallback is not found by name";
    CloseHandle(again);
    CloseHandle(extra);
    for (HANDLE h : named)
        CloseHandle(h);
}

TEST(Mutexes, HolderRetakesAtOnceOtherThreadTimesOut) {
    HANDLE m = CreateMutex(nullptr, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), 0u) << "recursive";
    std::thread other([&] {
        auto start = Clock::now();
        EXPECT_EQ(WaitForSingleObject(m, 100), 258u);
        EXPECT_GE(elapsed_ms(start), 95);
        EXPECT_EQ(ReleaseMutex(m), 0) << "not the holder";
    });
    other.join();
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(ReleaseMutex(m), 1);
    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObject(m, 100), 0u);
        ReleaseMutex(m);
    });
    taker.join();
    CloseHandle(m);
}

// A mutex that serves its waiters in turn hands itself to the first waiter as the holder lets go: a waiter that
// timed out has left that queue, so the lock is free again, not handed to a thread that no longer waits.
TEST(Mutexes, ServedInTurnAWaiterThatTimedOutLeavesTheQueue) {
    HANDLE m = CreateMutex(nullptr, 1, nullptr);
    MutexServeInTurn(m);
    std::thread late([&] { EXPECT_EQ(WaitForSingleObject(m, 1), 258u); });
    late.join();
    EXPECT_EQ(ReleaseMutex(m), 1);
    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), 0u);
        EXPECT_EQ(MutexHeldLevels(m), 1u);
        EXPECT_EQ(ReleaseMutex(m), 1);
    });
    taker.join();
    EXPECT_EQ(MutexHeldLevels(m), 0u);
    CloseHandle(m);
}

// Threads waiting for the mutex, as its queue holds them (the mutex's own record, read under its guard).
int queued_waiters(HANDLE m) {
    auto* record = static_cast<MutexRecord*>(m);
    pthread_mutex_lock(&record->guard);
    int n = 0;
    for (const MutexWaiter* w = record->first_waiter; w; w = w->next)
        ++n;
    pthread_mutex_unlock(&record->guard);
    return n;
}

// Waits up to 10 s for `n` threads in the mutex's queue; false when they did not all queue.
bool waiters_queued(HANDLE m, int n) {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (queued_waiters(m) < n) {
        if (Clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// A mutex that serves its waiters in turn hands itself to them in the order they came, and a holder that lets go
// and takes it again at once gets it only after them: a thread taking it again and again keeps no other out.
TEST(Mutexes, ServedInTurnWaitersTakeItInTheOrderTheyCame) {
    HANDLE m = CreateMutex(nullptr, 1, nullptr);
    MutexServeInTurn(m);
    std::vector<int> order;
    std::mutex order_lock;
    // The first waiter keeps the mutex until the holder has tried to take it back: had both waiters had their turn
    // by then, the mutex would be free and the try would rightly take it.
    std::atomic<bool> tried{false};
    const auto waiter = [&](int id) {
        EXPECT_EQ(WaitForSingleObject(m, 10000), 0u) << id;
        {
            std::lock_guard hold(order_lock);
            order.push_back(id);
        }
        while (id == 1 && !tried)
            std::this_thread::yield();
        EXPECT_EQ(ReleaseMutex(m), 1);
    };
    std::thread first(waiter, 1);
    EXPECT_TRUE(waiters_queued(m, 1)) << "the first waiter is not in the queue";
    std::thread second(waiter, 2);
    EXPECT_TRUE(waiters_queued(m, 2)) << "the second waiter is not in the queue";
    EXPECT_EQ(ReleaseMutex(m), 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), 258u) << "the holder took it again before the threads waiting for it";
    tried = true;
    EXPECT_EQ(WaitForSingleObject(m, 10000), 0u);
    {
        std::lock_guard hold(order_lock);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
    EXPECT_EQ(ReleaseMutex(m), 1);
    first.join();
    second.join();
    CloseHandle(m);
}

uint32_t wait_then_return_7(void* arg) {
    WaitForSingleObject(static_cast<HANDLE>(arg), 10000);
    return 7;
}

TEST(Threads, ExitCodeIsStillActiveThenTheRoutinesResult) {
    HANDLE go = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE t = CreateThread(nullptr, 0, wait_then_return_7, go, 0, nullptr);
    ASSERT_NE(t, nullptr);
    uint32_t code = 0;
    errno = 0;
    EXPECT_EQ(GetExitCodeThread(t, &code), 1);
    EXPECT_EQ(code, 259u);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(WaitForSingleObject(t, 0), 258u);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), 0u);
    EXPECT_EQ(WaitForSingleObject(t, 0), 0u) << "done stays set";
    EXPECT_EQ(GetExitCodeThread(t, &code), 1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(CloseHandle(t), 1) << "already joined: no second join";
    CloseHandle(go);
}

TEST(Threads, PriorityLevelsMapToPolicies) {
    HANDLE go = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE t = CreateThread(nullptr, 0, wait_then_return_7, go, 0, nullptr);
    EXPECT_EQ(SetThreadPriority(t, 3), 0);
    EXPECT_EQ(GetThreadPriority(t), 0);
    EXPECT_EQ(SetThreadPriority(t, 2), 1);
    EXPECT_EQ(GetThreadPriority(t), 0);
    EXPECT_EQ(SetThreadPriority(nullptr, 0), 0);
    EXPECT_EQ(GetThreadPriority(nullptr), 0x7FFFFFFF);
    SetEvent(go);
    CloseHandle(t);
    CloseHandle(go);
}

} // namespace
