/* SSE2 pixel kernels: unpackers, line copies, bulk copy, frame bit lock, demosaic, level and bitmap kernels,
   with the parameter blocks they read. The kernels keep no state and return no status. */
#ifndef TQCAM_KERNELS_H
#define TQCAM_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "tq_export.h"

TQ_EXTERN_C_BEGIN

/* ---- Parameter blocks ---------------------------------------------------------------------------- */

/* kvU12_16_x64: 12-bit grouped packing straight into the split layout of a kv frame. */
typedef struct KV_U12_16_PARAMS {
    uint16_t xm[8];     /* 0x00FF in every word */
    uint16_t xml[8];    /* 0x000F in every word */
    uint16_t xmh[8];    /* 0x00F0 in every word */
    uint32_t half_line; /* H: bytes of one half line, equal to the frame width in pixels */
    uint32_t start;     /* O: byte offset of the first pixel in the linear layout (lines of 2H bytes) */
    uint32_t blocks;    /* N: 96-byte source blocks (64 pixels each) to unpack */
} KV_U12_16_PARAMS;
TQ_CHECK_SIZE(KV_U12_16_PARAMS, 60);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, xm, 0);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, xml, 16);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, xmh, 32);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, half_line, 48);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, start, 52);
TQ_CHECK_OFFSET(KV_U12_16_PARAMS, blocks, 56);

/* CR16BGRA64_1_x64 / CR16BGRA64_2_x64: coefficient tables of one colour pass. Every short table holds
   eight equal entries and every float table four; MBG and MRS hold four equal pairs per row. Values
   between the stages are Q14 numbers offset by 0xC000 (OR1, OG1, OB1). */
typedef struct CR16_DEMOSAIC_PARAMS {
    uint16_t KR1[8];      /* sharpening base gain of red, Q14 */
    uint16_t KG1[8];      /* sharpening base gain of green, Q14 */
    uint16_t KB1[8];      /* sharpening base gain of blue, Q14 */
    uint16_t KR2[8];      /* sharpening neighbour gain of red */
    uint16_t KG2[8];      /* sharpening neighbour gain of green */
    uint16_t KB2[8];      /* sharpening neighbour gain of blue */
    uint16_t OR1[8];      /* 0xC000 */
    uint16_t OG1[8];      /* 0xC000 */
    uint16_t OB1[8];      /* 0xC000 */
    int16_t KSR[8];       /* detail gain of red, Q14 */
    int16_t KSG[8];       /* detail gain of green, Q14 */
    int16_t KSB[8];       /* detail gain of blue, Q14 */
    int16_t MBG[3][8];    /* row w: (N[w][2], N[w][1]) four times, Q14 */
    int16_t MRS[3][8];    /* row w: (N[w][0], N[w][3]) four times, Q14 */
    int16_t SCL[8];       /* word 0: 13 + P, the shift back to Q15; words 1 to 7: 0 */
    int16_t FFF[8];       /* 0x4000, the constant 1.0 in Q14 */
    int16_t SAT4[8];      /* largest output value, 2^bits - 1 */
    float BQ[4];          /* luminance gamma: F * p * 2^T */
    float KQ[4];          /* F * q */
    float SQ[4];          /* o / 2^T */
    float D1[4];          /* 8192 * (1 - chroma gamma) */
    float DQ[4];          /* 8192 * chroma gamma * 2^T */
    uint8_t not_read[32]; /* 0x1A0 and 0x1B0: not read by the kernels */
    float KS[4];          /* 1 / 2^T, the smallest luminance gain */
    uint32_t Z55[4];      /* 0x0000FFFF each, the low-half mask */
} CR16_DEMOSAIC_PARAMS;
TQ_CHECK_SIZE(CR16_DEMOSAIC_PARAMS, 480);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KR1, 0x000);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KG1, 0x010);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KB1, 0x020);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KR2, 0x030);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KG2, 0x040);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KB2, 0x050);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, OR1, 0x060);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, OG1, 0x070);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, OB1, 0x080);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KSR, 0x090);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KSG, 0x0A0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KSB, 0x0B0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, MBG, 0x0C0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, MRS, 0x0F0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, SCL, 0x120);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, FFF, 0x130);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, SAT4, 0x140);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, BQ, 0x150);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KQ, 0x160);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, SQ, 0x170);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, D1, 0x180);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, DQ, 0x190);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, not_read, 0x1A0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, KS, 0x1C0);
TQ_CHECK_OFFSET(CR16_DEMOSAIC_PARAMS, Z55, 0x1D0);

