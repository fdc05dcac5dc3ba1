// The mode engine with the shipped B274 timing text: every mode composes, the longest exposure too (with end counts
// that hold, or refused where they cannot), and on the virtual camera with its status thread running each kvSetMode
// is applied into the mode ring.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kb_mode.h"
#include "core/context.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/case_watchdog.h"
#include "support/held_mode_requests.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;

constexpr int kB274Resource = 109;

std::string embedded(int id) {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, id));
    return blob ? std::string(blob, SizeofResource(module, id)) : std::string();
}

// B274 and the five kl models' texts.
class ShippedModes : public KbCamera, public testing::WithParamInterface<int> {};

TEST_P(ShippedModes, EveryModeComposesWithin128StepsAtTheVirtualChunkSize) {
    device().qlets[0x48BC] = 5200; // the virtual transport's chunk size
    std::string text = embedded(GetParam());
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
    }
    ASSERT_EQ(camera->iPayload, 5184);
    camera->dwOutBits = 12;
    camera->iPPTB = 100;
    camera->bDoCCCD = 1;
    camera->GPIOMode[0] = 3;
    ASSERT_GE(camera->ModeCnt, 3);
    struct Variant {
        const char* what;
        int32_t trigger_mode;
        int32_t afe_track, changed;
        uint32_t exposure_us;
    } variants[] = {
        {"free run", 0, 0, 0, 10000},   {"restart with the AFE changing", 0, 1, 1, 10000},
        {"short exposure", 0, 1, 1, 0}, {"long exposure", 0, 1, 1, 2000000},
        {"triggered", 1, 1, 1, 10000},
    };
    for (int m = 0; m < camera->ModeCnt; ++m) {
        for (const auto& v : variants) {
            SCOPED_TRACE(testing::Message() << "mode " << m << ", " << v.what);
            EXPECT_EQ(kb::check_request(camera, static_cast<uint32_t>(m), 0), 0);
            camera->iTriggerMode = v.trigger_mode;
            camera->bAfeTrack = v.afe_track;
            camera->bModeChanged = v.changed;
            EXPECT_EQ(kb_SetMode(h, camera, v.exposure_us, static_cast<uint32_t>(m), nullptr, 0, 0, 0, 0), 0)
                << "no reduced bit depth";
            EXPECT_EQ(camera->twPreview.bOverflow, 0u);
            EXPECT_LE(camera->twPreview.pc, kTGMaxSteps);
            EXPECT_EQ(camera_local(h)->mode_list->pPrev->dwEffBitDepth, 12u);
            EXPECT_GT(camera->modeTiming[3], 0.0f);
            // The upload composes against the request before it.
            device().pending = 0;
            EXPECT_EQ(kb_LoadTG(h, camera), 0);
            EXPECT_EQ(camera->twLoad.bOverflow, 0u);
        }
    }
}

// True when every step's end count, read back from its two 12-bit halves, is the count its passes reach: its own
// repeats after a count reset, else the step before's end count plus them. A count beyond 24 bits reads back cut.
bool end_counts_hold(const tTWORK& tw) {
    uint64_t before = 0;
    for (int k = 0; k < tw.pc; ++k) {
        const uint64_t end = (tw.Steps[k][0] & 0xFFF) | uint64_t{tw.Steps[k][1] & 0xFFF} << 12;
        const uint64_t repeats = tw.StepInfo[k].repeats;
        if (end != repeats && end != before + repeats) return false;
        before = end;
    }
    return true;
}

