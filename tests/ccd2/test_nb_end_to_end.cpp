// An L814 end to end through the kv calls: the fake camera behind every virtual open (the status
// thread's too), the model code L814 and L814.TM in the Resources folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "ccd/kb_fake_device.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/status_thread_wait.h"
#include "transport/qlets.h"

namespace {

using kbfake::device;

// Written to the fake camera's serial qlet and passed to kvInitialize, so both sides name the same
// camera.
constexpr uint32_t kVirtualSerial = 0x800080;

// Gives each test its own empty resources folder and an opened L814 whose hardware is not yet
// initialised. Tests that need the timing text call install_text before kvInitializeHardware.
class L814EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/tqcam_nb_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        resources_ = tmpl;
        setenv("TQCAM_RESOURCES", (resources_ + "/").c_str(), 1);
        // The reset comes before the qlets and pending are set, and the fake is installed before
        // kvInitialize opens the device.
        kbfake::reset();
        device().qlets[kQletModel] = model_code("L814");
        device().qlets[kQletSerial] = kVirtualSerial;
        device().pending = 0; // the camera takes every program at once
        kbfake::install_everywhere(true);
        ASSERT_EQ(kvInitialize("B274", kVirtualSerial, &handle_), 0);
        static_cast<_DEVICE*>(handle_)->camera->bSimulation = 0;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        kbfake::install_everywhere(false);
        // rmdir takes only an empty folder, so the text goes first. In a test that never installed
        // it, unlink just fails and its result is ignored.
        unlink((resources_ + "/L814.TM").c_str());
        rmdir(resources_.c_str());
    }
    void install_text() {
        std::ifstream in(TQ_L814_TEXT);
        std::stringstream s;
        s << in.rdbuf();
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the function returns.
        std::ofstream(resources_ + "/L814.TM") << s.str();
    }
    void* handle_ = nullptr;
    std::string resources_;
};

TEST_F(L814EndToEnd, WithoutItsTextTheCameraIsNotBroughtUp) {
    tqtest::CaptureStderr quiet;
    EXPECT_EQ(kvInitializeHardware(handle_), KV_ERR_NO_TIMING_TEXT);
}

TEST_F(L814EndToEnd, EveryModeIsUploadedByTheStatusThread) {
    install_text();
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    _CAMERA* camera = static_cast<_DEVICE*>(handle_)->camera;
    EXPECT_EQ(camera->iChunk, 29 * 144 + 1312) << "bus code 0, raised to 7: selector 29";
    for (uint32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(kvSetMode(handle_, 10000, mode, 0, 0, 0, 0), 0);
        // Read before the wait, to keep the period previewed by the request for comparison with
        // the one reported after the upload.
        const float composed = camera->modeTiming[3];
        ASSERT_TRUE(tqtest::eventually([&] { return kvIsSetModeComplete(handle_) == 1; }));
        float t1 = 0, t2 = 0, t3 = 0, period = 0;
        ASSERT_EQ(kvGetModeTiming(handle_, &t1, &t2, &t3, &period), 0);
        EXPECT_GT(period, 0.01f);
        EXPECT_FLOAT_EQ(period, composed) << "the upload composes what the request previewed";
        // The status thread uses the fake device too, so its steps are read under the device lock.
        std::lock_guard hold(kbfake::device_lock());
        EXPECT_FALSE(device().steps().empty());
    }
    // The text has modes 0 to 3, so 4 is the first index past them.
    EXPECT_EQ(kvSetMode(handle_, 10000, 4, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
}

// An exposure above the longest the camera takes (900 s, the "exposure" parameter's maximum) is refused with 11 by
// each kv call that carries one, and nothing is queued; the longest itself is taken.
TEST_F(L814EndToEnd, ExposuresAboveTheLongestAreRefused) {
    install_text();
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    _CAMERA* camera = static_cast<_DEVICE*>(handle_)->camera;
    ASSERT_EQ(kvSetMode(handle_, 10000, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(tqtest::eventually([&] { return kvIsSetModeComplete(handle_) == 1; }));
    // Filled from the mode now set, so that the exposure is the one value out of range when
    // kvSetModeEx gets the record.
    SETMODE record{};
    record.wSize = sizeof record;
    ASSERT_EQ(kvGetModeEx(handle_, &record), 0);
    const int32_t requests = camera->iSetMode;
    tqtest::CaptureStderr quiet;
    // One past the limit, and the largest 32-bit value, which would read as -1 in a signed
    // comparison.
    for (uint32_t exposure : {900000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(exposure);
        record.dwExposure = exposure;
        EXPECT_EQ(kvSetExposure(handle_, exposure), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetMode(handle_, exposure, 0, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetModeEx(handle_, &record), KV_ERR_INVALID_ARG);
        EXPECT_EQ(camera->iSetMode, requests) << "nothing queued";
    }
    EXPECT_EQ(kvSetMode(handle_, 900000000, 0, 0, 0, 0, 0), 0);
    // Only the queueing is checked here; the test does not wait for the upload.
    EXPECT_EQ(camera->iSetMode, requests + 1);
}

} // namespace
