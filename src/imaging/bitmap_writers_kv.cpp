// Bitmap writers of kv-layout processed frames (12-bit samples, rows without padding): BGRA, grey and the
// transposed outputs.
#include <algorithm>
#include <cstring>

#include "imaging/bitmap_output.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kKvShift = 4; // 12-bit samples to 8 bits

struct View {
    const uint8_t* src; // the window's first pixel
    uint32_t W, H;      // processed-frame width and lines
    uint32_t x, y;
    uint32_t bytes; // bytes per processed-frame pixel
};

bool view_of(const KVGETBITMAP* bm, const CWKV* cw, uint32_t pixel_word, uint32_t out_bytes, View& v) {
    if (!cw || !bm || !bm->pData || !cw->data) return false;
    if (cw->geometry.outBits != pixel_word || bm->dwBytesPerPixel < out_bytes) return false;
    v.W = cw->geometry.lineLength;
    v.H = cw->geometry.fieldLines;
    v.x = bm->dwOffsetX;
    v.y = bm->dwOffsetY;
    v.bytes = pixel_word == kKvColourPixelWord ? 8 : 2;
    v.src = reinterpret_cast<const uint8_t*>(cw->data);
    if (v.x < v.W && v.y < v.H) v.src += (size_t{v.y} * v.W + v.x) * v.bytes;
    return true;
}

// Pixels and lines of an upright window at scale 1, cut at the bitmap and the processed frame.
void cut(const KVGETBITMAP* bm, const View& v, uint32_t& w, uint32_t& h) {
    w = v.x < v.W ? std::min({bm->dwWidth, bm->dwStride, v.W - v.x}) : 0;
    h = v.y < v.H ? std::min({bm->dwHeight, bm->dwLines, v.H - v.y}) : 0;
}

// Scale 2 averages 2 x 2 blocks; it is used only when every block of the output lies inside the frame.
uint32_t scale_and_cut(const KVGETBITMAP* bm, const View& v, uint32_t& w, uint32_t& h) {
    if (bm->dwScale == 2) {
        const uint64_t w2 = std::min(bm->dwWidth, bm->dwStride), h2 = std::min(bm->dwHeight, bm->dwLines);
        if (v.x < v.W && v.y < v.H && v.x + 2 * w2 <= v.W && v.y + 2 * h2 <= v.H) {
            w = static_cast<uint32_t>(w2);
            h = static_cast<uint32_t>(h2);
            return 2;
        }
    }
    cut(bm, v, w, h);
    return 1;
}

void copy_info(KVGETBITMAP* bm, const CWKV* cw) {
    std::memcpy(bm->info, cw->info, sizeof bm->info);
}

int bgra(KVGETBITMAP* bm, const CWKV* cw, bool sixteen) {
    View v;
    const uint32_t out = sixteen ? 8 : 4;
    if (!view_of(bm, cw, kKvColourPixelWord, out, v)) return 0;
    uint32_t w, h, scale = 1;
    if (sixteen) {
        cut(bm, v, w, h);
    } else {
        scale = scale_and_cut(bm, v, w, h);
    }
    alignas(16) BITMAP_BGRA_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.depth = v.W * 8; // the source line in bytes (the line below, at scale 2)
    p.scale = scale;
    p.width = w;
    p.height = h;
    p.pad = (bm->dwStride - w) * out;
    p.source_skip = (v.W - w) * scale * 8;
    if (sixteen) {
        p.depth = 0;
        CR64BGRA64_x64(v.src, bm->pData, &p);
    } else {
        C64BGRA32_x64(v.src, bm->pData, &p);
        copy_info(bm, cw);
    }
    return 1;
}