// The longest exposure ("exposure:max", 900 s) in every mode: a program whose end counts hold its passes is queued,
// or, where the mode's line is too short for 24-bit counts to reach it (the B274's 4 x 4 binning: 2^24 lines of
// 36.5 us are 613 s), the request is refused with 11 and nothing is queued.
TEST_P(ShippedModes, TheLongestExposureComposesWithCountsThatHoldOrIsRefused) {
    device().qlets[0x48BC] = 5200;
    std::string text = embedded(GetParam());
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
    }
    camera->dwOutBits = 12;
    camera->iPPTB = 100;
    camera->GPIOMode[0] = 3;
    CameraLocal* local = camera_local(h);
    int refused = 0;
    for (int m = 0; m < camera->ModeCnt; ++m) {
        SCOPED_TRACE(testing::Message() << "mode " << m);
        const int32_t queued_before = camera->iSetMode;
        camera->bModeChanged = 1; // each mode entered afresh: the upload composes it against itself
        tqtest::CaptureStderr quiet;
        const int rc = kb_SetMode(h, camera, kKbMaxExposureUs, static_cast<uint32_t>(m), nullptr, 0, 0, 0, 0);
        if (rc == KV_ERR_INVALID_ARG) {
            ++refused;
            EXPECT_EQ(camera->iSetMode, queued_before) << "nothing queued";
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(end_counts_hold(camera->twPreview));
        EXPECT_GT(camera->modeTiming[3], 900.0f) << "the frame holds the exposure";
        EXPECT_EQ(local->mode_list->pPrev->dwExposure, kKbMaxExposureUs);
        device().pending = 0;
        EXPECT_EQ(kb_LoadTG(h, camera), 0);
        EXPECT_TRUE(end_counts_hold(camera->twLoad));
    }
    if (GetParam() == kB274Resource) {
        EXPECT_EQ(refused, 1) << "only the binned 4 x 4 mode";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ShippedModes, testing::Values(kB274Resource, 122, 123, 124, 125, 126));

// B274 on the virtual transport, initialised as an application would: the status thread applies
// each request.
TEST(KbVirtualB274Modes, StatusThreadAppliesEachRequest) {
    char tmpl[] = "/tmp/tqcam_kbm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("TQCAM_RESOURCES", (std::string(tmpl) + "/").c_str(), 1);
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &handle), 0);
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle), 0);
    }
    auto* h = static_cast<_DEVICE*>(handle);
    _CAMERA* camera = h->camera;
    CameraLocal* local = camera_local(h);
    ASSERT_NE(local, nullptr);
    ASSERT_GE(camera->ModeCnt, 3);
    // The test-pattern source answers "complete" at once (it uploads nothing); the kb operation waits for
    // the status thread's upload.
    EXPECT_EQ(kvIsSetModeComplete(handle), 1);
    auto applied = [&] {
        for (int polls = 0; polls < 100; ++polls)
            if (kb_IsSetModeComplete(h, camera) == 1) return true;
        return false;
    };
    ASSERT_TRUE(applied()) << "the bring-up's mode 0";
    for (int m = 0; m < camera->ModeCnt; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(kvSetMode(handle, 20000, static_cast<uint32_t>(m), 0, 0, 0, 0), 0);
        ASSERT_TRUE(applied());
        MutexGuard hold(local->mode_mutex, 5000);
        ASSERT_TRUE(hold.held());
        EXPECT_EQ(local->mode_list, nullptr) << "the list is empty";
        EXPECT_EQ(camera->nXModes, 0u);
        const tXMODE& slot = camera->XModeRing[(camera->iXModeRing - 1) & 0xFF];
        EXPECT_EQ(slot.dwModeIndex, static_cast<uint32_t>(m));
        EXPECT_EQ(slot.dwExposure, 20000u);
        EXPECT_EQ(slot.iSeq, camera->iSetMode - 1);
        EXPECT_EQ(slot.bySlot, (camera->iXModeRing - 1) & 0xFF);
        float t[4] = {};
        EXPECT_EQ(kvGetModeTiming(handle, &t[0], &t[1], &t[2], &t[3]), 0);
        EXPECT_GT(t[3], 0.02f) << "the frame holds the exposure";
    }
    EXPECT_EQ(kvUninitialize(handle), 0);
    rmdir(tmpl);
}

