// The first frame's buffers made ready when an acquisition starts: the merged frame, the processed frame and the
// bitmap of the mode that will stream, allocated and faulted in before its first field arrives.
#pragma once

#include <cstdint>
#include <optional>

#include "records/txmode.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;

// What the caller knows of the images it will take. An application of the kv interface leaves it as it is: the
// camera's filter and bitmap format then say it.
struct FirstFrameUse {
    bool processed = true;               // false: raw frames only, no processed frame or bitmap
    uint32_t bitmap_bytes_per_pixel = 0; // 0: from the camera's filter and bitmap format
};

// Makes the buffers of the newest mode request ready that this process does not hold (the mode and context locks
// taken in turn): its merged frame, and unless it takes raw frames only, blocks for its processed frame and (before
// its first bitmap of the camera) its bitmap, which the converters and the bitmap stage take when they fit.
// Buffers held are left as they are; nothing the camera or the caller sees changes, and a block that cannot be had
// is left to the first image.
void ready_first_frame(_DEVICE* h, _CAMERA* camera, const FirstFrameUse& use);
// The request the stream will carry: the newest one pending, else the newest applied one (under the mode mutex,
// 1000 ms); none when the mutex was not had or the camera has applied none.
std::optional<tXMODE> newest_request(_CAMERA* camera, CameraLocal& local);
