// Temporal averaging of the current frame after each merge: the mean of a fixed number of frames, or a
// running average.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _CAMERA;

// This process's averaging state of one camera (kept beside the frame it averages, which is process-local).
struct AveragingState {
    double* accumulator; // one double per sample; released with free()
    uint32_t frames;     // k: frames taken since the last restart
    uint32_t lines;      // geometry the accumulator was made for
    uint32_t samples;    // per line
    uint32_t bytes;      // per sample, 1 or 2
};

// Releases the accumulator and forgets the geometry, so that the next frame restarts.
void release_averaging(AveragingState& state);

// One averaging step over `lines` x `samples` samples of `bytes` bytes (1 or 2) from `pixels`, in place, by
// the settings (mode 1: cumulative mean of dwFrames frames; any other mode: running average with dwWeight
// percent of the newest frame, clamped to 0 to 100). A restart request is cleared when taken. A failed
// accumulator allocation leaves none, and the next step restarts.
void average_samples(KVAVERAGE& settings, AveragingState& state, void* pixels, uint32_t lines, uint32_t samples,
                     uint32_t bytes);

// The merge calls' step: averages the camera's current frame when averaging is on. kb layout: bytes per sample 1
// when the current field's mode reads out 8-bit samples (dwRDO bit 3), else 2; samples per line = pitch / bytes;
// the field's line count. kv layout (family 0): the frame's line length and line count, 2 bytes per sample.
void AveragingFrame(_CAMERA* camera);
