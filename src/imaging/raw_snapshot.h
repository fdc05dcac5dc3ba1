// Raw-data snapshot: a 1472-byte header (little-endian words) followed by the frame's 16-bit samples in the
// split layout and 4 spare bytes. Family 0 selects the kv layout of the header, any other family the kb layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/frame.h"
#include "tqcam/kv.h"

namespace raw {

constexpr size_t kHeaderBytes = 1472;
constexpr size_t kSpareBytes = 4;
constexpr uint32_t kVersion = 1;
// The largest frame of the library's cameras, with room: the biggest, the MT9J003's, holds about 10 M samples
// with its borders. A snapshot that declares more is no snapshot of theirs.
constexpr uint64_t kMaxPixels = uint64_t{1} << 24;
// The rows a mode has around its image beyond what the header counts (dark, gap and dummy rows below it): a
// family whose header does not tie its mode line count to its lines exactly keeps within these.
constexpr uint32_t kBorderLines = 64;
// The most fields a kb-layout frame is read out in: a frame record keeps three field records.
constexpr uint64_t kMaxFields = 3;

// Header offsets of both layouts.
constexpr size_t kSize = 0;
constexpr size_t kVersionWord = 4;
constexpr size_t kFamily = 8;
constexpr size_t kDarkStats = 136; // kb: the frame's 800 bytes of dark-border statistics
constexpr size_t kHorigin = 936;   // the camera's timing values
constexpr size_t kVorigin = 940;
constexpr size_t kHdummy = 944; // kv only
constexpr size_t kHblackRight = 948;
constexpr size_t kFields = 952;
constexpr size_t kGeometry = 960; // kv: the frame's 128-byte geometry block
// kb: the mode's dark-border layout (KBMODE_DSP), where the kv layout keeps its geometry block. Zero in snapshots
// of writers that do not keep it: their stored dark statistics then stand.
constexpr size_t kDarkLayout = 960;
constexpr size_t kInfo = 1088; // kv: the frame's 160-byte information block
static_assert(sizeof(KBMODE_DSP) == 72 && kDarkLayout + sizeof(KBMODE_DSP) <= kInfo);
constexpr size_t kPixelSlot = 1248;
constexpr size_t kFrameCounter = 1256;
constexpr size_t kFrameFlags = 1260; // the frame record's word after its frame counter
constexpr size_t kFilter = 1264;     // KVFILTER
constexpr size_t kCeBlack = 1456;
constexpr size_t kCeWhite = 1460;

// kb layout: 31 words of the current field record (offsets 12 to 132).
constexpr size_t kPixelFormat = 12; // opaque to the format: the field's pixel-format word (bits per sample)
constexpr size_t kRoiX = 16;
constexpr size_t kRoiWidth = 20;
constexpr size_t kRoiY = 24;
constexpr size_t kRoiHeight = 28;
constexpr size_t kBitDepth = 32;    // requested output bit depth
constexpr size_t kFamilyValue = 36; // the window's first column
constexpr size_t kOutWidth = 40;    // columns of the mode's output
constexpr size_t kFirstLine = 44;
constexpr size_t kOutLines = 48; // lines of the mode's output, its region's lines in whole pairs
constexpr size_t kSignificantBits = 52;
constexpr size_t kLines = 56;      // lines in the buffer: the frame's line count
constexpr size_t kFieldLines = 60; // lines of a field
constexpr size_t kCx = 64;
constexpr size_t kCy = 68;
constexpr size_t kFieldsPerFrame = 72;
constexpr size_t kBinX = 76;
constexpr size_t kBinY = 80;
constexpr size_t kRDO = 84;
constexpr size_t kMinLines = 88; // the mode's least height
constexpr size_t kSwBinX = 92;
constexpr size_t kSwBinY = 96;
constexpr size_t kLineLength = 100;   // mode line length in pixels (Htotal)
constexpr size_t kLineTotal = 104;    // mode line count (Vtotal): the lines the snapshot holds
constexpr size_t kSkippedLines = 108; // the mode's lines skipped before the frame
constexpr size_t kVblackT = 112;      // the mode's top black rows
constexpr size_t kVgapT = 116;        // and the gap rows after them
constexpr size_t kModeHorigin = 120;
constexpr size_t kModeVorigin = 124;
constexpr size_t kMosaic = 128;
constexpr size_t kPitch = 132; // bytes per line

// kv layout: words of the geometry block.
constexpr size_t kKvRoiX = kGeometry + offsetof(tKVBLOCK, roiX);
constexpr size_t kKvRoiWidth = kGeometry + offsetof(tKVBLOCK, roiWidth);
constexpr size_t kKvBinX = kGeometry + offsetof(tKVBLOCK, binX);
constexpr size_t kKvBinY = kGeometry + offsetof(tKVBLOCK, binY);
constexpr size_t kKvLineLength = kGeometry + offsetof(tKVBLOCK, lineLength);
constexpr size_t kKvRoiHeight = kGeometry + offsetof(tKVBLOCK, roiHeight);
constexpr size_t kKvFieldCount = kGeometry + offsetof(tKVBLOCK, fieldCount);
constexpr size_t kKvLines = kGeometry + offsetof(tKVBLOCK, fieldLines);
constexpr size_t kKvDivisor = kGeometry + offsetof(tKVBLOCK, hDivisor);
static_assert(kKvRoiX == 972 && kKvRoiHeight == 984 && kKvBinX == 988 && kKvBinY == 992 && kKvFieldCount == 996 &&
              kKvLineLength == 1016 && kKvLines == 1024 && kKvDivisor == 1028);

inline uint32_t get32(const uint8_t* header, size_t at) {
    uint32_t v;
    std::memcpy(&v, header + at, 4);
    return v;
}
inline void put32(uint8_t* header, size_t at, uint32_t v) {
    std::memcpy(header + at, &v, 4);
}

inline bool kb_layout(const uint8_t* header) {
    return get32(header, kFamily) != 0;
}

// Whether a kb-layout header that passed snapshot_geometry describes a byte per sample: a kh or kd raw readout of an
// 8-bit mode, its lines as the camera sent them. The offline conversions, means and shading read 16-bit samples.
bool byte_samples(const uint8_t* header);

// The 31 field-record words of a kb-layout frame (its current field record and its pitch) and the mode's
// dark-border layout into the header, and back into field record 0 and the pitch of a frame image.
void store_field_words(const tFLW& frame, const FLD& field, uint8_t* header);
void restore_field_words(const uint8_t* header, tFLW& frame);

// What a snapshot keeps of the camera it was taken from.
struct tCameraValues {
    int32_t family; // 0: the kv layout
    int32_t Horigin, Vorigin;
    int32_t Hdummy, HblackRight, Fields; // kv layout only
    KVFILTER filter;
    uint32_t ceBlack, ceWhite;
    uint64_t maxSamples; // the most samples a frame of the camera can hold
};

// Fills a zeroed header from the camera's values and its current frame (null: none; a tFLWKV for family 0) and
// answers the number of 16-bit samples the snapshot carries.
uint64_t fill_header(uint8_t* header, const tCameraValues& camera, const void* frame);

// With a snapshot pointer: a new snapshot of the frame (zeroed, 16-byte aligned, released with free) and its
// size in bytes. Without one: the upper bound of a snapshot's size for the camera. 0, or 15 with no memory.
int take_snapshot(const tCameraValues& camera, const void* frame, void** snapshot, uint32_t* size);

// The geometry a header describes, derived from it once: the loader sizes its copy, its frame image and every
// offline read by it.
struct tSnapshotGeometry {
    uint32_t pitch;      // bytes from one line to the next
    uint32_t lineLength; // samples of a line (kb layout: the mode line length; kv layout: the pitch in samples)
    uint32_t heldLines;  // lines the snapshot carries and the frame image holds (kb layout: the mode line count)
    uint32_t readLines;  // lines the loader copies from the block: those the header ties down (the rest stay zero)
    // Samples the snapshot carries after its header.
    uint64_t samples() const { return uint64_t{heldLines} * pitch / 2; }
    // Bytes of the snapshot block as the writer makes it, and the bytes the loader reads from one.
    uint64_t block_bytes() const { return kHeaderBytes + samples() * 2 + kSpareBytes; }
    uint64_t read_bytes() const { return kHeaderBytes + uint64_t{readLines} * pitch; }
};

// 0 with the header's geometry when every field that describes it agrees with every other and with the camera
// family's frames, else 38 (with a log line). The loading call carries no length: a field that sized a read on its
// own, or with one or two others that nothing else holds, would make a loader read past a block whose header lies
// in those words. So the sizes come from one geometry, and every word that describes it is held against it:
// - both layouts: the version rule; at most kMaxPixels samples;
// - kb layout, the line: the pitch is the line length's (twice it rounded up to 128 bytes; for a raw readout of the
//   kh and kd families, whose lines are not padded, the line's bytes: family_pitch in raw_snapshot.cpp), a multiple
//   of 4 bytes; the line length is the one the family's other width words give (family_line): a kd frame's region
//   and output width, a kf or kh frame's output and mode width, a kb frame's mode width after its left border and
//   its right black columns;
// - kb layout, the lines (family_lines): the frame's line count, the lines of its fields, its output and region
//   lines and the mode line count agree as the family's frames count them; the frame image holds the mode line
//   count, and the loader copies the lines they tie down (a kd frame's window, the frame's lines of the others);
//   8 to 14 bits per sample, software binning 1, 2, 3, 4 or 6 across and at least 1 down, and a dark-border layout
//   whose threshold and weights are finite single-precision numbers;
// - kb layout, the mode (set_kb_family_modes): the mode words of the header are those of a mode of one of the
//   library's models of its family: its width, height, fields, binning, readout word, least height, skipped lines,
//   top rows and origins, and its line length and line count; a kd frame's line length and line count are its
//   window's, which lies within the mode, or (older kd snapshots) the mode's line count. A family without a model
//   of the library (kg), or a mode no model of it has, is refused;
// - kv layout: the header carries the timing values of a kv camera, and its line length and line count are those
//   that camera's frames of the header's region, fields and vertical binning have (set_kv_frame_lines); a bin ratio
//   of at least 1.
// A header that passes may still come with a block cut short: the loader cannot tell.
int snapshot_geometry(const uint8_t* header, tSnapshotGeometry& geometry);

// What a kv-layout header holds of its camera's timing and of the request its frame was taken with.
struct tKvTiming {
    uint32_t Horigin, Vorigin, Hdummy, HblackRight, Fields; // the camera's timing values
    uint32_t roiHeight, fieldCount, binY;                   // the request's region height, fields and binning
};
// The line length and line count of the frames a kv camera with these timing values gives for that request; false
// when no kv camera has them. A kv frame's lines are its camera's whole lines and their count follows from the
// camera's timing, which the header does not carry whole: the camera catalogue hands the loader this lookup when the
// library starts (null: every kv-layout header is refused).
using KvFrameLines = bool (*)(const tKvTiming& timing, uint32_t& line_length, uint32_t& lines);
void set_kv_frame_lines(KvFrameLines lookup);
// The lookup handed down: false without one.
bool kv_frame_lines(const tKvTiming& timing, uint32_t& line_length, uint32_t& lines);

// The modes the library's models of a kb-layout family can be set to, as their timing texts give them and their
// family completes them: `visit` sees each mode until it answers true, and the lookup answers whether one did. A
// kb-layout header names its family, not its model, and describes its frame's size in a few words that nothing else
// in it holds; the mode its frame was taken in is the second description that every word must agree with. The camera
// catalogue hands the loader this lookup when the library starts (null: every kb-layout header is refused).
using KbModeVisit = bool (*)(const KBMODE& mode, const void* context);
using KbFamilyModes = bool (*)(int32_t family, KbModeVisit visit, const void* context);
void set_kb_family_modes(KbFamilyModes lookup);
// The lookup handed down (null: none), and a call of it: false without one.
KbFamilyModes kb_family_modes_lookup();
bool kb_family_modes(int32_t family, KbModeVisit visit, const void* context);

} // namespace raw
