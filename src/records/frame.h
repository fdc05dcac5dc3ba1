// The field, frame and processed-frame records shared by the family drivers, the core and the converters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/kbmode.h"
#include "records/txmode.h"

// ---- Mode request ---------------------------------------------------------------------------------------

// tXMODE, one mode request (a request-list node, an applied-mode ring entry, a field's mode copy), is
// declared with the mode engine's work areas.

// ---- kv mode block ---------------------------------------------------------------------------------------

// One of the kv family's two mode blocks (32 words), also the geometry block of its frame records and of
// its processed frames.
struct tKVBLOCK {
    double exposure; // seconds
    uint32_t mode;
    uint32_t roiX, roiWidth, roiY, roiHeight;
    uint32_t binX;
    uint32_t binY;
    uint32_t fieldCount;
    uint32_t pixelBits; // 12
    uint32_t mosaic;
    uint32_t readout; // 1: mono binning
    uint32_t word13;
    uint32_t lineLength; // pixels per line, also the line pitch in pixels; a processed frame's width
    uint32_t firstLine;
    uint32_t fieldLines; // frame records: the frame's line count
    uint32_t hDivisor;   // binX / hDivisor is the horizontal bin ratio
    uint32_t binYOut;
    uint32_t outBits; // processed frames: pixel-size word, 32 colour (8 bytes per pixel), 2 grey
    uint32_t outMosaic;
    uint32_t fieldNumber;
    uint32_t reserved[10];
};
static_assert(sizeof(tKVBLOCK) == 128);
static_assert(offsetof(tKVBLOCK, mode) == 8);
static_assert(offsetof(tKVBLOCK, binX) == 28);
static_assert(offsetof(tKVBLOCK, mosaic) == 44);
static_assert(offsetof(tKVBLOCK, readout) == 48);
static_assert(offsetof(tKVBLOCK, lineLength) == 56);
static_assert(offsetof(tKVBLOCK, fieldLines) == 64);
static_assert(offsetof(tKVBLOCK, hDivisor) == 68);
static_assert(offsetof(tKVBLOCK, outBits) == 76);
static_assert(offsetof(tKVBLOCK, fieldNumber) == 84);

// ---- Field record ----------------------------------------------------------------------------------------

// The header of a field buffer (its pixels follow in the same allocation). The core copies it whole; frame
// records and processed frames keep three copies.
struct FLD {
    uint16_t* data;      // first pixel, 64-byte aligned, after the header
    void* altData;       // families that leave data in the transport buffer point here
    int32_t frameNumber; // from the field's first packet
    uint32_t flags;      // flags byte of the first packet: bits 0-3 bits per pixel, bit 7 first of transfer
    int32_t packets;     // packets unpacked
    int32_t capacity;    // bytes of the allocation
    union {
        tXMODE mode;      // kb, kf, kh, kd: the applied request the field was taken with
        tKVBLOCK kvBlock; // kv: the mode block of the field's half, fieldNumber set
    };
    double timestamp;            // host seconds
    int32_t lostPackets;         // moved into the frame record by the merge
    uint32_t dwPixelFormat;      // low 4 bits: bits per sample (8 to 14), set when the field starts; kUnpaddedLines
    uint32_t dwOutBytesPerPixel; // processed-frame copies only: 8 colour, 2 grey
    uint32_t dwInputLevels;      // kd: levels of the digital inputs when the field was taken (4 bits)
    uint8_t reserved[1280 - 952];
};
static_assert(sizeof(FLD) == 1280, "a field record is the core's 1280-byte field copy");
static_assert(offsetof(FLD, frameNumber) == 16);
static_assert(offsetof(FLD, flags) == 20);
static_assert(offsetof(FLD, capacity) == 28);
static_assert(offsetof(FLD, mode) == 32);
static_assert(offsetof(FLD, kvBlock) == 32);
static_assert(offsetof(FLD, timestamp) == 928);
static_assert(offsetof(FLD, lostPackets) == 936);
static_assert(offsetof(FLD, dwPixelFormat) == 940);
static_assert(offsetof(FLD, dwOutBytesPerPixel) == 944);
static_assert(offsetof(FLD, dwInputLevels) == 948);

// dwPixelFormat of a frame record's field copy: the record keeps the field's lines as the camera sent them, one
// after the other with no padding, so that its pitch is a line's bytes (a kh or kd raw readout). A raw-data snapshot
// carries the mark with the field's words, and its loader holds such a snapshot's pitch to the unpadded line.
constexpr uint32_t kUnpaddedLines = 0x10000;

