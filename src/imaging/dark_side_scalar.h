// Statistics over split-layout frames in plain C++: the Bayer sub-channel means of a rectangle and the
// pair gathering of the dark-border columns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/frame_record.h"

// Means of the four Bayer sub-channels over a rectangle of a kb-layout frame: out = even line even column,
// even line odd column, odd line even column, odd line odd column. x is rounded up to a multiple of 16 and
// whole 16-column blocks are averaged. 0, or 11 (out unchanged) without a frame, for a width below 16, a
// height of 0, or a rectangle past the line pitch or the current field's line count.
int KB16MEAN(const tFLW* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]);

// Parameter block of the dark-border pair gathering. Every address sits in a 16-byte slot.
struct KB_DARKSIDE_ARRAY {
    float* array; // four floats per band, band b at float 4b; added to, so cleared by the caller
    uint64_t not_read;
};
struct KB_DARKSIDE_VECTOR {
    const float* vector; // four floats
    uint64_t not_read;
};
struct KB_DARKSIDE_PARAMS {
    uint32_t position[4]; // byte offset of each region into a half line (for even values, its first column)
    const uint16_t* line; // first line: the previous line of the first compared one
    uint64_t line_not_read;
    KB_DARKSIDE_ARRAY sums[4];    // per region: previous + current of the accepted pairs
    KB_DARKSIDE_ARRAY squares[4]; // per region: (previous - current)^2 of the accepted pairs
    KB_DARKSIDE_ARRAY counts[4];  // per region: accepted pairs
    KB_DARKSIDE_VECTOR limit;     // per column: a pair is accepted when its square is below the limit
    KB_DARKSIDE_VECTOR zero;      // four 0.0
    KB_DARKSIDE_VECTOR one;       // four 1.0
    uint32_t stride;              // bytes per line; the odd half starts at stride / 2
    uint32_t lines_per_band;
    uint32_t bands;
    uint32_t not_read;
};
static_assert(sizeof(KB_DARKSIDE_PARAMS) == 288);
static_assert(offsetof(KB_DARKSIDE_PARAMS, line) == 16);
static_assert(offsetof(KB_DARKSIDE_PARAMS, sums) == 32);
static_assert(offsetof(KB_DARKSIDE_PARAMS, squares) == 96);
static_assert(offsetof(KB_DARKSIDE_PARAMS, counts) == 160);
static_assert(offsetof(KB_DARKSIDE_PARAMS, limit) == 224);
static_assert(offsetof(KB_DARKSIDE_PARAMS, stride) == 272);

// Four regions of four adjacent columns each (the two words at the region's position in the even half and
// the two in the odd half: columns c, c + 1, c + 2, c + 3), lines_per_band line pairs per band over
// consecutive lines from the first one: per region, band and column the sum u + v, the square (u - v)^2 and
// the count of the pairs whose square is below the column's limit, in single precision.
extern "C" void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* params);
