// Hardware initialisation: model table, family fillers, timing texts, and the status thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ccd/families.h"
#include "ccd2/families.h"
#include "cmos/families.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/fake_usb.h"
#include "core/recording_family.h"
#include "support/capture_stderr.h"
#include "support/mutex_watch.h"
#include "support/spawn.h"
#include "support/status_thread_wait.h"
#include "tqcam/kv.h"

namespace {

std::vector<std::string> g_fillers_called;
std::string g_init_text;
uint32_t g_model; // what the patched ReadQlet reports at 0x4830

// Takes the place of a family's InitHardware entry. It copies the text into a string, so tests can
// look at it after kvInitializeHardware has returned; a null text is recorded as empty.
int init_hardware(_DEVICE*, _CAMERA*, char* text) {
    g_fillers_called.push_back("InitHardware");
    g_init_text = text ? text : "";
    return 0;
}

// The index is a template parameter so that each family gets its own plain function, which fits a
// FamilyFiller pointer and still knows which name to record. N must stay within kNames, 0 to 6.
template <int N> int stand_in(_DEVICE* h, _CAMERA*) {
    static const char* const kNames[] = {"kb", "kl", "nb", "kv", "kf", "kh", "kd"};
    g_fillers_called.push_back(kNames[N]);
    recording::install(h);
    // Set after recording::install, so that this entry is the one left in the table whatever the
    // install wrote there.
    family_table(h)->InitHardware = init_hardware;
    return 0;
}

// The test-pattern overlay touches only its three entries.
int kj_stand_in(_DEVICE* h, _CAMERA*) {
    g_fillers_called.push_back("kj");
    CameraFtbl* t = family_table(h);
    t->IsSetModeComplete = [](_DEVICE*, _CAMERA*) { return 1; };
    return 0;
}

int patched_read_qlet(_DEVICE* h, uint32_t address, uint32_t* value) {
    if (address == 0x4830) {
        *value = g_model;
        return 0;
    }
    // The comma expression stores the handle's serial and yields 0. Any other address leaves
    // *value untouched and returns 10.
    return address == 0x4858 ? (*value = h->serial, 0) : 10;
}

// Packs the first four characters into an integer in the host's byte order: "B274" gives
// 0x34373242 on a little-endian machine. The argument must have at least four readable bytes;
// memcpy avoids an unaligned read.
uint32_t code(const char* c) {
    uint32_t v;
    memcpy(&v, c, 4);
    return v;
}

// The catalogue's own rows, each family's filler replaced by the stand-in that records its name.
const CameraCatalogue& stand_in_catalogue() {
    // Built once at the first call and kept for the life of the process, so whatever in the
    // catalogue below refers to these rows stays valid.
    static const std::vector<CameraModel> models = [] {
        // own, stand_ins and kNames run in parallel: index 1 is kl_InitFtbl, stand_in<1> and "kl".
        // A new family needs its place in all three.
        const FamilyFiller own[] = {kb_InitFtbl, kl_InitFtbl, nb_InitFtbl, kv_InitFtbl,
                                    kf_InitFtbl, kh_InitFtbl, kd_InitFtbl};
        const FamilyFiller stand_ins[] = {stand_in<0>, stand_in<1>, stand_in<2>, stand_in<3>,
                                          stand_in<4>, stand_in<5>, stand_in<6>};
        const std::span<const CameraModel> rows = own_camera_catalogue().models;
        std::vector<CameraModel> copy(rows.begin(), rows.end());
        for (CameraModel& row : copy)
            for (size_t i = 0; i < std::size(own); ++i)
                if (row.filler == own[i]) row.filler = stand_ins[i];
        return copy;
    }();
    // Starts from a copy of the own catalogue, so fields not replaced here keep their real values.
    // It is static because set_camera_catalogue is given its address.
    static const CameraCatalogue catalogue = [] {
        CameraCatalogue c = own_camera_catalogue();
        c.models = models;
        c.test_pattern = kj_stand_in;
        return c;
    }();
    return catalogue;
}

// Looks for the camera's shared memory object by file name: serial 0x800080 gives
// "tqcam_00800080", the hex padded to eight digits. A stat that fails for any reason counts as
// absent.
bool object_exists(uint32_t serial) {
    char name[32];
    snprintf(name, sizeof name, "tqcam_%08X", serial);
    struct stat st {};
    return stat(("/dev/shm" + shm_object_path(name)).c_str(), &st) == 0;
}

using tqtest::eventually;
using tqtest::shared;

class Hardware : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tqcam_res_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TQCAM_RESOURCES", (dir_ + "/").c_str(), 1);
        set_camera_catalogue(&stand_in_catalogue());
        g_fillers_called.clear();
        g_init_text.clear();
        recording::reset();
    }
    void TearDown() override {
        set_camera_catalogue(nullptr);
        // rmdir removes an empty directory only, so the files go first. A test that writes a file
        // under another name has to unlink it itself.
        for (const char* f : {"B274.TM", "config.ini"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the library can look for it.
    void write(const char* file, const std::string& text) { std::ofstream(dir_ + "/" + file) << text; }
    std::string dir_;
};

// Every case opens the same virtual B274 and changes the model code it reports, so one camera
// walks through the whole table without hardware.
TEST_F(Hardware, ModelTableDecidesFillerTextAndResult) {
    write("B274.TM", "; B274 from the Resources folder\n");
    write("config.ini", "[BrimCode\\kv77api]\nife=1\n");
    struct Case {
        const char* model;
        int result;
        int32_t family;
        std::vector<std::string> steps;
    };
    // The steps show how far each model gets. B274 runs its filler, the overlay and InitHardware;
    // L814 runs its filler and stops with 54, since no L814.TM was written; ZZZZ matches no row,
    // so nothing runs and the family stays 0.
    const Case cases[] = {
        {"B274", 0, 1, {"kb", "kj", "InitHardware"}},
        {"G814", 12, 0, {"kj"}},
        {"KF3V", 12, 0, {"kj"}},
        {"L205", 21, 1, {"kl"}},
        {"L814", 54, 1, {"nb"}},
        {"ZZZZ", 21, 0, {}},
        {"KH9P", 0, 3, {"kh", "kj", "InitHardware"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        void* h = nullptr;
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
        // Patched between the open and kvInitializeHardware: the handle's table must exist by
        // then, and the model code is read during the initialisation.
        static_cast<_DEVICE*>(h)->ftbl.ReadQlet = patched_read_qlet;
        g_model = code(c.model);
        g_fillers_called.clear();
        tqtest::CaptureStderr err;
        EXPECT_EQ(kvInitializeHardware(h), c.result);
        _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
        EXPECT_EQ(shared(camera->iModelFamily), c.family);
        EXPECT_EQ(camera->dwModelCode, g_model);
        EXPECT_EQ(g_fillers_called, c.steps);
        EXPECT_EQ(shared(camera->bStatusRunning) != 0, c.result == 0) << "a status thread runs only after success";
        if (std::string(c.model) == "B274") {
            EXPECT_EQ(g_init_text, "; B274 from the Resources folder\n");
            EXPECT_EQ(camera->bHostCopy, 1);
            EXPECT_EQ(shared(camera->iOpenHandles), 2) << "the status thread's own handle";
        }
        if (std::string(c.model) == "KH9P") {
            // With start position 0, rfind can match only at the beginning, so a result of 0 means
            // the text starts with these words. No file was written for this model.
            EXPECT_EQ(g_init_text.rfind("; KH_MT9P031", 0), 0u) << "embedded text";
        }
        if (std::string(c.model) == "L814") {
            EXPECT_NE(err.text().find("ERROR: TM file resource " + dir_ + "/L814.TM was not loaded\r\n"),
                      std::string::npos);
        }
        EXPECT_EQ(kvUninitialize(h), 0);
        // Checked at once, without polling: kvUninitialize has to have ended the status thread and
        // given up its handle before it returns.
        EXPECT_FALSE(object_exists(0x800080));
    }
}

// A timing file in the Resources folder that cannot be read whole gives way to the embedded text, as the listing of
// a USB 2.0 camera does, and the log says why: the camera still opens.
TEST_F(Hardware, UnreadableTimingFileGivesWayToTheEmbeddedText) {
    const std::string file = dir_ + "/B274.TM";
    struct Case {
        const char* what;
        std::function<void()> make, remove;
        std::string why;
    };
    // Both cases use the same path, so each remove must undo its make before the next one runs: a
    // directory left behind would keep the second case from creating its file.
    const Case cases[] = {
        {"a directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, [&] { rmdir(file.c_str()); },
         "not a regular file"},
        {"over 16 MiB",
         [&] {
             write("B274.TM", "");
             // Extends the empty file to 16777217 bytes, one more than the limit of 16777216,
             // without writing that much data.
             ASSERT_EQ(truncate(file.c_str(), (16 << 20) + 1), 0);
         },
         [&] { unlink(file.c_str()); }, "16777217 bytes, more than 16777216"},
    };
    g_model = code("B274");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        void* h = nullptr;
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
        static_cast<_DEVICE*>(h)->ftbl.ReadQlet = patched_read_qlet;
        // Cleared so that the text of the previous case cannot satisfy the check below.
        g_init_text.clear();
        tqtest::CaptureStderr err;
        EXPECT_EQ(kvInitializeHardware(h), 0);
        EXPECT_EQ(g_init_text.rfind("; B274 timing text", 0), 0u) << "the embedded text";
        EXPECT_NE(err.text().find("Timing text " + file + " could not be read: " + c.why + "\n"), std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find("Timing text " + file + " not used: the embedded one is\n"), std::string::npos);
        EXPECT_EQ(kvUninitialize(h), 0);
        c.remove();
    }
}

TEST_F(Hardware, KfTimingTextFollowsTheHardwareVariant) {
    write("KF9PS.TM", "; KF9PS from the Resources folder\n");
    struct Case {
        uint32_t variant;
        int result;
        const char* text_start;
    };
    const Case cases[] = {
        {3, 0, "; KF9P timing"}, {5, 0, "; KF9PS from the Resources folder"}, {7, 0, "; KF_MT9J003"}, {4, 21, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // A new fake device per case carries the variant under test. Declared before the handle is
        // opened, it is still there when the handle is closed at the end of the loop body.
        FakeUsb usb({{0x0101, 0x2222, "KF9J", "", 0, false, c.variant}}, {});
        void* h = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, 0x2222, &h), 0);
        g_fillers_called.clear();
        g_init_text.clear();
        EXPECT_EQ(kvInitializeHardware(h), c.result);
        EXPECT_EQ(shared(static_cast<_DEVICE*>(h)->camera->iModelFamily), 2);
        EXPECT_EQ(g_init_text.rfind(c.text_start, 0), 0u) << g_init_text;
        if (c.result != 0) {
            EXPECT_TRUE(g_fillers_called.empty()) << "no filler, no thread";
        }
        EXPECT_EQ(kvUninitialize(h), 0);
    }
    // TearDown does not know this name, and its rmdir would fail with the file still in the
    // folder.
    unlink((dir_ + "/KF9PS.TM").c_str());
}

TEST_F(Hardware, VirtualCamerasRunTheirStatusThread) {
    const struct {
        const char* name;
        uint32_t serial;
    } cameras[] = {{"B274", 0x800080}, {"KH04", 0x570057}, {"KH13", 0x540054}, {"KH50", 0x520052}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        void* h = nullptr;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0);
        // Emptied before the thread starts, so that the first two recorded calls below are those
        // of its first round.
        recording::reset();
        ASSERT_EQ(kvInitializeHardware(h), 0);
        _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
        EXPECT_EQ(shared(camera->bStatusRunning), 1);
        EXPECT_EQ(shared(camera->iOpenHandles), 2);
        // Two handles but one entry: the application's handle and the thread's share this
        // process's entry.
        EXPECT_EQ(devlink_entries_in_use(), 1);
        const int load_tg = recording::slot_of("LoadTG"), cooler = recording::slot_of("Cooler");
        // Three Cooler calls mean the thread has come round at least three times, not just once at
        // its start.
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            for (int s : recording::slots_called())
                n += s == cooler;
            return n >= 3;
        })) << "rounds continue";
        // A single copy is checked from here on, because the thread goes on recording meanwhile.
        const auto calls = recording::calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].slot, load_tg) << "each round: LoadTG, then Cooler";
        EXPECT_EQ(calls[1].slot, cooler);
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].slot != load_tg && calls[i].slot != cooler) continue;
            EXPECT_NE(calls[i].handle, h) << "the thread's own handle";
            EXPECT_TRUE(calls[i].lock_held) << "each round runs under the camera's state lock";
        }
        EXPECT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 0) << "the thread applies mode requests";
        EXPECT_EQ(kvUninitialize(h), 0);
        EXPECT_FALSE(object_exists(c.serial)) << "count 2 -> 1 -> 0";
        EXPECT_EQ(devlink_entries_in_use(), 0);
    }
}