// ---- Dark-border statistics ------------------------------------------------------------------------------

// One border group of four columns (left dark, left black, right black, right dark): per pass and column the
// pair sums and pair counts, each followed by an array the statistics leave as they are.
struct tDarkGroup {
    float sums[3][4];
    float reserved0[3][4];
    float counts[3][4];
    float reserved1[3][4];
};
// The block a frame record and a processed frame carry (their darkStats): black level, dark mean, dark
// noise and black noise in data units, then the four groups.
struct tDarkStats {
    double blackLevel;
    double darkMean;
    double darkNoise;
    double blackNoise;
    tDarkGroup groups[4];
};
static_assert(sizeof(tDarkStats) == 800, "the dark-border block");
static_assert(offsetof(tDarkStats, groups) == 32);

// ---- Frame records ---------------------------------------------------------------------------------------

// A finished 16-bit frame (kb layout: kb, kf, kh, kd and kg families). Lines are in the split layout at a
// pitch that is a multiple of 128 bytes; the buffer holds max(mode line total, line count) + 2 lines with at
// least 64 bytes before line 0 and after the last line, which the converters may read.
struct tFLW {
    uint16_t* data;        // line 0
    int32_t frameWord;     // frame number of the field merged last
    uint32_t flags;        // flags of that field
    int32_t packets;       // packets unpacked of that field
    int32_t capacity;      // bytes of the allocation
    int32_t currentField;  // index into fields (0 to 2) of the record describing the frame
    uint32_t pitch;        // bytes per line
    FLD fields[3];         // copies of the headers of the last fields merged with index 0, 1, 2
    uint8_t info[160];     // frame information block (the family's)
    double darkStats[100]; // dark-border statistics (a tDarkStats); [0] is the black level in data units
    double blackLevel;     // as merged
    uint32_t lostPackets;  // 0 when every packet of the frame arrived
    uint8_t familyTail[132];
};
static_assert(sizeof(tFLW) == 4976, "the frame record's size");
static_assert(offsetof(tFLW, frameWord) == 8);
static_assert(offsetof(tFLW, flags) == 12);
static_assert(offsetof(tFLW, currentField) == 24);
static_assert(offsetof(tFLW, pitch) == 28);
static_assert(offsetof(tFLW, fields) == 32);
static_assert(offsetof(tFLW, info) == 32 + 3 * 1280);
static_assert(offsetof(tFLW, darkStats) == 4032);
static_assert(offsetof(tFLW, blackLevel) == 4832);
static_assert(offsetof(tFLW, lostPackets) == 4840);
static_assert(sizeof(tFLW::darkStats) == sizeof(tDarkStats));

// Whether a record's block holds `lines` lines of `pitch` bytes from line 0 on, the two spare lines after them and
// the 64 bytes after those, which the converters may read. A merge grows the block to its own geometry, while the
// readers size their reads by the record's mode copy, which comes from a mode request. A record whose lines lie
// outside its own allocation (a raw frame left in the stream's buffers) is not judged here.
inline bool frame_holds_lines(const tFLW& frame, uint64_t lines, uint64_t pitch) {
    const auto* block = reinterpret_cast<const uint8_t*>(&frame);
    const auto* data = reinterpret_cast<const uint8_t*>(frame.data);
    if (frame.capacity <= 0 || data < block || data >= block + frame.capacity) return true;
    const uint64_t room = static_cast<uint64_t>(block + frame.capacity - data);
    return room >= 64 && lines + 2 <= (room - 64) / (pitch ? pitch : 1);
}

// The kv family's frame record: lines of lineLength samples without padding, the odd half of a line starting
// lineLength bytes in. Same size as the kb record, so one frame image serves both.
struct tFLWKV {
    uint16_t* data;
    int32_t frameWord; // field number of the field merged last
    uint32_t flags;
    int32_t packets;
    int32_t capacity;  // bytes of the allocation
    tKVBLOCK geometry; // the field's mode block; fieldLines holds the frame's line count
    double info[20];   // border statistics (positions 1 to 20 at [0] to [19])
    int32_t currentField;
    FLD fields[3];
    uint8_t familyTail[672];
    double blackLevel; // the R level of the border statistics, where the core reads a frame's black level
    uint8_t familyTail2[136];
};
static_assert(sizeof(tFLWKV) == 4976, "the kv frame record's size");
static_assert(offsetof(tFLWKV, capacity) == offsetof(tFLW, capacity));
static_assert(offsetof(tFLWKV, blackLevel) == offsetof(tFLW, blackLevel));
static_assert(offsetof(tFLWKV, geometry) == 24);
static_assert(offsetof(tFLWKV, info) == 152);
static_assert(offsetof(tFLWKV, currentField) == 312);
static_assert(offsetof(tFLWKV, fields) == 320);

