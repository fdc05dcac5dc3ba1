// Library attach and detach across processes, the open-file limit, and the process-wide locks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/capture_stderr.h"
#include "support/spawn.h"
#include "support/virtual_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string own_prefix() {
    return shm_prefix();
}

// A prefix of its own for the children, so that their shared map starts fresh.
std::string fresh_prefix(const char* tag) {
    return own_prefix() + tag + std::to_string(getpid() % 100000);
}

TEST(Lifecycle, SharedMapCountsProcessesAndGoesWithTheLast) {
    const std::string prefix = fresh_prefix("lc");
    const std::string env = "TQCAM_SHM_PREFIX=" + prefix;
    {
        tqtest::Child first(TQ_PROBE, {"report"}, {env});
        ASSERT_TRUE(first.started());
        EXPECT_EQ(first.read_line(), "count=1 marker=400000 read=16");
        tqtest::Child second(TQ_PROBE, {"report"}, {env});
        EXPECT_EQ(second.read_line(), "count=2 marker=400000 read=16");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(first.wait(), 0);
    }
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm/" + prefix + "tqcam_SharedDataMap").c_str(), &st), 0) << "unlinked by the last";
}

// Killed and reaped, or killed and not yet waited for by its parent (a zombie, whose id still answers a signal).
TEST(Lifecycle, KilledProcessStopsCountingAndTheMapStillGoesWithTheLast) {
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "not yet reaped");
        const std::string prefix = fresh_prefix(reaped ? "lk" : "lz");
        const std::string env = "TQCAM_SHM_PREFIX=" + prefix;
        {
            tqtest::Child first(TQ_PROBE, {"report"}, {env});
            ASSERT_EQ(first.read_line(), "count=1 marker=400000 read=16");
            {
                tqtest::Child killed(TQ_PROBE, {"report"}, {env});
                ASSERT_EQ(killed.read_line(), "count=2 marker=400000 read=16");
                if (reaped) {
                    killed.kill_now();
                } else {
                    killed.kill_unreaped();
                }
                tqtest::Child third(TQ_PROBE, {"report"}, {env});
                EXPECT_EQ(third.read_line(), "count=2 marker=400000 read=16") << "the killed process is not counted";
                EXPECT_EQ(third.wait(), 0);
            }
            EXPECT_EQ(first.wait(), 0);
        }
        struct stat st {};
        EXPECT_NE(stat(("/dev/shm/" + prefix + "tqcam_SharedDataMap").c_str(), &st), 0) << "unlinked by the last";
    }
}

