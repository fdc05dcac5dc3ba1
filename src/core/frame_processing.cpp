// An image's processing without the camera state lock: the mark on the frame path, and the waits for its end.
#include "core/frame_processing.h"

#include <atomic>

namespace {

std::atomic<FrameProcessingHook> g_hook{nullptr};

} // namespace

FrameProcessing::FrameProcessing(const _DEVICE* h) {
    CameraLocal* local = h ? camera_local(h) : nullptr;
    if (!local || !local->frame_processing_done || MutexHeldLevels(local->context_mutex) == 0) return;
    // One processing at a time: a mark cleared by the first of two would let a free through under the second.
    wait_frame_path_idle(h);
    local_ = local;
    // Set and reset under the lock that the waiters read the mark under, before it is let go.
    local_->frame_processing = 1;
    ResetEvent(local_->frame_processing_done);
    released_.emplace(h);
    if (FrameProcessingHook hook = g_hook.load()) hook(h, FramePathEvent::kProcessing);
}

FrameProcessing::~FrameProcessing() {
    if (!local_) return;
    released_.reset(); // the lock back, every level
    local_->frame_processing = 0;
    SetEvent(local_->frame_processing_done);
}

void wait_frame_path_idle(const _DEVICE* h) {
    CameraLocal* local = h ? camera_local(h) : nullptr;
    if (!local) return;
    while (local->frame_processing) {
        // The processing takes the lock back before it clears the mark: the wait lets go of it.
        StateLockReleased released(h);
        if (FrameProcessingHook hook = g_hook.load()) hook(h, FramePathEvent::kWaiting);
        WaitForSingleObject(local->frame_processing_done, INFINITE);
    }
}

bool frame_path_in_processing(const CameraLocal& local) {
    return local.frame_processing != 0;
}

void set_frame_processing_hook(FrameProcessingHook hook) {
    g_hook.store(hook);
}
