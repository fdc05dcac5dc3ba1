// The averaging state a process keeps beside one camera's current frame (both are process-local).
#pragma once

#include <cstdint>

struct AveragingState {
    double* accumulator; // one double per sample; released with free()
    uint32_t frames;     // k: frames taken since the last restart
    uint32_t lines;      // geometry the accumulator was made for
    uint32_t samples;    // per line
    uint32_t bytes;      // per sample, 1 or 2
};
