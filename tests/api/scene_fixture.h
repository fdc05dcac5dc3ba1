// Fixture of the end-to-end tests on the simulated scene: the `default` set-up's cameras, each opened by its
// serial through tq, with the scene renderer behind it, and the image measurements the tests share (the mean of
// a chart patch by output channel or by mosaic position, the means of an image's blocks and how far two pictures'
// lie apart).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "sim/parts/scene.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace tqtest {

// A camera of the `default` set-up: a label, its serial and the mosaic its images show (0: monochrome).
struct SceneCamera {
    const char* label;
    uint32_t serial;
    uint32_t cfa;
};
inline std::ostream& operator<<(std::ostream& os, const SceneCamera& c) {
    return os << c.label;
}

constexpr SceneCamera kKf9p{"KF9P", 0x13370059, 1};
constexpr SceneCamera kKd2c{"KD2C", 0x13340250, 0};
constexpr SceneCamera kKd2cColour{"KD2CColour", 0x13340551, 6};
constexpr SceneCamera kKdev{"KDEV", 0x13320150, 0};
constexpr SceneCamera kKd3c{"KD3C", 0x13390350, 0};
constexpr SceneCamera kKdno{"KDNO", 0x13300450, 0};

using Rect = tqsim::PixelRect;

// A simulated camera of the set-up and the scene its sensor looks at.
struct SimCamera {
    std::shared_ptr<tqsim::SceneRenderer> scene; // null: no camera of that serial shows one
    std::shared_ptr<tqsim::Usb20Camera> kf;
    std::shared_ptr<tqsim::Usb30Camera> kd;
};

inline SimCamera sim_camera(uint32_t serial) {
    SimCamera c;
    for (int id : tqsim::devices()) {
        if (auto kf = std::dynamic_pointer_cast<tqsim::Usb20Camera>(tqsim::model(id)); kf && kf->serial() == serial) {
            c.kf = kf;
            c.scene = kf->scene();
        }
        if (auto kd = std::dynamic_pointer_cast<tqsim::Usb30Camera>(tqsim::model(id)); kd && kd->serial() == serial) {
            c.kd = kd;
            c.scene = kd->scene();
        }
    }
    return c;
}

// The sensor's array position of image pixel (0, 0), as the camera's window now places it, relative to the chart's
// first active pixel; and the array step from pixel to pixel.
inline void image_origin(const SimCamera& c, int32_t* x, int32_t* y, uint32_t* step) {
    const tqsim::SceneSensor& s = c.scene->sensor();
    uint32_t x0 = s.origin_x, y0 = s.origin_y, skip = 1;
    if (c.kf) {
        // The kf frame starts one line into the sensor's window.
        const tqsim::SensorWindow w = c.kf->sensor_window();
        x0 = w.col_start;
        y0 = w.row_start + w.skip_y;
        skip = w.skip_x;
    }
    *x = int32_t(x0) - int32_t(s.origin_x);
    *y = int32_t(y0) - int32_t(s.origin_y);
    *step = skip;
}

// The middle half of a chart patch in image pixels, whole 2 x 2 quads, for an image of the full active area.
inline Rect chart_patch(const SimCamera& c, const std::string& name) {
    const tqsim::SceneSensor& s = c.scene->sensor();
    int32_t ox = 0, oy = 0;
    uint32_t step = 1;
    image_origin(c, &ox, &oy, &step);
    return tqsim::Scene::middle_half(name, s.width, s.height, ox, oy, step);
}

// A strip of the black surround left of the chart's patch rows, clear of their edges, for an image of the full
// active area.
inline Rect chart_surround(const SimCamera& c) {
    const tqsim::SceneSensor& s = c.scene->sensor();
    int32_t ox = 0, oy = 0;
    uint32_t step = 1;
    image_origin(c, &ox, &oy, &step);
    const auto at = [&](double f, uint32_t size, int32_t offset) {
        return static_cast<uint32_t>(std::max(0.0, (f * size - offset) / step)) & ~1u;
    };
    return {at(0.015, s.width, ox), at(0.30, s.height, oy), at(0.045, s.width, ox), at(0.55, s.height, oy)};
}

