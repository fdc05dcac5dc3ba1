// The kf family's frame processing (also the kh and kd families', whose tables inherit it).
#pragma once

#include "core/camera.h"
#include "core/device.h"
#include "imaging/imaging_alloc.h"
#include "records/frame.h"

// The ProcessFrame operation: this process's current frame into its processed frame. 0, 20 (no context),
// 36 (no frame), 44 (linear layout), 11 (format above 3, frame values refused), 15 (no memory).
int kf_ProcessFrame(_DEVICE* h, _CAMERA* camera);

// The same on a given frame and processed-frame pointer of a camera context; a processed frame that must be
// replaced takes the reserve's block when it fits (see take_reserve). With the handle of a caller that holds the
// camera's state lock, the pass runs without it (FrameProcessing) once the settings are read.
int kf_process_frame(const _CAMERA& camera, const tFLW* frame, void*& processed, tBlockReserve* reserve = nullptr,
                     const _DEVICE* h = nullptr);

// Models whose first usable sensor line comes one line late: the demosaic starts one line further down.
bool kf_starts_one_line_later(uint32_t model_code);