// Position 6 of the kv border statistics, the R level: the black level of the kv colour conversion.
constexpr int kKvBlackLevelInfo = 5;

// ---- Colour state of a pass -----------------------------------------------------------------------------

// What one processing pass hands to the colour conversion (built on the caller's stack).
struct tCCT {
    double gain_r; // white-balance gains
    double gain_g;
    double gain_b;
    double sharpness;    // demosaic sharpening (-4 to 4 through the public interface)
    double matrix[4][4]; // user colour matrix, row-major; column 3 is an offset in full-scale units
    double gamma_y;      // luminance gamma exponent; 1.0 and above means no gamma
    double gamma_c;      // how far the chroma follows the luminance gamma gain, 0 to 1
    int32_t bin_ratio;   // horizontal software binning of the frame
    int32_t cw_bytes_per_pixel;
    int32_t ce_black; // CE pair of the grey conversions
    int32_t ce_white;
    int32_t demosaic_flag; // 0 bilinear, 4 detail transfer
};

// ---- Processed frames ------------------------------------------------------------------------------------

// Both layouts: a header, then rows from the first 128-byte boundary at least kCwDataOffset bytes into the
// block; the block is rows plus kCwSlack bytes.
constexpr size_t kCwDataOffset = 5184;
constexpr size_t kCwSlack = 5440;

// Processed frame, kb layout: rows of 64-bit BGRA (colour) or 16-bit grey at a stride that is a multiple of
// 128 (colour) or 64 (grey) bytes.
struct CW {
    uint16_t* data;    // row 0
    int32_t frameWord; // the frame record's frame word
    uint8_t info[160]; // the frame's information block (grey conversions only)
    FLD fields[3];     // the frame's field records; the current one carries dwOutBytesPerPixel
    int32_t currentField;
    int32_t stride;    // bytes per row
    tCCT cct;          // the pass's colour state
    int32_t width;     // pixels per row
    int32_t lines;     // rows written
    int32_t allocated; // bytes of the whole block
    double darkStats[100];
};
static_assert(offsetof(CW, frameWord) == 8);
static_assert(offsetof(CW, info) == 12);
static_assert(offsetof(CW, fields) == 176);
static_assert(offsetof(CW, currentField) == 176 + 3 * 1280);
static_assert(offsetof(CW, stride) == 4020);
static_assert(offsetof(CW, cct) == 4024);
static_assert(offsetof(CW, width) == 4024 + sizeof(tCCT));
static_assert(offsetof(CW, darkStats) == 4240);
static_assert(sizeof(CW) == 5040 && sizeof(CW) <= kCwDataOffset);

// Processed frame, kv layout: rows of geometry.lineLength pixels without padding.
struct CWKV {
    uint16_t* data;
    int32_t frameWord;
    uint32_t reserved0;
    tKVBLOCK geometry; // lineLength: processed width; outBits: pixel-size word; hDivisor set to binX
    double info[20];   // the frame's border statistics
};
static_assert(offsetof(CWKV, geometry) == 16);
static_assert(offsetof(CWKV, info) == 144);
static_assert(sizeof(CWKV) == 304);

constexpr uint32_t kKvColourPixelWord = 32;
constexpr uint32_t kKvGreyPixelWord = 2;

// ---- Reading the records ---------------------------------------------------------------------------------

// The field record describing a frame, or null when its index is outside 0 to 2.
inline const FLD* current_field(const tFLW& f) {
    return f.currentField >= 0 && f.currentField < 3 ? &f.fields[f.currentField] : nullptr;
}
inline const FLD* current_field(const CW& cw) {
    return cw.currentField >= 0 && cw.currentField < 3 ? &cw.fields[cw.currentField] : nullptr;
}
// Bits per sample: the depth nibble of the first field record.
inline int frame_depth(const tFLW& f) {
    return static_cast<int>(f.fields[0].dwPixelFormat & 15);
}
inline int frame_depth(const CW& cw) {
    return static_cast<int>(cw.fields[0].dwPixelFormat & 15);
}