// A mode request of an application that processes frames makes the new mode's buffers ready: the bitmap when
// the frame changes its shape, the processed frame when the one held is gone (the acquisition stopped).
TEST(KbVirtualB274Modes, AModeRequestMakesTheNewModesBuffersReady) {
    char tmpl[] = "/tmp/tqcam_kbr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("TQCAM_RESOURCES", (std::string(tmpl) + "/").c_str(), 1);
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &handle), 0);
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle), 0);
    }
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(kvSetMode(handle, 2000, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(local->frame_reserve.block, nullptr) << "nothing processed yet";
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    for (bool complete = false; !complete;) {
        ASSERT_EQ(kvWaitForField(handle, 5000), 0);
        FLD* field = nullptr;
        const int taken = kvAcquireField(handle, &field);
        if (taken == KV_ERR_NO_DATA) continue;
        ASSERT_EQ(taken, 0);
        ASSERT_EQ(kvUpdateFrame(handle, field), 0);
        complete = kvIsFrameComplete(handle) == 1;
    }
    KVFILTER filter{};
    ASSERT_EQ(kvGetFilter(handle, &filter), 0);
    filter.format = 1;
    filter.bits = 8;
    ASSERT_EQ(kvSetupFilter(handle, &filter), 0);
    ASSERT_EQ(kvProcessFrame(handle), 0);
    KVGETBITMAP bitmap{};
    const KVGETBITMAPOPT options{1, 0, 0, 1};
    ASSERT_EQ(kvRetrieveBitmapAdv(handle, &bitmap, &options), 0);

    ASSERT_EQ(kvSetMode(handle, 3000, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(local->bitmap_reserve.block, nullptr) << "the same mode: the bitmap held fits";
    ASSERT_EQ(kvSetMode(handle, 2000, 1, 0, 0, 0, 0), 0);
    EXPECT_NE(local->bitmap_reserve.block, nullptr) << "the binned mode's bitmap";
    EXPECT_EQ(local->frame_reserve.block, nullptr) << "the full frame's processed frame serves the binned mode";
    ASSERT_EQ(kvStopAcquisition(handle), 0);
    ASSERT_EQ(kvSetMode(handle, 2000, 0, 0, 0, 0, 0), 0);
    EXPECT_NE(local->frame_reserve.block, nullptr) << "the processed frame went with the acquisition";
    EXPECT_EQ(kvFreeBitmap(handle, &bitmap.pData), 0);
    EXPECT_EQ(kvUninitialize(handle), 0);
    rmdir(tmpl);
}

// A kb camera (the fake behind every virtual open, the status thread's too, with B274's own text) applies its requests
// only in the status thread's rounds. A setter answers 39 at once while the thread is stopped; one already waiting for
// its request ends within a look when the thread stops (39), or when another thread closes the handle (as a call on a
// closed handle, 1), and the close ends too. Once the thread is started again a setter's request is applied.
class KbStatusThreadStopped : public kbfake::TextCamera {
  protected:
    void SetUp() override {
        open(model_code("B274"), "B274.TM");
        std::string log;
        ASSERT_EQ(bring_up(embedded(kB274Resource), &log), 0) << log;
        ASSERT_EQ(std::atomic_ref<int32_t>(camera()->bStatusRunning).load(), 1);
    }
    // The exposure of the newest request the status thread applied.
    uint32_t applied_exposure() {
        MutexGuard hold(camera_local(static_cast<_DEVICE*>(handle_))->mode_mutex, 5000);
        EXPECT_TRUE(hold.held());
        return camera()->XModeRing[(camera()->iXModeRing - 1) & 0xFF].dwExposure;
    }
};

TEST_F(KbStatusThreadStopped, ASetterAnswers39AndOneWaitingEndsWithTheThreadOrTheClose) {
    const tqtest::CaseWatchdog watchdog(std::chrono::seconds(60), "a setter waiting for a request nothing applies");
    ASSERT_EQ(StartCameraStatus(handle_, nullptr, 0), 0);
    EXPECT_EQ(kvSetExposure(handle_, 5000), KV_ERR_STATUS_THREAD);
    ASSERT_EQ(StartCameraStatus(handle_, nullptr, 1), 0);
    EXPECT_EQ(kvSetExposure(handle_, 6000), 0) << "the request queued while stopped, then this one";
    EXPECT_EQ(applied_exposure(), 6000u);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "a close" : "a stop");
        tqtest::HeldModeRequests held(handle_);
        std::atomic<int> answer{-1};
        std::thread setter([&] { answer = kvSetExposure(handle_, 7000); });
        EXPECT_TRUE(held.until_a_look_found_it_unapplied());
        if (close) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        } else {
            EXPECT_EQ(StartCameraStatus(handle_, nullptr, 0), 0);
        }
        setter.join();
        EXPECT_EQ(answer, close ? KV_ERR_INVALID_HANDLE : KV_ERR_STATUS_THREAD);
        held.release();
        if (close) {
            handle_ = nullptr;
            break;
        }
        ASSERT_EQ(StartCameraStatus(handle_, nullptr, 1), 0);
        EXPECT_EQ(kvSetExposure(handle_, 8000), 0);
        EXPECT_EQ(applied_exposure(), 8000u);
    }
}

} // namespace
