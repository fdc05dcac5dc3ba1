// The file manager from several threads: readers, writers and listings while another thread unmounts
// and mounts the volume again and again.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "mfm_fixture.h"

namespace {

using namespace tqtest;

// What a call may answer while the volume comes and goes: success, not mounted, or what the race
// with another stream of the same file or a stream number reused after a remount gives.
bool acceptable(uint32_t status) {
    static const std::set<uint32_t> ok = {0,
                                          FFS_StatusNotMounted,
                                          FFS_StatusNoStream,
                                          FFS_StatusBadStream,
                                          FFS_StatusFileOpen,
                                          FFS_StatusNotFound,
                                          FFS_StatusMediaFull};
    return ok.count(status) != 0;
}

TEST(Threads, AnUnmountUnderRunningOperationsEndsEachCallCleanly) {
    VolumeFlash vf(0x1000, 8);
    ContextPtr ctx = new_context();
    ASSERT_EQ(format_and_mount(ctx.get(), "kvf1"), 0u);
    for (const char* path : {"/a", "/b", "/c"})
        ASSERT_EQ(put_file(ctx.get(), path, pattern_bytes(600, path[1])), 0u);
    MFM_CONTEXT* c = ctx.get();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::mutex m;
    std::set<uint32_t> unexpected;
    auto note = [&](uint32_t status) {
        if (acceptable(status)) return;
        std::lock_guard<std::mutex> lock(m);
        unexpected.insert(status);
    };
    auto worker = [&](int which) {
        const char* paths[] = {"/a", "/b", "/c"};
        char buf[256];
        uint32_t n;
        for (uint32_t i = 0; !stop.load(); ++i) {
            calls.fetch_add(1);
            const char* path = paths[(i + which) % 3];
            switch ((i + which) % 4) {
            case 0: { // read
                const uint32_t s = MFM_Open(c, path, 0x01, 0);
                if (s == 0) break;
                note(MFM_Read(c, buf, &n, sizeof buf, s));
                note(MFM_Close(c, s));
                break;
            }
            case 1: { // write
                const uint32_t s = MFM_Open(c, path, 0x02, 0);
                if (s == 0) break;
                const std::string d = pattern_bytes(100, i);
                MFM_Seek(c, s, static_cast<int32_t>(i % 500), 0);
                note(MFM_Write(c, d.data(), &n, 100, s));
                note(MFM_Close(c, s));
                break;
            }
            case 2: { // list
                MFM_FILE_INFO info;
                MFM_SEARCH search;
                uint32_t size;
                uint32_t status = MFM_FindFirst(c, "/*", &info, &search, &size);
                while (status == 0)
                    status = MFM_FindNext(c, &info, &search, &size);
                note(status);
                break;
            }
            default: { // stat and statistics
                MFM_STAT st;
                note(MFM_Stat(c, path, &st));
                uint32_t f, d, u;
                note(MFM_Statistics(c, &f, &d, &u));
                break;
            }
            }
        }
    };
    std::thread workers[3] = {std::thread(worker, 0), std::thread(worker, 1), std::thread(worker, 2)};
    // Unmount and mount until the workers have made a good number of calls across it.
    for (int round = 0; round < 100000 && (round < 50 || calls.load() < 3000); ++round) {
        EXPECT_EQ(MFM_Terminate(c), 0u);
        std::this_thread::yield();
        ASSERT_EQ(mount(c, "kvf1"), 0u);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : workers)
        t.join();
    EXPECT_TRUE(unexpected.empty()) << "first unexpected status: " << *unexpected.begin();
    // The files are still whole files after all that.
    Tree t;
    ASSERT_EQ(read_tree(c, &t), 0u);
    EXPECT_EQ(t.size(), 3u);
    for (const auto& [path, node] : t)
        EXPECT_GE(node.data.size(), 600u) << path;
    EXPECT_TRUE(vf.flash(1).violations().empty());
}

} // namespace
