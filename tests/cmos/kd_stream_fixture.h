// Fixture of the kd stream tests: a simulated KD2C with a kd frame source, brought up from a small kd timing
// text through the recording SAL handler set (with the controller's real streaming requests), and helpers to
// take and merge fields and compare them with the source's pattern.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cmos/kd_stream.h"
#include "core/context.h"
#include "sal/kd_sal_context.h"
#include "sal/recording_sal.h"
#include "sal/sal_fixture.h"
#include "sim/parts/kd_frame_source.h"

namespace saltest {

// Four borderless modes (MinGap 0): 256 x 64, 1024 x 512, an 8-bit readout of 128 x 32, and 4096 x 1536.
inline const char* kKdText = R"(; kd test text
-Sensor = MT9P031
-Mosaic = RGGB
-Fields = 1
-Hactive = 4096
-Vactive = 1536
-VactvStart = 0
-MinGap = 0
-MinGain = 0.0
-MaxGain = 42.0
-GainCnt = 0
-RR = 1.0
-RG = 0.0
-RB = 0.0
-GR = 0.0
-GG = 1.0
-GB = 0.0
-BR = 0.0
-BG = 0.0
-BB = 1.0
-WBR = 1.0
-WBG = 1.0
-WBB = 1.0
:ModeCnt = 0
:description = Small 256x64;
:ModeCnt = 1
:description = Large 1024x512;
:ModeCnt = 2
:description = Eight-bit 128x32;
:ModeCnt = 3
:description = Huge 4096x1536;
:ModeCnt = 0
:dwCx = 256 1024 128 4096
:dwCy = 64 512 32 1536
:minCy = 2 2 2 2
:dwFields = 1 1 1 1
:dwBinX = 1 1 1 1
:dwBinY = 1 1 1 1
:dwSkpX = 1 1 1 1
:dwSkpY = 1 1 1 1
:kvMosaic = 1 1 1 1
:dwRDO = 0 0 8 0
:HgapR = 0 0 0 0
:HblackL = 0 0 0 0
:Horigin = 0 0 0 0
:VblackT = 0 0 0 0
:VgapT = 0 0 0 0
:Vorigin = 0 0 0 0
:VgapB = 0 0 0 0
:VblackB = 0 0 0 0
:Htotal = 256 1024 128 4096
:VdummyB = 0 0 0 0
:HW_BinX = 1 1 1 1
:HW_BinY = 1 1 1 1
:Hactive = 4096 4096 4096 4096
:Vactive = 1536 1536 1536 1536
:VactvStart = 0 0 0 0
:Frequency = 96 96 96 96
:DefGain = 0.0 0.0 0.0 0.0
:ModeCnt = 4
)";

class KdStreamTest : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        write_resource("KD_CMV2000.TM", kKdText);
    }
    void TearDown() override {
        if (h_) kvStopAcquisition(h_);
        SalTest::TearDown();
    }
    void open_kd2c(const tqsim::Usb30CameraConfig& config = tqsim::Usb30CameraConfig::kd2c(kSerial)) {
        dev_ = tqsim::Usb30Camera::add(config, &sim_);
        void* handle = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &handle), 0);
        h_ = static_cast<_DEVICE*>(handle);
        rec_.install(h_, RecordingSal::Fill::Sensor, true);
        rec_.fps(20.0f, 40.0f);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
        source_ = std::make_shared<tqsim::KdFrameSource>();
        sim_->set_image_source(source_);
    }
    // Applies a mode at `bits` (packed or not) over a window of w x h, and gives the source its geometry.
    void mode(uint32_t m, uint32_t bits, bool packed, uint32_t w, uint32_t h) {
        camera()->dwOutBits = bits;
        camera()->bDataPacking = packed ? 1 : 0;
        ASSERT_EQ(kvSetMode(h_, 1000, m, 0, 0, w, h), 0);
        const tXMODE& x = camera()->XModeCurrent;
        source_->set_geometry(x.dwOutWidth, x.dwOutLines);
    }
    void start(int pptb = 128) {
        camera()->iPPTB = pptb;
        ASSERT_EQ(kvStartAcquisition(h_), 0);
    }
    // The next field of the ring (a copy in the context), or null after 30 s without one. The bound only
    // ends a failing test: sanitizer builds on a loaded machine make large frames slowly.
    FLD* next() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (kvWaitForField(h_, 1000) != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(h_, &f) == 0 && f) return f;
        }
        return nullptr;
    }
    // Frame numbers of the next n fields.
    std::vector<int32_t> numbers(int n) {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            FLD* f = next();
            if (!f) break;
            out.push_back(f->frameNumber);
        }
        return out;
    }
    tFLW* frame() { return camera_local(h_)->current_frame; }
    // The merged frame equals the source's pattern for its frame number at `bits`.
    ::testing::AssertionResult frame_is_pattern(int bits) {
        const tFLW* f = frame();
        if (!f) return ::testing::AssertionFailure() << "no frame";
        const tXMODE& x = f->fields[f->currentField].mode;
        const uint16_t mask = static_cast<uint16_t>((1u << bits) - 1);
        for (uint32_t y = 0; y < x.dwOutLines; ++y) {
            const uint16_t* row = f->data + static_cast<size_t>(y) * f->pitch / 2;
            for (uint32_t xx = 0; xx < x.dwOutWidth; ++xx) {
                const uint16_t got = xx % 2 == 0 ? row[xx / 2] : row[f->pitch / 4 + xx / 2];
                const uint16_t want = tqsim::KdFrameSource::pattern(static_cast<uint64_t>(f->frameWord), xx, y) & mask;
                if (got != want)
                    return ::testing::AssertionFailure() << "frame " << f->frameWord << " pixel (" << xx << ", " << y
                                                         << ") is " << got << ", not " << want;
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Yields until `done` holds or `seconds` pass. As in next(), the bound only ends a failing test.
    template <typename Done> static bool eventually(Done done, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }

    RecordingSal rec_;
    std::shared_ptr<tqsim::KdFrameSource> source_;
    int dev_ = -1;
};

} // namespace saltest
