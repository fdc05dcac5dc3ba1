// Frame-processing converters: 16-bit frames in the split layout into processed frames (CW), and the
// plans they convert by, which the tests read.
#pragma once

#include <cstdint>

#include "imaging/imaging_alloc.h"
#include "records/frame.h"
#include "tqcam/kernels.h"

// ---- Frame values ----------------------------------------------------------------------------------------

// What the kb-layout converters read of a frame record, checked once before any kernel runs.
struct tFrameValues {
    const FLD* field;    // the current field record
    int bits;            // depth nibble of the first field record, 8 to 14
    uint32_t lineLength; // Htotal: pixels per frame line
    uint32_t lines;      // line count (rows to convert)
    uint32_t held;       // max(mode line total, line count): the buffer holds two spare lines beyond these
    int bin;             // horizontal software binning (swBinX), at least 1
    int mosaic;
    uint32_t rdo;
};

// 0, or 11 with a log line when the frame cannot be converted: no pixels, a current-field index outside 0 to
// 2, a depth outside 8 to 14, a line length below 0 or above 2^26 or a pitch too small for it, a bin ratio of 0, or
// (for colour) a bin ratio other than 1, 2, 3, 4 or 6.
int read_frame_values(const tFLW& frame, bool colour, tFrameValues& v);

// Level multiplier of the grey conversions: full / (white - black) with the CE pair clamped to 0x3FFF, the
// difference taken unsigned; above 32512 gives 32512, not positive gives 0. full = 2^bits x 256 (kb frames)
// or 2^20 (kv frames, fixed 12-bit scale).
int32_t level_multiplier(double full, int32_t ce_black, int32_t ce_white);
uint16_t level_black(int32_t ce_black);

// ---- kb layout -------------------------------------------------------------------------------------------

struct tGreyPass {
    tFrameValues frame;
    int kernel;     // 0 no binning, 1 binning by two keeping the Bayer phase, 2 mono binning by two
    int width;      // CW pixels per row
    int stride;     // CW bytes per row, a multiple of 64
    int count;      // kernel units per row
    int lineOffset; // the kernel's line offset argument in bytes
    uint16_t black;
    int32_t multiplier;
};
// out_bytes: 8 (KB16BGRA64) or 2 (KB16BW16). 0 or 11.
int plan_grey_pass(const tFLW& frame, const tCCT& cct, int out_bytes, tGreyPass& p);

struct tColourPass {
    tFrameValues frame;
    int tableBits;     // depth the coefficient tables are built for (12 for a 14-bit frame)
    double tableBlack; // black level of the tables in data units (a quarter of the frame's for 14 bits)
    int step;          // 2 when the bin ratio is even
    int subBin;        // bin / step: 1, 2 or 3
    int width;         // CW pixels per row
    int stride;        // CW bytes per row, a multiple of 128
    bool thirds;       // CR16BGRA64_2_x64 (sub-bin 3), else CR16BGRA64_1_x64
    int groups;        // group count of each kernel call
    int pad;
    int demosaicMode;
    int outputMode;
};
int plan_colour_pass(const tFLW& frame, const tCCT& cct, tColourPass& p);

// Grey frames (or the raw mosaic as grey) to 64-bit BGRA / 16-bit grey: 1 converted, 0 null frame, 11 frame
// values refused (nothing converted, CW untouched), 15 allocation failed (cw null). A processed frame that must
// be replaced takes the reserve's block when it fits (see take_reserve).
int KB16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct);
int KB16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, tBlockReserve* reserve);
int KB16BW16(CW*& cw, const tFLW* frame, const tCCT& cct);
int KB16BW16(CW*& cw, const tFLW* frame, const tCCT& cct, tBlockReserve* reserve);
// Bayer frames through demosaic, colour matrix and gamma: 0 converted or null frame, 11, 15.
int CR16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, int startOneLineLater);
int CR16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, int startOneLineLater, tBlockReserve* reserve);

// Bytes of the processed-frame block that the converter of `format` (0 64-bit BGRA, 1 and 2 colour, 3 grey)
// allocates for frames of `line_length` pixels a line, horizontal bin ratio `bin` and `held` lines (the larger
// of the mode's line total and line count); 0 when such a frame would be refused.
uint64_t processed_frame_bytes(uint32_t line_length, uint32_t bin, uint32_t held, uint32_t format);

// The data pointer of a processed-frame block: the first 128-byte boundary at least kCwDataOffset bytes in.
uint16_t* cw_rows(void* block);

// ---- kv layout -------------------------------------------------------------------------------------------

struct tKvFrameValues {
    uint32_t width; // lineLength: pixels per line, lines follow each other without padding
    uint32_t lines;
    int bin;          // binX / hDivisor
    bool monoBinning; // readout word 1
};
// 0, or 11 with a log line: no pixels, a line length above 2^26, a bin ratio of 0 (or a divisor of 0), or
// (for colour) a bin ratio other than 1, 2, 3, 4 or 6.
int read_kv_frame_values(const tFLWKV& frame, bool colour, tKvFrameValues& v);

// 1 converted, 0 null frame or allocation failed, 11 frame values refused (CW untouched).
int M16BGRA64(CWKV*& cw, const tFLWKV* frame, const tCCT& cct);
int M16BW16(CWKV*& cw, const tFLWKV* frame, const tCCT& cct);
// 1.0 converted, 0.0 null frame or allocation failed, 11.0 frame values refused.
double C16BGRA64(CWKV*& cw, const tFLWKV* frame, const tCCT& cct);

// kv output width for a frame width and bin ratio at `bytes` per CW pixel.
uint32_t kv_output_width(uint32_t width, uint32_t bin, uint32_t bytes);
