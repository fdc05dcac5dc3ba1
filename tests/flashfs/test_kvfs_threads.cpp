// The flash file system under threads: two cameras' brackets from two threads, a waiting binding that
// times out, and an unmount while other threads read, write and list.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/fake_usb.h"
#include "ifm_fixture.h"
#include "kvfs_fixture.h"
#include "support/virtual_clock.h"
#include "tqcam/kvfs.h"

namespace {

using namespace tqtest;

constexpr uint32_t kSerialA = 0x0C0FFEE1, kSerialB = 0x0C0FFEE2;

// The serial in the name ties a file to its camera, so a listing shows whose flash was reached.
std::string hex_name(uint32_t serial) {
    char name[32];
    snprintf(name, sizeof name, "%08X.txt", serial);
    return name;
}

// Holds two cameras open at once, each with a "kvf1" already formatted by a write bracket and
// holding one file named after its own serial. The tests can therefore mount at once. Time is real
// until a test installs the virtual clock, and `TearDown` removes it before the cameras go.
class KvfsThreads : public ::testing::Test {
  public:
    void SetUp() override {
        usb = std::make_unique<FakeUsb>(
            std::vector<FakeUsbCamera>{},
            std::vector<FakeUsbCamera>{{0x0201, kSerialA, "KDEV", ""}, {0x0202, kSerialB, "KDEV", ""}});
        a = std::make_unique<FlashCamera>(nullptr, kSerialA, kUsb30Flash);
        b = std::make_unique<FlashCamera>(nullptr, kSerialB, kUsb30Flash);
        ASSERT_EQ(write_bracket(a->handle(), {{hex_name(kSerialA), "a"}}), "");
        ASSERT_EQ(write_bracket(b->handle(), {{hex_name(kSerialB), "b"}}), "");
    }
    void TearDown() override {
        platform_set_clock(nullptr);
        EXPECT_EQ(ifm_live_handles(), 0u);
        a.reset();
        b.reset();
        usb.reset();
    }
    std::unique_ptr<FakeUsb> usb;
    std::unique_ptr<FlashCamera> a, b;
};

// One bracket: bind, mount, rewrite the camera's own file, list the volume, read the file back, unmount,
// close. "" or what went wrong.
std::string bracket(FlashCamera& cam, int round) {
    const std::string name = hex_name(cam.serial());
    const std::string data = name + " round " + std::to_string(round);
    // The only early return: without a binding there is nothing to undo. Later failures are noted
    // in `problem` and still pass through unmount and close, since a binding left behind would
    // block the other thread.
    if (int r = kvfsInit(cam.handle())) return "init " + std::to_string(r);
    std::string problem;
    if (kvfsMount("kvf1") != 0) problem = "mount";
    if (problem.empty()) {
        IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_WRITE_NEW, 0);
        if (!f || IFM_Write(f, data.data(), static_cast<uint32_t>(data.size())) != static_cast<int>(data.size()))
            problem = "write";
        // Runs after a failed write too, so that the handle is not left open.
        if (f && IFM_Close(f) != 0) problem = "close";
    }
    if (problem.empty()) {
        const std::vector<std::string> names = ifm_list("kvf1/*");
        // Exactly one name may appear. If camera A's bracket reached B's flash, the list would
        // hold "0C0FFEE2.txt" instead of "0C0FFEE1.txt".
        if (names != std::vector<std::string>{name}) problem = "listing shows another camera's files";
    }
    std::string back;
    if (problem.empty() && (!ifm_get("kvf1/" + name, &back) || back != data)) problem = "read back";
    // The call stands before the `&&`, so it runs even after an earlier problem, while the first
    // problem is the one reported.
    if (kvfsUnmount("kvf1") != 0 && problem.empty()) problem = "unmount";
    if (kvfsClose() != 0 && problem.empty()) problem = "close";
    return problem;
}

TEST_F(KvfsThreads, TwoThreadsRunTheCallersBracketsForTwoCameras) {
    // One list per thread, so neither needs a lock, and the main thread reads them only after both
    // joins.
    std::vector<std::string> problems[2];
    auto run = [&](FlashCamera* cam, std::vector<std::string>* out) {
        for (int round = 0; round < 200; ++round) {
            // The binding is shared by the whole process, so the two threads take turns: an init
            // waits while the other thread's bracket is running.
            const std::string p = bracket(*cam, round);
            if (!p.empty()) out->push_back("round " + std::to_string(round) + ": " + p);
        }
    };
    std::thread ta(run, a.get(), &problems[0]);
    std::thread tb(run, b.get(), &problems[1]);
    ta.join();
    tb.join();
    for (const auto& list : problems) {
        // The message is evaluated only when the expectation fails, so `front()` is not called on
        // an empty list.
        EXPECT_TRUE(list.empty()) << list.size() << " failed brackets, first: " << list.front();
    }
    std::map<std::string, std::string> files{{hex_name(kSerialA), ""}};
    ASSERT_EQ(read_bracket(a->handle(), &files), "");
    // Rounds count from 0, so the last of 200 rewrites leaves "round 199" in the file.
    EXPECT_EQ(files[hex_name(kSerialA)], hex_name(kSerialA) + " round 199");
}

