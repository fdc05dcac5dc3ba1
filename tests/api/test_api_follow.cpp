// Images follow the parameters on the simulated colour KF9P: region, downsampling and sensor-mode writes, the
// frame-rate range from the mode timing, and bad-pixel correction of a listed hot pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "api/tq_device.h"
#include "api/tq_setup.h"
#include "api/kf9p_image_fixture.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kWaitMs = tqtest::kImageWaitMs;

// The size of an image.
struct Size {
    uint32_t width, height;
    bool operator==(const Size&) const = default;
};

class TqFollow : public tqtest::Kf9pImageTest {
  protected:
    Size next_image() {
        TQ_IMG img = record();
        EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        return {img.width, img.height};
    }
    Size mode_size(uint32_t mode) {
        KVMODE d{};
        EXPECT_EQ(kvGetModeDescriptor(h_, mode, &d), 0);
        return {d.dwCx, d.dwCy};
    }
    int get(const char* name) {
        int v = -1;
        EXPECT_EQ(tqGetParamInt(h_, name, &v), 0) << name;
        return v;
    }
};

TEST_F(TqFollow, RegionWritesGiveImagesOfTheNewSize) {
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(next_image(), (Size{2592, 1944}));
    ASSERT_EQ(tqSetParamInt(h_, "width", 1024), 0);
    ASSERT_EQ(tqSetParamInt(h_, "height", 768), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetX", 64), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetY", 32), 0);
    EXPECT_EQ(next_image(), (Size{1024, 768}));
    EXPECT_EQ(get("offsetX:max"), 2592 - 1024);
    EXPECT_EQ(get("width:max"), 2592 - 64);
    EXPECT_EQ(get("width:inc"), 4);
    EXPECT_EQ(get("height:min"), 2);
    EXPECT_EQ(tqSetParamInt(h_, "offsetX", 65), TQ_ERR_VALUE) << "odd";
    EXPECT_EQ(tqSetParamInt(h_, "offsetX", static_cast<int>(0xFFFFFFF0u)), TQ_ERR_VALUE) << "a sum that wraps";
    EXPECT_EQ(tqSetParamInt(h_, "width", 2592), TQ_ERR_VALUE) << "beyond the frame with the offset";
    EXPECT_EQ(tqSetParamInt(h_, "width", 1026), TQ_ERR_VALUE) << "not a multiple of 4";
    EXPECT_EQ(tqSetParamInt(h_, "height", 767), TQ_ERR_VALUE);
    EXPECT_EQ(get("offsetX"), 64);
    EXPECT_EQ(next_image(), (Size{1024, 768}));
}

// Downsampling 2 takes the binning-2 mode, with the region reset to that mode's full size.
TEST_F(TqFollow, DownsamplingTakesTheBinnedModeAndResetsTheRegion) {
    ASSERT_EQ(tqSetParamInt(h_, "width", 1024), 0);
    ASSERT_EQ(tqSetParamInt(h_, "offsetX", 64), 0);
    ASSERT_EQ(tqSetParamInt(h_, "downsampling", 2), 0);
    const TQ_DEVICE_SETUP* s = tqGetContext(h_);
    const Size binned = mode_size(s->binning[1][2]);
    EXPECT_EQ(s->dwCameraMode, s->binning[1][2]);
    EXPECT_EQ(get("offsetX"), 0);
    EXPECT_EQ(get("width"), static_cast<int>(binned.width));
    EXPECT_EQ(get("height"), static_cast<int>(binned.height));
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    EXPECT_EQ(next_image(), binned);
    EXPECT_EQ(tqSetParamInt(h_, "downsampling", 0), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(h_, "downsampling", 5), TQ_ERR_VALUE) << "above the binning maximum of 4";
}

// Every entry of the sensor-mode list gives its mode's size and reads back as factor and type.
TEST_F(TqFollow, SensorModesWalkTheirList) {
    const TQ_DEVICE_SETUP* s = tqGetContext(h_);
    ASSERT_EQ(get("sensor_mode:max"), static_cast<int>(s->dwSensorModeCount) - 1);
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    for (uint32_t i = s->dwSensorModeCount; i-- > 0;) {
        SCOPED_TRACE(i);
        const TQ_SENSOR_MODE entry = s->sensorModes[i];
        ASSERT_EQ(tqSetParamInt(h_, "sensor_mode", static_cast<int>(i)), 0);
        EXPECT_EQ(get("sensor_mode"), static_cast<int>(i));
        EXPECT_EQ(get("downsampling"), static_cast<int>(entry.dwDownsampling));
        EXPECT_EQ(get("downsampling_type"), static_cast<int>(entry.dwType));
        EXPECT_EQ(s->dwCameraMode, entry.dwCameraMode);
        EXPECT_EQ(next_image(), mode_size(entry.dwCameraMode));
    }
    EXPECT_EQ(tqSetParamInt(h_, "sensor_mode", static_cast<int>(s->dwSensorModeCount)), TQ_ERR_VALUE);
}

