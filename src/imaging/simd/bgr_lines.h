// Lines of packed and planar BGR bitmaps from BGRA64 processed-frame rows (SSE2 bodies, exact tails).
#pragma once

#include <cstdint>

namespace tq::simd {

// Each writes `stride` output pixels: the first `cols` from the row `s` (B, G, R, A words a pixel), the rest 0.
// 8-bit outputs keep the low byte of the sample shifted right by `shift` (no saturation); 16-bit outputs the
// sample. Nothing outside the line's own output bytes is written.
void bgr24_line(const uint16_t* s, uint8_t* d, uint32_t cols, uint32_t stride, int shift);
void bgr48_line(const uint16_t* s, uint16_t* d, uint32_t cols, uint32_t stride);
void bgr24_planar_line(const uint16_t* s, uint8_t* r, uint8_t* g, uint8_t* b, uint32_t cols, uint32_t stride,
                       int shift);
void bgr48_planar_line(const uint16_t* s, uint16_t* r, uint16_t* g, uint16_t* b, uint32_t cols, uint32_t stride);

} // namespace tq::simd
