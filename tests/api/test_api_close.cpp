// A close of a device handle beside calls that other threads make on it: every call on the closing handle ends,
// whatever it waits for (the camera's state lock among them), and every call after the close answers as on a closed
// handle. Here beside the flash binding (kvfsInit and kvfsClose in a loop) and a reader, on a kf and a kd camera; a
// close of the handle a camera's flash is bound through, after which no flash call reaches the closed handle and a
// new handle binds and mounts again; and each of the three calls that close a device handle releasing what its open
// made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/tq_setup.h"
#include "core/device.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "tqcam/kvfs.h"
#include "tqcam/tq.h"

namespace {

enum class Cam { Kf9p, Kd2c };

struct CloseCase {
    Cam camera;
    const char* name;
};

class CloseBeside : public tqtest::TqSimTest, public ::testing::WithParamInterface<CloseCase> {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        if (GetParam().camera == Cam::Kf9p) {
            std::shared_ptr<tqsim::Usb20Camera> kf;
            ASSERT_GE(tqsim::Usb20Camera::add(tqsim::Usb20CameraConfig::ready(3), &kf), 0);
            kf->set_source(std::make_shared<tqsim::KfImageSource>());
        } else {
            std::shared_ptr<tqsim::Usb30Camera> kd;
            ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(), &kd), 0);
        }
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0);
        ASSERT_EQ(count, 1u);
    }
};

// One thread binds and releases the camera's flash in a loop, another reads a parameter in a loop, and the test's
// thread closes the handle once both are inside calls on it: the close returns, both threads' calls end, and every
// call after the close answers 1 (kvfsInit 20: the closed handle has no camera context).
TEST_P(CloseBeside, FlashBindingAndReader) {
    const int kf = GetParam().camera == Cam::Kf9p;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(tqOpenDevice(0, &h), 0);
        std::atomic<bool> closed{false};
        std::atomic<int> binds{0}, reads{0};
        std::thread binder([&] {
            for (;;) {
                const int rc = kvfsInit(h);
                if (rc == 0) {
                    // 3 when the close ended the session between the two calls.
                    const int closed_rc = kvfsClose();
                    EXPECT_TRUE(closed_rc == 0 || closed_rc == 3) << closed_rc;
                } else {
                    EXPECT_TRUE(rc == (kf ? 1 : 0) || rc == 1 || rc == 20) << rc;
                }
                ++binds;
                binds.notify_all();
                if (closed && rc != 0) break;
            }
            EXPECT_EQ(kvfsInit(h), 20) << "kvfsInit after the close";
        });
        std::thread reader([&] {
            for (;;) {
                int v = 0;
                const int rc = tqGetParamInt(h, "exposure", &v);
                EXPECT_TRUE(rc == 0 || rc == KV_ERR_INVALID_HANDLE) << rc;
                ++reads;
                reads.notify_all();
                if (rc == KV_ERR_INVALID_HANDLE) break;
            }
            int v = 0;
            EXPECT_EQ(tqGetParamInt(h, "exposure", &v), KV_ERR_INVALID_HANDLE) << "a read after the close";
        });
        // Both threads are under way, and the binding changes hands a few more times before the close.
        for (int b = binds; b < 2 + round * 3; b = binds)
            binds.wait(b);
        for (int r = reads; r < 2; r = reads)
            reads.wait(r);
        EXPECT_EQ(tqCloseDevice(h), 0);
        closed = true;
        binder.join();
        reader.join();
        EXPECT_EQ(device_calls_inside(h), 0);
    }
}

// The calls that close a device handle.
struct Closer {
    const char* name;
    int (*close)(void* handle);
};
constexpr Closer kClosers[] = {
    {"tqCloseDevice", tqCloseDevice}, {"kvUninitialize", kvUninitialize}, {"kv77Uninitialize", kv77Uninitialize}};

class ClosedByEachCall : public CloseBeside {
  protected:
    // Opens the camera by its serial, its stream made small: a few packets a transfer on the kf, a small window.
    void* open() {
        char serial[64] = {};
        EXPECT_EQ(tqGetDeviceInfoString(0, "device_sn", serial, sizeof serial), 0);
        void* h = KV_NO_DEVICE;
        EXPECT_EQ(tqOpenDeviceBy(1, serial, &h), 0);
        if (h == KV_NO_DEVICE) return h;
        if (GetParam().camera == Cam::Kf9p) {
            SETMODE r{};
            r.wSize = sizeof r;
            EXPECT_EQ(kvGetModeEx(h, &r), 0);
            r.dwPPTB = 8;
            EXPECT_EQ(kvSetModeEx(h, &r), 0);
        } else {
            EXPECT_EQ(tqSetParamInt(h, "acq_transport_buffer_size", 131072), 0);
        }
        for (const char* name : {"width", "height"}) {
            int least = 0;
            EXPECT_EQ(tqGetParamInt(h, (std::string(name) + ":min").c_str(), &least), 0) << name;
            EXPECT_EQ(tqSetParamInt(h, name, std::max(least, 64)), 0) << name;
        }
        return h;
    }
    // One image into a buffer the library allocates (buffer policy 1, no buffer given), between a start and a stop.
    static void image(void* h) {
        ASSERT_EQ(tqSetParamInt(h, "buffer_policy", 1), 0);
        ASSERT_EQ(tqStartAcquisition(h), 0);
        TQ_IMG img{};
        img.size = sizeof img;
        EXPECT_EQ(tqGetImage(h, 10000, &img), 0);
        EXPECT_NE(img.bp, nullptr);
        EXPECT_EQ(tqStopAcquisition(h), 0);
    }
};