// The frame-rate range comes from the mode's timing; a rate inside it is taken, one above it refused.
TEST_F(TqFollow, FrameRateRangeFromTheModeTiming) {
    float t1 = 0, t2 = 0, t3 = 0, period = 0, longest = 0;
    ASSERT_EQ(kvGetModeTiming(h_, &t1, &t2, &t3, &period), 0);
    ASSERT_EQ(kvGetModeTimingMaximum(h_, &t1, &t2, &t3, &longest), 0);
    ASSERT_GT(period, 0.0f);
    float min = 0, max = 0, inc = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "framerate:min", &min), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "framerate:max", &max), 0);
    ASSERT_EQ(tqGetParamFloat(h_, "framerate:inc", &inc), 0);
    EXPECT_FLOAT_EQ(max, 1.0f / period);
    EXPECT_FLOAT_EQ(min, 1.0f / longest);
    EXPECT_FLOAT_EQ(inc, 0.1f);
    const float inside = min + (max - min) / 2;
    EXPECT_EQ(tqSetParamFloat(h_, "framerate", inside), 0);
    float rate = 0;
    ASSERT_EQ(tqGetParamFloat(h_, "framerate", &rate), 0);
    EXPECT_NEAR(rate, inside, inside * 0.01f);
    EXPECT_EQ(tqSetParamFloat(h_, "framerate", max * 2), KV_ERR_INVALID_ARG);
}

// Correction needs a list; with one naming the source's hot pixel the image is flat around it.
// The per-variant minimum of "limit_bandwidth" is the kd cameras' rule: mode selections (the start, format
// writes) leave the KF9P the range its open set, and a write inside it takes effect with images coming on.
TEST_F(TqFollow, BandwidthLimitStaysWritableThroughModeSelections) {
    EXPECT_EQ(get("limit_bandwidth:min"), 150);
    EXPECT_EQ(get("limit_bandwidth:max"), 392);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    const Size size = next_image();
    for (const int format : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", format), 0);
        EXPECT_EQ(get("limit_bandwidth:min"), 150);
        EXPECT_EQ(get("limit_bandwidth:max"), 392);
        ASSERT_EQ(tqSetParamInt(h_, "limit_bandwidth", 300 + format), 0);
        EXPECT_EQ(get("limit_bandwidth"), 300 + format);
        EXPECT_EQ(next_image(), size);
    }
}

TEST_F(TqFollow, BadPixelCorrectionFlattensTheHotPixel) {
    BADPIXELSTATISTICS* list = nullptr;
    ASSERT_EQ(kvGetBadPixelsList(h_, &list), 0);
    ASSERT_EQ(kvReleaseBadPixelsList(h_, list), 0);
    EXPECT_EQ(tqSetParamInt(h_, "bpc", 1), KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tqGetContext(h_)->dwBPC, 0u);

    constexpr uint32_t kRow = 800, kColumn = 1200;
    source_->set_image([](uint64_t, uint32_t row, uint32_t column, double, double) -> uint16_t {
        return row == kRow && column == kColumn ? 4000 : 1000;
    });
    ASSERT_EQ(tqSetParamInt(h_, "imgdataformat", 1), 0);
    ASSERT_EQ(tqStartAcquisition(h_), 0);
    // Where the hot pixel lands in the merged frame (lines of even columns, then odd ones).
    TQ_IMG img = record();
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    KVGETFRAMEEX frame{};
    ASSERT_EQ(kvRetrieveFrameEx(h_, &frame), 0);
    size_t hot = 0;
    for (size_t i = 0; i < size_t{frame.dwPitch} * frame.dwLines; ++i)
        if (frame.pData[i] > frame.pData[hot]) hot = i;
    const uint32_t half = frame.dwPitch / 2, at = static_cast<uint32_t>(hot % frame.dwPitch);
    const uint32_t x = at < half ? 2 * at : 2 * (at - half) + 1, y = static_cast<uint32_t>(hot / frame.dwPitch);
    const auto spread = [&](const TQ_IMG& image) {
        const auto* q = static_cast<const uint16_t*>(image.bp);
        uint16_t lo = 0xFFFF, hi = 0;
        for (uint32_t r = y - 3; r <= y + 3; ++r)
            for (uint32_t c = x - 3; c <= x + 3; ++c) {
                lo = std::min(lo, q[size_t{r} * image.width + c]);
                hi = std::max(hi, q[size_t{r} * image.width + c]);
            }
        return hi - lo;
    };
    ASSERT_GT(spread(img), 1000) << x << ", " << y;

    BADPIXELSTATISTICS own{};
    const std::string text = "POINTS total : 1\nBright Point at " + std::to_string(x) + ", " + std::to_string(y) + "\n";
    ASSERT_EQ(kvParseBadPixelsList(h_, text.c_str(), &own, 1), 0);
    ASSERT_EQ(kvEvaluateCorrectionPixels(h_, &own, 1), 0);
    ASSERT_EQ(kvSetBadPixelsList(h_, &own), 0);
    ASSERT_EQ(kvReleaseBadPixelsList(h_, &own), 0);
    ASSERT_EQ(tqSetParamInt(h_, "bpc", 1), 0);
    ASSERT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
    EXPECT_LT(spread(img), 50) << x << "," << y;
    EXPECT_EQ(tqSetParamInt(h_, "bpc", 2), TQ_ERR_VALUE);
}

} // namespace
