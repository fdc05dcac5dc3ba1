// Bitmap allocators: the window of a processed frame, cut at its edges, and the caller's buffer for it.
#include <algorithm>
#include <cstdlib>

#include "imaging/bitmap_output.h"
#include "imaging/imaging_alloc.h"
#include "platform/platform.h"

namespace {

struct Window {
    uint32_t width;
    uint32_t height;
};

// The window at the bitmap's offsets on a processed frame of W x H pixels; 11 when it is empty.
int window_of(const KVGETBITMAP& bm, uint32_t W, uint32_t H, uint32_t width, uint32_t height, uint32_t scale,
              Window& out) {
    const uint32_t x = bm.dwOffsetX, y = bm.dwOffsetY;
    if (x >= W || y >= H || width / scale == 0 || height / scale == 0) {
        TQ_LOG(3, "chkBM: empty window %ux%u at %u,%u on %ux%u\n", width / scale, height / scale, x, y, W, H);
        return KV_ERR_INVALID_ARG;
    }
    out.width = std::min(width / scale, W - x);
    out.height = std::min(height / scale, H - y);
    return 0;
}

// A bitmap buffer above this is refused (15) rather than asked of the allocator: window geometry comes from
// timing texts and snapshot headers.
constexpr uint64_t kMaxBitmapBytes = uint64_t{256} << 20;

// Stores the geometry and replaces the buffer unless it already fits it. The buffer replaced is freed, or handed
// back through `replaced` when the caller still owns it; the new one is the reserve's block when that fits.
int size_bitmap(KVGETBITMAP& bm, uint32_t width, uint32_t height, uint32_t bytes_per_pixel, void** replaced,
                tBlockReserve* reserve) {
    const uint32_t stride = (width + 3) & ~3u;
    if (bm.pData && bm.dwWidth == width && bm.dwHeight == height && bm.dwStride == stride && bm.dwLines == height &&
        bm.dwBytesPerPixel == bytes_per_pixel)
        return 0;
    if (replaced)
        *replaced = bm.pData;
    else
        free(bm.pData);
    bm.pData = nullptr;
    bm.dwWidth = width;
    bm.dwHeight = height;
    bm.dwStride = stride;
    bm.dwLines = height;
    bm.dwBytesPerPixel = bytes_per_pixel;
    TQ_LOG(2, "GlobalAlloc in chkBM\n");
    const uint64_t bytes = bitmap_buffer_bytes(width, height, bytes_per_pixel);
    if (bytes <= kMaxBitmapBytes) {
        bm.pData = take_reserve(reserve, static_cast<size_t>(bytes));
        if (!bm.pData) bm.pData = bitmap_buffer_alloc(static_cast<size_t>(bytes));
    }
    if (!bm.pData) {
        TQ_LOG(5, "chkBM: no memory for a bitmap of %llu bytes\n", static_cast<unsigned long long>(bytes));
        return KV_ERR_NO_MEMORY;
    }
    return 0;
}

// The window on a kv-layout processed frame (its width and line count; the scale as the caller set it).
int raw_window(const KVGETBITMAP& bm, const CWKV* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
               Window& out) {
    if (!cw) return KV_ERR_NO_FRAME;
    if (bytes_per_pixel == 0) return KV_ERR_INVALID_ARG;
    return window_of(bm, cw->geometry.lineLength, cw->geometry.fieldLines, width, height, bm.dwScale ? bm.dwScale : 1,
                     out);
}

} // namespace

uint64_t bitmap_buffer_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
    const uint64_t stride = (uint64_t{width} + 3) & ~uint64_t{3};
    return stride * (uint64_t{height} + 2) * bytes_per_pixel;
}

int kbchkBM(KVGETBITMAP& bm, const CW* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel, void** replaced,
            tBlockReserve* reserve) {
    if (replaced) *replaced = nullptr;
    if (!cw) return KV_ERR_NO_FRAME;
    if (bytes_per_pixel == 0) return KV_ERR_INVALID_ARG;
    const uint32_t scale = bm.dwScale ? bm.dwScale : 1;
    // The processed frame's own extent: a row holds the line length divided by the bin ratio.
    const uint32_t W = static_cast<uint32_t>(std::max(cw->width, 0));
    const uint32_t H = static_cast<uint32_t>(std::max(cw->lines, 0));
    Window w;
    if (int rc = window_of(bm, W, H, width, height, scale, w)) return rc;
    bm.dwScale = scale;
    return size_bitmap(bm, w.width, w.height, bytes_per_pixel, replaced, reserve);
}

int chkBMRaw(KVGETBITMAP& bm, const CWKV* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
    Window w;
    if (int rc = raw_window(bm, cw, width, height, bytes_per_pixel, w)) return rc;
    return size_bitmap(bm, w.width, w.height, bytes_per_pixel, nullptr, nullptr);
}

int chkBM_90Raw(KVGETBITMAP& bm, const CWKV* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
    Window w;
    if (int rc = raw_window(bm, cw, width, height, bytes_per_pixel, w)) return rc;
    return size_bitmap(bm, w.height, w.width, bytes_per_pixel, nullptr, nullptr);
}
