// The kg images: the field record of a link block, the worker thread that fills the field ring from the link
// stream, the frame update with one-, two- and four-tap readout, and the bitmap of kg's window.
#pragma once

#include <cstdint>

#include "records/frame.h"
#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;

// CH_REV bits of a kg mode: how a data row holds the readout taps.
constexpr int32_t kKgTwoTap = 0x40;  // left tap in order, right tap reversed
constexpr int32_t kKgFourTap = 0x80; // a top line and its mirror line from the bottom

// Bytes after a kg field record's header.
constexpr uint64_t kKgFieldSpare = 128;

// Payload bytes of a block taken with `mode`: Htotal x lines per field x 2; 0 when Htotal, the lines or the
// field count is 0 (such a slot was never filled by a mode request).
uint64_t kg_payload_bytes(const tXMODE& mode);

// Prepares a ring slot's field record for the block whose leader is at `leader`: the record (made when
// missing or too small), the mode copy of the block's ring slot, frame number, flags, no packets and no pixels
// yet. 0, or 15 when the record cannot be had.
int kg_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const uint8_t* leader);

uint32_t kg_WorkerThread(void* device);

// Merges a field into the frame record: 0, 11 (no field, a field count of 0, a line of 0 or more than 2^20
// pixels), 10 (the frame lock held elsewhere: the record left alone), 15 (no memory, or a frame above 256 MiB:
// the record is released), 36 (a field whose pixels the transport has reused, or of a stopped acquisition).
int kg_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
// The update's placement of a field whose pixels are known to be readable (no check against the transport):
// the same answers but 36 only for a field without pixels.
int kg_place_field(_CAMERA* camera, tFLW*& frame, FLD* field);

// The bitmap of kg's window (the region offset by Horigin and Vorigin, the lower half's line offset added for
// a four-tap mode) or of the whole frame: 0, 11, 15, 36 as the kb bitmap.
int kg_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options);