// Means of an image's 32 x 32-pixel blocks, block by block in rows and, in a colour image, as blue, green and red
// within a block, in the layout of a tq image data format (grey and raw: one 8- or 16-bit sample a pixel; BGR, BGRA:
// B, G, R first in the pixel; planar: R, G and B planes), so that the colour formats' means compare with each other;
// each sample divided by `divisor` (a 16-bit image's samples to an 8-bit scale).
inline std::vector<double> block_means(const void* pixels, uint32_t format, uint32_t width, uint32_t height,
                                       double divisor = 1) {
    constexpr uint32_t kBlock = 32;
    const bool planar = format == TQ_IMG_PLANAR, wide = format == TQ_IMG_MONO16 || format == TQ_IMG_RAW16;
    const uint32_t channels = planar || format == TQ_IMG_BGR24 || format == TQ_IMG_BGRA32 ? 3 : 1;
    const uint32_t step = format == TQ_IMG_BGR24 ? 3 : format == TQ_IMG_BGRA32 ? 4 : 1; // samples a pixel
    const uint32_t across = width / kBlock, down = height / kBlock;
    std::vector<uint64_t> sums(size_t{across} * down * channels);
    for (uint32_t y = 0; y < down * kBlock; ++y)
        for (uint32_t c = 0; c < channels; ++c) {
            // The line's samples of this channel: every step-th from c on, or the line of plane 2 - c.
            const size_t line = size_t{y} * width;
            const size_t first = planar ? size_t{2 - c} * height * width + line : line * step + c;
            const uint32_t stride = planar ? 1 : step;
            uint64_t* row = &sums[size_t{y / kBlock} * across * channels + c];
            for (uint32_t b = 0; b < across; ++b) {
                uint64_t sum = 0;
                const size_t at = first + size_t{b} * kBlock * stride;
                if (wide) {
                    const auto* w = static_cast<const uint16_t*>(pixels) + at;
                    for (uint32_t x = 0; x < kBlock; ++x)
                        sum += w[x * stride];
                } else {
                    const auto* p = static_cast<const uint8_t*>(pixels) + at;
                    for (uint32_t x = 0; x < kBlock; ++x)
                        sum += p[x * stride];
                }
                row[size_t{b} * channels] += sum;
            }
        }
    std::vector<double> means(sums.size());
    for (size_t i = 0; i < sums.size(); ++i)
        means[i] = static_cast<double>(sums[i]) / (kBlock * kBlock * divisor);
    return means;
}

// How far two pictures' block means lie apart: the median and the 99th percentile of their differences' sizes.
struct BlockDifference {
    double median, p99;
};
inline std::ostream& operator<<(std::ostream& os, const BlockDifference& d) {
    return os << "median " << d.median << ", 99th percentile " << d.p99;
}
inline BlockDifference block_difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return {1e9, 1e9};
    std::vector<double> d(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        d[i] = std::fabs(a[i] - b[i]);
    std::sort(d.begin(), d.end());
    return {d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)]};
}

