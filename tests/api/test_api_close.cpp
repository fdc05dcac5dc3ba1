// A close of a device handle beside calls that other threads make on it: every call on the closing handle ends,
// whatever it waits for (the camera's state lock among them), and every call after the close answers as on a closed
// handle. Here beside the flash binding (kvfsInit and kvfsClose in a loop) and a reader, on a kf and a kd camera.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/device.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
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
                    EXPECT_EQ(kvfsClose(), 0);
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

INSTANTIATE_TEST_SUITE_P(Cameras, CloseBeside,
                         ::testing::Values(CloseCase{Cam::Kf9p, "Kf9p"}, CloseCase{Cam::Kd2c, "Kd2c"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
