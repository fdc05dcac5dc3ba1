// Grey bitmaps from colour processed frames as the luminance of each pixel (SSE2 bodies, exact tails).
#pragma once

#include <cstdint>

#include "tqcam/kernels.h"

namespace tq::simd {

// BT.601 luminance in Q15: Y = (kLumaR x R + kLumaG x G + kLumaB x B + 2^14) >> 15. The weights sum to 2^15, so
// a neutral pixel keeps its level exactly. Samples above 0x7FFF count as 0x7FFF (processed frames hold at most 14
// bits), which keeps every sum within a signed 32-bit lane.
constexpr int kLumaR = 9798, kLumaG = 19235, kLumaB = 3735;
constexpr uint16_t kLumaSampleMax = 0x7FFF;

// The block and the line walk of the exported grey-from-colour kernels (CR64BW8_x64, CR64BW16_x64) at scale 1
// (the scale and second-line fields are not read): 8-bit outputs take Y shifted right by the shift count and
// saturated to 255, 16-bit outputs Y itself. The alpha sample is not read.
void luma8_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p);
void luma16_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p);

} // namespace tq::simd
