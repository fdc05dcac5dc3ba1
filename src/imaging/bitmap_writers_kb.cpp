// Bitmap writers of kb-layout processed frames: BGRA, packed and planar BGR, and grey outputs.
#include <algorithm>
#include <cstring>

#include "imaging/bitmap_output.h"
#include "imaging/simd/bgr_lines.h"
#include "imaging/simd/luma.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kColour = 8; // bytes per processed-frame pixel
constexpr uint32_t kGrey = 2;

// The window as a writer may touch it: cut at the bitmap's stride and lines and at the processed frame's
// width and lines.
struct View {
    const uint8_t* src; // the window's first pixel
    uint32_t w, h;      // pixels and lines to convert
    uint32_t W;         // processed-frame width
    size_t cwStride;    // bytes per processed-frame row
    int shift;          // sensor depth - 8
};

bool view_of(const KVGETBITMAP* bm, const CW* cw, uint32_t cw_bytes, uint32_t out_bytes, View& v) {
    if (!cw || !bm || !bm->pData || !cw->data) return false;
    const FLD* f = current_field(*cw);
    if (!f || f->dwOutBytesPerPixel != cw_bytes) return false;
    if (bm->dwBytesPerPixel < out_bytes) return false;
    if (cw->width < 0 || cw->lines < 0 || cw->stride < 0 ||
        static_cast<uint64_t>(cw->width) * cw_bytes > static_cast<uint64_t>(cw->stride))
        return false;
    const uint32_t W = static_cast<uint32_t>(cw->width), H = static_cast<uint32_t>(cw->lines);
    const uint32_t x = bm->dwOffsetX, y = bm->dwOffsetY;
    v.w = x < W ? std::min({bm->dwWidth, bm->dwStride, W - x}) : 0;
    v.h = y < H ? std::min({bm->dwHeight, bm->dwLines, H - y}) : 0;
    v.W = W;
    v.cwStride = static_cast<size_t>(cw->stride);
    v.src = reinterpret_cast<const uint8_t*>(cw->data);
    if (x < W && y < H) v.src += y * v.cwStride + size_t{x} * cw_bytes;
    v.shift = std::clamp(frame_depth(*cw) - 8, 0, 8);
    return true;
}

void set_frame_number(KVGETBITMAP* bm, const CW* cw) {
    bm->dwFrame = static_cast<uint32_t>(cw->currentField);
}

int bgra(KVGETBITMAP* bm, const CW* cw, bool sixteen) {
    View v;
    const uint32_t out = sixteen ? 8 : 4;
    if (!view_of(bm, cw, kColour, out, v)) return 0;
    alignas(16) BITMAP_BGRA_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.depth = sixteen ? 0 : static_cast<uint32_t>(v.shift + 8);
    p.scale = 1; // kb outputs are sized at scale 1 whatever the record says
    p.width = v.w;
    p.height = v.h;
    p.pad = (bm->dwStride - v.w) * out;
    p.source_skip = static_cast<uint32_t>(v.cwStride - size_t{v.w} * kColour);
    (sixteen ? CR64BGRA64_x64 : CR64BGRA32_x64)(v.src, bm->pData, &p);
    set_frame_number(bm, cw);
    return 1;
}

// Packed and planar BGR convert stride pixels per line: the pixels past the window's width carry the
// processed frame's next pixels, and zero where the processed frame ends.
template <typename Sample, bool Planar> int bgr(KVGETBITMAP* bm, const CW* cw) {
    View v;
    const uint32_t out = 3 * sizeof(Sample);
    if (!view_of(bm, cw, kColour, out, v)) return 0;
    const uint32_t stride = bm->dwStride;
    const size_t lines = bm->dwLines;
    const uint32_t x = bm->dwOffsetX;
    const uint32_t cols = x < v.W ? std::min(stride, v.W - x) : 0; // source pixels a line can give
    Sample* base = static_cast<Sample*>(bm->pData);
    for (uint32_t i = 0; i < v.h; ++i) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(v.src + i * v.cwStride);
        if constexpr (Planar) {
            Sample* r = base + i * size_t{stride};
            Sample* g = base + (i + lines) * stride;
            Sample* b = base + (i + 2 * lines) * stride;
            if constexpr (sizeof(Sample) == 1) {
                tq::simd::bgr24_planar_line(s, r, g, b, cols, stride, v.shift);
            } else {
                tq::simd::bgr48_planar_line(s, r, g, b, cols, stride);
            }
        } else {
            Sample* d = base + 3 * (size_t{i} * stride);
            if constexpr (sizeof(Sample) == 1) {
                tq::simd::bgr24_line(s, d, cols, stride, v.shift); // low byte of the shifted sample, no saturation
            } else {
                tq::simd::bgr48_line(s, d, cols, stride);
            }
        }
    }
    set_frame_number(bm, cw);
    return 1;
}

