// An image's processing without the camera state lock: the frame path kept for it, and the waits of the calls that
// would free, replace or change that path meanwhile.
#pragma once

#include <optional>

#include "core/context.h"

// The processing of one image (a conversion pass, a bitmap, a copy of the frame) run without the state lock. Made
// under the lock once the pass has read what it needs of the camera (the filter, the levels, the bitmap format): it
// marks the frame path of the handle's camera in this process as in processing and lets go of every level of the
// lock the thread holds; its end takes them back and clears the mark. While the mark stands the current frame is
// only read, and the processed frame with its block made ready (frame_reserve) and the bitmap's (bitmap_reserve)
// are the processing's: what would free, replace or change them waits (wait_frame_path_idle) or leaves them
// (frame_path_in_processing). A null handle, or a camera without the mark's event, keeps the lock: the pass then
// runs under it as before. The thread must hold none of the locks that come after the state lock.
class FrameProcessing {
  public:
    explicit FrameProcessing(const _DEVICE* h);
    ~FrameProcessing();
    FrameProcessing(const FrameProcessing&) = delete;
    FrameProcessing& operator=(const FrameProcessing&) = delete;

  private:
    CameraLocal* local_ = nullptr;
    std::optional<StateLockReleased> released_;
};

// For a caller that holds the state lock and is about to free, replace or change the frame path (a merge, a
// processing pass, a bitmap, a bad-pixel correction, the end of a worker): waits until no image of the camera is in
// processing in this process, the state lock let go meanwhile (every level; none of the locks after it may be held).
void wait_frame_path_idle(const _DEVICE* h);
// Whether an image of the camera is in processing in this process now, for a caller under the state lock that
// must not wait (a mode change that readies the next frame's blocks under the mode mutex leaves them then).
bool frame_path_in_processing(const CameraLocal& local);

// Test seam: called on the processing thread as a processing without the lock starts (kProcessing), and on a waiting
// thread each time it is about to wait for one (kWaiting), with the handle; nullptr clears it. The thread holds no
// level of the camera's state lock there, so the hook may block.
enum class FramePathEvent { kProcessing, kWaiting };
using FrameProcessingHook = void (*)(const _DEVICE* h, FramePathEvent event);
void set_frame_processing_hook(FrameProcessingHook hook);
