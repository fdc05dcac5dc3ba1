// Flash file system entry points on a camera whose flash slots reach a NOR model: the callers' brackets,
// refused cameras and geometries, volume commands and the binding's owner.
#include <atomic>
#include <cstring>
#include <thread>

#include "core/fake_usb.h"
#include "flashfs/ifm.h"
#include "flashfs/kvfs_config.h"
#include "kvfs_fixture.h"
#include "support/capture_stderr.h"
#include "support/virtual_clock.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"

namespace {

using namespace tqtest;

// Zero-pads the serial to eight uppercase digits, so 0x0C0FFEE1 with ".txt" gives "0C0FFEE1.txt".
std::string hex_name(uint32_t serial, const char* ending) {
    char name[32];
    snprintf(name, sizeof name, "%08X%s", serial, ending);
    return name;
}

constexpr uint32_t kSerialA = 0x0C0FFEE1, kSerialB = 0x0C0FFEE2;

// Two USB 3.0 cameras, each with a context of its own; their flash slots reach their own NOR models.
class Kvfs : public ::testing::Test {
  public:
    void SetUp() override {
        // The fake bus has to exist before a camera is opened on it, and `TearDown` lets go in the
        // reverse order.
        usb = std::make_unique<FakeUsb>(
            std::vector<FakeUsbCamera>{},
            std::vector<FakeUsbCamera>{{0x0201, kSerialA, "KDEV", ""}, {0x0202, kSerialB, "KDEV", ""}});
        cam = std::make_unique<FlashCamera>(nullptr, kSerialA, kUsb30Flash);
    }
    void TearDown() override {
        // Closes whatever binding a test left behind. The result is ignored because many tests
        // have already closed, and the handle count below is taken only after this call.
        kvfsClose();
        platform_set_clock(nullptr);
        EXPECT_EQ(ifm_live_handles(), 0u);
        // A misuse of the flash recorded by the model at any point in the test fails it here, even
        // when each call returned the expected code.
        for (const auto& text : cam->flash().violations())
            ADD_FAILURE() << "flash model violation: " << text;
        cam.reset();
        usb.reset();
    }
    // Volumes are numbered from 1 and contexts from 0, so "kvf1" is volume 1 and sits at
    // `V_MFM_Context[0]`.
    bool mounted(int volume) { return mfm_mounted(&V_MFM_Context[volume - 1]); }
    // Init and a mounted, formatted "kvf1".
    void bind_and_format() {
        // A failed ASSERT returns from this helper alone; the calling test's body still goes on.
        ASSERT_EQ(kvfsInit(cam->handle()), 0);
        ASSERT_EQ(kvfsFormat("kvf1"), 0);
    }
    std::unique_ptr<FakeUsb> usb;
    std::unique_ptr<FlashCamera> cam;
};

TEST_F(Kvfs, TheCallersBracketsWriteAndReadBackEveryFileInsideKvf1) {
    const uint32_t serial = cam->serial();
    const uint32_t uses = cam->use_count();
    std::map<std::string, std::string> files;
    uint32_t x = 7;
    // The generator state `x` is captured by reference, so each call continues the sequence and no
    // two files start alike. The product wraps at 32 bits and bits 16 to 23 become the byte: from
    // x = 7 the state becomes 3429651764, and the first byte is 0x6C.
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        return s;
    };
    files[hex_name(serial, ".txt")] = bytes(100);
    files["bad_pixel_list.txt"] = bytes(40 * 1024);
    files[hex_name(serial, ".tng")] = bytes(3000);
    ASSERT_EQ(write_bracket(cam->handle(), files), "");
    std::map<std::string, std::string> back;
    // The keys tell `read_bracket` which files to fetch, so each name is entered here with empty
    // contents.
    for (const auto& [name, data] : files)
        back[name];
    ASSERT_EQ(read_bracket(cam->handle(), &back), "");
    EXPECT_TRUE(back == files);
    files[hex_name(serial, ".txt")] = bytes(200); // a rewrite replaces the file
    ASSERT_EQ(write_bracket(cam->handle(), files), "");
    ASSERT_EQ(read_bracket(cam->handle(), &back), "");
    EXPECT_TRUE(back == files);
    // Reads may go anywhere, but each program or erase must stay inside "kvf1": four 64 KiB blocks
    // from 0x100000, ending at 0x140000. `address + count` is one past the last byte, so equality
    // with the end is allowed.
    for (const NorFlash::LogEntry& e : cam->flash().log()) {
        if (e.op == NorFlash::Op::Read) continue;
        EXPECT_GE(e.address, 0x100000u);
        EXPECT_LE(e.address + e.count, 0x140000u);
    }
    // Two write and two read brackets have run, and each must have given back the use it took on
    // the camera.
    EXPECT_EQ(cam->use_count(), uses);
}

