// Bitmap stage: sizing the caller's bitmap for a window of the processed frame, the writers of every output
// format, which writer serves a request, and the completion of a kb-layout bitmap.
#pragma once

#include <cstdint>
#include <cstring>

#include "imaging/imaging_alloc.h"
#include "records/frame.h"
#include "tqcam/kernels.h"
#include "tqcam/kv.h"

// ---- Allocators ------------------------------------------------------------------------------------------

// Size the bitmap for the window at its x and y offsets: width = requested width / scale, height likewise,
// cut at the processed frame's own width and line count. The buffer is replaced (zeroed, stride x (lines + 2)
// x bytes per pixel) when the geometry or the bytes per pixel change or there is none. Answers 0 (the bitmap
// has a buffer), 11 (an empty window: an offset at or past the edge, a zero size, or 0 bytes per pixel;
// nothing changed), 15 (no memory, or a buffer above 256 MiB: the old buffer is released, the new geometry
// stored, no buffer), 36 (no processed frame). With `replaced`, the old buffer is not released but handed back
// through it (null when none was), for a caller that works on a copy of its bitmap. With `reserve`, a new
// buffer is the reserve's block when that fits (see take_reserve).
int kbchkBM(KVGETBITMAP& bm, const CW* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
            void** replaced = nullptr, tBlockReserve* reserve = nullptr);
// Bytes of the buffer the allocators above give a bitmap of width x height pixels: rows of a multiple of four
// pixels, two spare rows.
uint64_t bitmap_buffer_bytes(uint32_t width, uint32_t height, uint32_t bytes_per_pixel);
int chkBMRaw(KVGETBITMAP& bm, const CWKV* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel);
// The transposed form: the bitmap is the window's line count wide and its column count high.
int chkBM_90Raw(KVGETBITMAP& bm, const CWKV* cw, uint32_t width, uint32_t height, uint32_t bytes_per_pixel);

// ---- Writers ---------------------------------------------------------------------------------------------

// Each writer converts the window (x and y offsets, width, height of the bitmap) into the bitmap's buffer and
// answers 1; 0 when there is no processed frame or buffer, when the processed frame is not of the form the
// writer reads, or when the bitmap's bytes per pixel are fewer than the writer's output needs. Nothing is read
// outside the processed frame's width and lines, nothing written past stride x lines x bytes per pixel.

// kb layout, colour processed frame (64-bit BGRA) and grey processed frame (16-bit).
int CR64BGRA32(KVGETBITMAP* bm, const CW* cw);
int CR64BGRA32_AMD(KVGETBITMAP* bm, const CW* cw); // the same writer, second entry point
int CR64BGRA64(KVGETBITMAP* bm, const CW* cw);
int CR64BGR24(KVGETBITMAP* bm, const CW* cw);
int CR64BGR48(KVGETBITMAP* bm, const CW* cw);
int CR64BGR24PL(KVGETBITMAP* bm, const CW* cw);
int CR64BGR48PL(KVGETBITMAP* bm, const CW* cw);
int CR64BW8(KVGETBITMAP* bm, const CW* cw);  // the first (blue) sample of each colour pixel
int CR64BW16(KVGETBITMAP* bm, const CW* cw); // the same, unshifted
// The luminance of each colour pixel (BT.601 weights, imaging/simd/luma.h): the grey images of a colour camera.
int CR64Y8(KVGETBITMAP* bm, const CW* cw);
int CR64Y16(KVGETBITMAP* bm, const CW* cw);
int KB16BWBMP8(KVGETBITMAP* bm, const CW* cw);
int KB16BWBMP16(KVGETBITMAP* bm, const CW* cw);

// kv layout. C64BGRA32 and C64BW8 average 2 x 2 blocks at scale 2 when every block lies inside the
// processed frame; every other scale, and every other kv writer, works at scale 1.
int C64BGRA32(KVGETBITMAP* bm, const CWKV* cw);
int C64BGRA64(KVGETBITMAP* bm, const CWKV* cw); // the samples unchanged, 8 bytes per pixel
int C64BW8(KVGETBITMAP* bm, const CWKV* cw);
int M16BWBMP8(KVGETBITMAP* bm, const CWKV* cw);
int M16BWBMP16(KVGETBITMAP* bm, const CWKV* cw); // the samples unchanged, 2 bytes per pixel
int C64BGRA32_90(KVGETBITMAP* bm, const CWKV* cw);
int C64BW8_90(KVGETBITMAP* bm, const CWKV* cw);

// The three store masks every bitmap kernel block starts with: full, half and quarter store.
inline void fill_bitmap_masks(BITMAP_MASKS& m) {
    std::memset(&m, 0, sizeof m);
    std::memset(m.full, 0xFF, 16);
    std::memset(m.half, 0xFF, 8);
    std::memset(m.quarter, 0xFF, 4);
}

// ---- Selection and completion ----------------------------------------------------------------------------

using KbBitmapWriter = int (*)(KVGETBITMAP*, const CW*);
using KvBitmapWriter = int (*)(KVGETBITMAP*, const CWKV*);

struct tKbBitmapChoice {
    KbBitmapWriter writer;
    uint32_t bytesPerPixel; // what the allocator sizes the bitmap with
};
struct tKvBitmapChoice {
    KvBitmapWriter writer;
    uint32_t bytesPerPixel;
    bool transposed; // sized with chkBM_90Raw
};

// Which writer serves a request on a kb-layout processed frame: bits per channel (8 or 16) and conversion
// format of the filter settings, bitmap format (0 BGRA, 1 BGR, 2 planar). 0, 11 (bits, format or bitmap
// format without a writer, or a processed frame of another form than the writer reads), 36 (no processed
// frame).
int kb_select_bitmap(const KVGETBITMAPOPT& opt, const CW* cw, int bits, uint32_t format, int32_t bitmap_format,
                     tKbBitmapChoice& out);
// The same for a kv-layout processed frame (grey and rotate options).
int kv_select_bitmap(const KVGETBITMAPOPT& opt, const CWKV* cw, int bits, tKvBitmapChoice& out);

// After the writer (kb layout): the frame number becomes the processed frame's frame word and the twenty
// frame-information values its dark statistics (entry 1 the black level). 0, or 36 without processed frame.
int kb_complete_bitmap(KVGETBITMAP& bm, const CW* cw);

// The whole stage for a window at the bitmap's offsets (the full-frame option: offsets 0, 0 and the whole
// processed frame): selection, sizing, writer and (kb) completion. 0, 11, 15 or 36 as above.
// `replaced` and `reserve` as for kbchkBM.
int kb_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CW* cw, int bits, uint32_t format,
              int32_t bitmap_format, uint32_t width, uint32_t height, void** replaced = nullptr,
              tBlockReserve* reserve = nullptr);
// `grey_bytes`: bytes per pixel the 8-bit grey writers of a colour processed frame (C64BW8, C64BW8_90) are sized
// with (the live path 1, the offline path 4).
int kv_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CWKV* cw, int bits, uint32_t width, uint32_t height,
              uint32_t grey_bytes = 4);