TEST_F(Hardware, ApplicationCloseAfterTheThreadEndedJoinsIt) {
    FakeUsb usb({{0x0101, 0x1111, "KF9P", "", 0, false, 3}}, {});
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x1111, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    void* extra = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x1111, &extra), 0);
    _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
    // The application's first handle, the status thread's and extra. Closing extra leaves 2, with
    // the application still holding one, so the thread has no reason to stop.
    EXPECT_EQ(shared(camera->iOpenHandles), 3);
    EXPECT_EQ(kvUninitialize(extra), 0) << "count 3: the thread keeps running";
    EXPECT_EQ(shared(camera->bStatusRunning), 1);
    EXPECT_EQ(shared(camera->iModelFamily), 2);
    // The camera goes away: the thread notices and closes its own handle.
    FakeUsb::set_unplugged(0x1111, true);
    // Polled because the thread finds the loss in its own time. The count falls from 2 to 1,
    // leaving the application's handle.
    ASSERT_TRUE(eventually([&] { return shared(camera->iOpenHandles) == 1; }));
    EXPECT_EQ(shared(camera->bStatusRunning), 0);
    EXPECT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 39) << "the application's handle still answers";
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_FALSE(object_exists(0x1111));
    EXPECT_EQ(FakeUsb::open_contexts(), 0);
}

