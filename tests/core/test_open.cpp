// Enumeration, opening and closing: virtual cameras, fake USB cameras, the camera context's life.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/enumerate.h"
#include "core/fake_usb.h"
#include "support/capture_stderr.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"

namespace {

// Looks the object up in the file system, so a test can tell whether a context still exists
// without attaching to it and keeping it alive. The serial is padded to eight upper-case hex
// digits: 0x800080 gives "tqcam_00800080".
bool context_object_exists(uint32_t serial) {
    char name[32];
    snprintf(name, sizeof name, "tqcam_%08X", serial);
    struct stat st {};
    return stat(("/dev/shm" + shm_object_path(name)).c_str(), &st) == 0;
}

// A plain cast with no check of the handle, so pass only one that is still open.
_DEVICE* dev(void* h) {
    return static_cast<_DEVICE*>(h);
}

TEST(Listing, VirtualCameraIsListedOnlyByItsExactName) {
    // The count starts at 99 so that the value read afterwards must have been written by the call.
    uint32_t count = 99;
    ASSERT_EQ(kvGetNumberDevices("B274", &count), 0);
    ASSERT_EQ(count, 1u);
    uint32_t kind = 0, serial = 0;
    EXPECT_EQ(kvGetModelFamilyById(0, &kind), 0);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(kvGetDevice(0, &serial), 0);
    EXPECT_EQ(serial, 0x800080u);
    char path[1024];
    EXPECT_EQ(kvGetDeviceInstancePathById(0, path, sizeof path), 0);
    EXPECT_STREQ(path, "Virtual");

    // The name must match in full and in case. A name that matches nothing is no error: the call
    // returns 0 and writes a count of 0 over the 99.
    for (const char* name : {static_cast<const char*>(nullptr), "", "b274"}) {
        count = 99;
        EXPECT_EQ(kvGetNumberDevices(name, &count), 0);
        EXPECT_EQ(count, 0u) << (name ? name : "NULL");
    }
    EXPECT_EQ(kvGetNumberDevices("B274", nullptr), 11);
}

TEST(Listing, GettersCheckIndexAndArguments) {
    uint32_t count = 0;
    // Lists one camera first, so that index 0 is in range below and indexes 1 and 5 are not.
    ASSERT_EQ(kvGetNumberDevices("B274", &count), 0);
    char buf[1025];
    uint32_t v = 0;
    struct Case {
        const char* what;
        int rc;
        int expected;
    };
    // The calls run in order while this array is filled, and the loop below only compares their
    // results. The first and third rows pin down which check comes first: for index 5 with NULL,
    // kvGetModelFamilyById reports the index (1) but kvGetDevice the pointer (11). A text size may
    // be 1024, but not 0 or 1025.
    const Case cases[] = {
        {"family out of range with NULL", kvGetModelFamilyById(5, nullptr), 1},
        {"family NULL", kvGetModelFamilyById(0, nullptr), 11},
        {"device out of range with NULL", kvGetDevice(5, nullptr), 11},
        {"device out of range", kvGetDevice(5, &v), 1},
        {"path length 0", kvGetDeviceInstancePathById(0, buf, 0), 11},
        {"path length 1025", kvGetDeviceInstancePathById(0, buf, 1025), 11},
        {"path NULL", kvGetDeviceInstancePathById(0, nullptr, 10), 11},
        {"path out of range", kvGetDeviceInstancePathById(1, buf, 10), 1},
        {"user id length 1025", kvGetDeviceUserIDById(0, buf, 1025), 11},
        {"user id of a virtual camera", kvGetDeviceUserIDById(0, buf, 1024), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rc, c.expected) << c.what;
    // Only the last case is expected to succeed with buf, so that call must have put the NUL into
    // a buffer that was never initialized. A virtual camera's user id is the empty string.
    EXPECT_EQ(buf[0], '\0');
}

TEST(Opening, MissingSerialOrNullOutput) {
    void* h = nullptr;
    EXPECT_EQ(kvInitialize("B274", 0x1234, &h), 56);
    // h was null before the call, so this also shows that a failed open writes KV_NO_DEVICE to its
    // output.
    EXPECT_EQ(h, KV_NO_DEVICE);
    EXPECT_EQ(kvInitialize("B274", 0, &h), 56) << "a virtual camera opens by its name and its serial";
    EXPECT_EQ(kvInitialize(nullptr, 0x800080, &h), 56) << "no name searches USB only";
    // The name and serial here do match a camera, so 11 can come only from the null output.
    EXPECT_EQ(kvInitialize("B274", 0x800080, nullptr), 11);
    EXPECT_EQ(kv77Initialize("B274", 0x800080, nullptr), 11);
}

TEST(Opening, VirtualCamerasAnswerTheirRegisters) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("KH04", 0x570057, &h), 0);
    uint32_t model = 0, serial = 0;
    EXPECT_EQ(kvGetModelName(h, &model), 0);
    // The model is four characters packed into the integer in memory order. They have no
    // terminating NUL, hence the explicit length of 4. The model also differs from the name the
    // camera was opened by.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&model), 4), "KH9V");
    EXPECT_EQ(kvGetSerialNumber(h, &serial), 0);
    EXPECT_EQ(serial, 0x570057u);
    EXPECT_EQ(dev(h)->camera->bSimulation, 1);
    EXPECT_EQ(kvUninitialize(h), 0);

    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    uint32_t value = 77;
    EXPECT_EQ(kv77ReadQlet(h, 0x48BC, &value), 0);
    EXPECT_EQ(value, 5200u);
    // Set back to 77 because the successful read above changed it. A refused register read has to
    // return 10 and leave this value alone.
    value = 77;
    EXPECT_EQ(kv77ReadQlet(h, 0x4834, &value), 10);
    EXPECT_EQ(value, 77u) << "output untouched";
    // The handle is open and valid, yet a virtual camera answers this call with 1. The value is
    // still the 77 from before.
    EXPECT_EQ(kvGetSYSVersion(h, &value), 1);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST(Opening, SameCameraTwiceSharesOneContext) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &a), 0);
    ASSERT_EQ(kvInitialize("B274", 0x800080, &b), 0);
    // The table holds one entry for each open camera, not for each handle, so two opens of the
    // same serial use one.
    EXPECT_EQ(devlink_entries_in_use(), 1);
    EXPECT_EQ(dev(a)->access, 0);
    EXPECT_EQ(dev(b)->access, 0);
    // Kept so that the handle count can still be read once a is closed. The context lives until b
    // closes too, and the pointer must not be used after that.
    _CAMERA* camera = dev(a)->camera;
    EXPECT_EQ(camera, dev(b)->camera);
    EXPECT_EQ(camera->iOpenHandles, 2);
    EXPECT_EQ(kvUninitialize(a), 0);
    EXPECT_EQ(camera->iOpenHandles, 1);
    // The first close only lowers the count from 2 to 1. The shared object and the table entry go
    // with the last handle, as the checks after the second close show.
    EXPECT_TRUE(context_object_exists(0x800080));
    EXPECT_EQ(kvUninitialize(b), 0);
    EXPECT_FALSE(context_object_exists(0x800080));
    EXPECT_EQ(devlink_entries_in_use(), 0);
    EXPECT_EQ(kvUninitialize(a), 1) << "a closed handle is refused without being read";
    EXPECT_EQ(kvUninitialize(KV_NO_DEVICE), 1);
    uint32_t v;
    EXPECT_EQ(kvGetSerialNumber(b, &v), 1);
}

