// Bayer sub-channel means over a rectangle of a 16-bit split-layout frame.
#pragma once

#include <cstdint>

#include "records/frame.h"

// The four sub-channel means (even line even column, even line odd column, odd line even column, odd line
// odd column; parities from the frame's line 0 and column 0) over lines y to y + height - 1 and the columns
// from x rounded up to a multiple of 16, width rounded down to a multiple of 16 of them. Each output is
// 2 x (sum of the line means of its parity) / height, the sub-channel mean when height is even.
// KB16MEAN: 0, or 11 (out unchanged) without a frame, for a width below 16, a height of 0, a window past the
// line length (pitch / 2) or the line count, or a pitch that is not a multiple of 32 bytes.
int KB16MEAN(const tFLW* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]);
// M16MEAN (kv frames, lines of 2 x lineLength bytes): 1, or 0 (out unchanged) in the same cases.
int M16MEAN(const tFLWKV* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]);