TEST_F(Hardware, OtherProcessesNeverStopTheOwnersThread) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
    {
        // The holder process is driven in step: one command line, then one reply line. Each reply
        // has to be read before the next command's, or the answers would be matched to the wrong
        // commands.
        tqtest::Child other(TQ_CAMERA_HOLDER, {});
        other.write_line("open B274 800080");
        ASSERT_EQ(other.read_line(), "rc=0 slot=0 access=2");
        other.write_line("init 0");
        EXPECT_EQ(other.read_line(), "rc=52");
        EXPECT_EQ(shared(camera->iModelFamily), 1) << "nothing changed";
        // Nor does it run a status thread of its own, whose start and stop would clear the flag the owner's reads.
        other.write_line("status 0 1");
        EXPECT_EQ(other.read_line(), "rc=52");
        other.write_line("status 0 0");
        EXPECT_EQ(other.read_line(), "rc=0");
        EXPECT_EQ(shared(camera->bStatusRunning), 1);
        EXPECT_EQ(shared(camera->iOpenHandles), 3) << "no handle of a thread in the other process";
        other.write_line("close 0");
        EXPECT_EQ(other.read_line(), "rc=0");
        EXPECT_EQ(shared(camera->iOpenHandles), 2);
        EXPECT_EQ(shared(camera->bStatusRunning), 1) << "the owner's thread runs on";

        // Now the owner closes first; the other process keeps the camera.
        other.write_line("open B274 800080");
        ASSERT_EQ(other.read_line(), "rc=0 slot=1 access=2");
        // The count goes from 3 to 2: the thread's handle and the other process's remain. When
        // that process closes too, the thread's handle is the last one, and the thread ends by
        // itself.
        EXPECT_EQ(kvUninitialize(h), 0);
        EXPECT_EQ(devlink_entries_in_use(), 1) << "the thread's handle keeps this process mapped";
        other.write_line("close 1");
        EXPECT_EQ(other.read_line(), "rc=0");
        other.write_line("quit");
        EXPECT_EQ(other.wait(), 0);
    }
    // Polled, since no call in this process waits for the thread any more.
    EXPECT_TRUE(eventually([] { return !object_exists(0x800080); })) << "the thread ends and the object goes";
    EXPECT_TRUE(eventually([] { return devlink_entries_in_use() == 0; }));
}