TEST_F(Kvfs, ARefusedCameraChangesNothingAndKeepsItsUseCount) {
    bind_and_format();
    ASSERT_EQ(kvfsClose(), 0);
    // The snapshot follows a successful bind, so a refused init that overwrote the shared geometry
    // partway would show up in the comparisons below.
    const OEM_SUBARRAY_INFO before[3] = {OEM_SubArrayInfo[0], OEM_SubArrayInfo[1], OEM_SubArrayInfo[2]};
    const uint32_t block = kv77_block_size;
    const int32_t family = cam->camera()->iModelFamily;
    struct Case {
        const char* what;
        void (*arrange)(FlashCamera&);
        int result;
    };
    const Case cases[] = {
        {"kf family", [](FlashCamera& c) { c.camera()->iModelFamily = kFamilyKF; }, 1},
        {"no flash size and no detection",
         [](FlashCamera& c) {
             c.camera()->flashSize = 0;
             c.device()->ftbl.DetectEEPROMsize = nullptr;
         },
         1},
        {"detection fails",
         [](FlashCamera& c) {
             // A size of 0 sends init to detection, and the nonzero return stands for a detection
             // that failed. The case before it removes the detection entry instead; both end in
             // code 1.
             c.camera()->flashSize = 0;
             c.device()->ftbl.DetectEEPROMsize = [](_DEVICE*) { return 2; };
         },
         1},
        {"an erase block of 0 (a USB 2.0 EEPROM)", [](FlashCamera& c) { c.camera()->flashEraseBlock = 0; }, 1},
        {"a restricted handle", [](FlashCamera& c) { c.device()->access = kAccessRestricted; }, 52},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The new camera is constructed before the assignment destroys the old one. Geometry and
        // family are then set again, so that each case differs from a usable camera only by its
        // own `arrange`.
        cam = std::make_unique<FlashCamera>(nullptr, kSerialA, kUsb30Flash);
        cam->set_geometry(kUsb30Flash);
        cam->camera()->iModelFamily = family;
        k.arrange(*cam);
        // Read after `arrange` and just before init, so the comparison covers the refused init
        // alone.
        const uint32_t uses = cam->use_count();
        EXPECT_EQ(kvfsInit(cam->handle()), k.result);
        EXPECT_EQ(cam->use_count(), uses);
        EXPECT_EQ(memcmp(before, OEM_SubArrayInfo, sizeof before), 0);
        EXPECT_EQ(kv77_block_size, block);
        // The restricted case must not reach the camera's destructor with its altered access, so
        // owner access is restored before the next pass or `TearDown` destroys it.
        cam->device()->access = kAccessOwner;
    }
    // No camera at all has a code of its own, 20, apart from the 1 for a camera that cannot carry
    // the volumes.
    EXPECT_EQ(kvfsInit(nullptr), 20);
    EXPECT_EQ(kvfsInit(KV_NO_DEVICE), 20);
    void* virtual_camera = nullptr; // no flash of its own: no detection, no size
    ASSERT_EQ(kvInitialize("B274", 0x800080, &virtual_camera), 0);
    EXPECT_EQ(kvfsInit(virtual_camera), 1);
    EXPECT_EQ(kvUninitialize(virtual_camera), 0);
}

