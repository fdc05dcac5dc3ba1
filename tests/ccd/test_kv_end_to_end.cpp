// A KV82 end to end on the fake camera (behind every virtual open, the status thread's too): bring-up from
// the embedded "kv282.tm", a mode request and the status thread's upload, and frames from the kv stream source
// across a seamless program switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ccd/kb_mode.h"
#include "ccd/kv.h"
#include "ccd/kv_fake_tg.h"
#include "ccd/kv_stream.h"
#include "ccd/kv_stream_source.h"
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

// An exposure above the longest the kv family takes (900 s, the "exposure" parameter's maximum) is refused with 11 by
// each kv call that carries one, and the request in force stays; the longest itself is taken. (kvSetExposure
// answers 11 to any exposure here: the kv family describes no current mode for it to re-apply.)
TEST_F(KV82EndToEnd, ExposuresAboveTheLongestAreRefused) {
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    ASSERT_EQ(kvSetMode(handle_, 20000, 1, 0, 0, 0, 0), 0);
    const auto request = [&] {
        SETMODE r{};
        r.wSize = sizeof r;
        EXPECT_EQ(kvGetModeEx(handle_, &r), 0);
        return r;
    };
    const SETMODE before = request();
    tqtest::CaptureStderr quiet;
    for (uint32_t exposure : {900000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(exposure);
        SETMODE longer = before;
        longer.dwExposure = exposure;
        EXPECT_EQ(kvSetExposure(handle_, exposure), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetMode(handle_, exposure, 1, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetModeEx(handle_, &longer), KV_ERR_INVALID_ARG);
        EXPECT_EQ(request().dwExposure, 20000u);
        EXPECT_EQ(request().dwMode, 1u);
    }
    EXPECT_EQ(kvSetMode(handle_, 900000000, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(request().dwExposure, 900000000u);
}

// Each field's sample at column x: field parity p of the frame it belongs to (0 even field, 1 odd field).
uint16_t source_sample(uint32_t x, uint32_t parity) {
    return static_cast<uint16_t>((x * 3 + parity * 1000) % 4096);
}

class KV82Frames : public KV82EndToEnd {
  protected:
    // The mode block a packet of that half selects, read under the mode mutex.
    tKVBLOCK block(int half) {
        ModeLock lock(static_cast<_DEVICE*>(handle_), camera(), 5000, "", 5);
        EXPECT_TRUE(lock.held());
        return camera()->kv.KvBlock[half];
    }
    _CAMERA* camera() { return static_cast<_DEVICE*>(handle_)->camera; }
    // The half the camera's newest packet-header template names.
    bool upper_half_named() {
        std::lock_guard hold(kbfake::device_lock());
        for (auto w = kvfake::writes().rbegin(); w != kvfake::writes().rend(); ++w)
            if (w->address == kKvHeaderLower || w->address == kKvHeaderUpper) return (w->data[6] & 0x80) != 0;
        ADD_FAILURE() << "no packet-header template";
        return false;
    }
    // Both parities' packets of a field of the block.
    void make_fields(const tKVBLOCK& b, bool upper) {
        for (uint32_t p = 0; p < 2; ++p) {
            std::vector<uint16_t> image(size_t{b.lineLength} * b.fieldLines);
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = source_sample(static_cast<uint32_t>(i % b.lineLength), p);
            packets_[p] = kvsource::field_packets(image, 0, upper);
        }
    }
    // Serves field `number` and merges it: the merge's answer.
    int serve_and_merge(uint16_t number) {
        auto& packets = packets_[number % 2];
        for (auto& p : packets)
            p.header.wField = number;
        kbfake::stream().push(kvsource::cut(packets));
        if (kvWaitForField(handle_, 5000) != 0) return -1;
        FLD* f = nullptr;
        if (kvAcquireField(handle_, &f) != 0) return -2;
        return kvUpdateFrame(handle_, f);
    }
    std::vector<kvsource::Packet> packets_[2];
};

TEST_F(KV82Frames, FramesOfTheModeAcrossASeamlessProgramSwitch) {
    {
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kvInitializeHardware(handle_), 0);
    }
    _DEVICE* h = static_cast<_DEVICE*>(handle_);
    kvsource::install(h);
    ASSERT_EQ(kvSetMode(handle_, 20000, 1, 0, 0, 0, 0), 0);
    ASSERT_TRUE(tqtest::eventually([&] { return reloaded(); }));
    const bool upper = upper_half_named();
    const tKVBLOCK first = block(upper ? 1 : 0);
    ASSERT_EQ(first.fieldCount, 2u);
    KVMODE mode{};
    ASSERT_EQ(kvGetModeDescriptor(handle_, 1, &mode), 0);
    ASSERT_EQ(kvStartAcquisition(handle_), 0);
    make_fields(first, upper);

    const uint32_t W = first.lineLength, lines = first.fieldLines * 2;
    // Which field parity a frame line comes from: lines alternate, or pairs of lines with readout 3.
    auto parity = [&](uint32_t y) { return first.readout == 3 ? (y / 2) % 2 : y % 2; };
    uint16_t number = 0;
    for (int frame = 0; frame < 10; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(serve_and_merge(number++), 0);
        EXPECT_EQ(kvIsFrameComplete(handle_), 0);
        ASSERT_EQ(serve_and_merge(number++), 0);
        ASSERT_EQ(kvIsFrameComplete(handle_), 1);
        for (uint32_t y : {0u, 1u, 2u, 3u, lines / 2, lines - 1}) {
            for (uint32_t x : {0u, 1u, 17u, W / 2, W - 1}) {
                uint16_t v = 0;
                ASSERT_EQ(kvGetRawPixelEx(handle_, x, y, &v), 0);
                ASSERT_EQ(v, source_sample(x, parity(y))) << "x " << x << " y " << y;
            }
        }
        ASSERT_EQ(kvProcessFrame(handle_), 0);
    }
    KVGETBITMAP bm{};
    const KVGETBITMAPOPT options{0, 0, 0, 1};
    ASSERT_EQ(kvRetrieveBitmapAdv(handle_, &bm, &options), 0);
    EXPECT_EQ(bm.dwWidth, mode.dwCx);
    EXPECT_EQ(bm.dwHeight, mode.dwCy);
    EXPECT_EQ(bm.dwBytesPerPixel, 4u);
    EXPECT_EQ(kvFreeBitmap(handle_, &bm.pData), 0);

    // A second free-running mode: composed into the other half and patched in while the stream runs.
    ASSERT_EQ(kvSetMode(handle_, 10000, 3, 0, 0, 0, 0), 0);
    ASSERT_TRUE(tqtest::eventually([&] {
        std::lock_guard hold(kbfake::device_lock());
        for (const auto& w : kvfake::writes())
            if (w.address == (upper ? kKvHeaderLower : kKvHeaderUpper)) return true;
        return false;
    }));
    EXPECT_EQ(upper_half_named(), !upper) << "the newest template names the other half";
    const tKVBLOCK second = block(upper ? 0 : 1);
    EXPECT_EQ(second.binX, 2u);
    make_fields(second, !upper); // the camera's packets name the new half after the patch
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(serve_and_merge(number++), 0);
        ASSERT_EQ(serve_and_merge(number++), 0);
    }
    KVGETFRAMEEX f{};
    ASSERT_EQ(kvRetrieveFrameEx(handle_, &f), 0);
    EXPECT_EQ(f.dwBinX, 2u);
    EXPECT_EQ(f.dwLines, second.fieldLines * second.fieldCount);
    EXPECT_EQ(kvProcessFrame(handle_), 0);
    EXPECT_EQ(kvStopAcquisition(handle_), 0);
}

} // namespace