// A closed handle kept by the caller must not pass for the next camera opened in its place.
TEST(Opening, ClosedHandleNeverNamesACameraOpenedAfterIt) {
    struct Camera {
        const char* name;
        uint32_t serial;
    };
    const Camera cameras[] = {{"KH04", 0x570057}, {"KH13", 0x540054}, {"B274", 0x800080}};
    std::vector<void*> closed;
    // Thirty rounds over three cameras open each one ten times, so every camera is reopened while
    // its own earlier handles are in the closed list. Round 29 tries 29 stale handles.
    for (int round = 0; round < 30; ++round) {
        const Camera& c = cameras[round % 3];
        void* h = nullptr;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0) << c.name;
        for (void* stale : closed) {
            // This has to be an ASSERT: if a stale handle equalled the new one, the kvUninitialize
            // below would close the live camera.
            ASSERT_NE(stale, h) << "round " << round;
            uint32_t model = 0;
            EXPECT_EQ(kvGetModelName(stale, &model), 1);
            EXPECT_EQ(kvUninitialize(stale), 1);
        }
        // Asked after all the stale closes, to show that none of them reached the camera now open.
        uint32_t serial = 0;
        EXPECT_EQ(kvGetSerialNumber(h, &serial), 0);
        EXPECT_EQ(serial, c.serial);
        ASSERT_EQ(kvUninitialize(h), 0);
        closed.push_back(h);
    }
}

