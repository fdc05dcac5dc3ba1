// Shading correction planes: constants, or computed from a dark and a flat frame; the raw calls that correct a
// loaded snapshot in place.
#include "imaging/shading_planes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imaging/imaging_alloc.h"
#include "imaging/line_copy.h"
#include "imaging/raw_data.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kSpareLines = 16;
constexpr uint32_t kLevels = 65536;
// The largest positive int16_t, so a stored gain cannot turn negative; it is just under 2.0 with
// 14 gain bits and just under 8.0 with 12.
constexpr int kMaxGain = 0x7FFF;
constexpr int kBrightLimit = 4000; // a white point above it: the flat frame is saturated
constexpr int kDarkLimit = 255;    // at or below it: the flat frame is too dark

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

int16_t* plane_line(int16_t* plane, uint32_t width, uint64_t line) {
    return plane + line * width;
}

// The channel's white point: the level just below the brightest `f` samples (65535 when f is 0).
int white_point(const uint32_t* histogram, uint64_t f) {
    if (f == 0) return 65535;
    uint64_t counted = 0;
    for (int level = kLevels - 1; level >= 0; --level) {
        counted += histogram[level];
        // With f = 5, 3 samples at level 3000 and 4 at 2990, the count reaches 7 at 2990 and the
        // result is 2989. An all-zero channel ends at level 0 and gives -1, which the caller
        // treats as too dark.
        if (counted >= f) return level - 1;
    }
    return -1;
}

} // namespace

void fill_shading_planes(KVSHADING& r, uint64_t entries, int16_t offset, int16_t gain) {
    std::fill(r.offsets, r.offsets + entries, offset);
    std::fill(r.gains, r.gains + entries, gain);
}

bool shading_frames_ok(uint32_t width, uint32_t lines, const uint16_t* dark, const uint16_t* flat) {
    if (!dark || !flat) {
        TQ_LOG(3, "CalculateShading: no dark or flat frame\n");
        return false;
    }
    if (width == 0 || width % 2 != 0 || lines == 0) {
        TQ_LOG(3, "CalculateShading: frame of %u x %u refused (even width and at least one line)\n", width, lines);
        return false;
    }
    return true;
}

// Clearing the pointers makes a second call harmless. Width and lines keep their old values, so
// null planes are what marks a record as empty.
void free_shading_planes(KVSHADING& record) {
    free(record.offsets);
    free(record.gains);
    record.offsets = nullptr;
    record.gains = nullptr;
}

int allocate_shading_planes(KVSHADING& record, uint32_t width, uint32_t lines) {
    // The old pointers are freed first, so a new record must come in with both null. A refusal
    // below therefore also leaves no planes behind.
    free_shading_planes(record);
    uint64_t entries = 0, bytes = 0;
    // The sizes are computed in 64 bits with overflow checks: 2048 x 1088 gives 2048 * 1104 =
    // 2260992 entries, or 4521984 bytes a plane.
    if (__builtin_mul_overflow(uint64_t{width}, uint64_t{lines} + kSpareLines, &entries) ||
        __builtin_mul_overflow(entries, uint64_t{2}, &bytes) || bytes > SIZE_MAX) {
        TQ_LOG(5, "Shading: planes of %u x %u refused\n", width, lines);
        return KV_ERR_NO_MEMORY;
    }
    record.offsets = static_cast<int16_t*>(processed_frame_alloc(bytes ? bytes : 16));
    record.gains = static_cast<int16_t*>(processed_frame_alloc(bytes ? bytes : 16));
    // If just one plane was obtained, it is released here, so a record holds both planes or
    // neither.
    if (!record.offsets || !record.gains) {
        TQ_LOG(5, "Shading: no memory for planes of %llu bytes\n", static_cast<unsigned long long>(bytes));
        free_shading_planes(record);
        return KV_ERR_NO_MEMORY;
    }
    record.width = width;
    record.lines = lines;
    return KV_SUCCESS;
}

