// The automatic controls on recorded camera calls: exposure and gain from a frame's mean, and the automatic and
// one-shot white balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/tq_controls.h"

namespace {

// Answers the controls' camera calls from its fields and records the writes in order.
class RecordingCamera : public TqControlCamera {
  public:
    uint32_t black = 0;
    int black_result = 0;
    float gmin = 0, gmax = 24;
    int means_result = 0;
    float mean_values[4] = {};
    std::vector<std::string> calls;
    std::vector<double> values;

    int black_level(uint32_t* level) override {
        *level = black;
        return black_result;
    }
    int gain_info(float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) override {
        calls.push_back("gain_info");
        values.push_back(0);
        *min_db = gmin;
        *max_db = gmax;
        *steps = 240;
        *offset = 0;
        return 0;
    }
    // The block the kv calls follow a request the camera takes into (none: nothing follows).
    TQ_DEVICE_SETUP* follows = nullptr;
    int set_gain(float gain_db) override {
        calls.push_back("gain");
        values.push_back(gain_db);
        if (follows) set_applied_gain(*follows, gain_db);
        return 0;
    }
    int set_exposure(uint32_t exposure_us) override {
        calls.push_back("exposure");
        values.push_back(exposure_us);
        if (follows) set_applied_exposure(*follows, exposure_us);
        return 0;
    }
    uint32_t means_window[4] = {}; // x, y, width, height of the last means read
    int means(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* out) override {
        const uint32_t window[4] = {x, y, width, height};
        std::copy(window, window + 4, means_window);
        for (int i = 0; i < 4; ++i)
            out[i] = mean_values[i];
        return means_result;
    }
    double written(const char* what) const {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == what) return values[i];
        return -1;
    }
};

// The controls with the camera's calls following the requests it takes into the block, as the kv calls do.
void aeag(RecordingCamera& camera, const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* s, uint32_t bits, LineLayout layout) {
    camera.follows = s;
    AutomaticAEAG(camera, frame, s, bits, layout);
}

std::unique_ptr<TQ_DEVICE_SETUP> block(uint32_t exposure, float gain, float priority) {
    auto s = std::make_unique<TQ_DEVICE_SETUP>();
    s->dwExposure = exposure;
    s->fGain = gain;
    s->fGainMin = 0;
    s->fGainMax = 24;
    s->fExpPriority = priority;
    s->dwAEMaxLimit = 1000000;
    s->fAGMaxLimit = 24;
    s->dwAEAGLevel = 40;
    return s;
}

// A flat frame of 16-bit samples.
struct Flat {
    Flat(uint32_t width, uint32_t height, uint16_t value, uint32_t bits) : samples(size_t{width} * height, value) {
        frame.pData = samples.data();
        frame.dwWidth = frame.dwPitch = width;
        frame.dwHeight = frame.dwLines = height;
        frame.dwBits = bits;
    }
    std::vector<uint16_t> samples;
    KVGETFRAMEEX frame{};
};

