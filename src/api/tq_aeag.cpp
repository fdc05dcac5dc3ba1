// Automatic exposure and gain: the frame's mean level against the target, split between exposure and gain by
// the exposure priority in logarithmic units, within the limits of the block and the camera.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "api/tq_controls.h"
#include "api/tq_setup.h"
#include "core/catalogue.h"
#include "platform/platform.h"

namespace {

constexpr double kMinExposureUs = 10;

// A frame whose mean lies less than one code above black shows no light to measure: the exposure is shorter than
// the sensor's first line (0 as a camera opens), or the scene is dark. A ratio to such a mean scales nothing (an
// exposure of 0 stays 0) or only noise, so the control takes the frame as this many times too dark, corrected from
// an exposure of at least this, longer than one line of every camera's sensor, until the frames show light.
constexpr double kNoLightRatio = 4;
constexpr double kNoLightExposureUs = 1000;

// One sample in 16 is measured. On every line the samples start at another of the 16 places, in bit-reversed
// order, so that 16 lines together visit every column: a grid fixed on the columns sees only some of a scene's
// vertical structures (on a frame 640 samples wide in the split layout of the processed path, 20 column pairs
// 32 apart) and reads a level that depends on where they fall.
constexpr uint32_t kSampleStep = 16;
constexpr uint8_t kLinePhase[kSampleStep] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The region of a frame buffer that the image shows: its first column and line in the buffer, its size within the
// buffer, and where a column lies in a line of pitch samples.
struct Region {
    uint64_t pitch, column, line, width, lines;
    LineLayout layout;

    uint64_t index(uint64_t c) const { return layout == LineLayout::kSplit ? (c % 2) * (pitch / 2) + c / 2 : c; }
};

template <typename Sample> bool sample_region(const Sample* data, const Region& r, uint64_t* sum, uint64_t* count) {
    for (uint64_t y = 0; y < r.lines; ++y) {
        const Sample* line = data + (r.line + y) * r.pitch;
        for (uint64_t x = kLinePhase[y % kSampleStep]; x < r.width; x += kSampleStep) {
            *sum += line[r.index(r.column + x)];
            ++*count;
        }
    }
    return *count != 0;
}

// The region the frame's description places in its buffer: from the origin the description gives (where the
// bitmap's window starts; a frame whose lines hold the mode's whole lines has its region further in), cut to the
// buffer's lines and to the columns a line holds (16-bit words, or bytes for 8-bit samples).
Region region_of(const KVGETFRAMEEX& frame, LineLayout layout) {
    Region r{frame.dwPitch, frame.dwHorigin, frame.dwVorigin, 0, 0, layout};
    const uint64_t columns = layout == LineLayout::kSplit ? r.pitch / 2 * 2 : r.pitch;
    if (r.column < columns) r.width = std::min<uint64_t>(frame.dwWidth, columns - r.column);
    if (r.line < frame.dwLines) r.lines = std::min<uint64_t>(frame.dwHeight, frame.dwLines - r.line);
    return r;
}

// The region's mean and full scale above black; false when it cannot be measured (no samples, a bit width
// outside 1 to 16, black at or above full scale).
bool measure(const KVGETFRAMEEX& frame, uint32_t bits, LineLayout layout, uint32_t black, float& mean, float& full) {
    if (!frame.pData) return false;
    const Region region = region_of(frame, layout);
    uint64_t sum = 0, count = 0; // 14-bit samples of a 5 MP frame pass 32 bits
    double scale = 0;
    if (bits == 16) {
        if (frame.dwBits < 1 || frame.dwBits > 16) return false;
        if (!sample_region(frame.pData, region, &sum, &count)) return false;
        scale = std::ldexp(1.0, static_cast<int>(frame.dwBits)) - 1;
    } else if (bits == 8) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(frame.pData);
        if (!sample_region(bytes, region, &sum, &count)) return false;
        scale = 255;
    } else {
        return false;
    }
    full = static_cast<float>(scale - black);
    mean = static_cast<float>(static_cast<double>(sum) / static_cast<double>(count) - black);
    return full > 0;
}

} // namespace

uint32_t aeag_skip_count(uint32_t serial) {
    const uint32_t byte = serial & 0xFF;
    const uint32_t variant = (serial >> 16) & 0xF;
    if (byte == 0x42 && (variant == 2 || variant == 8)) return 3;
    if (byte == 0x57) return 1;
    if ((byte == 0x50 || byte == 0x51) &&
        (variant == 2 || variant == 4 || variant == 6 || variant == 7 || variant == 8))
        return 3;
    return 0;
}

