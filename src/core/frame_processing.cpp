// An image's processing without the camera state lock: the mark on the frame path, and the waits for its end.
#include "core/frame_processing.h"

#include <atomic>

namespace {

std::atomic<FrameProcessingHook> g_hook{nullptr};

// Waits, every level of the state lock let go, while the mark stands and `waits(mark)` holds.
template <typename Waits> void wait_while_marked(const _DEVICE* h, Waits waits) {
    CameraLocal* local = h ? camera_local(h) : nullptr;
    if (!local) return;
    while (local->frame_processing && waits(local->frame_processing)) {
        // The processing takes the lock back before it clears the mark: the wait lets go of it.
        StateLockReleased released(h);
        if (FrameProcessingHook hook = g_hook.load()) hook(h, FramePathEvent::kWaiting);
        WaitForSingleObject(local->frame_processing_done, INFINITE);
    }
}

} // namespace

FrameProcessing::FrameProcessing(const _DEVICE* h, FramePathUse use) {
    CameraLocal* local = h ? camera_local(h) : nullptr;
    if (!local || !local->frame_processing_done || MutexHeldLevels(local->context_mutex) == 0) return;
    // One processing at a time: a mark cleared by the first of two would let a free through under the second.
    wait_frame_path_idle(h);
    local_ = local;
    // Set and reset under the lock that the waiters read the mark under, before it is let go.
    local_->frame_processing = static_cast<int32_t>(use);
    ResetEvent(local_->frame_processing_done);
    released_.emplace(h);
    if (FrameProcessingHook hook = g_hook.load())
        hook(h, use == FramePathUse::kMerge ? FramePathEvent::kMerging : FramePathEvent::kProcessing);
}

FrameProcessing::~FrameProcessing() {
    if (!local_) return;
    released_.reset(); // the lock back, every level
    local_->frame_processing = 0;
    SetEvent(local_->frame_processing_done);
}

void wait_frame_path_idle(const _DEVICE* h) {
    wait_while_marked(h, [](int32_t) { return true; });
}

void wait_frame_merged(const _DEVICE* h) {
    wait_while_marked(h, [](int32_t mark) { return mark == static_cast<int32_t>(FramePathUse::kMerge); });
}

FieldMergeHold::FieldMergeHold(const _DEVICE* h) : local_(h ? camera_local(h) : nullptr) {
    if (local_ && local_->field_merges++ == 0 && local_->field_merges_done) ResetEvent(local_->field_merges_done);
}

FieldMergeHold::~FieldMergeHold() {
    if (local_ && --local_->field_merges == 0 && local_->field_merges_done) SetEvent(local_->field_merges_done);
}

void wait_field_merges_done(const _DEVICE* h) {
    CameraLocal* local = h ? camera_local(h) : nullptr;
    if (!local) return;
    for (;;) {
        wait_frame_merged(h);
        if (local->field_merges == 0 || !local->field_merges_done) return;
        // The merge ends under the lock: the wait lets go of it.
        StateLockReleased released(h);
        if (FrameProcessingHook hook = g_hook.load()) hook(h, FramePathEvent::kWaiting);
        WaitForSingleObject(local->field_merges_done, INFINITE);
    }
}

bool frame_path_in_processing(const CameraLocal& local) {
    return local.frame_processing != 0;
}

void set_frame_processing_hook(FrameProcessingHook hook) {
    g_hook.store(hook);
}
