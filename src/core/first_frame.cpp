// The first frame's buffers made ready at the start of an acquisition: a fresh process otherwise takes every page
// of its merged frame, processed frame and bitmap as a fault inside its first image (a few thousand faults, the
// first image 3 to 15 times a steady one).
#include "core/first_frame.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/context.h"
#include "core/frame_processing.h"
#include "core/line_placement.h"
#include "imaging/bitmap_output.h"
#include "imaging/processed_frame.h"
#include "platform/bit_lock.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kLockWaitMs = 1000;
constexpr uint32_t kFilterGrey = 3; // the kb-layout filter format whose processed frame is grey

// The bitmap's bytes per pixel as the kb-layout bitmap stage chooses them for a full-colour or grey request.
uint32_t bitmap_bytes(const _CAMERA& camera) {
    const uint32_t sample = camera.filter.bits == 16 ? 2 : 1;
    if (camera.filter.format == kFilterGrey) return sample;
    return camera.iBitmapFormat == 0 ? 4 * sample : 3 * sample;
}

} // namespace

std::optional<tXMODE> newest_request(_CAMERA* camera, CameraLocal& local) {
    MutexGuard lock(local.mode_mutex, kLockWaitMs);
    if (!lock.held()) return std::nullopt;
    if (local.mode_list) return *local.mode_list->pPrev; // the circular list's tail
    const tXMODE& applied = camera->XModeRing[(camera->iXModeRing + kXModeRingSlots - 1) % kXModeRingSlots];
    if (applied.iSeq < 0) return std::nullopt;
    return applied;
}

void ready_first_frame(_DEVICE* h, _CAMERA* camera, const FirstFrameUse& use) {
    CameraLocal* local = camera_local(h);
    if (!local || !camera || camera->iModelFamily == kFamilyKV) return; // kv frames are sized by their fields
    const std::optional<tXMODE> request = newest_request(camera, *local);
    if (!request) return;
    const tXMODE& x = *request;
    const KBMODE& m = x.mode;
    // Cameras driven by the sensor abstraction layer merge and show the request's output window.
    const bool window = std::atomic_ref<int32_t>(camera->sal.handlers_set).load() != 0;
    const uint64_t frame_bytes = merged_frame_bytes(x, window);
    const uint32_t line_length = window ? x.dwOutWidth : static_cast<uint32_t>(std::max(m.Htotal, 0));
    const uint32_t lines = window ? x.dwOutLines : x.dwTotalLines;
    if (frame_bytes == 0 || m.swBinX == 0 || line_length == 0) return;

    MutexGuard context(local->context_mutex, kLockWaitMs);
    if (!context.held()) return;
    {
        // A block for the merged frame of a process that holds none (the merges take it under this lock); the
        // record itself is made by the first merge, so that no frame shows before one has been merged.
        BitLockGuard frame_lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (frame_lock.held() && !local->current_frame) ready_reserve(local->merged_reserve, frame_bytes);
    }
    // The processed frame when none is held (a stop releases it); the bitmap for a process that has made none of
    // the camera yet (one held is kept by the first image while its size still fits). An image in processing owns
    // both blocks until it is done: they are left to the first frame then.
    if (!use.processed || frame_path_in_processing(*local)) return;
    // A frame of the output window holds the window's lines alone, and its record says so (the converter sizes
    // by it); other frames hold the mode's line total when it is larger.
    const uint32_t held = window ? lines : std::max(lines, static_cast<uint32_t>(std::max(m.Vtotal, 0)));
    const uint64_t processed = processed_frame_bytes(line_length, m.swBinX, held, camera->filter.format);
    if (!local->processed_frame && processed && processed <= INT32_MAX)
        ready_reserve(local->frame_reserve, static_cast<size_t>(processed));
    if (local->bitmap_bytes_per_pixel) return;
    const uint32_t bytes_per_pixel = use.bitmap_bytes_per_pixel ? use.bitmap_bytes_per_pixel : bitmap_bytes(*camera);
    // The whole processed frame's bitmap: any window of at least half of it takes the block.
    const uint64_t bitmap = bitmap_buffer_bytes(line_length / m.swBinX, lines, bytes_per_pixel);
    if (bitmap && bitmap <= INT32_MAX) ready_reserve(local->bitmap_reserve, static_cast<size_t>(bitmap));
}
