// Field-to-frame merging shared by the kb and kf families: the frame record grown to the field's geometry,
// its header taken from the field, the field's lines placed by the layout, and the edge-column repair.
#pragma once

#include <cstdint>

#include "core/camera.h"
#include "records/frame.h"

struct _DEVICE;

// The bit of _CAMERA::dwFrameLock a merge holds while it changes the frame record, and how long it waits for it.
constexpr int kFrameLockBit = 2;
constexpr uint32_t kFrameLockMs = 100;

// How a merge writes a field line into the frame record.
enum class LineLayout {
    Split,       // even columns in the first half of the frame line, odd ones in the second
    Linear,      // columns in order
    SplitShaded, // split, then corrected by the shading planes' row of that frame line
    Split8,      // split from 8-bit source samples (corrected as SplitShaded when shading planes are given)
};

// Column pairs the edge repair overwrites when the camera asks for it: pair `left` (columns 2 left - 2 and
// 2 left - 1) takes the pair right of it, pair `right` (columns 2 right and 2 right + 1) the pair left of it.
// 0 names no pair.
struct EdgePairs {
    int64_t left = 0;
    int64_t right = 0;
};

// What tells one family's merge from another's.
struct FieldMerge {
    LineLayout layout = LineLayout::Split;
    const int16_t* offsets = nullptr; // shading planes (SplitShaded): one row of pitch / 2 words per frame line
    const int16_t* gains = nullptr;
    uint64_t first_line = 0;       // source lines of the field ahead of the image
    bool interleave = false;       // the fields of a frame interleave by their index; else each is a whole frame
    bool refuse_alternate = false; // fields of an alternate-readout mode are raw frames: KV_ERR_RAW_FRAME
    EdgePairs (*edges)(const _CAMERA& camera, const KBMODE& mode) = nullptr; // null: no column repair
    // A family whose pixels stay outside the field buffer (kd: in the transport's buffers, or unpacked) names
    // them here with the bytes readable there, and its image geometry: `line_width` samples a line and
    // `line_count` lines, which are also the frame's lines (the record holds two more). Null and 0: the field's
    // own pixels, its mode's line total, field lines and total lines.
    const uint8_t* pixels = nullptr;
    uint64_t pixel_bytes = 0;
    uint64_t line_width = 0;
    uint64_t line_count = 0;
    bool shade_gap_rows = false; // the shading corrects the gap rows too (also those filled with zeros)
};

// The frame header from a field (the caller holds the frame lock): field index, pitch, number, flags, packets,
// lost packets (moved from the field; its frame's first field starts the count) and the field's copy. Answers
// the field index.
uint32_t take_field(tFLW* frame, FLD* field, uint32_t pitch);

// Bytes of a frame record of `lines` lines of `width` pixels (split or linear), its header included.
uint64_t frame_record_bytes(uint64_t width, uint64_t lines);

// Bytes of the frame record a merge of the fields of request `x` makes: the mode's line length and line total, or
// (`output_window`: the families that merge the request's output window, as kd does) the output window's width
// and lines; 0 for a geometry no merge takes.
uint64_t merged_frame_bytes(const tXMODE& x, bool output_window);

// Fields per frame: a mode of 0 fields is taken as one.
uint32_t fields_per_frame(const KBMODE& m);

// Whether every frame line a merge of `field` writes lies below `lines`, whichever way its family places
// fields (interleaved by the field's index, or each a whole frame): shading planes of that many lines then
// cover the merge, the gap rows it fills beside the image included.
bool merge_within_lines(const _CAMERA& camera, const FLD& field, uint64_t lines);

// A merge's placement of the field's lines without the camera's state lock. While the scope lives, the merges of
// this thread into the frame of the handle's camera make the record and read what the placement needs of the camera
// (its geometry, the edge repair, the gap rows) under the lock, then let go of it for the placement, as an image in
// processing that writes the frame (FrameProcessing, FramePathUse::kMerge), and take it back for what follows. The
// merge entry points hold it around the family's merge, having waited for the frame path to be idle. A merge outside
// a scope (a test that calls a family's merge), and one whose pixels lie outside the field buffer (FieldMerge::pixels:
// the kd stream's transfers or unpack buffers, which a setter's restart of the stream under the lock may reuse),
// places its lines under the lock. Scopes are per thread; an inner one replaces the outer one until it ends.
class MergePlacement {
  public:
    explicit MergePlacement(const _DEVICE* h);
    ~MergePlacement();
    MergePlacement(const MergePlacement&) = delete;
    MergePlacement& operator=(const MergePlacement&) = delete;

  private:
    const _DEVICE* outer_;
};

// Merges `field` into the frame record (made or grown to the field's geometry under the frame lock; a record
// that cannot be had is released). Lines the record or the field buffer does not hold, and repair samples
// outside their half-line (split) or line (linear), are skipped. 0, or the status: no camera 20, a field
// without pixels 36, a line wider than 2^20 pixels or a shading merge without planes 11, the frame lock held
// elsewhere 10 (the record left alone), an alternate field refused 44, no memory 15.
int merge_field(_CAMERA* camera, tFLW*& frame, FLD* field, const FieldMerge& how);
