// Acquisition and bus-speed threads of a camera.
#pragma once

#include <cstdint>

#include "core/first_frame.h"

struct _DEVICE;
struct _CAMERA;

// The merged frame's averaging step (the image-processing code's), run after every merge.
using AveragingStep = int (*)(_CAMERA* camera);
int run_averaging_step(_CAMERA* camera);
void set_averaging_step(AveragingStep step); // nullptr restores the image-processing step

// A frame's black level as the u32 the kv interface reports: truncated, NaN and negatives 0.
uint32_t black_level_word(double level);

// The answer for a wait that ended without data: the presence code once the camera has gone, else 9.
int wait_failure_answer(void* handle);

// kvStartAcquisition with what the caller knows of its images (the tq interface knows its image format): the
// first frame's buffers are made ready (ready_first_frame) before the worker starts.
int start_acquisition(void* handle, const FirstFrameUse& use);