// The model's table filler of a restricted process, the first fill held before it writes anything until the test lets
// it go (relaxed atomics, which order nothing for ThreadSanitizer).
std::atomic<int> g_fills{0};
std::atomic<bool> g_first_fill_may_go{false};
void held_first_fill(_DEVICE* h, _CAMERA* camera) {
    // fetch_add returns the count before the addition, so the first fill alone waits here. A
    // second one would pass straight through and leave g_fills at 2, which the test would see.
    if (g_fills.fetch_add(1, std::memory_order_relaxed) == 0)
        tqtest::until([] { return g_first_fill_may_go.load(std::memory_order_relaxed); });
    fill_restricted_table(h, camera);
}

// A process that does not own the camera fills its family table from the model at its first call. kvIsAcquisition
// attaches without the state lock: its fill, held, must keep a query on another thread (which takes the lock) from
// filling the table a second time, over entries the first call goes on to use. The query runs to its end or until it
// waits for the state lock, and the first fill goes on then. A second fill would also race the first call's look at
// whether the table was filled (ThreadSanitizer reports it).
TEST_F(Hardware, TheFirstCallsOfARestrictedProcessOnTwoThreadsFillItsTableOnce) {
    tqtest::Child owner(TQ_CAMERA_HOLDER, {});
    owner.write_line("open B274 800080");
    ASSERT_EQ(owner.read_line(), "rc=0 slot=0 access=0");
    // The owner initialises the hardware first, so the camera has a model from which this process
    // can fill its table.
    owner.write_line("init 0");
    ASSERT_EQ(owner.read_line(), "rc=0");
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    ASSERT_EQ(static_cast<_DEVICE*>(h)->access, 2);
    const HANDLE state_mutex = camera_local(static_cast<_DEVICE*>(h))->context_mutex;
    g_fills = 0;
    g_first_fill_may_go = false;
    set_restricted_table_filler(held_first_fill);
    // -1 stands for a call that has not returned yet; both calls are expected to answer 0.
    std::atomic<int> polled{-1}, described{-1};
    std::atomic<pid_t> querier{0};
    std::thread poll([&] { polled = kvIsAcquisition(h); });
    // The query thread starts once the first fill is being held, which settles which call comes
    // first. The checks made while threads are running are EXPECT, not ASSERT: an early return
    // would destroy a joinable std::thread and terminate the process.
    EXPECT_TRUE(tqtest::until([] { return g_fills.load(std::memory_order_relaxed) > 0; }));
    std::thread query([&] {
        // Published before the call, so the main thread can ask whether this very thread is
        // waiting for the state mutex.
        querier = tqtest::thread_id();
        KVMODE mode{};
        described = kvGetModeDescriptor(h, 0, &mode);
    });
    EXPECT_TRUE(tqtest::until([&] { return described != -1 || tqtest::waits_in_turn(state_mutex, querier); }));
    // Has to come before the joins: the polling thread is still held inside its fill.
    g_first_fill_may_go.store(true, std::memory_order_relaxed);
    poll.join();
    query.join();
    // Put back after both threads are done, so that neither can meet a changed filler halfway.
    set_restricted_table_filler(nullptr);
    EXPECT_EQ(polled, 0);
    EXPECT_EQ(described, 0);
    EXPECT_EQ(g_fills, 1);
    // Read after the joins, as the vector has no lock. The owner's own fillers ran in the child
    // process and do not show here.
    EXPECT_EQ(g_fillers_called, (std::vector<std::string>{"kb", "kj"})) << "the model's filler and the overlay, once";
    EXPECT_EQ(kvUninitialize(h), 0);
    owner.write_line("quit");
    EXPECT_EQ(owner.wait(), 0);
}

} // namespace