int calculate_shading(KVSHADING& record, uint32_t width, uint32_t lines, const uint16_t* dark, const uint16_t* flat,
                      const tShadingPass& pass) {
    // This frees the record's previous planes before the frames are read, so dark and flat must
    // not point into them.
    if (int rc = allocate_shading_planes(record, width, lines)) return rc;
    // One 65536-entry histogram per Bayer channel, for this calculation only.
    std::unique_ptr<uint32_t, FreeDeleter> tables(
        static_cast<uint32_t*>(processed_frame_alloc(4 * kLevels * sizeof(uint32_t))));
    if (!tables) {
        TQ_LOG(5, "CalculateShading: no memory for the histograms\n");
        free_shading_planes(record);
        return KV_ERR_NO_MEMORY;
    }
    // The tables are counted into without being cleared here, so they rely on the allocator
    // returning zeroed memory.
    uint32_t* histogram[4];
    for (int c = 0; c < 4; ++c)
        histogram[c] = tables.get() + c * kLevels;

    const uint32_t h = width / 2;
    const uint64_t pairs = lines / 2; // the statistics read whole line pairs only
    const uint64_t per_channel = uint64_t{h} * pairs;
    double sum[4] = {0, 0, 0, 0};
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint64_t top = 2 * p * width, bottom = top + width;
        for (uint32_t i = 0; i < h; ++i) {
            // Each line holds one channel in its left half and another in its right. With width 8
            // (h = 4), p = 1 and i = 1, the four samples are at 17, 21, 25 and 29.
            const uint64_t at[4] = {top + i, top + h + i, bottom + i, bottom + h + i};
            for (int c = 0; c < 4; ++c) {
                sum[c] += dark[at[c]];
                ++histogram[c][flat[at[c]]];
            }
        }
    }

    const double N = static_cast<double>(per_channel);
    // Truncation matters for small frames: 1100 samples a channel give f = 5, but fewer than 200
    // give 0. The white point is then 65535 and the frame is refused as too bright. A single-line
    // frame (N = 0) also leaves that way, before anything is divided by N.
    const uint64_t f = static_cast<uint64_t>(0.005 * N);
    int white[4];
    for (int c = 0; c < 4; ++c)
        white[c] = white_point(histogram[c], f);
    const bool bright = std::any_of(white, white + 4, [](int w) { return w > kBrightLimit; });
    const bool dim = std::any_of(white, white + 4, [](int w) { return w <= kDarkLimit; });
    // One channel out of range refuses the whole frame; when one is too bright and another too
    // dark, bright is reported.
    if (bright || dim) {
        TQ_LOG(3, "CalculateShading: flat frame too %s (white points %d %d %d %d)\n", bright ? "bright" : "dark",
               white[0], white[1], white[2], white[3]);
        // Harmless if applied by mistake: offset 0 and unity gain.
        fill_shading_planes(record, uint64_t{width} * lines, 0, static_cast<int16_t>(1 << pass.gainBits));
        // Unlike a memory failure, this return leaves the planes allocated, so the record still
        // has to be released.
        return bright ? KV_ERR_SHADING_BRIGHT : KV_ERR_SHADING_DARK;
    }

    uint32_t span[4]; // (white point - dark mean) modulo 65536
    // The dark mean is cut to a whole level: white 3000 and mean 64.9 give a span of 2936.
    for (int c = 0; c < 4; ++c)
        span[c] = static_cast<uint32_t>(white[c] - static_cast<int64_t>(std::trunc(sum[c] / N))) & 0xFFFF;
    // Fills one entry of both planes. With span 2936, 12 gain bits, flat 2000 and dark 64, d is
    // 1936 and the gain 12025856 / 1936 = 6211, about 1.52 times unity.
    auto entry = [&](uint64_t at, int c) {
        int d = static_cast<int>(flat[at]) - static_cast<int>(dark[at]);
        // Covers flat samples equal to or below the dark one, which would otherwise divide by zero
        // or become a huge unsigned divisor.
        if (d < 2) d = 1;
        const uint64_t q = (uint64_t{span[c]} << pass.gainBits) / static_cast<uint64_t>(d);
        // A dark sample above 32767 is stored as a negative number with the same 16 bits;
        // kvSetShadingRaw reads the plane back as unsigned.
        record.offsets[at] = static_cast<int16_t>(dark[at]);
        record.gains[at] = static_cast<int16_t>(std::min<uint64_t>(q, kMaxGain));
    };
    // For 5 lines, this is 5 with lastOddLine and 4 without. The fifth line did not enter the
    // statistics, so it uses the spans found from the line pairs.
    const uint64_t plane_lines = pass.lastOddLine ? lines : 2 * pairs;
    for (uint64_t l = 0; l < plane_lines; ++l) {
        const uint64_t base = l * width;
        const int c = (l & 1) ? 2 : 0;
        for (uint32_t i = 0; i < h; ++i) {
            entry(base + i, c);
            entry(base + h + i, c + 1);
        }
    }
    // The border is written with live unity whatever pass.gainBits says, so a nonzero unityBorder
    // belongs with kLiveGainBits. Only gains change; the offsets keep the dark samples.
    if (pass.unityBorder) {
        // The cap at h keeps the left fill out of the right half and the right fill inside the
        // line.
        const uint32_t n = std::min(pass.unityBorder, h);
        for (uint64_t l = 0; l < plane_lines; ++l) {
            int16_t* g = plane_line(record.gains, width, l);
            std::fill(g, g + n, static_cast<int16_t>(1 << kLiveGainBits));
            std::fill(g + h, g + h + n, static_cast<int16_t>(1 << kLiveGainBits));
        }
    }
    return KV_SUCCESS;
}