TEST_F(Kvfs, GeometriesThatCannotCarryTheVolumesAreRefused) {
    struct Case {
        const char* what;
        FlashGeometry g;
        int result;
    };
    // The numbers are flash size, erase block, "kvf1" base and size, then "kvf2" base and size.
    // Most refused rows break one rule and keep the others: with 12 KiB blocks, 0x102000 is 86
    // blocks and 0x3C000 is 20, so only the block size is at fault. At the 24-bit limit, 0xFF0000
    // + 0x20000 = 0x1010000 still fits the 32 MiB flash. The accepted third row starts at 0x41000,
    // right after the descriptor's 4 KiB block, while the row ending at 0x41000 covers that block
    // and is refused.
    const Case cases[] = {
        {"USB 3.0 layout", kUsb30Flash, 0},
        {"two volumes in 4 KiB blocks", kTwoVolumeFlash, 0},
        {"between the descriptor and the information page", {0x100000, 0x1000, 0x41000, 0xE000, 0, 0}, 0},
        {"block of 12 KiB", {0x200000, 0x3000, 0x102000, 0x3C000, 0, 0}, 1},
        {"block of 2 KiB", {0x200000, 0x800, 0x100000, 0x40000, 0, 0}, 1},
        {"block of 2 MiB", {0x400000, 0x200000, 0x200000, 0x200000, 0, 0}, 1},
        {"negative block", {0x200000, -0x10000, 0x100000, 0x40000, 0, 0}, 1},
        {"kvf1 not on a block", {0x200000, 0x10000, 0x108000, 0x40000, 0, 0}, 1},
        {"kvf1 of part of a block", {0x200000, 0x10000, 0x100000, 0x48000, 0, 0}, 1},
        {"kvf1 beyond the flash", {0x200000, 0x10000, 0x1E0000, 0x40000, 0, 0}, 1},
        {"kvf1 beyond 24-bit addresses", {0x2000000, 0x10000, 0xFF0000, 0x20000, 0, 0}, 1},
        {"kvf1 of one block", {0x200000, 0x10000, 0x100000, 0x10000, 0, 0}, 1},
        {"kvf1 on the flash descriptor", {0x200000, 0x10000, 0x30000, 0x20000, 0, 0}, 1},
        {"kvf1 on the information page", {0x200000, 0x10000, 0x50000, 0x20000, 0, 0}, 1},
        {"kvf1 ending in the descriptor's 4 KiB block", {0x100000, 0x1000, 0x3E000, 0x3000, 0, 0}, 1},
        {"kvf2 on the information page", {0x100000, 0x1000, 0x60000, 0x20000, 0x4F000, 0x2000}, 1},
        {"kvf2 overlapping kvf1", {0x100000, 0x1000, 0x60000, 0x20000, 0x7F000, 0x2000}, 1},
        {"kvf2 beyond the flash", {0x100000, 0x1000, 0x60000, 0x20000, 0xFF000, 0x2000}, 1},
        {"negative flash size", {-1, 0x10000, 0x100000, 0x40000, 0, 0}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        cam->set_geometry(k.g);
        // A new capture for each case, so a message from an earlier refusal cannot satisfy this
        // one's check.
        CaptureStderr log;
        EXPECT_EQ(kvfsInit(cam->handle()), k.result);
        if (k.result != 0) {
            EXPECT_NE(log.text().find("cannot hold the volumes"), std::string::npos) << log.text();
        } else {
            // Entry 1 of the table describes "kvf1" and entry 2 "kvf2"; a camera without a second
            // volume has base 0 there.
            EXPECT_EQ(OEM_SubArrayInfo[1].base, static_cast<uint32_t>(k.g.kernel));
            EXPECT_EQ(OEM_SubArrayInfo[1].size, static_cast<uint32_t>(k.g.kvf1));
            EXPECT_EQ(OEM_SubArrayInfo[2].base, static_cast<uint32_t>(k.g.kvf2_base));
            EXPECT_EQ(kv77_block_size, static_cast<uint32_t>(k.g.block));
            EXPECT_EQ(kvfsClose(), 0);
        }
    }
}

TEST_F(Kvfs, VolumeCommandsAnswerTheirCodes) {
    ASSERT_EQ(kvfsInit(cam->handle()), 0);
    {
        CaptureStderr log;
        EXPECT_EQ(kvfsMount("kvf3"), 1);
        EXPECT_EQ(log.text(), "kv77api: IOCTL_INIT 'kvf3' failed, status=0\n");
    }
    // The failed mount gave up the binding because nothing was mounted, so the calls below need a
    // new one.
    ASSERT_EQ(kvfsInit(cam->handle()), 0) << "a failed mount with nothing mounted ended the binding";
    EXPECT_EQ(kvfsFormat("kvf3"), 3);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    // Formatting leaves the volume mounted, so no mount call is needed first.
    EXPECT_TRUE(mounted(1));
    EXPECT_EQ(kvfsMount("kvf1"), 0) << "already mounted";
    EXPECT_EQ(kvfsMount("kvf1"), 0);
    // Mounts are not counted: the format and two mounts above are undone by this single unmount.
    EXPECT_EQ(kvfsUnmount("kvf1"), 0);
    EXPECT_FALSE(mounted(1)) << "one unmount is enough";
    EXPECT_EQ(kvfsUnmount("kvf1"), 0) << "not mounted";
    EXPECT_EQ(kvfsUnmount("kvf2"), 0) << "never mounted";

    ASSERT_EQ(kvfsMount("kvf1"), 0);
    // The second record is a guard. Both are filled with 0xAB, so a refused call that writes, or
    // an accepted one that writes past 12 bytes, changes the pattern.
    KVFS_STAT record[2];
    memset(record, 0xAB, sizeof record);
    EXPECT_EQ(kvfsStat("kvf1", record, 8), 11);
    EXPECT_EQ(record[0].free_bytes, 0xABABABABu) << "nothing written";
    EXPECT_EQ(kvfsStat("kvf1", nullptr, 12), 11);
    ASSERT_EQ(kvfsStat("kvf1", record, 12), 0);
    // Four 64 KiB blocks, one of them the spare, less the standing reservations.
    EXPECT_LE(record[0].free_bytes, 3u * 65280u - 768u);
    EXPECT_GT(record[0].free_bytes, 0u);
    EXPECT_LE(record[0].dirty_bytes, record[0].used_bytes);
    EXPECT_EQ(record[1].free_bytes, 0xABABABABu);

    // An absent "kvf2" (a USB 3.0 camera has none) is refused, never reached.
    EXPECT_EQ(kvfsMount("kvf2"), 1);
    // A known volume that this camera lacks gives 2, while the unknown name "kvf3" gave 3 above.
    EXPECT_EQ(kvfsFormat("kvf2"), 2);
    EXPECT_EQ(kvfsStat("kvf2", record, 12), 11);
    // Unlike the failed mount at the start, this one found "kvf1" mounted, so both the volume and
    // the binding survive it.
    EXPECT_TRUE(mounted(1));
    // Close unmounts what is still mounted; no separate unmount is required.
    EXPECT_EQ(kvfsClose(), 0) << "with only kvf1 mounted";
    EXPECT_FALSE(mounted(1));
}

TEST_F(Kvfs, NullNamesAreRefusedWithEachCallsCode) {
    ASSERT_EQ(kvfsInit(cam->handle()), 0);
    CaptureStderr log;
    EXPECT_EQ(kvfsMount(nullptr), 1);
    // The codes match those a thread without the binding gets: 1 for mount, 3 for unmount and
    // format, 11 for stat.
    EXPECT_EQ(kvfsUnmount(nullptr), 3);
    KVFS_STAT record;
    EXPECT_EQ(kvfsStat(nullptr, &record, sizeof record), 11);
    EXPECT_EQ(kvfsFormat(nullptr), 3);
    // A null name is refused silently, whereas mounting an unknown name prints a line.
    EXPECT_EQ(log.text(), "");
}

TEST_F(Kvfs, AFormatClosesANewFileAndLeavesTheVolumeEmptyAndMounted) {
    ASSERT_EQ(write_bracket(cam->handle(), {{"old.txt", "old"}}), "");
    ASSERT_EQ(kvfsInit(cam->handle()), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    // The file is deliberately left open, so the format has to deal with a live handle and a file
    // that was never closed.
    IFM_FILE* f = IFM_Open("kvf1/new.txt", IFM_O_WRITE_NEW, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(IFM_Write(f, "0123456789", 10), 10);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    EXPECT_TRUE(mounted(1));
    // An empty volume has no listing to open: the call returns null with "not found" instead of an
    // empty directory.
    EXPECT_EQ(IFM_Opendir("kvf1/*"), nullptr);
    EXPECT_EQ(IFM_Errno.load(), IFM_ERR_NOT_FOUND) << "empty";
    EXPECT_EQ(IFM_Write(f, "x", 1), -1) << "the handle went with the unmount";
    EXPECT_EQ(IFM_Close(f), -1);
    EXPECT_EQ(IFM_Errno.load(), IFM_ERR_BAD_HANDLE);
}

TEST_F(Kvfs, TheOwnerRebindsOnlyWithNothingMounted) {
    bind_and_format();
    // The format left "kvf1" mounted, and even the owning thread may not rebind until it is
    // unmounted.
    EXPECT_EQ(kvfsInit(cam->handle()), 1) << "kvf1 is mounted";
    EXPECT_TRUE(mounted(1));
    ASSERT_EQ(kvfsUnmount("kvf1"), 0);
    EXPECT_EQ(kvfsInit(cam->handle()), 0);
    EXPECT_EQ(kvfsMount("kvf1"), 0);
}

// The binding belongs to its thread; another thread's call waits (here on the injected clock) and then
// fails with its failure code, changing nothing.
TEST_F(Kvfs, AnotherThreadsCallsWaitTenSecondsThenFail) {
    FlashCamera other(nullptr, kSerialB, kTwoVolumeFlash);
    // The bracket also leaves a formatted volume behind, which the mount below relies on.
    ASSERT_EQ(write_bracket(cam->handle(), {{"mine", "data"}}), "");
    ASSERT_EQ(kvfsInit(cam->handle()), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    // Switched only after the setup calls, so the waits that follow advance virtual time and the
    // test need not last a minute.
    platform_set_clock(&kVirtualClock);
    const uint64_t start = g_virtual_us.load();
    int results[6] = {};
    std::thread([&] {
        KVFS_STAT record;
        results[0] = kvfsInit(other.handle());
        results[1] = kvfsMount("kvf1");
        results[2] = kvfsUnmount("kvf1");
        results[3] = kvfsStat("kvf1", &record, sizeof record);
        results[4] = kvfsFormat("kvf1");
        results[5] = kvfsClose();
    }).join();
    // Each of the six calls waits its own ten seconds, 60,000,000 microseconds together. The join
    // comes first, so the plain `results` array is read without a race.
    EXPECT_GE(g_virtual_us.load() - start, 6 * 10000 * 1000ull);
    const int expected[6] = {1, 1, 3, 11, 3, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(results[i], expected[i]) << i;
    EXPECT_TRUE(mounted(1));
    // The refused init named the other camera, and the binding must still point at this one.
    EXPECT_EQ(kvfsDevice, cam->device());
    EXPECT_EQ(kvfsClose(), 0);

    // A failed mount with nothing mounted frees the binding at once.
    ASSERT_EQ(kvfsInit(other.handle()), 0);
    EXPECT_EQ(kvfsMount("kvf1"), 1) << "unformatted";
    int bound = -1, closed = -1;
    std::thread([&] {
        bound = kvfsInit(cam->handle());
        // Closed on the thread that bound it; left open, the binding would shut out the main
        // thread's close in `TearDown`.
        closed = kvfsClose();
    }).join();
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(closed, 0);
}

} // namespace