/* Level kernels (KB16BGRA64_*, KB16BW16_*, M16BGRA64_*): one line of a split-layout frame. */
typedef struct LEVEL_PARAMS {
    uint16_t black[8];      /* CE black level, eight equal words */
    uint32_t multiplier[4]; /* level multiplier (0 to 32512) in the low half, 0 in the high half */
    int32_t count;          /* output units to produce */
    uint8_t not_read[12];
} LEVEL_PARAMS;
TQ_CHECK_SIZE(LEVEL_PARAMS, 48);
TQ_CHECK_OFFSET(LEVEL_PARAMS, black, 0);
TQ_CHECK_OFFSET(LEVEL_PARAMS, multiplier, 16);
TQ_CHECK_OFFSET(LEVEL_PARAMS, count, 32);
TQ_CHECK_OFFSET(LEVEL_PARAMS, not_read, 36);

/* Every bitmap block starts with the writer's three store masks (full, half, quarter); the kernels
   write exactly the bytes those masks select without reading them. */
typedef struct BITMAP_MASKS {
    uint8_t full[16];
    uint8_t half[16];
    uint8_t quarter[16];
} BITMAP_MASKS;
TQ_CHECK_SIZE(BITMAP_MASKS, 48);

/* CR64BGRA32_x64, CR64BGRA64_x64, C64BGRA32_x64. */
typedef struct BITMAP_BGRA_PARAMS {
    BITMAP_MASKS masks;
    uint32_t depth;       /* CR64BGRA32: bit depth (shift depth - 8); CR64BGRA64: 0; C64BGRA32: source line bytes */
    uint32_t scale;       /* 2 averages 2 x 2 blocks in C64BGRA32; every other value acts as 1 */
    uint32_t width;       /* output pixels per line */
    uint32_t height;      /* output lines */
    uint32_t pad;         /* zero bytes after each output line */
    uint32_t source_skip; /* bytes added to the source after each line */
} BITMAP_BGRA_PARAMS;
TQ_CHECK_SIZE(BITMAP_BGRA_PARAMS, 72);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, masks, 0);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, depth, 48);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, scale, 52);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, width, 56);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, height, 60);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, pad, 64);
TQ_CHECK_OFFSET(BITMAP_BGRA_PARAMS, source_skip, 68);

/* CR64BW8_x64, CR64BW16_x64, C64BW8_x64: the first (blue) sample of colour pixels. */
typedef struct BITMAP_GREY_COLOUR_PARAMS {
    BITMAP_MASKS masks;
    uint32_t shift[4];    /* shift count in shift[0] (the low 64 bits count), zero above */
    uint32_t second_line; /* bytes to the source line below (scale 2 only) */
    uint32_t scale;
    uint32_t width;
    uint32_t height;
    uint32_t pad;
    uint32_t source_skip;
} BITMAP_GREY_COLOUR_PARAMS;
TQ_CHECK_SIZE(BITMAP_GREY_COLOUR_PARAMS, 88);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, masks, 0);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, shift, 48);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, second_line, 64);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, scale, 68);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, width, 72);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, height, 76);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, pad, 80);
TQ_CHECK_OFFSET(BITMAP_GREY_COLOUR_PARAMS, source_skip, 84);