extern "C" {

TQ_API int kvCalculateShadingRaw(KVSHADING* shading, uint32_t width, uint32_t lines, const uint16_t* dark,
                                 const uint16_t* flat) {
    // Only the presence of a snapshot is checked here; whether the planes match its size is
    // checked in kvSetShadingRaw.
    if (!raw_loaded() || !shading) return KV_ERR_NO_SNAPSHOT;
    if (!shading_frames_ok(width, lines, dark, flat)) return KV_ERR_INVALID_ARG;
    return calculate_shading(*shading, width, lines, dark, flat, {kRawGainBits, false, 0});
}

TQ_API int kvSetShadingRaw(KVSHADING* shading) {
    if (!raw_loaded() || !shading || !shading->offsets || !shading->gains) return KV_ERR_NO_SNAPSHOT;
    const tRawGeometry g = raw_geometry();
    // The match must be exact, because the loop below steps through planes and pixels with the
    // same line length. A refusal comes before any pixel is changed.
    if (shading->width != g.pitchPixels || shading->lines != g.lines) {
        TQ_LOG(3, "kvSetShadingRaw: planes of %u x %u do not fit the snapshot's %u x %u\n", shading->width,
               shading->lines, g.pitchPixels, g.lines);
        return KV_ERR_NO_SNAPSHOT;
    }
    uint8_t* line = g.pixels;
    // The pitch is in bytes for the pixel pointer, while the plane position `at` counts 16-bit
    // entries.
    const size_t pitch = size_t{g.pitchPixels} * 2;
    for (uint32_t y = 0; y < g.lines; ++y, line += pitch) {
        const size_t at = size_t{y} * shading->width;
        xmmcpyColorShadingRaw(line, reinterpret_cast<const uint16_t*>(shading->offsets + at), shading->gains + at,
                              static_cast<int>(pitch));
    }
    // Set only after every line has been corrected.
    raw_mark_shaded();
    return KV_SUCCESS;
}

TQ_API int kvReleaseShadingRaw(KVSHADING* shading) {
    if (!shading) return KV_ERR_NO_SNAPSHOT;
    // The live path's planes have no other release: they go whether a snapshot is loaded or not, and their release
    // does not look at the loaded snapshot, which another thread's offline calls may be changing.
    const bool held = shading->offsets || shading->gains;
    free_shading_planes(*shading);
    // `held` was taken before the release nulled the pointers. When planes were held, raw_loaded()
    // is not called at all. Releasing an empty record succeeds only while a snapshot is loaded.
    return held || raw_loaded() ? KV_SUCCESS : KV_ERR_NO_SNAPSHOT;
}

} // extern "C"