// A prefix that breaks the rule is not used, and the process says so once, naming the prefix and the rule: it now
// shares the default names with every other process. An unset or empty prefix is the default, said by nobody.
TEST(Lifecycle, RefusedShmPrefixIsNamedInOneLogLine) {
    struct Case {
        std::string prefix;
        bool refused;
    };
    // The longest prefix allowed, under this test's own.
    const std::string longest = (own_prefix() + std::string(32, 'v')).substr(0, 32);
    const Case cases[] = {
        {"/lead", true}, {"../up", true}, {"with space", true}, {longest + "v", true}, {longest, false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("prefix \"" + c.prefix + "\"");
        tqtest::CaptureStderr err; // the child writes to the stderr it inherits
        tqtest::Child child(TQ_PROBE, {"prefix"}, {"TQCAM_SHM_PREFIX=" + c.prefix});
        EXPECT_EQ(child.read_line(), "prefix=" + (c.refused ? std::string() : c.prefix));
        EXPECT_EQ(child.wait(), 0);
        const std::string log = err.text();
        const std::string line = "kv77api: TQCAM_SHM_PREFIX \"" + c.prefix +
                                 "\" refused: a prefix is 1 to 32 letters, digits or '_'; the shared default names "
                                 "are used\n";
        const size_t at = log.find(line);
        if (c.refused) {
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per process";
        } else {
            EXPECT_EQ(log.find("TQCAM_SHM_PREFIX"), std::string::npos) << log;
        }
    }
}

TEST(Lifecycle, OpenFileSoftLimitRisesToTheHardLimitAtMost10240) {
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    struct Case {
        rlim_t hard;
        rlim_t expected;
    };
    // A child may lower its hard limit but not raise it; any hard limit above 10240 stands for
    // "unlimited" here.
    std::vector<Case> cases{{4096, 4096}};
    if (ours.rlim_max > 10240) cases.push_back({ours.rlim_max, 10240});
    for (const auto& c : cases) {
        tqtest::Child child(TQ_PROBE, {"nofile", std::to_string(c.hard)});
        EXPECT_EQ(child.read_line(), "soft=" + std::to_string(c.expected)) << c.hard;
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(EnumerationLock, FlagZeroAnswersAtOnceWhileHeld) {
    ASSERT_EQ(LockMultipleProcessAccess(1), 1);
    EXPECT_EQ(LockMultipleProcessAccess(1), 1) << "recursive for the holder";
    std::thread other([] { EXPECT_EQ(LockMultipleProcessAccess(0), 1); });
    other.join();
    EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
    EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
}

TEST(EnumerationLock, AnotherThreadTimesOutAfterASecond) {
    ASSERT_EQ(LockMultipleProcessAccess(1), 1);
    std::thread other([] {
        auto start = Clock::now();
        EXPECT_EQ(LockMultipleProcessAccess(1), 0);
        EXPECT_GE(elapsed_ms(start), 990);
        EXPECT_EQ(unLockMultipleProcessAccess(1), 0) << "not the holder";
    });
    other.join();
    EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
    std::thread after([] {
        EXPECT_EQ(LockMultipleProcessAccess(1), 1);
        EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
    });
    after.join();
}

std::string enum_lock_file(const std::string& prefix) {
    return "/dev/shm/" + prefix + "tqcam_InterEnumMutex." + std::to_string(geteuid());
}

// The lock file exists while a process holds the lock (private to the user) and goes when it is let go.
TEST(EnumerationLock, AnotherProcessHoldingItMakesUsTimeOut) {
    tqtest::Child holder(TQ_PROBE, {"holdenum"});
    ASSERT_EQ(holder.read_line(), "locked=1");
    struct stat st {};
    ASSERT_EQ(stat(enum_lock_file(own_prefix()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto start = Clock::now();
    EXPECT_EQ(LockMultipleProcessAccess(1), 0);
    EXPECT_GE(elapsed_ms(start), 990);
    holder.write_line("release");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_NE(stat(enum_lock_file(own_prefix()).c_str(), &st), 0) << "removed as it was let go";
    EXPECT_EQ(LockMultipleProcessAccess(1), 1);
    EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
    EXPECT_NE(stat(enum_lock_file(own_prefix()).c_str(), &st), 0);
}

// A holder killed with the lock leaves its file; the next process takes the lock at once and removes the file. The
// lock's wait runs on the clock seam: on the virtual clock "at once" is a count of sleeps, which a loaded machine
// leaves alone, where its wall time is not.
TEST(EnumerationLock, FileOfAKilledHolderIsTakenAndRemoved) {
    {
        tqtest::Child holder(TQ_PROBE, {"holdenum"});
        ASSERT_EQ(holder.read_line(), "locked=1");
        holder.kill_now(); // reaped: the file's lock went with the process
    }
    struct stat st {};
    ASSERT_EQ(stat(enum_lock_file(own_prefix()).c_str(), &st), 0);
    {
        tqtest::VirtualTime virtual_time;
        const uint64_t start = tqtest::virtual_now();
        EXPECT_EQ(LockMultipleProcessAccess(1), 1);
        EXPECT_EQ(tqtest::virtual_now() - start, 0u) << "the lock was taken after a wait, not at once";
    }
    EXPECT_EQ(unLockMultipleProcessAccess(1), 1);
    EXPECT_NE(stat(enum_lock_file(own_prefix()).c_str(), &st), 0);
}

// Three processes take the lock in turns, each adding to a number in a file under it: while every holder removes
// the lock file as it lets go, no two hold it at once (no addition is lost), and nothing of theirs is left in
// /dev/shm when the last one has gone.
TEST(EnumerationLock, ProcessesTakingItInTurnsLoseNothingAndLeaveNothing) {
    const std::string prefix = fresh_prefix("lt");
    char path[] = "/tmp/tq_lock_count_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0\n", 2), 2);
    close(fd);
    {
        std::vector<std::unique_ptr<tqtest::Child>> children;
        for (int i = 0; i < 3; ++i)
            children.push_back(std::make_unique<tqtest::Child>(TQ_PROBE, std::vector<std::string>{"count", "300", path},
                                                               std::vector<std::string>{"TQCAM_SHM_PREFIX=" + prefix}));
        for (auto& child : children) {
            EXPECT_EQ(child->read_line(), "done");
            EXPECT_EQ(child->wait(), 0);
        }
    }
    FILE* f = fopen(path, "r");
    long count = 0;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fscanf(f, "%ld", &count), 1);
    fclose(f);
    unlink(path);
    EXPECT_EQ(count, 900);
    std::vector<std::string> left;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0) left.push_back(entry->d_name);
        closedir(dir);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in /dev/shm";
}

TEST(ResourceLock, TimesOutAfterFiveSecondsWithAMessage) {
    HANDLE m = CreateMutex(nullptr, 0, nullptr);
    HANDLE release = CreateEvent(nullptr, 1, 0, nullptr);
    HANDLE taken = CreateEvent(nullptr, 1, 0, nullptr);
    std::thread holder([&] {
        WaitForSingleObject(m, 1000);
        SetEvent(taken);
        WaitForSingleObject(release, 20000);
        ReleaseMutex(m);
    });
    ASSERT_EQ(WaitForSingleObject(taken, 5000), 0u);
    tqtest::CaptureStderr err;
    auto start = Clock::now();
    EXPECT_EQ(LockResourceMutex(m, nullptr), 0);
    EXPECT_GE(elapsed_ms(start), 4990);
    char expected[64];
    snprintf(expected, sizeof expected, "TEL Timeout Mutex %08X\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)));
    EXPECT_NE(err.text().find(expected), std::string::npos);
    SetEvent(release);
    holder.join();
    EXPECT_EQ(LockResourceMutex(m, nullptr), 1);
    EXPECT_EQ(unLockResourceMutex(m, nullptr), 1);
    EXPECT_EQ(LockResourceMutex(nullptr, nullptr), 0);
    CloseHandle(taken);
    CloseHandle(release);
    CloseHandle(m);
}

} // namespace
