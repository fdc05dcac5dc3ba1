// The simulated scene: the chart through a sensor's filters, window, skipping and binning, exposure and gain,
// its photon noise, the cache of the last frame, and the kd stream that sends it at the FPGA's depth.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sim/parts/kd_frame_source.h"
#include "sim/parts/scene.h"

namespace {

using tqsim::SceneRenderer;
using tqsim::SceneSensor;
using tqsim::SceneShot;

constexpr uint32_t kWidth = 640, kHeight = 480;

SceneSensor sensor(uint32_t cfa) {
    SceneSensor s;
    s.width = kWidth;
    s.height = kHeight;
    s.cfa = cfa;
    s.black = 64;
    s.response[0] = 0.5;
    s.response[2] = 0.8;
    return s;
}

SceneShot full(double exposure_us, double gain = 1) {
    SceneShot shot;
    shot.width = kWidth;
    shot.height = kHeight;
    shot.exposure_us = exposure_us;
    shot.gain = gain;
    return shot;
}

// Mean and standard deviation of the samples at one quad position (or all: -1) inside the middle half of a patch,
// for a full-resolution frame.
struct Stats {
    double mean, sd;
};
Stats patch_stats(const std::vector<uint16_t>& frame, uint32_t width, uint32_t height, const char* name,
                  int quad = -1) {
    const tqsim::PixelRect r = tqsim::Scene::middle_half(name, width, height);
    double sum = 0, squares = 0, n = 0;
    for (uint32_t y = r.y0; y < r.y1; ++y)
        for (uint32_t x = r.x0; x < r.x1; ++x) {
            if (quad >= 0 && int((y & 1) * 2 + (x & 1)) != quad) continue;
            const double v = frame[size_t{y} * width + x];
            sum += v;
            squares += v * v;
            ++n;
        }
    const double mean = sum / n;
    return {mean, std::sqrt(std::max(0.0, squares / n - mean * mean))};
}

// Each mosaic puts the red, green and blue filters where its code says, and each filter passes the patch's
// reflectance in its colour times its response.
TEST(SimScene, MosaicCodesPlaceTheFilters) {
    struct Case {
        uint32_t cfa;
        int red, green, blue; // quad positions: top left, top right, bottom left, bottom right
    };
    const Case cases[] = {{1, 0, 1, 3}, {4, 3, 1, 0}, {5, 1, 0, 2}, {6, 2, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfa);
        SceneRenderer r(sensor(c.cfa));
        const SceneRenderer::Frame f = r.render(full(4000));
        const SceneSensor& s = r.sensor();
        const double scale = s.sensitivity * 4000;
        const tqsim::Reflectance red = tqsim::Scene::patch("red").colour;
        EXPECT_NEAR(patch_stats(*f, kWidth, kHeight, "red", c.red).mean, s.black + scale * red.r * 0.5, 10);
        EXPECT_NEAR(patch_stats(*f, kWidth, kHeight, "red", c.green).mean, s.black + scale * red.g, 10);
        EXPECT_NEAR(patch_stats(*f, kWidth, kHeight, "red", c.blue).mean, s.black + scale * red.b * 0.8, 10);
    }
}

// A monochrome sensor sees the luminance; the signal follows exposure x gain and clips at 12-bit full scale.
TEST(SimScene, MonochromeSignalFollowsExposureTimesGainAndClips) {
    SceneRenderer r(sensor(0));
    const double black = r.sensor().black;
    const auto level = [&](double exposure, double gain, const char* patch) {
        return patch_stats(*r.render(full(exposure, gain)), kWidth, kHeight, patch).mean - black;
    };
    const double at_1000 = level(1000, 1, "grey 3");
    EXPECT_NEAR(at_1000, r.sensor().sensitivity * 1000 * 0.36, 3);
    EXPECT_NEAR(level(2000, 1, "grey 3") / at_1000, 2, 0.02);
    EXPECT_NEAR(level(1000, 2.5, "grey 3") / at_1000, 2.5, 0.03);
    EXPECT_NEAR(level(1000, 1, "red"), r.sensor().sensitivity * 1000 * tqsim::Scene::patch("red").colour.luminance(),
                3);
    EXPECT_EQ(level(100000, 4, "grey 5") + black, 4095);
}

// The photon noise is the same in every frame of a seed, and as large as the electrons behind the signal make it;
// binning averages it down.
TEST(SimScene, NoiseIsFixedBySeedAndFallsWithBinning) {
    SceneRenderer a(sensor(0)), b(sensor(0));
    EXPECT_EQ(*a.render(full(3000, 2)), *b.render(full(3000, 2)));
    SceneSensor other = sensor(0);
    other.seed = 2;
    EXPECT_NE(*SceneRenderer(other).render(full(3000, 2)), *a.render(full(3000, 2)));

    const Stats s = patch_stats(*a.render(full(3000, 2)), kWidth, kHeight, "grey 3");
    const double signal = s.mean - a.sensor().black;
    EXPECT_NEAR(s.sd, std::sqrt(signal * 2 / a.sensor().electrons_per_unit), 0.1 * s.sd);

    SceneShot binned = full(3000, 2);
    binned.width = kWidth / 2;
    binned.height = kHeight / 2;
    binned.step_x = binned.step_y = binned.bin_x = binned.bin_y = 2;
    const Stats half = patch_stats(*a.render(binned), kWidth / 2, kHeight / 2, "grey 3");
    EXPECT_NEAR(half.mean, s.mean, 2);
    EXPECT_NEAR(half.sd, s.sd / 2, 0.15 * s.sd);
}

// A window cut from the array starts where its registers say; a colour sensor that skips steps over whole quads,
// so its output keeps the mosaic.
TEST(SimScene, WindowsAndSkippingKeepTheMosaic) {
    SceneRenderer r(sensor(1));
    const SceneRenderer::Frame whole = r.render(full(4000));
    SceneShot window = full(4000);
    window.x0 = 100;
    window.y0 = 60;
    window.width = 200;
    window.height = 100;
    const SceneRenderer::Frame cut = r.render(window);
    ASSERT_EQ(cut->size(), 200u * 100u);
    for (uint32_t y : {0u, 1u, 57u})
        for (uint32_t x : {0u, 1u, 130u})
            EXPECT_EQ((*cut)[y * 200 + x], (*whole)[(y + 60) * kWidth + x + 100]) << x << " " << y;

    SceneShot skip = full(4000);
    skip.width = kWidth / 2;
    skip.height = kHeight / 2;
    skip.step_x = skip.step_y = 2;
    const SceneRenderer::Frame skipped = r.render(skip);
    // Output pairs come from array pairs 0-1, 4-5, 8-9 ...
    for (uint32_t out : {0u, 1u, 2u, 3u, 6u, 7u})
        EXPECT_EQ(r.array_position(0, out, 2), out / 2 * 4 + out % 2);
    EXPECT_EQ((*skipped)[3 * (kWidth / 2) + 5], (*whole)[r.array_position(0, 3, 2) * kWidth + 9]);
    const Stats red = patch_stats(*skipped, kWidth / 2, kHeight / 2, "red", 0);
    EXPECT_GT(red.mean, 2 * patch_stats(*skipped, kWidth / 2, kHeight / 2, "red", 3).mean) << "red stays top left";
}

// A frame is rendered once for its shot; a new exposure or gain renders again from the chart samples of its
// geometry, kept for the last few geometries, and gives the very frame a renderer that saw only that shot gives.
TEST(SimScene, ARenderedFrameServesWhileTheShotHolds) {
    SceneRenderer r(sensor(6));
    const SceneRenderer::Frame first = r.render(full(2000));
    EXPECT_EQ(r.render(full(2000)), first);
    EXPECT_EQ(r.renders(), 1u);
    EXPECT_NE(r.render(full(2000, 1.5)), first);
    EXPECT_EQ(r.renders(), 2u);
    EXPECT_EQ(r.last_shot(), full(2000, 1.5));

    SceneShot binned = full(2000);
    binned.width = kWidth / 2;
    binned.height = kHeight / 2;
    binned.step_x = binned.step_y = binned.bin_x = binned.bin_y = 2;
    for (const SceneShot& shot : {full(5000, 2), binned, full(300, 4), binned, full(9000)}) {
        SCOPED_TRACE(testing::Message() << shot.width << " " << shot.exposure_us << " " << shot.gain);
        EXPECT_EQ(*r.render(shot), *SceneRenderer(sensor(6)).render(shot));
    }
    EXPECT_EQ(r.samplings(), 2u) << "one sampling of the chart for each geometry";
    EXPECT_EQ(*first, *SceneRenderer(sensor(6)).render(full(2000))) << "a frame handed out stays as it was";
}

// The kd stream sends a scene frame at the depth its flags announce, and its frames of held settings are the same
// bytes, packed once.
TEST(SimScene, KdStreamSendsTheSceneAtItsDepth) {
    class Gate : public tqsim::KdFrameGate {
      public:
        explicit Gate(std::shared_ptr<SceneRenderer> r) : r_(std::move(r)) {}
        bool frame_ready() override { return true; }
        void take_frame(tqsim::KdFrame* f) override {
            f->width = kWidth;
            f->height = kHeight;
            f->scene = r_->render(full(3000));
        }
        std::shared_ptr<SceneRenderer> r_;
    };
    auto scene = std::make_shared<SceneRenderer>(sensor(0));
    tqsim::KdFrameSource source;
    source.set_gate(std::make_shared<Gate>(scene));
    source.set_registers({0x000A, 0, 0}); // 10 bits in 16-bit words
    const size_t frame_bytes = tqsim::KdFrameSource::kHeader + kWidth * kHeight * 2 + 2;
    std::vector<uint8_t> a(frame_bytes + 1024), b(frame_bytes + 1024);
    ASSERT_EQ(source.fill_transfer(a.data(), a.size(), 1024), frame_bytes);
    ASSERT_EQ(source.fill_transfer(b.data(), b.size(), 1024), frame_bytes);
    const std::vector<uint16_t>& samples = *scene->render(full(3000));
    for (size_t i : {size_t{0}, size_t{1000}, size_t{kWidth * kHeight / 2 + 321}}) {
        const uint8_t* p = a.data() + tqsim::KdFrameSource::kHeader + 2 * i;
        EXPECT_EQ(p[0] | p[1] << 8, samples[i] >> 2) << i;
    }
    EXPECT_TRUE(std::equal(a.begin() + tqsim::KdFrameSource::kHeader, a.begin() + frame_bytes,
                           b.begin() + tqsim::KdFrameSource::kHeader));
    EXPECT_NE(a[12], b[12]) << "each frame its own number";
    EXPECT_EQ(scene->renders(), 1u);
}

} // namespace
