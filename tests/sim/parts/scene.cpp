// The simulated sensors' scene: the test chart, its samples for a sensor's filters and read-out, the frames made
// from them for an exposure and gain, and the cache that keeps a rendered frame while the settings hold.
#include "sim/parts/scene.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tqsim {

namespace {

// Chart layout in normalised coordinates: three rows of six patches, then the gradient (left) and the slanted
// edge (right), all on a black surround. The colour rows average to a neutral within a few percent, so that a
// balance that takes its grey from their contrasts still finds one.
constexpr double kColumns[6][2] = {{0.06, 0.19}, {0.21, 0.34}, {0.36, 0.49}, {0.51, 0.64}, {0.66, 0.79}, {0.81, 0.94}};
constexpr double kRows[3][2] = {{0.06, 0.22}, {0.25, 0.41}, {0.44, 0.60}};
constexpr double kBand[2] = {0.64, 0.94};     // gradient and edge
constexpr double kGradient[2] = {0.06, 0.55}; // reflectance 0 to 1 from left to right
constexpr double kEdge[2] = {0.59, 0.94};
constexpr double kEdgeMiddle = 0.765, kEdgeSlope = 0.09; // the edge leans about 5 degrees from the vertical
constexpr double kEdgeDark = 0.25, kEdgeLight = 0.85;

struct Named {
    const char* name;
    Reflectance colour;
};
constexpr Named kRowColours[3][6] = {
    {{"red", {0.55, 0.06, 0.05}},
     {"green", {0.08, 0.55, 0.08}},
     {"blue", {0.06, 0.08, 0.55}},
     {"cyan", {0.07, 0.50, 0.55}},
     {"magenta", {0.50, 0.08, 0.50}},
     {"yellow", {0.60, 0.55, 0.07}}},
    {{"dark skin", {0.17, 0.10, 0.07}},
     {"light skin", {0.58, 0.40, 0.33}},
     {"foliage", {0.10, 0.15, 0.06}},
     {"blue sky", {0.18, 0.25, 0.38}},
     {"purple", {0.35, 0.15, 0.45}},
     {"bluish green", {0.20, 0.50, 0.30}}},
    {{"grey 0", {0.031, 0.031, 0.031}},
     {"grey 1", {0.09, 0.09, 0.09}},
     {"grey 2", {0.19, 0.19, 0.19}},
     {"grey 3", {0.36, 0.36, 0.36}},
     {"grey 4", {0.59, 0.59, 0.59}},
     {"grey 5", {0.90, 0.90, 0.90}}},
};

std::vector<ScenePatch> make_patches() {
    std::vector<ScenePatch> out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c)
            out.push_back({kRowColours[r][c].name, kColumns[c][0], kRows[r][0], kColumns[c][1], kRows[r][1],
                           kRowColours[r][c].colour});
    // The gradient and the edge carry a middle grey as their nominal colour; Scene::at works out
    // their real reflectance point by point.
    out.push_back({"gradient", kGradient[0], kBand[0], kGradient[1], kBand[1], {0.5, 0.5, 0.5}});
    out.push_back({"edge", kEdge[0], kBand[0], kEdge[1], kBand[1], {0.5, 0.5, 0.5}});
    return out;
}

// The upper bound is outside the range, so u = 0.19 is no longer in the first column but in the
// gap after it.
bool inside(double x, const double (&range)[2]) {
    return x >= range[0] && x < range[1];
}

Reflectance grey(double level) {
    return {level, level, level};
}

// Standard normal variates for the photon noise, the same in every process (a fixed generator, Box-Muller).
constexpr size_t kNoiseSize = 1 << 16;
const std::array<float, kNoiseSize>& noise_table() {
    // Built on the first call and kept; the language makes this initialisation run once even when
    // threads race to it.
    static const std::array<float, kNoiseSize> table = [] {
        std::array<float, kNoiseSize> t{};
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto uniform = [&state] {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            // Uses the top 53 bits; the added half keeps the result above 0, where the logarithm
            // below would be infinite.
            return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
        };
        // Each pass yields two variates, so the table size must be even.
        for (size_t i = 0; i < kNoiseSize; i += 2) {
            // r takes its draw before a does; the fixed order keeps the table the same in every
            // run.
            const double r = std::sqrt(-2 * std::log(uniform())), a = 2 * M_PI * uniform();
            t[i] = static_cast<float>(r * std::cos(a));
            t[i + 1] = static_cast<float>(r * std::sin(a));
        }
        return t;
    }();
    return table;
}