using GreyColourKernel = void (*)(const void*, void*, const BITMAP_GREY_COLOUR_PARAMS*);

// One sample of each colour pixel (the exported kernels), or its luminance: the same block and geometry.
int grey_from_colour(KVGETBITMAP* bm, const CW* cw, bool sixteen, bool luma) {
    View v;
    const uint32_t out = sixteen ? 2 : 1;
    if (!view_of(bm, cw, kColour, out, v)) return 0;
    alignas(16) BITMAP_GREY_COLOUR_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.shift[0] = sixteen ? 4 : static_cast<uint32_t>(v.shift);
    p.shift[1] = p.shift[2] = p.shift[3] = 0;
    p.second_line = static_cast<uint32_t>(8 * v.cwStride);
    p.scale = 1;
    p.width = v.w;
    p.height = v.h;
    p.pad = (bm->dwStride - v.w) * out;
    p.source_skip = static_cast<uint32_t>(v.cwStride - size_t{v.w} * kColour);
    const GreyColourKernel kernel =
        luma ? (sixteen ? tq::simd::luma16_bitmap : tq::simd::luma8_bitmap) : (sixteen ? CR64BW16_x64 : CR64BW8_x64);
    kernel(v.src, bm->pData, &p);
    std::memcpy(bm->info, cw->info, sizeof bm->info);
    if (luma || !sixteen) set_frame_number(bm, cw); // CR64BW16 alone leaves the frame number
    return 1;
}

int grey_from_mono(KVGETBITMAP* bm, const CW* cw, bool sixteen) {
    View v;
    const uint32_t out = sixteen ? 2 : 1;
    if (!view_of(bm, cw, kGrey, out, v)) return 0;
    alignas(16) BITMAP_GREY_MONO_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.shift[0] = static_cast<uint32_t>(v.shift);
    p.shift[1] = p.shift[2] = p.shift[3] = 0;
    p.width = v.w;
    p.scale = 1;
    p.pad = (bm->dwStride - v.w) * out;
    p.source_skip = static_cast<uint32_t>(v.cwStride - size_t{v.w} * kGrey);
    p.height = v.h;
    (sixteen ? KB16BWBMP16_x64 : KB16BWBMP8_x64)(v.src, bm->pData, &p);
    set_frame_number(bm, cw);
    return 1;
}

} // namespace

int CR64BGRA32(KVGETBITMAP* bm, const CW* cw) {
    return bgra(bm, cw, false);
}
int CR64BGRA32_AMD(KVGETBITMAP* bm, const CW* cw) {
    return bgra(bm, cw, false);
}
int CR64BGRA64(KVGETBITMAP* bm, const CW* cw) {
    return bgra(bm, cw, true);
}
int CR64BGR24(KVGETBITMAP* bm, const CW* cw) {
    return bgr<uint8_t, false>(bm, cw);
}
int CR64BGR48(KVGETBITMAP* bm, const CW* cw) {
    return bgr<uint16_t, false>(bm, cw);
}
int CR64BGR24PL(KVGETBITMAP* bm, const CW* cw) {
    return bgr<uint8_t, true>(bm, cw);
}
int CR64BGR48PL(KVGETBITMAP* bm, const CW* cw) {
    return bgr<uint16_t, true>(bm, cw);
}
int CR64BW8(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_colour(bm, cw, false, false);
}
int CR64BW16(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_colour(bm, cw, true, false);
}
int CR64Y8(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_colour(bm, cw, false, true);
}
int CR64Y16(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_colour(bm, cw, true, true);
}
int KB16BWBMP8(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_mono(bm, cw, false);
}
int KB16BWBMP16(KVGETBITMAP* bm, const CW* cw) {
    return grey_from_mono(bm, cw, true);
}
