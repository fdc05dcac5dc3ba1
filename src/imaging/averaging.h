// Temporal averaging of the current frame after each merge: the mean of a fixed number of frames, or a
// running average.
#pragma once

#include <cstdint>

#include "records/averaging_state.h"
#include "records/frame.h"
#include "tqcam/kv.h"

// Releases the accumulator and forgets the geometry, so that the next frame restarts.
void release_averaging(AveragingState& state);

// One averaging step over `lines` x `samples` samples of `bytes` bytes (1 or 2) from `pixels`, in place, by
// the settings (mode 1: cumulative mean of dwFrames frames; any other mode: running average with dwWeight
// percent of the newest frame, clamped to 0 to 100). A restart request is cleared when taken. A failed
// accumulator allocation leaves none, and the next step restarts.
void average_samples(KVAVERAGE& settings, AveragingState& state, void* pixels, uint32_t lines, uint32_t samples,
                     uint32_t bytes);

// The merge calls' step on a frame record when averaging is on. kb layout: bytes per sample 1 when the current
// field's mode reads out 8-bit samples (dwRDO bit 3), else 2; samples per line = pitch / bytes; the field's line
// count. kv layout (`kv_layout`, the record is a tFLWKV): the frame's line length and line count, 2 bytes per
// sample. A null frame, one without pixels or without a current field record is left alone.
void average_frame(KVAVERAGE& settings, AveragingState& state, tFLW* frame, bool kv_layout);
