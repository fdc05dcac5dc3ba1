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
// The rows a mode has around its image (dark, gap and dummy rows above and below it, and the few lines the families
// add): a snapshot's line count exceeds the frame's lines by the mode's lines outside the frame's output and at
// most these.
constexpr uint32_t kBorderLines = 64;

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
constexpr size_t kFirstLine = 44;
constexpr size_t kOutLines = 48; // lines of the mode's output, its region's lines in whole pairs
constexpr size_t kSignificantBits = 52;
constexpr size_t kLines = 56; // lines in the buffer: the frame's line count
constexpr size_t kCx = 64;
constexpr size_t kCy = 68;
constexpr size_t kFieldsPerFrame = 72;
constexpr size_t kBinX = 76;
constexpr size_t kBinY = 80;
constexpr size_t kRDO = 84;
constexpr size_t kSwBinX = 92;
constexpr size_t kSwBinY = 96;
constexpr size_t kLineLength = 100; // mode line length in pixels (Htotal)
constexpr size_t kLineTotal = 104;  // mode line count (Vtotal): the lines the snapshot holds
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
constexpr size_t kKvLines = kGeometry + offsetof(tKVBLOCK, fieldLines);
constexpr size_t kKvDivisor = kGeometry + offsetof(tKVBLOCK, hDivisor);
static_assert(kKvRoiX == 972 && kKvBinX == 988 && kKvBinY == 992 && kKvLineLength == 1016 && kKvLines == 1024 &&
              kKvDivisor == 1028);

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

// 0 when a loader may size its buffers and loops by the header, else 38 (with a log line): the version rule,
// then for the kb layout a pitch that is a multiple of 32 bytes and at least twice the mode line length, 1 to
// (mode line count) lines, a mode line count of at most the lines plus the mode's height beyond its output lines
// plus kBorderLines, 8 to 14 bits per sample, software binning 1, 2, 3, 4 or 6 across and at least 1 down, and a
// dark-border layout whose threshold and weights are finite single-precision numbers; for the kv layout a line
// length that is a multiple of 16 and at least 16, at least one line and a bin ratio of at least 1; and at most
// kMaxPixels samples. `pixels` receives the sample count.
// The loading call carries no length: these checks refuse a header whose fields disagree with each other or with
// any camera's frame, but the block must still hold the samples its header declares.
int check_header(const uint8_t* header, uint64_t& pixels);

} // namespace raw
