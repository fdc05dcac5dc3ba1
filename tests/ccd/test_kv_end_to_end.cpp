// A KV82 end to end on the fake camera (behind every virtual open, the status thread's too): bring-up from
// the embedded "kv282.tm", a mode request and the status thread's upload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ccd/kb_mode.h"
#include "ccd/kv.h"
#include "ccd/kv_fake_tg.h"
#include "core/context.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/status_thread_wait.h"
#include "transport/qlets.h"

namespace {

using kbfake::device;

constexpr uint32_t kVirtualSerial = 0x800080; // the name B274 opens this serial

class KV82EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tqcam_kv_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        resources_ = tmpl;
        setenv("TQCAM_RESOURCES", (resources_ + "/").c_str(), 1);
        kbfake::reset();
        kvfake::enable();
        device().qlets[kQletModel] = model_code("KV82");
        device().qlets[kQletSerial] = kVirtualSerial;
        kbfake::install_everywhere(true);
        ASSERT_EQ(kvInitialize("B274", kVirtualSerial, &handle_), 0);
        static_cast<_DEVICE*>(handle_)->camera->bSimulation = 0;
    }
    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        kbfake::install_everywhere(false);
        rmdir(resources_.c_str());
    }
    bool reloaded() {
        std::lock_guard hold(kbfake::device_lock());
        for (const auto& w : kvfake::writes())
            if (w.address == kKvHeaderLower) return true;
        return false;
    }
    void* handle_ = nullptr;
    std::string resources_;
};

TEST_F(KV82EndToEnd, BringUpModeRequestAndTheStatusThreadsUpload) {
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    _CAMERA* camera = static_cast<_DEVICE*>(handle_)->camera;
    EXPECT_EQ(camera->iModelFamily, 0);
    EXPECT_EQ(camera->nSeq, 17);
    EXPECT_EQ(camera->kv.nPatternWords, 434u);
    ASSERT_TRUE(tqtest::eventually([&] { return tqtest::shared(camera->bStatusRunning) == 1; }));

    ASSERT_EQ(kvSetMode(handle_, 20000, 1, 0, 0, 0, 0), 0);
    EXPECT_NE(kvIsSetModeComplete(handle_), 0);
    ASSERT_TRUE(tqtest::eventually([&] { return reloaded(); }));
    {
        // The status thread uploads under the mode mutex: once it is free again the upload is whole.
        ModeLock lock(static_cast<_DEVICE*>(handle_), camera, 5000, "", 5);
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(camera->kv.bProgramReady, 0);
        EXPECT_EQ(camera->kv.bModeChanged, 0);
    }

    SETMODE request{};
    request.wSize = sizeof request;
    ASSERT_EQ(kvGetModeEx(handle_, &request), 0);
    EXPECT_EQ(request.dwMode, 1u);
    EXPECT_EQ(request.dwExposure, 20000u);
    float t1 = 0, t2 = 0, t3 = 0, period = 0;
    ASSERT_EQ(kvGetModeTiming(handle_, &t1, &t2, &t3, &period), 0);
    EXPECT_GT(t1, 0.0f);
    EXPECT_GT(t2, 0.0f);
    EXPECT_GT(t3, 0.0f);
    EXPECT_GT(period, 0.02f);
}

} // namespace