// Hashes position and seed into a table index, so a pixel gets the same variate in every frame and
// window. The mask at the end works only because the table size is a power of two.
float noise_at(uint32_t column, uint32_t row, uint32_t seed) {
    uint32_t h = column * 0x9E3779B1u ^ (row + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return noise_table()[h & (kNoiseSize - 1)];
}

} // namespace

const std::vector<ScenePatch>& Scene::patches() {
    static const std::vector<ScenePatch> list = make_patches();
    return list;
}

const ScenePatch& Scene::patch(const std::string& name) {
    for (const ScenePatch& p : patches())
        if (name == p.name) return p;
    // An unknown name answers the first patch, red, rather than an error.
    return patches().front();
}

Reflectance Scene::at(double u, double v) {
    if (inside(v, kBand)) {
        // Linear across the band: u = 0.305 gives 0.245 / 0.49 = 0.5.
        if (inside(u, kGradient)) return grey((u - kGradient[0]) / (kGradient[1] - kGradient[0]));
        if (inside(u, kEdge)) {
            // The edge crosses 0.765 at mid-band, v = 0.79, and moves to 0.7515 at the top (v =
            // 0.64) and 0.7785 at the bottom (v = 0.94).
            const double edge = kEdgeMiddle + (v - (kBand[0] + kBand[1]) / 2) * kEdgeSlope;
            return grey(u < edge ? kEdgeDark : kEdgeLight);
        }
        return {};
    }
    for (int r = 0; r < 3; ++r) {
        if (!inside(v, kRows[r])) continue;
        for (int c = 0; c < 6; ++c)
            if (inside(u, kColumns[c])) return kRowColours[r][c].colour;
        return {};
    }
    return {};
}

PixelRect Scene::middle_half(const std::string& name, uint32_t width, uint32_t height, int32_t offset_x,
                             int32_t offset_y, uint32_t step) {
    const ScenePatch& p = patch(name);
    const auto at = [step](double f, uint32_t size, int32_t offset) {
        // Turns a chart position into an output pixel of the window. Positions before the window
        // become 0, a step of 0 counts as 1, and clearing the lowest bit makes the result even, so
        // the rectangle covers whole mosaic quads.
        return static_cast<uint32_t>(std::max(0.0, (f * size - offset) / std::max(step, 1u))) & ~1u;
    };
    // A quarter is taken off each side. For red at width 1000, offset 0 and step 1, u runs from
    // 0.0925 to 0.1575, which gives columns 92 to 156.
    const double du = (p.u1 - p.u0) / 4, dv = (p.v1 - p.v0) / 4;
    return {at(p.u0 + du, width, offset_x), at(p.v0 + dv, height, offset_y), at(p.u1 - du, width, offset_x),
            at(p.v1 - dv, height, offset_y)};
}

void mirror_samples(std::vector<uint16_t>& samples, uint32_t width, bool rows, bool columns) {
    if (width == 0) return;
    // Samples after the last full line are not counted and stay where they are.
    const size_t lines = samples.size() / width;
    if (columns)
        for (size_t r = 0; r < lines; ++r)
            std::reverse(samples.begin() + static_cast<ptrdiff_t>(r * width),
                         samples.begin() + static_cast<ptrdiff_t>((r + 1) * width));
    // Going only half way swaps each pair once; going on would swap the lines back. A middle line
    // stays in place.
    if (rows)
        for (size_t r = 0; r < lines / 2; ++r)
            std::swap_ranges(samples.begin() + static_cast<ptrdiff_t>(r * width),
                             samples.begin() + static_cast<ptrdiff_t>((r + 1) * width),
                             samples.begin() + static_cast<ptrdiff_t>((lines - 1 - r) * width));
}

