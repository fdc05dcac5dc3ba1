// Scalar references of the pixel kernels, written from their per-pixel definitions. Same arguments and
// results as the kernels of the same names; tests and benchmarks link them, the libraries never do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/kernels.h"

namespace ref {

// The number of pixels is half the byte distance from destination to destination_end. Each 16 of
// them use 16 source bytes here, and 20, 24 and 28 in the 10, 12 and 14-bit forms.
void U8_16_x64(const void* source, void* destination, void* destination_end);
void U10_16_x64(const void* source, void* destination, void* destination_end);
void U12_16_x64(const void* source, void* destination, void* destination_end);
void U14_16_x64(const void* source, void* destination, void* destination_end);
// The frame pointer is the base of the frame, not of the current line: params->start gives the
// position. Each block turns 96 source bytes into 64 pixels, half of them in each half line.
void kvU12_16_x64(const void* source, void* frame, const KV_U12_16_PARAMS* params);
// The stride is in bytes and places the odd pixels at destination + stride / 2. The length counts
// the 16-bit output bytes.
void xmmcpyColor_x64(void* destination, const void* source, int stride, int length);
// The length still counts output bytes, so the source supplies one byte for each two of them.
void xmmcpyColor8to16_x64(void* destination, const void* source, int stride, int length);
// Left and right sensor outputs alternate in the source, and the right one runs backwards from the
// line's end.
void xmmcpyColor2CH(void* destination, const void* source, int stride, int length);
// The length is the total for both lines, and the same stride / 2 splits each of them.
void xmmcpyColor4CH(void* first, void* second, const void* source, int stride, int length);
// Offsets and gains hold one entry per pixel, whereas sat_off and sat are read at their first
// element. None of the four is checked for null, so they must be valid once bytes reaches 2.
void xmmcpyshading_x64(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains, int bytes,
                       const uint16_t* sat_off, const uint16_t* sat);
// Shades in place: the line is both source and destination.
void xmmcpyColorShading_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                            const uint16_t* sat_off, const uint16_t* sat);
// In place too, but the difference is shifted by 4 instead of 2, so the same gain has four times
// the effect.
void xmmcpyColorShadingRaw_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                               const uint16_t* sat_off, const uint16_t* sat);
// The two ranges must not overlap, as for memcpy.
void xmmcpy_x64(void* destination, const void* source, size_t bytes);

void CR16BGRA64_1_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                      int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params);
void CR16BGRA64_2_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                      int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params);

// The odd half line is found line_offset / 2 bytes after the source in the three KB16BGRA64 forms.
// One unit of params->count is 8 output pixels in each of them.
void KB16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void KB16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void KB16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
// From here on line_offset is the byte distance to the odd half itself. A unit of count is 16
// output pixels unbinned and 8 binned, so it covers 16 frame pixels in either case.
void KB16BW16_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void KB16BW16_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void KB16BW16_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
// The grey value is written to all four 16-bit channels, the fourth included.
void M16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void M16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
void M16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);

void CR64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
void CR64BGRA64_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
void C64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
void CR64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
void CR64BW16_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
void C64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
// The luminance of each colour pixel in the block and geometry of CR64BW8_x64 and CR64BW16_x64 (scale 1).
void luma8_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
void luma16_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
void KB16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
void KB16BWBMP16_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
void M16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
void C64BGRA32_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_COLOUR_PARAMS* params);
void C64BW8_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_GREY_PARAMS* params);

// Four sums are written to each output array, replacing its contents; odd_distance is in bytes.
void M16MEAN_x64(const void* even, int odd_distance, uint32_t* even_sums, uint32_t* odd_sums, int blocks);
// Adds to the sums, squares and counts in params, so the caller clears them before the first call.
// One line after the last band must be readable.
void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* params);
// Reads three bands of lines_per_band lines and overwrites the means and noises. The divisors
// block->DV must be filled in beforehand.
void kv_DarkSideInfo_x64(const void* line, int stride, int lines_per_band, KV_DARKSIDE_BLOCK* block);

} // namespace ref
