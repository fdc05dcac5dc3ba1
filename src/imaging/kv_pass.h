// The kv processing pass and the window of a kv bitmap, shared by the live frame path and the offline raw-data
// path so that a saved frame converts into the live bitmap.
#pragma once

#include <cstdint>

#include "records/frame.h"
#include "tqcam/kv.h"

// Converts a kv frame into the processed frame (a CWKV, created or reused) by filter.format: 0 M16BGRA64, 1 and
// 2 C16BGRA64 (demosaic flag 0 and 4), 3 M16BW16 when `with_grey`; the bin ratio is binX / hDivisor of the
// frame (a divisor of 0 counts as 1). 0, 11 (another format, or frame values refused: the processed frame
// untouched) or 15 (the converter failed, or no processed frame afterwards).
int kv_convert(const KVFILTER& filter, uint32_t ce_black, uint32_t ce_white, const tFLWKV* frame, void*& processed,
               bool with_grey);

// Where the active area lies in a frame line and column: Horigin + Hdummy + HblackRight, and Vorigin x Fields.
struct tKvOrigin {
    uint32_t border;
    uint32_t vertical;
};

// The bitmap of a window of a kv processed frame: the factors (binX / hDivisor, binY / binYOut), the window
// (the whole processed frame, or the region at the active area's origin), then the bitmap stage. `scale`: the
// record's scale; `grey_bytes`: bytes per pixel of the 8-bit grey writers of a colour processed frame (1, or
// the 4 the offline path sizes them with). On success the frame number and the fields per frame are set.
// 0, 11, 15 or 36 as kv_bitmap.
int kv_window_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CWKV* cw, const tKvOrigin& origin, int bits,
                     uint32_t scale, uint32_t grey_bytes);