TEST_F(KvfsThreads, AWaitingInitTimesOutOnTheInjectedClock) {
    ASSERT_EQ(kvfsInit(a->handle()), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    // Installed once the main thread holds the binding, so the ten-second wait below passes in
    // virtual time.
    platform_set_clock(&kVirtualClock);
    const uint64_t start = g_virtual_us.load();
    int result = -1;
    std::thread([&] { result = kvfsInit(b->handle()); }).join();
    EXPECT_EQ(result, 1);
    EXPECT_GE(g_virtual_us.load() - start, 10000u * 1000u);
    EXPECT_EQ(ifm_list("kvf1/*"), std::vector<std::string>{hex_name(kSerialA)}) << "the binding stayed camera A's";
    EXPECT_EQ(kvfsUnmount("kvf1"), 0);
    EXPECT_EQ(kvfsClose(), 0);
    // A complete bracket from another thread shows that the close released the binding, not just
    // that init returns 0.
    std::thread([&] { result = bracket(*b, 0).empty() ? 0 : 1; }).join();
    EXPECT_EQ(result, 0) << "free again once A closed";
}

using IfmThreads = IfmTest;

// Every call made while another thread unmounts either works or fails with 13 (not mounted); handles
// from before the unmount close without harm.
TEST_F(IfmThreads, AnUnmountWhileThreeThreadsReadWriteAndList) {
    ASSERT_TRUE(ifm_put("kvf1/r", std::string(3000, 'r')));
    // Indexed by worker: 0 writes, 1 reads, 2 lists. The main thread watches these counts to time
    // the unmount.
    std::atomic<int> rounds[3] = {};
    std::atomic<bool> unmounted{false};
    std::vector<std::string> problems[3];
    // Reads the calling thread's own error number, so it must directly follow the call it judges.
    // A failure with any number but "not mounted" is recorded.
    auto check = [&](int worker, bool ok, const char* call) {
        if (!ok && ifm_thread_errno() != IFM_ERR_NOT_MOUNTED)
            problems[worker].push_back(std::string(call) + " errno " + std::to_string(ifm_thread_errno()));
    };
    // Each worker runs until it has made 30 rounds after the unmount.
    auto after_unmount = [&](int worker, int* left) {
        ++rounds[worker];
        if (unmounted) --*left;
        return *left > 0;
    };
    auto writer = [&] {
        int left = 30;
        do {
            IFM_FILE* f = IFM_Open("kvf1/w", IFM_O_WRITE_NEW, 0);
            check(0, f != nullptr, "open");
            // In a do-while loop `continue` jumps to the condition, so a failed open still counts
            // as a round and the worker can finish after the unmount.
            if (!f) continue;
            const std::string data(700, 'w');
            for (int i = 0; i < 3; ++i)
                check(0, IFM_Write(f, data.data(), 700) == 700, "write");
            check(0, IFM_Close(f) == 0, "close");
        } while (after_unmount(0, &left));
    };
    auto reader = [&] {
        int left = 30;
        // Kept across rounds, so a handle opened before the unmount is used again after it; the
        // writer opens a new one each round.
        IFM_FILE* f = nullptr;
        char buffer[3000];
        do {
            if (!f) {
                f = IFM_Open("kvf1/r", IFM_O_RDONLY, 0);
                check(1, f != nullptr, "open");
                if (!f) continue;
            }
            // A failed seek skips the read, which leaves the seek's error number for `check`.
            const bool ok = IFM_Lseek(f, 0, 0) == 0 && IFM_Read(f, buffer, sizeof buffer) == 3000;
            check(1, ok, "read");
            if (!ok) {
                check(1, IFM_Close(f) == 0, "close");
                // Forgetting the closed handle makes the next round open the file again, which
                // after the unmount must fail with "not mounted".
                f = nullptr;
            }
        } while (after_unmount(1, &left));
        if (f) check(1, IFM_Close(f) == 0, "close");
    };
    auto lister = [&] {
        int left = 30;
        do {
            IFM_DIR* d = IFM_Opendir("kvf1/*");
            check(2, d != nullptr, "opendir");
            if (!d) continue;
            while (IFM_Readdir(d)) {
            }
            check(2, ifm_thread_errno() == IFM_ERR_NOT_FOUND, "readdir"); // the end of the list, or 13
            check(2, IFM_Closedir(d) == 0, "closedir");
        } while (after_unmount(2, &left));
    };
    std::thread workers[3] = {std::thread(writer), std::thread(reader), std::thread(lister)};
    // The unmount waits until each worker has finished ten rounds, so it lands while all three are
    // busy.
    while (rounds[0] < 10 || rounds[1] < 10 || rounds[2] < 10)
        std::this_thread::yield();
    // The `ifm_` helpers return 1 for success, unlike the `kvfs` calls, which return 0.
    EXPECT_EQ(ifm_unmount("kvf1"), 1);
    // Set only after the unmount has returned, so the workers' countdown of 30 rounds starts on a
    // volume that is already gone.
    unmounted = true;
    for (std::thread& t : workers)
        t.join();
    for (const auto& list : problems) {
        EXPECT_TRUE(list.empty()) << list.size() << " unexpected failures, first: " << list.front();
    }
    ASSERT_EQ(ifm_mount("kvf1"), 1);
    std::string data;
    // Only "r" is compared, because no worker writes to it; a rewrite of "w" may have been cut
    // short by the unmount.
    ASSERT_TRUE(ifm_get("kvf1/r", &data));
    EXPECT_EQ(data, std::string(3000, 'r'));
}

} // namespace
