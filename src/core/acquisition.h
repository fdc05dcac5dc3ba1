// Acquisition and bus-speed threads of a camera.
#pragma once

#include <cstdint>

struct _DEVICE;
struct _CAMERA;

// The merged frame's averaging step; replaceable (the image-processing code provides it).
using AveragingStep = int (*)(_CAMERA* camera);
extern AveragingStep g_averaging_frame;
int averaging_placeholder(_CAMERA* camera);

// A frame's black level as the u32 the kv interface reports: truncated, NaN and negatives 0.
uint32_t black_level_word(double level);

// The answer for a wait that ended without data: the presence code once the camera has gone, else 9.
int wait_failure_answer(void* handle);