void AutomaticAEAG(TqControlCamera& camera, const KVGETFRAMEEX& frame, TQ_DEVICE_SETUP* s, uint32_t bits,
                   LineLayout layout) {
    uint32_t black = 0;
    if (camera.black_level(&black) != KV_SUCCESS) return;
    if (frame.dwFrame < aeag_skip_count(serial_like(s->dwSerial))) return;
    const uint32_t start = timeGetTime();
    const uint32_t exposure = applied_exposure(*s);
    const float gain = applied_gain(*s);
    double x = exposure;
    double g = gain;
    float mean = 0, full = 0;
    bool measured = false;
    if (!camera.read_frame(frame, [&] { measured = measure(frame, bits, layout, black, mean, full); })) {
        TQ_LOG(2, "AutomaticAEAG: frame gone before it was measured\n");
        return;
    }
    if (!measured) {
        TQ_LOG(2, "AutomaticAEAG: frame not measurable (bits %u, black %u)\n", bits, black);
        return;
    }
    TQ_LOG(2, "0 %d\n", static_cast<int>(timeGetTime() - start));
    double ratio = 0;
    if (mean < 1) {
        TQ_LOG(2, "AutomaticAEAG: no light in the frame (mean %f)\n", static_cast<double>(mean));
        ratio = kNoLightRatio;
        x = std::max(x, kNoLightExposureUs);
    } else {
        ratio = static_cast<float>(full * static_cast<float>(s->dwAEAGLevel) / (mean * 100));
        if (ratio > 0.9 && ratio < 1.1) return;   // the dead band
        if (mean >= 0.9f * full) g = s->fGainMin; // saturated: start again from the smallest gain
    }
    TQ_LOG(2, "Ratio %f mean %f\n", ratio, static_cast<double>(mean));

    float gmin = 0, gmax = 0;
    uint32_t steps = 0, offset = 0;
    // The gain limits are refreshed in one step with the camera's range, as a gain write or range read on another
    // thread refreshes them.
    std::optional<GainLimitsLock> limits(std::in_place, s);
    camera.gain_info(&gmin, &gmax, &steps, &offset);
    s->fGainMax = gmax;
    s->fGainMin = gmin > 0 ? gmin : 0;
    const double f = steps ? offset * (static_cast<double>(gmax) - gmin) / steps : 0.0;
    double e = x * std::pow(10.0, (g + f) / 10);

    const double p = s->fExpPriority;
    const double exposure_limit = s->dwAEMaxLimit;
    const double gain_limit = s->fAGMaxLimit;
    double x1 = x, g1 = g;
    if (p == 1) {
        x1 = std::trunc(ratio * e / std::pow(10.0, (g + f) / 10));
    } else if (p == 0) {
        g1 = 10 * std::log10(ratio * ratio * e / x) - f;
    } else {
        const double share = std::pow(std::sin(p * 1.57135), 2);
        const double o = std::pow(10.0, share * std::log10(ratio));
        const double t = ratio / o;
        const double cx = std::trunc(o * x);
        const double ca = 10 * std::log10(t * t * std::pow(10.0, (g + f) / 10)) - f;
        if (cx > exposure_limit && ca > gain_limit) {
            x1 = exposure_limit;
            g1 = gain_limit;
        } else if (cx > exposure_limit) {
            e = exposure_limit * std::pow(10.0, (g + f) / 10);
            x1 = exposure_limit;
            g1 = 10 * std::log10(ratio * ratio * e / exposure_limit) - f;
        } else if (ca > gain_limit) {
            e = x * std::pow(10.0, (gain_limit + f) / 10);
            g1 = gain_limit;
            x1 = std::trunc(ratio * e / std::pow(10.0, (gain_limit + f) / 10));
        } else {
            x1 = cx;
            g1 = ca;
        }
    }
    // Clamped as doubles: a near-black frame asks for more than a 32-bit exposure holds.
    if (std::isnan(x1) || std::isnan(g1)) return;
    x1 = std::min(x1, exposure_limit);
    x1 = std::max(x1, kMinExposureUs);
    if (s->fAGMaxLimit > gmax) s->fAGMaxLimit = gmax;
    g1 = std::min(g1, static_cast<double>(s->fAGMaxLimit));
    g1 = std::max(g1, static_cast<double>(gmin));
    const auto new_exposure = static_cast<uint32_t>(x1);
    const auto new_gain = static_cast<float>(g1);
    TQ_LOG(2, "EG %f Exp %d(%d) Gain %f(%f) mode %d\n", e, static_cast<int>(new_exposure), static_cast<int>(exposure),
           static_cast<double>(new_gain), static_cast<double>(gain), static_cast<int>(applied_camera_mode(*s)));
    limits.reset();
    // The gain goes first: a failing exposure write leaves the new gain in place. The block follows what the camera
    // takes in the same calls, in step with requests of other threads.
    if (new_gain != gain && camera.set_gain(new_gain) != KV_SUCCESS) return;
    if (new_exposure != exposure && camera.set_exposure(new_exposure) != KV_SUCCESS) return;
    TQ_LOG(2, "1 %d\n", static_cast<int>(timeGetTime() - start));
}