// Whichever of the three calls closes a device handle, the close releases what the handle's open made. Rounds of an
// open, an image into a buffer the library allocates and a close (the camera's last) leave no tq handle and no tq
// record of the camera (its image buffers and API mutex) behind, and every call on the closed handle answers as on a
// closed handle: 1, and 0 for tqCloseDevice. Two handles of the camera closed by two of the calls: the first close
// counts one open down and leaves the other handle delivering, the second takes the record. In the ASan pass, a
// record left behind is also a leak that LeakSanitizer reports at the exit.
TEST_P(ClosedByEachCall, EveryCloseCallReleasesWhatTheOpenMade) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP()
        << "one thread: the close beside other threads' calls is in CloseWhileOtherThreadsAreInCallsOnTheHandle "
           "and the mix's close rows, which close by each call in turn";
#endif
    ASSERT_EQ(tq_process_records_alive(), 0u);
    for (size_t c = 0; c < std::size(kClosers); ++c) {
        const Closer& closer = kClosers[c];
        SCOPED_TRACE(closer.name);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            void* h = open();
            ASSERT_NE(h, KV_NO_DEVICE);
            EXPECT_EQ(tq_process_records_alive(), 1u);
            ASSERT_NO_FATAL_FAILURE(image(h));
            EXPECT_EQ(closer.close(h), 0);
            EXPECT_EQ(tq_live_handle_count(), 0u);
            EXPECT_EQ(tq_process_records_alive(), 0u) << "the record of the camera's image buffers";
            EXPECT_EQ(tqStartAcquisition(h), KV_ERR_INVALID_HANDLE);
            TQ_IMG img{};
            img.size = sizeof img;
            EXPECT_EQ(tqGetImage(h, 0, &img), KV_ERR_INVALID_HANDLE);
            int v = 0;
            EXPECT_EQ(tqGetParamInt(h, "exposure", &v), KV_ERR_INVALID_HANDLE);
            EXPECT_EQ(tqSetParamInt(h, "exposure", 1000), KV_ERR_INVALID_HANDLE);
            EXPECT_EQ(tqStopAcquisition(h), KV_ERR_INVALID_HANDLE);
            EXPECT_EQ(kvUninitialize(h), KV_ERR_INVALID_HANDLE);
            EXPECT_EQ(kv77Uninitialize(h), KV_ERR_INVALID_HANDLE);
            EXPECT_EQ(tqCloseDevice(h), 0);
        }
        // This call closes the first of two handles, the next one in the list the second.
        const Closer& second = kClosers[(c + 1) % std::size(kClosers)];
        SCOPED_TRACE(std::string("then ") + second.name);
        void* first = open();
        void* other = open();
        ASSERT_NE(first, KV_NO_DEVICE);
        ASSERT_NE(other, KV_NO_DEVICE);
        TQ_DEVICE_SETUP* s = tqGetContext(other);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->dwOpenCount, 2u);
        ASSERT_NO_FATAL_FAILURE(image(first));
        EXPECT_EQ(closer.close(first), 0);
        EXPECT_EQ(s->dwOpenCount, 1u);
        EXPECT_EQ(tq_live_handle_count(), 1u);
        EXPECT_EQ(tq_process_records_alive(), 1u);
        EXPECT_EQ(tqStartAcquisition(first), KV_ERR_INVALID_HANDLE);
        ASSERT_NO_FATAL_FAILURE(image(other));
        EXPECT_EQ(second.close(other), 0);
        EXPECT_EQ(tq_live_handle_count(), 0u);
        EXPECT_EQ(tq_process_records_alive(), 0u);
        EXPECT_EQ(tqStartAcquisition(other), KV_ERR_INVALID_HANDLE);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, ClosedByEachCall,
                         ::testing::Values(CloseCase{Cam::Kf9p, "Kf9p"}, CloseCase{Cam::Kd2c, "Kd2c"}),
                         [](const auto& info) { return std::string(info.param.name); });

class FlashAfterClose : public tqtest::TqSimTest {};

