// The scene every simulated image sensor can look at: a test chart of known patches (primaries and secondaries,
// skin and foliage tones, a row of neutral greys from black to white), a grey gradient and a slanted edge on a
// black surround, rendered through a sensor's colour filters, window, skipping and binning, exposure and gain,
// with photon noise from a fixed seed. The chart's samples for a read-out geometry are kept, so that a new exposure
// or gain costs a pass over the frame, and a rendered frame is kept until the settings change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tqsim {

// Linear reflectance seen through the red, green and blue filters (0 black, 1 a perfect white).
struct Reflectance {
    double r = 0, g = 0, b = 0;
    double luminance() const { return 0.30 * r + 0.59 * g + 0.11 * b; }
};

// A uniform patch of the chart: a rectangle in normalised chart coordinates (0 to 1 across the sensor's active
// area, u to the right, v down).
struct ScenePatch {
    const char* name;
    double u0, v0, u1, v1;
    Reflectance colour;
};

// A rectangle of image pixels, [x0, x1) x [y0, y1).
struct PixelRect {
    uint32_t x0, y0, x1, y1;
};

class Scene {
  public:
    // The patches: "red", "green", "blue", "cyan", "magenta", "yellow"; "dark skin", "light skin", "foliage",
    // "blue sky", "purple", "bluish green"; "grey 0" (black) to "grey 5" (white); the gradient runs along
    // "gradient" from reflectance 0 at its left to 1 at its right, the slanted edge crosses "edge" (dark on
    // the left, light on the right).
    static const std::vector<ScenePatch>& patches();
    static const ScenePatch& patch(const std::string& name); // the first patch when the name is unknown
    // What the chart shows at a normalised position; outside the patches the surround is black.
    static Reflectance at(double u, double v);
    // The middle half of a patch in an image of a `width` x `height` active area, on even columns and rows, for an
    // image whose pixel (0, 0) lies `offset_x`, `offset_y` array pixels into the active area and whose pixels are
    // `step` array pixels apart (tests measure patches there, clear of their edges).
    static PixelRect middle_half(const std::string& name, uint32_t width, uint32_t height, int32_t offset_x = 0,
                                 int32_t offset_y = 0, uint32_t step = 1);
};

// What a simulated camera's sensor shows: the pattern (every sample telling its frame and place, the default of
// the cameras tests build) or the scene.
enum class SensorImage { Pattern, Scene };

// What a sensor brings to the picture, fixed when the camera is built.
struct SceneSensor {
    uint32_t width = 0, height = 0;      // active pixels: the chart fills them
    uint32_t origin_x = 0, origin_y = 0; // array column and row of the first active pixel
    uint32_t cfa = 0;                    // mosaic code at even array columns and rows: 0 monochrome, 1 RGGB,
                                         // 4 BGGR, 5 GRBG, 6 GBRG (the codes the library reports as "cfa")
    double black = 0;                    // black level, 12-bit units
    double response[3] = {1, 1, 1};      // relative response of the red, green and blue filters
    double sensitivity = 1.0;            // 12-bit units per microsecond at gain 1 behind a white green filter
    double electrons_per_unit = 2.5;     // photon noise: electrons per 12-bit unit at gain 1
    uint32_t seed = 1;                   // the noise's fixed seed
};

// One frame's read-out as the sensor's registers program it.
struct SceneShot {
    uint32_t x0 = 0, y0 = 0;         // array column and row of the first output pixel
    uint32_t width = 0, height = 0;  // output pixels and lines
    uint32_t step_x = 1, step_y = 1; // array distance between outputs of one colour (skipping, binning)
    uint32_t bin_x = 1, bin_y = 1;   // pixels averaged into one output (1: none)
    double exposure_us = 0;
    double gain = 1; // linear
    bool operator==(const SceneShot&) const = default;
};

// Renders the scene for one sensor: 12-bit samples, row by row, black level + exposure x gain x reflectance in
// the pixel's filter (luminance without filters) + photon noise, clipped at 4095. Colour sensors keep their
// 2 x 2 filter quads when they skip or bin: output columns come in pairs.
//
// It keeps the pace of a sensor whose exposure and gain change from frame to frame. The chart is sampled once
// per read-out geometry (window, skipping, binning): each output keeps its signal per microsecond at gain 1 and
// its noise variate scaled to that signal's electrons. A shot of a known geometry with a new exposure or gain
// is then one multiply-add pass over those, which costs about what moving the frame does; the few geometries
// used last are kept, so that a stream switching between two windows or formats samples neither again. The
// last frame stays cached until the shot changes, so a stream whose settings hold renders once.
class SceneRenderer {
  public:
    using Frame = std::shared_ptr<const std::vector<uint16_t>>;
    static constexpr int kBits = 12;
    static constexpr size_t kGeometries = 3; // read-out geometries whose chart samples are kept

    explicit SceneRenderer(const SceneSensor& sensor) : sensor_(sensor) {}
    const SceneSensor& sensor() const { return sensor_; }
    Frame render(const SceneShot& shot);
    uint64_t renders() const;    // frames rendered (not served from the cache) so far
    uint64_t samplings() const;  // read-out geometries whose chart was sampled so far
    SceneShot last_shot() const; // the settings of the frame rendered last

    // The mosaic code of the filter over an array pixel, and the array column of output column `out` (the same
    // rule for rows): a colour sensor steps over whole quads.
    int channel(uint32_t column, uint32_t row) const; // 0 red, 1 green, 2 blue; 1 for a monochrome sensor
    uint32_t array_position(uint32_t first, uint32_t out, uint32_t step) const;
    // The noise-free 12-bit value at an array pixel for a shot's exposure and gain (tests compare with it).
    double expected(uint32_t column, uint32_t row, double exposure_us, double gain) const;

  private:
    // A read-out geometry's chart samples: per output, the mean signal per microsecond at gain 1 of the pixels
    // it bins, and its noise variate times the standard deviation of that signal's electrons at one microsecond
    // (the deviation grows with the square root of exposure x gain x gain).
    struct Plate {
        SceneShot geometry; // exposure and gain left at their defaults
        std::vector<float> signal, noise;
    };
    static SceneShot geometry_of(const SceneShot& shot);
    std::shared_ptr<const Plate> plate_for(const SceneShot& shot);
    std::shared_ptr<const Plate> sample(const SceneShot& geometry) const;
    double signal(uint32_t column, uint32_t row, double exposure_gain) const;

    SceneSensor sensor_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<const Plate>> plates_; // most recently used first
    SceneShot last_;
    Frame frame_;
    // Frame buffers that served before: one that nobody holds any more is written again instead of a new one.
    std::vector<std::shared_ptr<std::vector<uint16_t>>> buffers_;
    uint64_t renders_ = 0, samplings_ = 0;
};

// 12-bit samples at another depth, as a camera's FPGA narrows or widens them (inline: the frame sources call it
// for every sample).
inline uint16_t scene_sample_at_depth(uint16_t sample12, int bits) {
    if (bits >= SceneRenderer::kBits) return static_cast<uint16_t>(sample12 << (bits - SceneRenderer::kBits));
    return static_cast<uint16_t>(sample12 >> (SceneRenderer::kBits - bits));
}

// Rows of `width` samples reversed in order (rows) or each row reversed (columns), as a sensor reads out its window
// when its read mode mirrors it.
void mirror_samples(std::vector<uint16_t>& samples, uint32_t width, bool rows, bool columns);

} // namespace tqsim