TEST(Opening, DefaultsOfANewContext) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    const _CAMERA* c = dev(h)->camera;
    EXPECT_EQ(c->ownerPID, getpid());
    EXPECT_EQ(c->dwSerial, 0x800080u);
    // The defaults are neutral: gains and gamma of 1.0, and matrices with 1.0 on the diagonal and
    // 0.0 off it.
    EXPECT_EQ(c->filter.format, 0u);
    EXPECT_EQ(c->filter.red_gain, 1.0);
    EXPECT_EQ(c->filter.matrix[2][2], 1.0);
    EXPECT_EQ(c->filter.matrix[0][1], 0.0);
    EXPECT_EQ(c->filter.gamma_y, 1.0);
    EXPECT_EQ(c->filter.bits, 8);
    EXPECT_EQ(c->defaultMatrix[1][1], 1.0);
    EXPECT_EQ(c->defaultWB[2], 1.0);
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST(FakeUsb, ListsSixteenUsb20FirstWithUserIds) {
    std::vector<FakeUsbCamera> u2, u3;
    for (int i = 0; i < 10; ++i)
        u2.push_back({static_cast<uint16_t>(0x0100 + i), 0x1000u + i, "KF9P", ""});
    for (int i = 0; i < 7; ++i)
        u3.push_back({static_cast<uint16_t>(0x0200 + i), 0x2000u + i, "KD2C", "user" + std::to_string(i)});
    // Ten and seven cameras make 17, one more than a listing holds. The USB 2.0 cameras take
    // indexes 0 to 9, the USB 3.0 ones 10 to 15, and "user6" is left out. Index 12, for example,
    // is kind 5, serial 0x2002, "user2".
    FakeUsb fake(u2, u3);
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    ASSERT_EQ(count, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t kind = 0, serial = 0;
        kvGetModelFamilyById(i, &kind);
        kvGetDevice(i, &serial);
        EXPECT_EQ(kind, i < 10 ? 2u : 5u) << i;
        EXPECT_EQ(serial, i < 10 ? 0x1000u + i : 0x2000u + (i - 10)) << i;
        char id[1024];
        kvGetDeviceUserIDById(i, id, sizeof id);
        EXPECT_EQ(std::string(id), i < 10 ? "" : "user" + std::to_string(i - 10));
    }
    EXPECT_EQ(FakeUsb::open_contexts(), 0) << "listing closes what it opened";
}

