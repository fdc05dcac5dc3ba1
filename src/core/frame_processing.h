// An image's processing without the camera state lock: the frame path kept for it, and the waits of the calls that
// would free, replace or change that path meanwhile.
#pragma once

#include <optional>

#include "core/context.h"

// What an image in processing does with the current frame: reads it (a conversion pass, a bitmap, a copy of the
// frame), or writes its lines (the placement of a merged field, whose record the merge made under the lock).
enum class FramePathUse { kRead = 1, kMerge = 2 };

// The processing of one image (a conversion pass, a bitmap, a copy of the frame, the placement of a merge's lines)
// run without the state lock. Made under the lock once the pass has read what it needs of the camera (the filter, the
// levels, the bitmap format; a merge's record and geometry): it marks the frame path of the handle's camera in this
// process as in processing and lets go of every level of the lock the thread holds; its end takes them back and
// clears the mark. While the mark stands the current frame is only read (kRead), or only written by the merge that
// set the mark (kMerge), and the processed frame with its block made ready (frame_reserve) and the bitmap's
// (bitmap_reserve) are the processing's: what would free, replace or change them waits (wait_frame_path_idle) or
// leaves them (frame_path_in_processing), and what reads the current frame's samples under the lock waits for a merge
// (wait_frame_merged). A null handle, or a camera without the mark's event, keeps the lock: the pass then runs under
// it as before. The thread must hold none of the locks that come after the state lock.
class FrameProcessing {
  public:
    explicit FrameProcessing(const _DEVICE* h, FramePathUse use = FramePathUse::kRead);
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
// For a caller that holds the state lock and reads the current frame's samples (a raw pixel, the means, a plane, a
// raw snapshot): waits as wait_frame_path_idle does, but only while a merge places its lines; a processing that reads
// the frame is not waited for.
void wait_frame_merged(const _DEVICE* h);
// A merge of a field into the camera's frame (the merge entry points) from its start, under the state lock, to the end
// of its placement, under the lock again: made before the merge's first wait that lets go of the lock (for an image in
// processing), so that it places the field it was handed. That field is, as a rule, the consumer's field copy, which a
// take or a look at the oldest unread field rewrites, and whose pixels may lie in the ring slot of the field taken
// last, which a take or an emptying of the queue lets the worker fill again: those wait for the merges under way
// (wait_field_merges_done) first. A null handle, or one whose camera this process has no record of, holds nothing.
class FieldMergeHold {
  public:
    explicit FieldMergeHold(const _DEVICE* h);
    ~FieldMergeHold();
    FieldMergeHold(const FieldMergeHold&) = delete;
    FieldMergeHold& operator=(const FieldMergeHold&) = delete;

  private:
    CameraLocal* local_ = nullptr;
};
// For a caller that holds the state lock and is about to rewrite the consumer's field copy or move the ring's read
// index (a take, a look at the oldest unread field, an emptying of the queue): waits until no merge is under way in
// this process for the camera, the state lock let go meanwhile (every level; none of the locks after it may be held).
// A merge placing its lines outside a FieldMergeHold (a test that calls a family's merge) is waited for as well.
void wait_field_merges_done(const _DEVICE* h);
// Whether an image of the camera is in processing in this process now, for a caller under the state lock that
// must not wait (a mode change that readies the next frame's blocks under the mode mutex leaves them then).
bool frame_path_in_processing(const CameraLocal& local);

// Test seam: called on the processing thread as a processing without the lock starts (kProcessing; kMerging for a
// merge's placement), and on a waiting thread each time it is about to wait for one or for a merge under way
// (kWaiting), with the handle;
// nullptr clears it. The thread holds no level of the camera's state lock there, so the hook may block.
enum class FramePathEvent { kProcessing, kWaiting, kMerging };
using FrameProcessingHook = void (*)(const _DEVICE* h, FramePathEvent event);
void set_frame_processing_hook(FrameProcessingHook hook);
