// kb buffers made ready at a mode change: the new mode's first processed frame and bitmap.
#include <algorithm>

#include "ccd/kb.h"
#include "core/context.h"
#include "core/frame_processing.h"
#include "imaging/bitmap_output.h"
#include "imaging/processed_frame.h"
#include "platform/platform.h"

void kb_ready_frame_buffers(_DEVICE* h, _CAMERA* camera, const tXMODE& queued) {
    CameraLocal* local = camera_local(h);
    // The context lock only when it is free at once (or this thread holds it): a caller may hold the mode mutex
    // here (an exposure change re-applies its mode under it) while a reader of the mode request holds the context
    // lock and waits for the mode mutex, so waiting could stall both.
    MutexGuard context(local ? local->context_mutex : nullptr, 0);
    if (!context.held()) {
        TQ_LOG(2, "SetMode: context busy, the new mode's buffers are left to its first frame\n");
        return;
    }
    // A process that has not processed frames of the camera (one that reads raw frames only) gets nothing.
    if (local->processed_width == 0) return;
    // An image in processing owns the processed frame and the blocks made ready until it is done: the new mode's
    // blocks are left to its first frame.
    if (frame_path_in_processing(*local)) {
        TQ_LOG(2, "SetMode: an image is in processing, the new mode's buffers are left to its first frame\n");
        return;
    }
    const KBMODE& m = queued.mode;
    if (m.Htotal <= 0 || m.swBinX == 0) return;
    const uint32_t line_length = static_cast<uint32_t>(m.Htotal);
    const uint32_t width = line_length / m.swBinX;
    const uint32_t held = std::max(queued.dwTotalLines, static_cast<uint32_t>(std::max(m.Vtotal, 0)));
    const uint64_t frame_bytes = processed_frame_bytes(line_length, m.swBinX, held, camera->filter.format);
    if (frame_bytes == 0 || frame_bytes > INT32_MAX) return;
    const CW* cw = static_cast<const CW*>(local->processed_frame);
    if (cw && static_cast<uint64_t>(cw->allocated) >= frame_bytes) {
        release_reserve(local->frame_reserve); // the processed frame held fits the new mode
    } else if (!ready_reserve(local->frame_reserve, static_cast<size_t>(frame_bytes))) {
        TQ_LOG(3, "SetMode: no memory to make a processed frame of %llu bytes ready\n",
               static_cast<unsigned long long>(frame_bytes));
        return;
    }
    // The caller's bitmap keeps fitting while the frame keeps its shape (an exposure change, or the mode taken
    // again after the acquisition stopped); otherwise the whole frame's bitmap in the bytes per pixel of the last
    // one is made ready (a window of at least half of it takes it too).
    if (local->bitmap_bytes_per_pixel == 0) return;
    if (width == local->processed_width && queued.dwTotalLines == local->processed_lines) {
        release_reserve(local->bitmap_reserve);
        return;
    }
    const uint64_t bitmap_bytes = bitmap_buffer_bytes(width, queued.dwTotalLines, local->bitmap_bytes_per_pixel);
    if (bitmap_bytes > INT32_MAX) return;
    if (!ready_reserve(local->bitmap_reserve, static_cast<size_t>(bitmap_bytes)))
        TQ_LOG(3, "SetMode: no memory to make a bitmap of %llu bytes ready\n",
               static_cast<unsigned long long>(bitmap_bytes));
}