/* KB16BWBMP8_x64, KB16BWBMP16_x64, M16BWBMP8_x64: grey samples. */
typedef struct BITMAP_GREY_MONO_PARAMS {
    BITMAP_MASKS masks;
    uint32_t shift[4]; /* shift count in shift[0], zero above (M16BWBMP8_x64 always shifts by 4) */
    uint32_t width;
    uint32_t scale;
    uint32_t pad;
    uint32_t source_skip;
    uint32_t height;
} BITMAP_GREY_MONO_PARAMS;
TQ_CHECK_SIZE(BITMAP_GREY_MONO_PARAMS, 84);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, masks, 0);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, shift, 48);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, width, 64);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, scale, 68);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, pad, 72);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, source_skip, 76);
TQ_CHECK_OFFSET(BITMAP_GREY_MONO_PARAMS, height, 80);

/* C64BGRA32_90_x64: the window transposed into packed BGRA. */
typedef struct BITMAP_TRANSPOSED_COLOUR_PARAMS {
    BITMAP_MASKS masks;
    uint32_t source_line; /* bytes per source line */
    uint32_t scale;
    uint32_t width;       /* bitmap width: the window's line count */
    uint32_t height;      /* bitmap height: the window's column count */
    uint32_t pad;         /* not read */
    uint32_t unused;      /* not read */
    uint32_t output_line; /* bytes per bitmap line */
    uint32_t four_lines;  /* 4 x source_line */
    uint32_t eight_lines; /* 8 x source_line */
} BITMAP_TRANSPOSED_COLOUR_PARAMS;
TQ_CHECK_SIZE(BITMAP_TRANSPOSED_COLOUR_PARAMS, 84);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, masks, 0);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, source_line, 48);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, scale, 52);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, width, 56);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, height, 60);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, pad, 64);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, unused, 68);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, output_line, 72);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, four_lines, 76);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_COLOUR_PARAMS, eight_lines, 80);

/* C64BW8_90_x64: the first sample of the window transposed into 8-bit grey. */
typedef struct BITMAP_TRANSPOSED_GREY_PARAMS {
    BITMAP_MASKS masks;
    uint32_t shift[4];    /* shift count in shift[0], zero above */
    uint32_t source_line; /* bytes per source line */
    uint32_t scale;
    uint32_t width;         /* bitmap width: the window's line count */
    uint32_t height;        /* bitmap height: the window's column count */
    uint32_t unused;        /* not read */
    uint32_t output_line;   /* bytes per bitmap line */
    uint32_t three_lines;   /* 3 x source_line */
    uint32_t sixteen_lines; /* 16 x source_line */
} BITMAP_TRANSPOSED_GREY_PARAMS;
TQ_CHECK_SIZE(BITMAP_TRANSPOSED_GREY_PARAMS, 96);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, masks, 0);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, shift, 48);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, source_line, 64);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, scale, 68);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, width, 72);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, height, 76);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, unused, 80);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, output_line, 84);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, three_lines, 88);
TQ_CHECK_OFFSET(BITMAP_TRANSPOSED_GREY_PARAMS, sixteen_lines, 92);

/* ---- Unpack, line copy, bulk copy, frame lock ---------------------------------------------------- */

/* Grouped packing (16 pixels per group: the 16 high bytes, then the low bits) to right-aligned 16-bit
   pixels from destination to destination end; any pixel count; the source holds whole groups. */
TQ_API void U8_16_x64(const void* source, void* destination, void* destination_end);
TQ_API void U10_16_x64(const void* source, void* destination, void* destination_end);
TQ_API void U12_16_x64(const void* source, void* destination, void* destination_end);
TQ_API void U14_16_x64(const void* source, void* destination, void* destination_end);
/* 12-bit grouped packing into the split layout of a kv frame, 64 pixels per 96-byte block. */
TQ_API void kvU12_16_x64(const void* source, void* frame, const KV_U12_16_PARAMS* params);

/* One line into the split layout: even columns from the line start, odd columns from stride / 2.
   length: source bytes of the 16-bit line (twice the width; the 8-bit form reads width bytes). */
TQ_API void xmmcpyColor_x64(void* destination, const void* source, int stride, int length);
TQ_API void xmmcpyColor8to16_x64(void* destination, const void* source, int stride, int length);