// Every kv getter that fills a text of a caller's size answers, when the text does not fit, its first size - 1
// characters and a NUL, never an unterminated string with 0; the caller's bytes past the size stay untouched.
TEST(FakeUsb, TextGettersCutWhatDoesNotFitAndEndItWithANul) {
    using Getter = std::function<int(char*, uint32_t)>;
    struct Case {
        const char* what;
        Getter get;
    };
    // The opened lambdas capture h by reference, so they use the handle assigned further down and
    // not this initial value.
    void* h = KV_NO_DEVICE;
    const Case listed[] = {
        {"instance path by index", [](char* b, uint32_t n) { return kvGetDeviceInstancePathById(0, b, n); }},
        {"user id by index", [](char* b, uint32_t n) { return kvGetDeviceUserIDById(0, b, n); }},
    };
    const Case opened[] = {
        {"instance path", [&](char* b, uint32_t n) { return kvGetDeviceInstancePath(h, b, n); }},
        {"mode description", [&](char* b, uint32_t n) { return kvGetModeDescriptorString(h, 0, b, n); }},
    };
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.what);
        char whole[1024];
        ASSERT_EQ(c.get(whole, sizeof whole), 0);
        // With at least 5 characters the text needs 6 bytes or more, so each of the sizes 1, 2 and
        // 5 really cuts it.
        ASSERT_GE(strlen(whole), 5u);
        for (uint32_t size : {1u, 2u, 5u}) {
            char buffer[8];
            memset(buffer, 'x', sizeof buffer);
            EXPECT_EQ(c.get(buffer, size), 0) << size;
            // All 8 bytes are compared, with explicit lengths so that the NUL does not end the
            // comparison. "bench KDEV" cut to size 5 must give "benc", a NUL and three untouched
            // 'x'. Size 1 gives a NUL and seven 'x'.
            EXPECT_EQ(std::string(buffer, sizeof buffer),
                      std::string(whole, size - 1) + '\0' + std::string(sizeof buffer - size, 'x'))
                << size;
        }
    };
    {
        // The fake bus lives only in this block. The getters by index have to run inside it, after
        // the listing that found the camera.
        FakeUsb fake({}, {{0x0201, 0x2000, "KDEV", "bench KDEV"}});
        uint32_t count = 0;
        ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
        ASSERT_EQ(count, 1u);
        for (const Case& c : listed)
            check(c);
    }
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    for (const Case& c : opened)
        check(c);
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST(FakeUsb, FirstOpenFailureAndUnreadableSerials) {
    // The 1 makes the first camera fail its first open, and the final true makes the second one's
    // serial unreadable. The second is reported on stderr and left out, so one camera is counted.
    FakeUsb fake({{0x0101, 0x1111, "KF9P", "", 1}, {0x0102, 0x2222, "KF9P", "", 0, true}}, {});
    tqtest::CaptureStderr err;
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices("", &count), 0);
    EXPECT_EQ(count, 1u) << "the camera that failed its first open appears after the second pass";
    uint32_t serial = 0;
    kvGetDevice(0, &serial);
    EXPECT_EQ(serial, 0x1111u);
    EXPECT_NE(err.text().find("Could not read camera serial number\r\n"), std::string::npos);
}

TEST(FakeUsb, LastCloseDisablesSensorsByInterfaceKind) {
    FakeUsb fake({{0x0101, 0x1111, "KF9J", ""}}, {{0x0201, 0x2222, "KDEV", ""}});
    void* a = nullptr;
    void* b = nullptr;
    void* v = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x1111, &a), 0);
    ASSERT_EQ(kvInitialize(nullptr, 0x2222, &b), 0);
    ASSERT_EQ(kvInitialize("B274", 0x800080, &v), 0);
    EXPECT_EQ(dev(b)->sal.sensor_type, 1u) << "KDEV runs the EV76C560 driver";
    EXPECT_NE(dev(a)->resource_mutex, nullptr);
    EXPECT_EQ(dev(v)->resource_mutex, nullptr);
    // Drops what the three opens logged, so that the comparison below sees the closing calls
    // alone.
    FakeUsb::calls().clear();
    EXPECT_EQ(kvUninitialize(a), 0);
    EXPECT_EQ(kvUninitialize(b), 0);
    EXPECT_EQ(kvUninitialize(v), 0);
    // The order follows the closes. The USB 2.0 camera gets DisableSensor only, the USB 3.0 camera
    // gets DisableSensor and then DisableDevice, and the virtual camera adds nothing.
    const std::vector<std::string> expected{"DisableSensor 2", "DisableSensor 16", "DisableDevice 16"};
    EXPECT_EQ(FakeUsb::calls(), expected);
    EXPECT_EQ(FakeUsb::open_contexts(), 0);
}

