// C-level line copies of the frame updates: split, readout reordering, shading and bulk copies.
#pragma once

#include <cstddef>
#include <cstdint>

// The constant vectors of the shading kernels, built per call on the caller's stack.
struct tShadingConsts {
    alignas(16) uint16_t shaSatOff[8]; // 0x7010 in every word
    alignas(16) uint16_t shaSat[8];    // 0x7000 in every word
};
void fill_shading_consts(tShadingConsts& c);

// One line into the split layout (odd columns from destination + stride / 2); length = twice the width.
void xmmcpyColor(void* destination, const void* source, int stride, int length);
void xmmcpyColor8to16(void* destination, const void* source, int stride, int length);

// Two-output readout line into the split layout: group i of four words (p0 p1 p2 p3) puts p0 at even
// word i, p3 at even word N/2-1-i, p2 at odd word i and p1 at odd word N/2-1-i, the odd half starting at
// stride / 2 bytes (N = length / 2 pixels). The halves must not overlap (stride >= length).
void xmmcpyColor2CH_C(void* destination, const void* source, int stride, int length);
void xmmcpyColor2CH(void* destination, const void* source, int stride, int length);

// Four-output readout into a top line and its mirror line, each in the split layout (N = length / 4
// pixels per line): top p0, p4, p5, p1 and mirror p2, p6, p7, p3 as in the two-output form.
void xmmcpyColor4CH_C(void* first, void* second, const void* source, int stride, int length);
void xmmcpyColor4CH(void* first, void* second, const void* source, int stride, int length);

// A whole four-output frame (width x height words) rearranged in place into the linear layout through the
// scratch buffer (width x height words); answers the height rounded up to even (0 for height <= 0).
int xmmcpyColor4CHFI(void* scratch, void* frame, int width, int height);

// Shading correction into a separate destination (unity gain 16384), and in place (raw form, unity 4096).
void xmmcpyshading(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains, int bytes);
// Shading of one split-layout line in place: per sample ((in - offset) << 2) x gain >> 16, plus 16, clamped to
// 0..4095 (gain 16384 is unity); bytes a multiple of 64.
void xmmcpyColorShading(void* line, const int16_t* offsets, const int16_t* gains, int bytes);
void xmmcpyColorShadingRaw(void* line, const uint16_t* offsets, const int16_t* gains, int bytes);

void xmmcpy(void* destination, const void* source, size_t bytes);