/* Shading correction of 16-bit samples: clamp(((in - offset) << k) * gain >> 16 + 16, 0, 4095) through
   the constant vectors sat_off (0x7010 words) and sat (0x7000 words); k = 2 (unity 16384) or 4 for the
   raw form (unity 4096). */
TQ_API void xmmcpyshading_x64(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains,
                              int bytes, const uint16_t* sat_off, const uint16_t* sat);
TQ_API void xmmcpyColorShading_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                                   const uint16_t* sat_off, const uint16_t* sat);
TQ_API void xmmcpyColorShadingRaw_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                                      const uint16_t* sat_off, const uint16_t* sat);

/* Bulk copy with streaming stores; any byte count. */
TQ_API void xmmcpy_x64(void* destination, const void* source, size_t bytes);

/* Bit test-and-set on the bit string at word (bit n in 32-bit word n / 32): 1 when the bit was already
   set, 0 when this call set it (acquire). A negative bit number is never taken (answers 1). */
TQ_API int kb_Lock(void* word, int bit);
/* Clears the bit (release). */
TQ_API void kb_unLock(void* word, int bit);

/* Time-stamp counter, low 32 bits first. */
TQ_API void RDTSC_x64(uint64_t* result);

/* ---- Demosaic ------------------------------------------------------------------------------------ */

/* Two Bayer lines (RGGB phase, split layout) to two rows of 64-bit BGRA pixels.
   source: even half of line r; line_offset: half the line pitch; the kernel reads lines r - 2 to r + 4,
   in each half from one 16-byte block before the first group's columns to one block after the last's.
   stride: bytes from row r to row r + 1; after each group the destination advances by stride - pad.
   demosaic_mode 0 bilinear with sharpening, 1 detail transfer, 2/3 binning by 2, 4/5 as 0/1 on 14-bit
   samples. output_mode (CR16BGRA64_1_x64) 0 16 pixels per group, 1 pairs averaged, 6 as 0 times 4;
   other output modes write nothing. CR16BGRA64_2_x64 always bins three groups into one. */
TQ_API void CR16BGRA64_1_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                             int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params);
TQ_API void CR16BGRA64_2_x64(const void* source, void* destination, int line_offset, int stride, int pad, int groups,
                             int demosaic_mode, int output_mode, const CR16_DEMOSAIC_PARAMS* params);

/* ---- Level kernels: black, multiplier, optional binning by two --------------------------------------- */

/* line_offset: KB16BGRA64_*: the whole line pitch; KB16BW16_*: half the pitch; M16BGRA64_*: the frame
   width in pixels (the byte offset of the odd half). Each 16-pixel step reads one whole 16-byte block of
   each half; KB16BGRA64_0_x64 makes 8 pixels per count (an odd count ends half-way through a step),
   KB16BW16_0_x64 and M16BGRA64_0_x64 16, the binning kernels 8. A count below 1 writes nothing. */
TQ_API void KB16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void KB16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void KB16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void KB16BW16_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void KB16BW16_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void KB16BW16_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void M16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void M16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);
TQ_API void M16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params);

/* ---- Bitmap kernels --------------------------------------------------------------------------------- */

TQ_API void CR64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
TQ_API void CR64BGRA64_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
TQ_API void C64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* params);
TQ_API void CR64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
TQ_API void CR64BW16_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
TQ_API void C64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* params);
TQ_API void KB16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
TQ_API void KB16BWBMP16_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
TQ_API void M16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* params);
TQ_API void C64BGRA32_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_COLOUR_PARAMS* params);
TQ_API void C64BW8_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_GREY_PARAMS* params);

/* ---- Statistics: Bayer sub-channel sums and dark-border gathering ------------------------------------ */

