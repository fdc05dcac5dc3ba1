// Opens of two simulated kd cameras from two threads at once, by serial and by index, each thread listing the
// cameras as it opens; the device list read while another thread lists; the sensor layer bound for a second handle
// while a start on the first reads the layer's mark. A listing on another thread never makes a camera that is there
// go missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/device.h"
#include "core/first_frame.h"
#include "records/sensor_type.h"
#include "sal/sal.h"
#include "sim/models/usb30_camera.h"
#include "tq_sim_test.h"

namespace {

constexpr uint32_t kKd2c = 0x13340250; // a KD2C whose sensor streams images
constexpr uint32_t kKdno = 0x13300450;
constexpr int kRounds = 10;

// The smallest region the camera takes.
int small_window(void* h) {
    for (const char* name : {"width", "height"}) {
        int min = 0;
        if (int rc = tqGetParamInt(h, (std::string(name) + ":min").c_str(), &min)) return rc;
        if (int rc = tqSetParamInt(h, name, min)) return rc;
    }
    return 0;
}

std::string serial_text(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The KD2C at index 0 and the KDNO at 1, each held open by a handle of the test: the opens of the threads only
// count, so that a round is a listing, an open-mode search and a read.
class OpenThreads : public tqtest::TqSimTest {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c_sensor(kKd2c)), 0);
        ASSERT_GE(tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kdno(kKdno)), 0);
        uint32_t count = 0;
        ASSERT_EQ(tqGetNumberDevices(&count), 0); // the listing of these cameras, not of a test before
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
        ASSERT_EQ(tqOpenDevice(1, &kdno_), 0);
    }
    void TearDown() override {
        if (kdno_ != KV_NO_DEVICE) tqCloseDevice(kdno_);
        TqSimTest::TearDown();
    }

    void* kdno_ = KV_NO_DEVICE;
};

// What a thread's opens met: failed opens and handles of another camera.
struct Misses {
    std::atomic<int> failed{0};
    std::atomic<int> last_code{0};
    std::atomic<int> other_camera{0};
};

void open_rounds(bool by_serial, uint32_t serial, uint32_t index, Misses& misses) {
    const std::string text = serial_text(serial);
    for (int i = 0; i < kRounds; ++i) {
        void* h = KV_NO_DEVICE;
        const int rc = by_serial ? tqOpenDeviceBy(1, text.c_str(), &h) : tqOpenDevice(index, &h);
        if (rc != 0) {
            ++misses.failed;
            misses.last_code = rc;
            continue;
        }
        char read[16] = {};
        if (tqGetParamString(h, "device_sn", read, sizeof read) != 0 || text != read) ++misses.other_camera;
        tqCloseDevice(h);
    }
}

TEST_F(OpenThreads, OpensFromTwoThreadsFindTheCameraThatIsThere) {
    for (const bool by_serial : {true, false}) {
        SCOPED_TRACE(by_serial ? "tqOpenDeviceBy serial" : "tqOpenDevice index");
        Misses kd2c, kdno;
        std::thread a(open_rounds, by_serial, kKd2c, 0u, std::ref(kd2c));
        std::thread b(open_rounds, by_serial, kKdno, 1u, std::ref(kdno));
        a.join();
        b.join();
        for (const Misses* m : {&kd2c, &kdno}) {
            EXPECT_EQ(m->failed.load(), 0) << "last code " << m->last_code.load();
            EXPECT_EQ(m->other_camera.load(), 0);
        }
    }
}

// What the getters answer for one index of the list.
struct Listed {
    uint32_t serial = 0, kind = 0;
    std::string path, user_id;
    bool operator==(const Listed&) const = default;
};

bool read_listed(uint32_t index, Listed* out) {
    char path[1024] = {}, user_id[1024] = {};
    const bool read = kvGetDevice(index, &out->serial) == 0 && kvGetModelFamilyById(index, &out->kind) == 0 &&
                      kvGetDeviceInstancePathById(index, path, sizeof path) == 0 &&
                      kvGetDeviceUserIDById(index, user_id, sizeof user_id) == 0;
    out->path = path;
    out->user_id = user_id;
    return read;
}

// Each getter reads the list of one listing whole: the one before another thread's listing or the one after.
TEST_F(OpenThreads, ListReadWhileAnotherThreadListsHoldsEveryCamera) {
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices("", &count), 0);
    ASSERT_EQ(count, 2u);
    Listed listed[2];
    for (uint32_t index : {0u, 1u})
        ASSERT_TRUE(read_listed(index, &listed[index]));
    EXPECT_EQ(listed[0].serial, kKd2c);
    EXPECT_EQ(listed[1].serial, kKdno);
    EXPECT_EQ(listed[1].user_id, "KDNO sim");

    std::atomic<bool> listing{true};
    std::atomic<int> listings_failed{0};
    std::thread lister([&] {
        for (int i = 0; i < kRounds; ++i) {
            uint32_t n = 0;
            if (kvGetNumberDevices("", &n) != 0 || n != 2) ++listings_failed;
        }
        listing = false;
    });
    int reads = 0, wrong = 0;
    while (listing || reads == 0) {
        for (uint32_t index : {0u, 1u}) {
            Listed now;
            wrong += !read_listed(index, &now) || !(now == listed[index]);
        }
        ++reads;
    }
    lister.join();
    EXPECT_EQ(listings_failed.load(), 0);
    EXPECT_EQ(wrong, 0) << "in " << reads << " rounds of reads";
}

// A second open binds the sensor layer for its handle while a start on the first handle readies the first frame by
// the layer's mark. The two threads meet on no lock between those steps (a relaxed flag starts them), so
// ThreadSanitizer reports the pair if the open writes the mark that the start reads.
TEST_F(OpenThreads, SecondOpenBindsTheSensorLayerWhileAStartReadsItsMark) {
    ASSERT_EQ(small_window(h_), 0); // the start readies blocks by the region's size
    void* second = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("", kKd2c, &second), 0);
    auto* h = static_cast<_DEVICE*>(h_);
    std::atomic<bool> go{false};
    std::thread opener([&] {
        while (!go.load(std::memory_order_relaxed)) {
        }
        SAL_tqCAM_InitFtbl(static_cast<_DEVICE*>(second), kSensorCMV2000);
    });
    go.store(true, std::memory_order_relaxed);
    ready_first_frame(h, h->camera, FirstFrameUse{false, 0});
    opener.join();
    EXPECT_EQ(kvUninitialize(second), 0);
}

} // namespace