bool refused(IFM_FILE* f) {
    return !f || f == reinterpret_cast<IFM_FILE*>(-1);
}

std::string read_file(const char* path) {
    IFM_FILE* f = IFM_Open(path, IFM_O_RDONLY, 0);
    if (refused(f)) return "(no file)";
    IFM_STAT st{};
    std::string text;
    if (IFM_Fstat(f, &st) == 0) {
        uint32_t size = 0;
        memcpy(&size, reinterpret_cast<const uint8_t*>(&st) + 8, sizeof size);
        text.resize(size);
        if (IFM_Read(f, text.data(), size) != static_cast<int>(size)) text = "(short read)";
    }
    IFM_Close(f);
    return text;
}

// On every camera with a flash: a file written and closed, another written and left open, then the handle the
// flash is bound through is closed. No flash call after it reaches the handle (it answers its failure), the session's
// kvfs calls answer theirs until its kvfsClose, and a new handle binds and mounts again and finds both files whole:
// the close unmounted the volume while the camera was still there.
TEST_F(FlashAfterClose, NoFlashCallReachesTheClosedHandleAndAReopenBindsAgain) {
    const struct {
        const char* name;
        tqsim::Usb30CameraConfig config;
    } cameras[] = {{"KD2C", tqsim::Usb30CameraConfig::kd2c()},         {"KDEV", tqsim::Usb30CameraConfig::kdev()},
                   {"KDE2", tqsim::Usb30CameraConfig::kde2()},         {"KD3C", tqsim::Usb30CameraConfig::kd3c()},
                   {"KDNO", tqsim::Usb30CameraConfig::kdno()},         {"KD2C colour", tqsim::Usb30CameraConfig::kd2c_colour()}};
    const std::string closed_text(3000, 'c'), open_text = "written, still open at the close";
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        const int device = tqsim::Usb30Camera::add(c.config);
        ASSERT_GE(device, 0);
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0);
        ASSERT_EQ(count, 1u);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(tqOpenDevice(0, &h), 0);
        ASSERT_EQ(kvfsInit(h), 0);
        ASSERT_EQ(kvfsFormat("kvf1"), 0); // formatted and mounted
        IFM_FILE* f = IFM_Open("kvf1/x.bin", IFM_O_WRITE_NEW, 0);
        ASSERT_FALSE(refused(f));
        EXPECT_EQ(IFM_Write(f, closed_text.data(), static_cast<uint32_t>(closed_text.size())),
                  static_cast<int>(closed_text.size()));
        EXPECT_EQ(IFM_Close(f), 0);
        IFM_FILE* open = IFM_Open("kvf1/open.bin", IFM_O_WRITE_NEW, 0);
        ASSERT_FALSE(refused(open));
        EXPECT_EQ(IFM_Write(open, open_text.data(), static_cast<uint32_t>(open_text.size())),
                  static_cast<int>(open_text.size()));

        EXPECT_EQ(tqCloseDevice(h), 0);
        EXPECT_TRUE(refused(IFM_Open("kvf1/x.bin", IFM_O_RDONLY, 0)));
        EXPECT_TRUE(refused(IFM_Open("kvf1/y.bin", IFM_O_WRITE_NEW, 0)));
        EXPECT_EQ(IFM_Write(open, "more", 4), -1);
        EXPECT_NE(IFM_Close(open), 0);
        KVFS_STAT st{};
        EXPECT_EQ(kvfsStat("kvf1", &st, sizeof st), 11);
        EXPECT_EQ(kvfsMount("kvf1"), 1);
        EXPECT_EQ(kvfsFormat("kvf1"), 3);
        EXPECT_EQ(kvfsUnmount("kvf1"), 3);
        EXPECT_EQ(kvfsClose(), 3) << "the session ended with the close";
        EXPECT_EQ(kvfsUnmount("kvf1"), 0) << "nothing is mounted, nothing bound";
        EXPECT_EQ(kvfsClose(), 0);
        EXPECT_EQ(kvfsInit(h), 20) << "the closed handle";

        ASSERT_EQ(tqOpenDevice(0, &h), 0);
        ASSERT_EQ(kvfsInit(h), 0);
        ASSERT_EQ(kvfsMount("kvf1"), 0);
        EXPECT_EQ(read_file("kvf1/x.bin"), closed_text);
        EXPECT_EQ(read_file("kvf1/open.bin"), open_text);
        EXPECT_EQ(kvfsUnmount("kvf1"), 0);
        EXPECT_EQ(kvfsClose(), 0);
        EXPECT_EQ(tqCloseDevice(h), 0);
        tqsim::remove(device);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CloseBeside,
                         ::testing::Values(CloseCase{Cam::Kf9p, "Kf9p"}, CloseCase{Cam::Kd2c, "Kd2c"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
