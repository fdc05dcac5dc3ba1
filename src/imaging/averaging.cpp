// Frame averaging: cumulative mean of N frames or exponential running average, in place on the current frame.
#include "imaging/averaging.h"

#include <algorithm>
#include <cstdlib>

#include "imaging/imaging_alloc.h"
#include "platform/platform.h"

namespace {

// Averages successive frames in place, keeping one double per sample in an accumulator that
// outlives the call. average_frame works out the sample layout, and average_samples then either
// restarts from the current frame or runs one step. A restart happens on request, without an
// accumulator, or when lines, samples or sample width differ from the stored ones. The frame that
// restarts the average is left unchanged and counts as frame one.
constexpr uint32_t kCumulative = 1;
constexpr uint32_t kEightBitReadout = 0x08; // dwRDO: one byte per sample on the link and in the frame

// The conversion drops the fraction, so 12.7 becomes 12; for 8-bit samples 300 is limited to 255.
template <typename T> T sample_of(double v) {
    // Clamped first: a value outside the sample range has no defined conversion.
    constexpr double top = static_cast<double>(static_cast<T>(~T{0}));
    return static_cast<T>(std::clamp(v, 0.0, top));
}

template <typename T> void restart(AveragingState& s, const T* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        s.accumulator[i] = p[i];
}

template <typename T> void step(const KVAVERAGE& settings, AveragingState& s, T* p, size_t n) {
    double* acc = s.accumulator;
    if (settings.dwMode == kCumulative) {
        if (s.frames == settings.dwFrames) {
            // Complete: every later frame shows the stored mean of the N frames.
            const double N = settings.dwFrames;
            for (size_t i = 0; i < n; ++i)
                p[i] = sample_of<T>(acc[i] / N);
            return;
        }
        // The count excludes the current frame, hence the added one: samples 10, 20 and 30 sum to
        // 60 and the third frame shows 20.
        const double taken = static_cast<double>(s.frames) + 1.0;
        for (size_t i = 0; i < n; ++i) {
            acc[i] += p[i];
            p[i] = sample_of<T>(acc[i] / taken);
        }
    } else {
        const double w = std::min<uint32_t>(settings.dwWeight, 100);
        // The weight is the new frame's share in percent, capped at 100. With 25, a stored 100 and
        // a new 200 give 75 + 50 = 125.
        const double keep = 1.0 - w / 100.0;
        for (size_t i = 0; i < n; ++i) {
            acc[i] = acc[i] * keep + p[i] * (1.0 - keep);
            p[i] = sample_of<T>(acc[i]);
        }
    }
    ++s.frames;
}

} // namespace

// Uses free, so processed_frame_alloc must return memory that free accepts. The reset also clears
// the stored geometry, which the restart sets again.
void release_averaging(AveragingState& state) {
    free(state.accumulator);
    state = AveragingState{};
}

void average_samples(KVAVERAGE& settings, AveragingState& state, void* pixels, uint32_t lines, uint32_t samples,
                     uint32_t bytes) {
    if (!settings.dwEnable || !pixels || (bytes != 1 && bytes != 2)) return;
    // Widened before multiplying, since 65536 lines of 65536 samples would wrap to 0 in 32 bits.
    const uint64_t n = uint64_t{lines} * samples;
    if (!state.accumulator || settings.dwRestart || state.lines != lines || state.samples != samples ||
        state.bytes != bytes) {
        release_averaging(state);
        state.lines = lines;
        state.samples = samples;
        state.bytes = bytes;
        state.frames = 1;
        settings.dwRestart = 0;
        if (n == 0 || n > SIZE_MAX / sizeof(double)) return;
        state.accumulator = static_cast<double*>(processed_frame_alloc(static_cast<size_t>(n) * sizeof(double)));
        // The accumulator stays null on failure, so the frame passes through unaveraged and the
        // next call tries again.
        if (!state.accumulator) {
            TQ_LOG(5, "AveragingFrame: no memory for an accumulator of %llu samples\n",
                   static_cast<unsigned long long>(n));
            return;
        }
        if (bytes == 1)
            restart(state, static_cast<const uint8_t*>(pixels), n);
        else
            restart(state, static_cast<const uint16_t*>(pixels), n);
        return;
    }
    if (bytes == 1)
        step(settings, state, static_cast<uint8_t*>(pixels), n);
    else
        step(settings, state, static_cast<uint16_t*>(pixels), n);
}

void average_frame(KVAVERAGE& settings, AveragingState& state, tFLW* frame, bool kv_layout) {
    if (!settings.dwEnable || !frame || !frame->data) return;
    if (kv_layout) {
        tFLWKV& f = *reinterpret_cast<tFLWKV*>(frame);
        average_samples(settings, state, f.data, f.geometry.fieldLines, f.geometry.lineLength, 2);
        return;
    }
    const FLD* field = current_field(*frame);
    if (!field) return;
    const uint32_t bytes = (field->mode.mode.dwRDO & kEightBitReadout) ? 1 : 2;
    // Pitch is in bytes: 4096 with two-byte samples gives 2048 per line, including any padding
    // within the pitch.
    average_samples(settings, state, frame->data, field->mode.dwTotalLines, frame->pitch / bytes, bytes);
}