int SceneRenderer::channel(uint32_t column, uint32_t row) const {
    // The filter at even column and row, by mosaic code, and its neighbours in the quad.
    static constexpr int kQuads[7][4] = {{1, 1, 1, 1}, {0, 1, 1, 2}, {1, 1, 1, 1}, {0, 1, 1, 2},
                                         {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
    const uint32_t code = sensor_.cfa < 7 ? sensor_.cfa : 0;
    // The results are 0 for red, 1 for green and 2 for blue, as signal() uses them. Code 5 at an
    // even row and odd column picks entry 1 of its quad, which is 0, red.
    return kQuads[code][(row & 1) * 2 + (column & 1)];
}

uint32_t SceneRenderer::array_position(uint32_t first, uint32_t out, uint32_t step) const {
    if (sensor_.cfa == 0 || step <= 1) return first + out * step;
    // With first = 0 and step 4, outputs 0, 1, 2, 3 come from positions 0, 1, 8, 9, where a mono
    // sensor takes 0, 4, 8, 12.
    return first + out / 2 * 2 * step + out % 2; // whole quads: a colour sensor keeps its pattern
}

double SceneRenderer::signal(uint32_t column, uint32_t row, double exposure_gain) const {
    // Must come before the subtractions, which are unsigned and would wrap. Pixels outside the
    // active area give no signal, so only the black level remains there.
    if (column < sensor_.origin_x || row < sensor_.origin_y) return 0;
    const uint32_t x = column - sensor_.origin_x, y = row - sensor_.origin_y;
    if (x >= sensor_.width || y >= sensor_.height) return 0;
    // The half places the sample at the pixel's centre.
    const Reflectance r = Scene::at((x + 0.5) / sensor_.width, (y + 0.5) / sensor_.height);
    double seen = r.luminance();
    if (sensor_.cfa != 0) {
        // Uses the array position, not x and y, so the mosaic does not shift with the origin.
        const int c = channel(column, row);
        seen = (c == 0 ? r.r : c == 1 ? r.g : r.b) * sensor_.response[c];
    }
    return seen * sensor_.sensitivity * exposure_gain;
}

// The noise-free, unrounded value of one array pixel, clipped at the top like a rendered one.
// Binning is not applied.
double SceneRenderer::expected(uint32_t column, uint32_t row, double exposure_us, double gain) const {
    return std::min(sensor_.black + signal(column, row, exposure_us * gain), 4095.0);
}

// Sets exposure and gain to their defaults, so shots that differ only in these compare equal and
// share one plate.
SceneShot SceneRenderer::geometry_of(const SceneShot& shot) {
    SceneShot g = shot;
    g.exposure_us = SceneShot{}.exposure_us;
    g.gain = SceneShot{}.gain;
    return g;
}

// Computes signal and noise for unit exposure and gain. Both scale by simple factors later, so
// render() need not visit the chart again when only exposure or gain changes.
std::shared_ptr<const SceneRenderer::Plate> SceneRenderer::sample(const SceneShot& geometry) const {
    auto plate = std::make_shared<Plate>();
    plate->geometry = geometry;
    const size_t outputs = size_t{geometry.width} * geometry.height;
    plate->signal.resize(outputs);
    plate->noise.resize(outputs);
    const uint32_t bin_x = std::max(geometry.bin_x, 1u), bin_y = std::max(geometry.bin_y, 1u);
    // On a colour sensor binned pixels lie two apart to stay on one filter: two-fold binning at
    // column 10 takes 10 and 12.
    const uint32_t bin_step_x = sensor_.cfa != 0 ? 2 : 1, bin_step_y = bin_step_x;
    // With 2 x 2 binning count is 4: the signal is the sum over 4, and the noise halves because
    // count stands under the square root.
    const double count = double(bin_x) * bin_y;
    std::vector<uint32_t> columns(geometry.width);
    for (uint32_t ox = 0; ox < geometry.width; ++ox)
        columns[ox] = array_position(geometry.x0, ox, geometry.step_x);
    for (uint32_t oy = 0; oy < geometry.height; ++oy) {
        const uint32_t row = array_position(geometry.y0, oy, geometry.step_y);
        float* signal_out = plate->signal.data() + size_t{oy} * geometry.width;
        float* noise_out = plate->noise.data() + size_t{oy} * geometry.width;
        for (uint32_t ox = 0; ox < geometry.width; ++ox) {
            const uint32_t column = columns[ox];
            // Binning averages the pixels of one filter colour; the noise falls with the count.
            double s = 0;
            for (uint32_t by = 0; by < bin_y; ++by)
                for (uint32_t bx = 0; bx < bin_x; ++bx)
                    s += signal(column + bx * bin_step_x, row + by * bin_step_y, 1.0);
            s /= count;
            signal_out[ox] = static_cast<float>(s);
            // Photon noise: the electrons behind the signal; a shot scales it by sqrt(exposure x gain x gain).
            noise_out[ox] =
                static_cast<float>(std::sqrt(s / sensor_.electrons_per_unit / count) * noise_at(column, row, sensor_.seed));
        }
    }
    return plate;
}

// Keeps the plates in order of last use and samples only a geometry it does not hold. It changes
// plates_ without locking, so the caller must hold m_.
std::shared_ptr<const SceneRenderer::Plate> SceneRenderer::plate_for(const SceneShot& shot) {
    const SceneShot geometry = geometry_of(shot);
    for (size_t i = 0; i < plates_.size(); ++i)
        if (plates_[i]->geometry == geometry) {
            // Moves the match to the front and keeps the others in order: a hit on C in A, B, C
            // gives C, A, B.
            std::rotate(plates_.begin(), plates_.begin() + static_cast<ptrdiff_t>(i),
                        plates_.begin() + static_cast<ptrdiff_t>(i) + 1);
            return plates_.front();
        }
    // The last plate is the one unused for longest. A render still working on it keeps it alive
    // through its own shared pointer.
    if (plates_.size() >= kGeometries) plates_.pop_back();
    plates_.insert(plates_.begin(), sample(geometry));
    ++samplings_;
    return plates_.front();
}

SceneRenderer::Frame SceneRenderer::render(const SceneShot& shot) {
    std::lock_guard lock(m_);
    // An unchanged shot gets the very same frame back, noise included, and is not counted as a
    // render.
    if (frame_ && shot == last_) return frame_;
    const std::shared_ptr<const Plate> plate = plate_for(shot);
    const size_t outputs = plate->signal.size();

    std::shared_ptr<std::vector<uint16_t>> samples;
    // A count of 1 means that only the pool holds the buffer. Frames still held by a caller, and
    // the one in frame_, have a higher count and are never overwritten.
    for (const auto& b : buffers_)
        if (b.use_count() == 1) {
            samples = b;
            break;
        }
    if (!samples) {
        samples = std::make_shared<std::vector<uint16_t>>();
        // The pool keeps at most three buffers. Dropping the oldest only gives up the pool's
        // share; whoever holds that frame can go on reading it.
        if (buffers_.size() >= 3) buffers_.erase(buffers_.begin());
        buffers_.push_back(samples);
    }
    samples->resize(outputs);

    // value = black + signal x exposure x gain + noise x sqrt(exposure x gain x gain), rounded to the nearest
    // count and clipped to 12 bits.
    const double exposure_gain = shot.exposure_us * shot.gain;
    const float scale = static_cast<float>(exposure_gain);
    // Exposure 100 at gain 4 scales the signal by 400 and the noise by sqrt(1600) = 40. Four times
    // the exposure only doubles the noise, while four times the gain multiplies both by four.
    const float spread = static_cast<float>(std::sqrt(std::max(0.0, exposure_gain * shot.gain)));
    const float black = static_cast<float>(sensor_.black);
    const float* signal = plate->signal.data();
    const float* noise = plate->noise.data();
    uint16_t* out = samples->data();
    for (size_t i = 0; i < outputs; ++i) {
        // Clamping before the half is added keeps the top value at 4095: 4095.5 is cut back to
        // 4095.
        const float v = std::clamp(black + signal[i] * scale + noise[i] * spread, 0.0f, 4095.0f);
        out[i] = static_cast<uint16_t>(static_cast<int32_t>(v + 0.5f));
    }
    // last_ and frame_ change together under the lock, since the test at the top of render()
    // relies on them matching.
    last_ = shot;
    frame_ = samples;
    ++renders_;
    return frame_;
}

SceneShot SceneRenderer::last_shot() const {
    std::lock_guard lock(m_);
    return last_;
}

uint64_t SceneRenderer::renders() const {
    std::lock_guard lock(m_);
    return renders_;
}

uint64_t SceneRenderer::samplings() const {
    std::lock_guard lock(m_);
    return samplings_;
}

} // namespace tqsim