TEST(AutomaticExposureGain, DeadBandBoundaries) {
    // Black 15 and 12 bits: full scale 4080, a flat 2055 has the mean 2040.
    struct Case {
        uint32_t level;
        bool corrects;
    };
    const Case cases[] = {{50, false}, {45, true} /* ratio 0.9 */, {55, true} /* ratio 1.1 */, {54, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        RecordingCamera camera;
        camera.black = 15;
        auto s = block(10000, 6, 1);
        s->dwAEAGLevel = c.level;
        Flat flat(256, 64, 2055, 12);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(camera.written("exposure") >= 0, c.corrects);
        EXPECT_EQ(camera.written("gain"), -1) << "priority 1 moves only the exposure";
    }
}

TEST(AutomaticExposureGain, SharedCorrectionWritesGainBeforeExposure) {
    RecordingCamera camera;
    auto s = block(10000, 0, 0.8f);
    Flat flat(256, 64, 819, 12); // mean 819: ratio 2 towards 40 % of 4095
    aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
    ASSERT_EQ(camera.calls, (std::vector<std::string>{"gain_info", "gain", "exposure"}));
    const double share = std::pow(std::sin(0.8 * 1.57135), 2);
    EXPECT_NEAR(share, 0.90477, 1e-5);
    EXPECT_EQ(s->dwExposure, static_cast<uint32_t>(10000 * std::pow(2.0, share)));
    EXPECT_NEAR(s->dwExposure, 18722, 1);
    EXPECT_NEAR(s->fGain, 0.57335, 1e-3);
}

TEST(AutomaticExposureGain, SkipCountBySerial) {
    struct Case {
        uint32_t serial, skip;
    };
    const Case cases[] = {{0x00020042, 3}, {0x00080042, 3}, {0x00000042, 0}, {0x00050057, 1}, {0x00000057, 1},
                          {0x00020050, 3}, {0x00040051, 3}, {0x00060050, 3}, {0x00070051, 3}, {0x00080050, 3},
                          {0x00010050, 0}, {0x00090051, 0}, {0x00020059, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(aeag_skip_count(c.serial), c.skip) << std::hex << c.serial;
    RecordingCamera camera;
    auto s = block(10000, 0, 1);
    s->dwSerial = 0x00020042;
    Flat flat(256, 64, 100, 12);
    flat.frame.dwFrame = 2;
    aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
    EXPECT_TRUE(camera.calls.empty());
    flat.frame.dwFrame = 3;
    aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
    EXPECT_FALSE(camera.calls.empty());
}

// A 5 MP frame of 14-bit samples at full scale sums past 32 bits: its mean is still full scale, so the
// correction is 40 % of the exposure.
TEST(AutomaticExposureGain, FullScaleFiveMegapixelMeanDoesNotWrap) {
    RecordingCamera camera;
    auto s = block(10000, 0, 1);
    Flat flat(2592, 1944, 16383, 14);
    aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
    EXPECT_EQ(s->dwExposure, 4000u);
}

TEST(AutomaticExposureGain, ClampsAndFramesWithoutAMeasure) {
    {
        SCOPED_TRACE("near black with exposure priority: the exposure limit, not a wrapped value");
        RecordingCamera camera;
        auto s = block(4000000, 0, 1);
        Flat flat(256, 64, 1, 12);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(s->dwExposure, 1000000u);
    }
    {
        SCOPED_TRACE("below 10 microseconds");
        RecordingCamera camera;
        auto s = block(12, 0, 1);
        Flat flat(256, 64, 3276, 12);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(s->dwExposure, 10u);
    }
    {
        SCOPED_TRACE("saturated: the gain starts from its minimum");
        RecordingCamera camera;
        auto s = block(10000, 6, 0);
        Flat flat(256, 64, 4000, 12);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(camera.written("gain"), 0);
    }
    {
        SCOPED_TRACE("the gain limit is lowered to the camera's maximum");
        RecordingCamera camera;
        camera.gmax = 12;
        auto s = block(10000, 0, 0);
        Flat flat(256, 64, 100, 12);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(s->fAGMaxLimit, 12);
        EXPECT_EQ(s->fGain, 12);
    }
    struct NoChange {
        const char* what;
        uint32_t black, bits, width;
        int black_result;
        uint16_t value;
    };
    const NoChange cases[] = {
        {"black at full scale", 4095, 12, 256, 0, 100},
        {"bits outside 1 to 16", 0, 17, 256, 0, 100},
        {"bits 0", 0, 0, 256, 0, 100},
        {"no samples", 0, 12, 0, 0, 100},
        {"black level read fails", 0, 12, 256, 13, 100},
    };
    for (const NoChange& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCamera camera;
        camera.black = c.black;
        camera.black_result = c.black_result;
        auto s = block(10000, 3, 0.5f);
        Flat flat(256, 64, c.value, c.bits);
        flat.frame.dwWidth = c.width;
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_TRUE(camera.calls.empty());
        EXPECT_EQ(s->dwExposure, 10000u);
        EXPECT_EQ(s->fGain, 3);
    }
}

// A frame less than one code above black shows no light: it is taken as four times too dark, from an exposure of at
// least 1000 us, the correction shared by the priority as any other and bounded by the limits. From exposure 0 (as a
// camera opens) or from less than one line the exposure grows until there is light to measure.
TEST(AutomaticExposureGain, FramesWithoutLightRaiseTheExposureInSteps) {
    struct Case {
        const char* what;
        uint32_t exposure;
        float gain, priority;
        uint16_t value;    // 12 bits, black 20
        bool odd_lines_up; // every other line one code higher: a mean of half a code above value
        uint32_t exposure_after;
        float gain_after;
    };
    const Case cases[] = {
        {"exposure 0", 0, 0, 1, 20, false, 4000, 0},
        {"below one line", 10, 0, 1, 20, false, 4000, 0},
        {"below black", 42, 0, 1, 12, false, 4000, 0},
        {"less than one code above black", 0, 0, 1, 20, true, 4000, 0},
        {"a long exposure in the dark", 300000, 0, 1, 20, false, 1000000, 0},
        {"at the exposure limit", 1000000, 3, 1, 20, false, 1000000, 3},
        {"the default priority", 0, 0, 0.8f, 20, false, 3505, 1.1473f},
        {"gain only", 0, 2, 0, 20, false, 1000, 14.0412f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCamera camera;
        camera.black = 20;
        auto s = block(c.exposure, c.gain, c.priority);
        Flat flat(256, 64, c.value, 12);
        if (c.odd_lines_up)
            for (size_t i = 256; i < flat.samples.size(); i += 512)
                std::fill_n(flat.samples.begin() + i, 256, c.value + 1);
        aeag(camera, flat.frame, s.get(), 16, LineLayout::kSplit);
        EXPECT_EQ(s->dwExposure, c.exposure_after);
        EXPECT_NEAR(s->fGain, c.gain_after, 1e-3);
    }
}

TEST(AutomaticExposureGain, EightBitFramesReadBytesWithinTheBuffer) {
    RecordingCamera camera;
    auto s = block(10000, 0, 1);
    std::vector<uint8_t> bytes(160 * 10, 51); // ratio 2 towards 40 % of 255
    KVGETFRAMEEX frame{};
    frame.pData = reinterpret_cast<uint16_t*>(bytes.data());
    frame.dwPitch = 160;
    frame.dwLines = 10;
    frame.dwWidth = 160;
    frame.dwHeight = 20; // a region beyond the buffer is read only as far as the buffer goes
    aeag(camera, frame, s.get(), 8, LineLayout::kLinear);
    EXPECT_EQ(s->dwExposure, 20000u);
}

// The region the image shows lies where the frame's description places it: in a frame whose lines hold the
// mode's whole lines, past the origin and further down. Only its samples count: the region is at the 40 % target
// (no correction), the rest of the buffer at 73 %.
TEST(AutomaticExposureGain, MeasuresOnlyTheRegionWhereTheDescriptionPlacesIt) {
    constexpr uint32_t kPitch = 256, kLines = 40, kColumn = 100, kLine = 8, kWidth = 64, kHeight = 16;
    struct Case {
        LineLayout layout;
        uint32_t bits;
        uint16_t inside, outside;
    };
    const Case cases[] = {
        {LineLayout::kSplit, 16, 1638, 3000},  // 12-bit samples of a frame merged for processing
        {LineLayout::kLinear, 16, 1638, 3000}, // a raw 16-bit frame
        {LineLayout::kLinear, 8, 102, 186},    // a raw 8-bit frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << (c.layout == LineLayout::kSplit ? " split" : ""));
        std::vector<uint16_t> words(kPitch * kLines);
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        for (uint32_t y = 0; y < kLines; ++y)
            for (uint32_t x = 0; x < kPitch; ++x) {
                const bool inside = y >= kLine && y < kLine + kHeight && x >= kColumn && x < kColumn + kWidth;
                const uint32_t at = c.layout == LineLayout::kSplit ? (x % 2) * (kPitch / 2) + x / 2 : x;
                const uint16_t v = inside ? c.inside : c.outside;
                if (c.bits == 8)
                    bytes[y * kPitch + at] = static_cast<uint8_t>(v);
                else
                    words[y * kPitch + at] = v;
            }
        KVGETFRAMEEX frame{};
        frame.pData = words.data();
        frame.dwPitch = kPitch;
        frame.dwLines = kLines;
        frame.dwWidth = kWidth;
        frame.dwHeight = kHeight;
        frame.dwHorigin = kColumn;
        frame.dwVorigin = kLine;
        frame.dwBits = 12;
        RecordingCamera camera;
        auto s = block(10000, 0, 1);
        aeag(camera, frame, s.get(), c.bits, c.layout);
        EXPECT_TRUE(camera.calls.empty()) << "corrected to " << s->dwExposure;
    }
}

// ---- White balance ----

// A Bayer frame in the split layout: each line holds its even columns, then its odd ones. The sample of line
// parity r and column parity c is values[2r + c].
struct SplitFrame {
    SplitFrame(uint32_t width, uint32_t height, const uint16_t (&values)[4], uint32_t mosaic)
        : samples(size_t{width} * height) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                samples[size_t{y} * width + (x % 2) * (width / 2) + x / 2] = values[2 * (y % 2) + x % 2];
        frame.pData = samples.data();
        frame.dwWidth = frame.dwPitch = width;
        frame.dwHeight = frame.dwLines = height;
        frame.dwBits = 12;
        frame.dwMosaic = mosaic;
        frame.dwFrame = 2;
    }
    std::vector<uint16_t> samples;
    KVGETFRAMEEX frame{};
};

std::unique_ptr<TQ_DEVICE_SETUP> wb_block(uint32_t width, uint32_t height, uint32_t family) {
    auto s = std::make_unique<TQ_DEVICE_SETUP>();
    s->bitmap.dwWidth = s->bitmap.dwStride = width;
    s->bitmap.dwHeight = height;
    s->dwFamily = family;
    s->filter.red_gain = s->filter.green_gain = s->filter.blue_gain = 1;
    return s;
}

// The gains a flat field of these channel levels asks for, half-way from 1.
void expect_balanced(const TQ_DEVICE_SETUP* s, double red, double green, double blue, double tolerance = 1e-6) {
    const float t = (static_cast<float>(red) + static_cast<float>(green) + static_cast<float>(blue)) / 3;
    double k[3] = {t / red, t / green, t / blue};
    for (double& v : k)
        v = std::min(v, 20.0);
    const double smallest = std::min({k[0], k[1], k[2]});
    EXPECT_NEAR(s->filter.red_gain, (1 + k[0] / smallest) / 2, tolerance);
    EXPECT_NEAR(s->filter.green_gain, (1 + k[1] / smallest) / 2, tolerance);
    EXPECT_NEAR(s->filter.blue_gain, (1 + k[2] / smallest) / 2, tolerance);
}

TEST(AutomaticWhiteBalance, MosaicTableIncludingFamilyTwoBggr) {
    const uint16_t v[4] = {3700, 3800, 3900, 4000}; // top left, top right, bottom left, bottom right
    struct Case {
        uint32_t mosaic, family;
        int red, g1, g2, blue; // indices into v
    };
    const Case cases[] = {
        {1, 5, 0, 1, 2, 3}, {4, 5, 3, 2, 1, 0}, {4, 2, 1, 0, 3, 2}, {5, 5, 1, 0, 3, 2}, {6, 5, 2, 3, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mosaic " << c.mosaic << " family " << c.family);
        SplitFrame f(256, 128, v, c.mosaic);
        auto s = wb_block(256, 128, c.family);
        AutomaticWB(f.frame, s.get());
        expect_balanced(s.get(), v[c.red], (v[c.g1] + v[c.g2]) / 2, v[c.blue]);
    }
    SplitFrame f(256, 128, v, 2);
    auto s = wb_block(256, 128, 5);
    AutomaticWB(f.frame, s.get());
    EXPECT_EQ(s->filter.red_gain, 1) << "a mosaic code without a layout changes nothing";
}

TEST(AutomaticWhiteBalance, DarkFramesChangeNothingAndLargeGainsAreLimited) {
    {
        const uint16_t v[4] = {300, 300, 300, 300};
        SplitFrame f(256, 128, v, 1);
        auto s = wb_block(256, 128, 5);
        s->bitmap.info[1] = 200; // every sample below twice the black level
        AutomaticWB(f.frame, s.get());
        EXPECT_EQ(s->filter.red_gain, 1);
        EXPECT_EQ(s->filter.blue_gain, 1);
    }
    {
        // Below 90 %, not grey: the palette set. kR = 2033 / 100 is limited to 20.
        const uint16_t v[4] = {100, 3000, 3000, 3000};
        SplitFrame f(256, 128, v, 1);
        auto s = wb_block(256, 128, 5);
        AutomaticWB(f.frame, s.get());
        expect_balanced(s.get(), 100, 3000, 3000);
        EXPECT_NEAR(s->filter.red_gain, (1 + 20 / (2033.3333 / 3000)) / 2, 1e-3);
    }
}

// Grids the frame does not fill evenly, and frames of another size than the bitmap: reads stay in the buffer
// and the cells of the flat field give the flat field's gains.
TEST(AutomaticWhiteBalance, OddGridsAndFramesOfAnotherSizeStayInBounds) {
    const uint16_t v[4] = {3700, 3800, 3900, 4000};
    struct Case {
        uint32_t frame_w, frame_h, bitmap_w, bitmap_h;
    };
    const Case cases[] = {
        {1000, 300, 1000, 300},   // partial strips at the right and bottom
        {640, 480, 6000, 6000},   // a frame far smaller than the bitmap, a grid past 8192 cells
        {6000, 6000, 6000, 6000}, // a large frame
        {1000, 300, 640, 200},    // a frame larger than the bitmap
        {100, 30, 4000, 40},      // fewer lines than one cell row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_w << "x" << c.frame_h << " on " << c.bitmap_w << "x" << c.bitmap_h);
        SplitFrame f(c.frame_w, c.frame_h, v, 1);
        auto s = wb_block(c.bitmap_w, c.bitmap_h, 5);
        AutomaticWB(f.frame, s.get());
        if (c.bitmap_h < 64) {
            EXPECT_EQ(s->filter.red_gain, 1) << "no cell in the grid";
            continue;
        }
        expect_balanced(s.get(), 3700, 3850, 4000, 2e-3);
    }
}

TEST(OneShotWhiteBalance, GainsFromTheCentreMeansByMosaic) {
    struct Case {
        uint32_t mosaic;
        float means[4];
    };
    // Every case has red 100, green 250 and blue 400 at its own positions: D = 250.
    const Case cases[] = {
        {1, {100, 200, 300, 400}},
        {4, {400, 200, 300, 100}},
        {5, {200, 100, 400, 300}},
        {6, {200, 400, 100, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mosaic);
        RecordingCamera camera;
        std::copy(c.means, c.means + 4, camera.mean_values);
        auto s = wb_block(640, 480, 5);
        KVGETFRAMEEX frame{};
        frame.dwMosaic = c.mosaic;
        OneShotWB(camera, frame, s.get(), true);
        EXPECT_NEAR(s->filter.red_gain, 4, 1e-5);
        EXPECT_NEAR(s->filter.green_gain, 1.6, 1e-5);
        EXPECT_NEAR(s->filter.blue_gain, 1, 1e-5);
    }
    RecordingCamera camera;
    std::fill(camera.mean_values, camera.mean_values + 4, 100.0f);
    auto s = wb_block(640, 480, 5);
    s->filter.red_gain = 2, s->filter.green_gain = 4, s->filter.blue_gain = 8;
    OneShotWB(camera, KVGETFRAMEEX{}, s.get(), true);
    EXPECT_EQ(s->filter.red_gain, 1) << "mosaic 0 only divides by the smallest";
    EXPECT_EQ(s->filter.green_gain, 2);
    EXPECT_EQ(s->filter.blue_gain, 4);
}

// The means are read in frame coordinates: the centre eighth of the bitmap, that far into the region whose origin
// the frame's description gives.
TEST(OneShotWhiteBalance, ReadsTheBitmapsCentreWithinTheRegion) {
    RecordingCamera camera;
    std::fill(camera.mean_values, camera.mean_values + 4, 100.0f);
    auto s = wb_block(640, 480, 2);
    KVGETFRAMEEX frame{};
    frame.dwMosaic = 1;
    frame.dwHorigin = 976;
    frame.dwVorigin = 6;
    OneShotWB(camera, frame, s.get(), true);
    const uint32_t expected[4] = {976 + 280, 6 + 210, 80, 60};
    EXPECT_TRUE(std::equal(expected, expected + 4, camera.means_window))
        << camera.means_window[0] << ", " << camera.means_window[1];
}

TEST(OneShotWhiteBalance, MeansThatCannotGiveGainsLeaveThem) {
    struct Case {
        const char* what;
        bool has_bitmap;
        int means_result;
        double black;
        float first_mean;
        double red_gain;
        uint32_t mosaic;
    };
    const Case cases[] = {
        {"no earlier bitmap", false, 0, 0, 100, 2, 1}, {"means read fails", true, 13, 0, 100, 2, 1},
        {"a mean at black", true, 0, 100, 100, 2, 1},  {"a mean below black", true, 0, 150, 100, 2, 1},
        {"smallest gain zero", true, 0, 0, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCamera camera;
        camera.means_result = c.means_result;
        camera.mean_values[0] = c.first_mean;
        camera.mean_values[1] = camera.mean_values[2] = camera.mean_values[3] = 300;
        auto s = wb_block(640, 480, 5);
        s->bitmap.info[1] = c.black;
        s->filter.red_gain = c.red_gain;
        s->filter.green_gain = 3;
        KVGETFRAMEEX frame{};
        frame.dwMosaic = c.mosaic;
        OneShotWB(camera, frame, s.get(), c.has_bitmap);
        EXPECT_EQ(s->filter.red_gain, c.red_gain);
        EXPECT_EQ(s->filter.green_gain, 3);
        EXPECT_EQ(s->filter.blue_gain, 1);
    }
}

} // namespace