TEST(FakeUsb, SeventeenthCameraIsTooManyThenSixteenOpenAgain) {
    std::vector<FakeUsbCamera> u2, u3;
    for (int i = 0; i < 10; ++i)
        u2.push_back({static_cast<uint16_t>(0x0100 + i), 0x1000u + i, "KF9P", ""});
    for (int i = 0; i < 7; ++i)
        u3.push_back({static_cast<uint16_t>(0x0200 + i), 0x2000u + i, "KD3C", ""});
    FakeUsb fake(u2, u3);
    std::vector<void*> open;
    // The second round opens the same cameras again, which works only if the first round's closes
    // gave back all sixteen entries.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const auto* list : {&u2, &u3})
            for (const auto& c : *list) {
                void* h = nullptr;
                // Made anew for each open, so that the text checked below comes from this open
                // alone.
                tqtest::CaptureStderr err;
                int rc = kvInitialize(nullptr, c.serial, &h);
                // Only successful opens are stored, so the size reaches 16 just before serial
                // 0x2006, the last camera of the second list.
                if (open.size() < 16) {
                    ASSERT_EQ(rc, 0);
                    open.push_back(h);
                } else {
                    EXPECT_EQ(rc, 19);
                    EXPECT_EQ(h, KV_NO_DEVICE);
                    EXPECT_NE(err.text().find("Too many devices\r\n"), std::string::npos);
                    EXPECT_FALSE(context_object_exists(c.serial));
                }
            }
        for (void* h : open)
            EXPECT_EQ(kvUninitialize(h), 0);
        open.clear();
        EXPECT_EQ(devlink_entries_in_use(), 0);
    }
}

TEST(FakeUsb, UnknownModelLeavesNothingBehind) {
    FakeUsb fake({}, {{0x0201, 0x3333, "ZZZZ", ""}, {0x0202, 0x4444, "KDNO", ""}});
    // Twenty tries are more than the sixteen entries available. If each failed open kept its
    // entry, a later try would return 19 instead of 21.
    for (int i = 0; i < 20; ++i) {
        void* h = nullptr;
        tqtest::CaptureStderr err;
        ASSERT_EQ(kvInitialize(nullptr, 0x3333, &h), 21);
        EXPECT_EQ(h, KV_NO_DEVICE);
        EXPECT_NE(err.text().find("Unknown device\r\n"), std::string::npos);
        EXPECT_EQ(devlink_entries_in_use(), 0);
        EXPECT_FALSE(context_object_exists(0x3333));
    }
    // A known model on the same bus must still open after all the failures.
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, 0x4444, &h), 0);
    EXPECT_EQ(kvUninitialize(h), 0);
    EXPECT_EQ(FakeUsb::open_contexts(), 0);
}

// The holder keeps the lock for more than two of the open's 1 s rounds; the open must come back only after it let go
// (read off the holder's own flag, which a loaded machine cannot make early, where a measured wait may come short).
TEST(Locks, OpenWaitsForTheEnumerationLockInRounds) {
    // A manual-reset event, not signalled at first. The main thread waits on it so that its open
    // cannot get to the lock before the holder does.
    HANDLE taken = CreateEvent(nullptr, 1, 0, nullptr);
    std::atomic<bool> let_go{false};
    std::thread holder([&] {
        ASSERT_EQ(LockMultipleProcessAccess(1), 1);
        SetEvent(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // The flag has to be set before the unlock. Set after it, the open could finish in between
        // and still read false.
        let_go = true;
        unLockMultipleProcessAccess(1);
    });
    WaitForSingleObject(taken, 5000);
    void* h = nullptr;
    EXPECT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    EXPECT_TRUE(let_go) << "the open went ahead while another thread held the enumeration lock";
    holder.join();
    EXPECT_EQ(kvUninitialize(h), 0);
    CloseHandle(taken);
}

// The same for the context mutex, which the attach waits for in 1 s rounds.
TEST(Locks, AttachWithLockWaitsForTheContextMutex) {
    void* h = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &h), 0);
    HANDLE taken = CreateEvent(nullptr, 1, 0, nullptr);
    std::atomic<bool> let_go{false};
    std::thread holder([&] {
        // The guard lasts until the end of the lambda, so let_go is already true when its
        // destructor releases the mutex.
        ContextGuard c(h, 1);
        SetEvent(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        let_go = true;
    });
    WaitForSingleObject(taken, 5000);
    {
        // The inner block ends this guard, and with it the hold on the context, before the handle
        // is closed.
        ContextGuard c(h, 1);
        EXPECT_TRUE(c);
        EXPECT_TRUE(let_go) << "the attach took the context mutex while another thread held it";
    }
    holder.join();
    EXPECT_EQ(kvUninitialize(h), 0);
    CloseHandle(taken);
}

} // namespace