// Grey processed frames: 8-bit (shifted, saturated) or the samples unchanged, always at scale 1.
int grey(KVGETBITMAP* bm, const CWKV* cw, bool sixteen) {
    View v;
    const uint32_t out = sixteen ? 2 : 1;
    if (!view_of(bm, cw, kKvGreyPixelWord, out, v)) return 0;
    uint32_t w, h;
    cut(bm, v, w, h);
    alignas(16) BITMAP_GREY_MONO_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.shift[0] = sixteen ? 0 : kKvShift;
    p.shift[1] = p.shift[2] = p.shift[3] = 0;
    p.width = w;
    p.scale = 1;
    p.pad = (bm->dwStride - w) * out;
    p.source_skip = (v.W - w) * 2;
    p.height = h;
    if (sixteen) {
        KB16BWBMP16_x64(v.src, bm->pData, &p);
    } else {
        M16BWBMP8_x64(v.src, bm->pData, &p);
        copy_info(bm, cw);
    }
    return 1;
}

// A transposed window: `lines` window lines (the bitmap's width), `cols` window columns (its height).
void transposed_cut(const KVGETBITMAP* bm, const View& v, uint32_t& lines, uint32_t& cols) {
    lines = v.y < v.H ? std::min({bm->dwWidth, bm->dwStride, v.H - v.y}) : 0;
    cols = v.x < v.W ? std::min({bm->dwHeight, bm->dwLines, v.W - v.x}) : 0;
}

} // namespace

int C64BGRA32(KVGETBITMAP* bm, const CWKV* cw) {
    return bgra(bm, cw, false);
}

int C64BGRA64(KVGETBITMAP* bm, const CWKV* cw) {
    return bgra(bm, cw, true);
}

int C64BW8(KVGETBITMAP* bm, const CWKV* cw) {
    View v;
    if (!view_of(bm, cw, kKvColourPixelWord, 1, v)) return 0;
    uint32_t w, h;
    const uint32_t scale = scale_and_cut(bm, v, w, h);
    alignas(16) BITMAP_GREY_COLOUR_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.shift[0] = kKvShift;
    p.shift[1] = p.shift[2] = p.shift[3] = 0;
    p.second_line = v.W * 8;
    p.scale = scale;
    p.width = w;
    p.height = h;
    p.pad = bm->dwStride - w;
    p.source_skip = scale * (v.W - w) * 8;
    C64BW8_x64(v.src, bm->pData, &p);
    copy_info(bm, cw);
    return 1;
}

int M16BWBMP8(KVGETBITMAP* bm, const CWKV* cw) {
    return grey(bm, cw, false);
}

int M16BWBMP16(KVGETBITMAP* bm, const CWKV* cw) {
    return grey(bm, cw, true);
}

// Transposed: the bitmap is the window's line count wide and its column count high; bitmap line y holds
// window column y from the top line down. Padding pixels stay as the allocation left them.
int C64BGRA32_90(KVGETBITMAP* bm, const CWKV* cw) {
    View v;
    if (!view_of(bm, cw, kKvColourPixelWord, 4, v)) return 0;
    uint32_t lines, cols;
    transposed_cut(bm, v, lines, cols);
    alignas(16) BITMAP_TRANSPOSED_COLOUR_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.source_line = v.W * 8;
    p.scale = 1;
    p.width = lines;
    p.height = cols;
    p.pad = (bm->dwStride - lines) * 4;
    p.unused = 0;
    p.output_line = bm->dwStride * 4;
    p.four_lines = 4 * p.source_line;
    p.eight_lines = 8 * p.source_line;
    C64BGRA32_90_x64(v.src, bm->pData, &p);
    copy_info(bm, cw);
    return 1;
}

int C64BW8_90(KVGETBITMAP* bm, const CWKV* cw) {
    View v;
    if (!view_of(bm, cw, kKvColourPixelWord, 1, v)) return 0;
    uint32_t lines, cols;
    transposed_cut(bm, v, lines, cols);
    alignas(16) BITMAP_TRANSPOSED_GREY_PARAMS p;
    fill_bitmap_masks(p.masks);
    p.shift[0] = kKvShift;
    p.shift[1] = p.shift[2] = p.shift[3] = 0;
    p.source_line = v.W * 8;
    p.scale = 1;
    p.width = lines;
    p.height = cols;
    p.unused = 0;
    p.output_line = bm->dwStride;
    p.three_lines = 3 * p.source_line;
    p.sixteen_lines = 16 * p.source_line;
    C64BW8_90_x64(v.src, bm->pData, &p);
    copy_info(bm, cw);
    return 1;
}
