// Accessors of the sensor abstraction layer against the camera fields the test writes, the frame period
// of the frame-rate limit, and the place of TQ_DEVICE_SETUP in the camera context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "core/camera.h"
#include "core/device.h"
#include "core/tq_device_setup.h"
#include "sal/kd_sal_context.h"
#include "sal/sal_access.h"

namespace {

// A camera context of its own (no shared memory needed: the accessors only read and write fields).
class SalAccess : public ::testing::Test {
  public:
    // The initializer zeroes the whole camera, which the rows with an empty writer rely on. The
    // method is public because the table test calls it again between rows.
    void SetUp() override {
        camera_.reset(new _CAMERA{});
        // The context holds a raw pointer to the camera, so it has to be rebuilt whenever the
        // camera is replaced.
        ctx_ = SAL_ctx_t{nullptr, camera_.get(), 3};
    }
    _CAMERA& cam() { return *camera_; }
    // Returns a reference into the camera, so what a test writes here is what the accessor reads.
    TQ_DEVICE_SETUP& setup() { return tq_device_setup(camera_.get()); }
    KdSalContext& kd() { return kd_sal(camera_.get()); }

    std::unique_ptr<_CAMERA> camera_;
    SAL_ctx_t ctx_{};
};

TEST_F(SalAccess, EachAccessorReadsItsField) {
    struct Case {
        const char* what;
        // The writer receives the fixture instead of capturing a camera, because the loop replaces
        // the camera before each row and a captured one would dangle.
        std::function<void(SalAccess&)> write;
        // The function wrapper converts results to uint32_t, so accessors with different integer
        // return types can share one column.
        std::function<uint32_t(SAL_ctx_t*)> read;
        uint32_t expected;
    };
    // Several accessors translate instead of copying. Trigger modes 1 and 2 both read as 1, mode 3
    // reads as 0 and mode 4 as 3. Flags collapse to 0 or 1, as running = 5, negative edge = 7 and
    // packing = 3 show. A selector of 4 or a timing mode of 2 reads as 0, while selector 3 and
    // timing mode 1 pass unchanged.
    const Case cases[] = {
        {"clock", [](SalAccess& t) { t.cam().Frequency = 48; }, SAL_GetClockFrequency, 48},
        {"acquisition running", [](SalAccess& t) { t.cam().bAcquisitionRunning = 5; }, SAL_GetIsAcqusitionRunning, 1},
        {"acquisition stopped", [](SalAccess&) {}, SAL_GetIsAcqusitionRunning, 0},
        {"trigger mode 0", [](SalAccess& t) { t.cam().iTriggerMode = 0; }, SAL_GetActualTriggerMode, 0},
        {"trigger mode 1", [](SalAccess& t) { t.cam().iTriggerMode = 1; }, SAL_GetActualTriggerMode, 1},
        {"trigger mode 2", [](SalAccess& t) { t.cam().iTriggerMode = 2; }, SAL_GetActualTriggerMode, 1},
        {"trigger mode 3", [](SalAccess& t) { t.cam().iTriggerMode = 3; }, SAL_GetActualTriggerMode, 0},
        {"trigger mode 4", [](SalAccess& t) { t.cam().iTriggerMode = 4; }, SAL_GetActualTriggerMode, 3},
        {"trigger inverted", [](SalAccess& t) { t.cam().iNegativeEdge = 7; }, SAL_GetActualTriggerInverted, 1},
        {"input inverted", [](SalAccess& t) { t.cam().iTriggerFlag = 1; }, SAL_GetActualInputIsInverted, 1},
        {"selector 3", [](SalAccess& t) { t.setup().dwTriggerSelector = 3; }, SAL_GetActualTriggerSelector, 3},
        {"selector 4", [](SalAccess& t) { t.setup().dwTriggerSelector = 4; }, SAL_GetActualTriggerSelector, 0},
        {"timing mode 1", [](SalAccess& t) { t.setup().dwAcqTimingMode = 1; }, SAL_GetActualTimingMode, 1},
        {"timing mode 2", [](SalAccess& t) { t.setup().dwAcqTimingMode = 2; }, SAL_GetActualTimingMode, 0},
        {"burst count", [](SalAccess& t) { t.setup().dwFrameBurstCount = 4096; }, SAL_GetBurstCount, 4096},
        {"HDR", [](SalAccess& t) { t.kd().dwHdrEnable = 1; }, SAL_GetHDRenable, 1},
        {"vertical flip", [](SalAccess& t) { t.kd().dwVerticalFlip = 1; }, SAL_GetVerticalFlip, 1},
        {"horizontal flip", [](SalAccess& t) { t.kd().dwHorizontalFlip = 1; }, SAL_GetHorizontalFlip, 1},
        {"LinLog", [](SalAccess& t) { t.kd().wLinLog = 0xBEEF; }, SAL_GetLinLog, 0xBEEF},
        {"offset X", [](SalAccess& t) { t.cam().XModeCurrent.dwOutX = 16; }, SAL_GetOffsetX, 16},
        {"offset Y", [](SalAccess& t) { t.cam().XModeCurrent.dwOutY = 8; }, SAL_GetOffsetY, 8},
        {"width", [](SalAccess& t) { t.cam().XModeCurrent.dwOutWidth = 1280; }, SAL_GetWidth, 1280},
        {"height", [](SalAccess& t) { t.cam().XModeCurrent.dwOutLines = 1024; }, SAL_GetHeight, 1024},
        {"width max", [](SalAccess& t) { t.cam().XModeCurrent.mode.Htotal = 2048; }, SAL_GetWidthMax, 2048},
        {"height max", [](SalAccess& t) { t.cam().XModeCurrent.mode.Vtotal = 1088; }, SAL_GetHeightMax, 1088},
        {"downsampling", [](SalAccess& t) { t.cam().XModeCurrent.mode.effSkpX = 2; }, SAL_GetDownsampling, 2},
        {"bits per pixel", [](SalAccess& t) { t.kd().dwTransferBits = 8; }, SAL_GetBitsPerPixel, 8},
        {"pixel resolution", [](SalAccess& t) { t.cam().dwOutBits = 10; }, SAL_GetPixelResolution, 10},
        {"exposure", [](SalAccess& t) { t.cam().dwExposure = 20000; }, SAL_GetExposureTime, 20000},
        {"packing", [](SalAccess& t) { t.cam().bDataPacking = 3; }, SAL_GetCameraPacking, 1},
        {"no packing", [](SalAccess&) {}, SAL_GetCameraPacking, 0},
    };
    for (const Case& c : cases) {
        // Starting again from a zeroed camera keeps a field written by one row from satisfying a
        // later one.
        SetUp();
        c.write(*this);
        EXPECT_EQ(c.read(&ctx_), c.expected) << c.what;
    }
}

TEST_F(SalAccess, WritersAndTheRecords) {
    SAL_SetClockFrequency(&ctx_, 40);
    EXPECT_EQ(cam().Frequency, 40);
    EXPECT_EQ(SAL_UpdateOffsetX(&ctx_, 4), 0);
    EXPECT_EQ(SAL_UpdateOffsetY(&ctx_, 6), 0);
    EXPECT_EQ(SAL_UpdateWidth(&ctx_, 640), 0);
    EXPECT_EQ(SAL_UpdateHeight(&ctx_, 480), 0);
    EXPECT_EQ(cam().XModeCurrent.dwOutX, 4u);
    EXPECT_EQ(cam().XModeCurrent.dwOutY, 6u);
    EXPECT_EQ(cam().XModeCurrent.dwOutWidth, 640u);
    EXPECT_EQ(cam().XModeCurrent.dwOutLines, 480u);
    EXPECT_EQ(SAL_UpdateExposureTime(&ctx_, 1234), 0);
    EXPECT_EQ(cam().dwExposure, 1234u);

    kd().byHdrT1 = 60;
    kd().byHdrT2 = 30;
    kd().wHdrKneePoint1 = 0x0128; // only the low byte reaches the record
    kd().wHdrKneePoint2 = 60;
    uint8_t record[8];
    // The filler shows how far the accessor writes: the record has six bytes, and the last two
    // must still be 0xEE.
    memset(record, 0xEE, sizeof record);
    SAL_GetHDRparameters(&ctx_, reinterpret_cast<SAL_HDR_PARAMS*>(record));
    // After the leading 2, 0 come T1 = 60, the low byte 0x28 of the first knee point, T2 = 30 and
    // the second knee point 60. The two 60s come from different fields.
    const uint8_t expected[8] = {2, 0, 60, 0x28, 30, 60, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(record, expected, sizeof expected), 0);

    // Bit 30 is set while bit 0 is already on, so the combined word below also shows that an
    // update keeps earlier bits.
    for (uint32_t bit : {0u, 30u}) {
        EXPECT_EQ(SAL_GetCameraCapability(&ctx_, bit), 0u);
        EXPECT_EQ(SAL_UpdateCameraCapability(&ctx_, bit), 0);
        EXPECT_EQ(SAL_GetCameraCapability(&ctx_, bit), 1u);
    }
    EXPECT_EQ(kd().qwCapability, (1ull << 30) | 1);
    // The capability word has 64 bits, numbered 0 to 63. Shifting by 64 or more is undefined in
    // C++, so the index has to be tested before the shift: the writer reports 1 and the reader
    // gives 0.
    EXPECT_EQ(SAL_UpdateCameraCapability(&ctx_, 64), 1) << "no such bit";
    EXPECT_EQ(SAL_GetCameraCapability(&ctx_, 200), 0u);
    EXPECT_EQ(SAL_ResetCameraCapability(&ctx_), 0);
    EXPECT_EQ(kd().qwCapability, 0u);
}

// 0xFFFFFFFF stands for no usable period. It covers limits of zero and below, NaN, and quotients
// too large for 32 bits: 0.25 gives 4000000000, which still fits, but 0.2 would give 5000000000.
// NaN needs care because ordered comparisons with it are false, and converting an out-of-range
// float to an integer is undefined.
TEST_F(SalAccess, FramePeriodIsTheSinglePrecisionQuotientOrNoneAtAll) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float limit;
        uint32_t period;
    } cases[] = {
        // 1e9f / 30 rounds to 33333334.0f, above the exact quotient: not the integer quotient 33333333.
        {30.0f, 33333334u},   {1.0f, 1000000000u}, {0.25f, 4000000000u}, {0.0f, 0xFFFFFFFFu},
        {-1.0f, 0xFFFFFFFFu}, {nan, 0xFFFFFFFFu},  {0.1f, 0xFFFFFFFFu},  {0.2f, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        cam().fFrameRateLimit = c.limit;
        EXPECT_EQ(SAL_GetAcqFramePeriodNanoSec(&ctx_), c.period) << c.limit;
    }
    // Checks the arithmetic without the accessor. Floats of this size are 2 apart, so 33333333.33
    // has the neighbours 33333332 and 33333334 and rounds to the nearer one. Dividing in double or
    // in integers would give 33333333.
    EXPECT_EQ(static_cast<uint32_t>(1e9f / 30.0f), 33333334u);
}

// The setup is a typed view of the bytes in tqSetup, not a copy, so its layout must not shift.
TEST(DeviceSetup, LiesOverTheContextsBlock) {
    auto camera = std::make_unique<_CAMERA>();
    TQ_DEVICE_SETUP& s = tq_device_setup(camera.get());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&s), camera->tqSetup);
    // Four different byte values make a wrong offset or a swapped order visible.
    s.dwTriggerSelector = 0x01020304;
    uint32_t word;
    // Copying the bytes avoids reading a uint32_t through a byte pointer, with its alignment and
    // aliasing rules. The value must appear at offset 4588 of the block.
    memcpy(&word, camera->tqSetup + 4588, 4);
    EXPECT_EQ(word, 0x01020304u);
}

} // namespace