class SceneTest : public tqsim::SimTest {
  protected:
    static constexpr uint32_t kWaitMs = 10000;

    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0), 0);
        ASSERT_TRUE(tqsim::install_setup("default"));
    }
    void TearDown() override {
        close();
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
        SimTest::TearDown();
    }

    // Opens the set-up's camera of that serial and finds its sensor's scene.
    void open(const SceneCamera& camera) {
        char serial[16];
        snprintf(serial, sizeof serial, "%08X", camera.serial);
        ASSERT_EQ(tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, serial, &h_), 0) << serial;
        const SimCamera c = sim_camera(camera.serial);
        kf_ = c.kf;
        kd_ = c.kd;
        scene_ = c.scene;
        ASSERT_NE(scene_, nullptr) << "the set-up's camera shows no scene";
    }
    void close() {
        if (h_ == KV_NO_DEVICE) return;
        tqStopAcquisition(h_);
        tqCloseDevice(h_);
        h_ = KV_NO_DEVICE;
    }

    void set_int(const char* name, int value) { ASSERT_EQ(tqSetParamInt(h_, name, value), 0) << name << " " << value; }
    void set_float(const char* name, float value) {
        ASSERT_EQ(tqSetParamFloat(h_, name, value), 0) << name << " " << value;
    }
    int get_int(const char* name) {
        int v = -1;
        EXPECT_EQ(tqGetParamInt(h_, name, &v), 0) << name;
        return v;
    }
    float get_float(const char* name) {
        float v = -1;
        EXPECT_EQ(tqGetParamFloat(h_, name, &v), 0) << name;
        return v;
    }

    // Opens the camera and acquires raw 16-bit images at that exposure and 0 dB, of a window of that size in the
    // middle of the sensor (0: the sensor's whole width or height).
    void start_raw16(const SceneCamera& camera, int exposure_us, int width = 0, int height = 0) {
        open(camera);
        set_format(TQ_IMG_RAW16, width, height);
        set_float("gain", 0);
        set_int("exposure", exposure_us);
        ASSERT_EQ(tqStartAcquisition(h_), 0);
    }
    // Sets an image data format and a window of it as above (also while the camera acquires).
    void set_format(int format, int width = 0, int height = 0) {
        set_int("imgdataformat", format); // first: a format change restores the full width
        set_int("offsetX", 0);            // and a write of the same format leaves a window as it was
        set_int("offsetY", 0);
        const int full_width = get_int("width:max"), full_height = get_int("height:max");
        if (width) {
            set_int("width", width);
            set_int("offsetX", (full_width - width) / 2 & ~15);
        }
        if (height) {
            set_int("height", height);
            set_int("offsetY", (full_height - height) / 2 & ~1);
        }
    }

    // The next image; fails the test when none comes.
    TQ_IMG image() {
        TQ_IMG img{};
        img.size = sizeof img;
        EXPECT_EQ(tqGetImage(h_, kWaitMs, &img), 0);
        return img;
    }

    // The middle half of a chart patch in image pixels, whole 2 x 2 quads, for an image of the full active area.
    Rect patch(const std::string& name) { return chart_patch({scene_, kf_, kd_}, name); }

    // A strip of the black surround left of the chart's patch rows (chart_surround).
    Rect surround() { return chart_surround({scene_, kf_, kd_}); }

    // Mean of each of the three colour channels of a BGR (2), BGRA (3) or planar (4) image over a patch, as
    // red, green, blue.
    static std::array<double, 3> colour_means(const TQ_IMG& img, const Rect& r) {
        std::array<double, 3> sum{};
        const auto* p = static_cast<const uint8_t*>(img.bp);
        const size_t plane = size_t{img.width} * img.height;
        const uint32_t bytes = img.frm == TQ_IMG_BGRA32 ? 4 : 3;
        double n = 0;
        for (uint32_t y = r.y0; y < r.y1; ++y)
            for (uint32_t x = r.x0; x < r.x1; ++x, ++n) {
                const size_t i = size_t{y} * img.width + x;
                if (img.frm == TQ_IMG_PLANAR) {
                    for (int c = 0; c < 3; ++c)
                        sum[c] += p[c * plane + i]; // R, G and B planes
                } else {
                    for (int c = 0; c < 3; ++c)
                        sum[c] += p[i * bytes + 2 - c]; // B, G, R in the pixel
                }
            }
        for (double& v : sum)
            v /= n;
        return sum;
    }
    // Mean of each 2 x 2 mosaic position (top left, top right, bottom left, bottom right) of a 16-bit grey or raw
    // image over a patch whose corner is on an even column and row.
    static std::array<double, 4> quad_means(const TQ_IMG& img, const Rect& r) {
        std::array<double, 4> sum{};
        const auto* p = static_cast<const uint16_t*>(img.bp);
        double n = 0;
        for (uint32_t y = r.y0; y + 1 < r.y1; y += 2)
            for (uint32_t x = r.x0; x + 1 < r.x1; x += 2, ++n)
                for (int q = 0; q < 4; ++q)
                    sum[q] += p[size_t{y + q / 2} * img.width + x + q % 2];
        for (double& v : sum)
            v /= n;
        return sum;
    }
    // Mean of a 16-bit grey image over a patch.
    static double grey_mean(const TQ_IMG& img, const Rect& r) {
        const std::array<double, 4> q = quad_means(img, r);
        return (q[0] + q[1] + q[2] + q[3]) / 4;
    }
    // Mean of an 8-bit grey or raw image over a patch.
    static double byte_mean(const TQ_IMG& img, const Rect& r) {
        const auto* p = static_cast<const uint8_t*>(img.bp);
        double sum = 0, n = 0;
        for (uint32_t y = r.y0; y < r.y1; ++y)
            for (uint32_t x = r.x0; x < r.x1; ++x, ++n)
                sum += p[size_t{y} * img.width + x];
        return sum / n;
    }

    void* h_ = KV_NO_DEVICE;
    std::shared_ptr<tqsim::SceneRenderer> scene_;
    std::shared_ptr<tqsim::Usb20Camera> kf_;
    std::shared_ptr<tqsim::Usb30Camera> kd_;
};

} // namespace tqtest
