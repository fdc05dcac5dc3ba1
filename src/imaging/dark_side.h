// Dark-border statistics of a kb-layout frame.
#pragma once

#include "records/frame.h"
#include "tqcam/kv.h"

// Measures the dark and black borders that the current field's mode describes (KBMODE_DSP) into the frame's
// darkStats and blackLevel. 0; KV_ERR_NO_FRAME without a frame or pixels; KV_ERR_INVALID_ARG without a current
// field record.
int measure_dark_side(tFLW* frame);