/* kb_DarkSideInfo_x64: four border regions of four columns each. Every address sits in a 16-byte slot. */
typedef struct KB_DARKSIDE_ARRAY {
    float* array; /* four floats per band, band b at float 4b; added to, so cleared by the caller */
    uint64_t not_read;
} KB_DARKSIDE_ARRAY;
TQ_CHECK_SIZE(KB_DARKSIDE_ARRAY, 16);
typedef struct KB_DARKSIDE_VECTOR {
    const float* vector; /* four floats */
    uint64_t not_read;
} KB_DARKSIDE_VECTOR;
TQ_CHECK_SIZE(KB_DARKSIDE_VECTOR, 16);
typedef struct KB_DARKSIDE_PARAMS {
    uint32_t position[4]; /* byte offset of each region into a half line (for even values, its first column) */
    const uint16_t* line; /* first line: the previous line of the first compared one */
    uint64_t line_not_read;
    KB_DARKSIDE_ARRAY sums[4];    /* per region: previous + current of the accepted pairs */
    KB_DARKSIDE_ARRAY squares[4]; /* per region: (previous - current)^2 of the accepted pairs */
    KB_DARKSIDE_ARRAY counts[4];  /* per region: accepted pairs */
    KB_DARKSIDE_VECTOR limit;     /* per column: a pair is accepted when its square is below the limit */
    KB_DARKSIDE_VECTOR zero;      /* four 0.0 */
    KB_DARKSIDE_VECTOR one;       /* four 1.0 */
    uint32_t stride;              /* bytes per line; the odd half starts at stride / 2 */
    uint32_t lines_per_band;
    uint32_t bands;
    uint32_t not_read;
} KB_DARKSIDE_PARAMS;
TQ_CHECK_SIZE(KB_DARKSIDE_PARAMS, 288);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, position, 0);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, line, 16);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, sums, 32);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, squares, 96);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, counts, 160);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, limit, 224);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, zero, 240);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, one, 256);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, stride, 272);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, lines_per_band, 276);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, bands, 280);
TQ_CHECK_OFFSET(KB_DARKSIDE_PARAMS, not_read, 284);

/* kv_DarkSideInfo_x64: per band (three) and column (four), means and noise of the D (words 0-3), L (words
   4-7) and R (the last four words of a row) border samples. */
typedef struct KV_DARKSIDE_BLOCK {
    float B_D[3][4]; /* means */
    float B_L[3][4];
    float B_R[3][4];
    float N_D[3][4]; /* noise */
    float N_L[3][4];
    float N_R[3][4];
    float DV[4]; /* the divisor, rows per band, in every lane (set by the caller) */
    float D0[4]; /* scratch */
    float L0[4];
    float R0[4];
} KV_DARKSIDE_BLOCK;
TQ_CHECK_SIZE(KV_DARKSIDE_BLOCK, 352);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, B_D, 0);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, B_L, 48);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, B_R, 96);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, N_D, 144);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, N_L, 192);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, N_R, 240);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, DV, 288);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, D0, 304);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, L0, 320);
TQ_CHECK_OFFSET(KV_DARKSIDE_BLOCK, R0, 336);

/* Adds the 16-bit words of `blocks` 16-byte blocks from `even` into four 32-bit lane sums (lane k: words k
   and k + 4 of every block), the same for the blocks at even + odd_distance, and stores the two four-lane
   sums. Up to 32767 blocks per call the sums are exact; fewer than 1 block stores zero sums. */
TQ_API void M16MEAN_x64(const void* even, int odd_distance, uint32_t* even_sums, uint32_t* odd_sums, int blocks);

/* Pairs of vertically adjacent samples in four border regions over `bands` bands of lines: a pair whose
   squared difference is below the column's limit adds to the region's sums, squares and counts of the band. */
TQ_API void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* params);

/* Three bands of n rows from `line` (rows `stride` bytes apart): per band and border column the mean
   (sum / DV) and the noise sqrt(sum of squared row-to-row differences / (2 DV)), the band's first row
   compared with itself; single precision. */
TQ_API void kv_DarkSideInfo_x64(const void* line, int stride, int lines_per_band, KV_DARKSIDE_BLOCK* block);

TQ_EXTERN_C_END

#endif
