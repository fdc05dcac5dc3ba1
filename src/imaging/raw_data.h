// The offline raw-data state of this process (one loaded snapshot: its header copy, its frame image and the
// processed frame of the last offline pass) and the kb-layout branches of the raw-data calls. The state has no
// lock: the offline calls are made from one thread at a time.
#pragma once

#include <cstdint>

#include "records/frame.h"
#include "tqcam/kv.h"

// ---- Loaded state ----------------------------------------------------------------------------------------

bool raw_loaded();
// The loaded header copy (1472 bytes); null when nothing is loaded.
uint8_t* raw_header();
// The frame image rebuilt from the header: kb layout (field index 0) or kv layout, whose data pointer is the
// loader's pixel copy (64 zeroed bytes before line 0, two zeroed spare lines and 64 bytes after the frame).
tFLW* raw_frame();
tFLWKV* raw_kv_frame();
// The processed frame of the last offline pass (CW or CWKV by the layout), or null.
void*& raw_processed();
// Frees the processed frame, the pixel copy and the header copy.
void raw_unload();

// The loaded frame's samples as lines: the shading planes must have exactly this width and these lines.
struct tRawGeometry {
    uint8_t* pixels;
    uint32_t pitchPixels; // samples from one line to the next
    uint32_t lines;       // lines in the buffer
};
tRawGeometry raw_geometry();
// The loader's copy of the loaded frame's samples: its first byte, which the frame image's data pointer and every
// description name, and the bytes from there that the loader made for the frame (read from the snapshot, or zero).
struct tRawCopy {
    const uint8_t* data;
    uint64_t bytes;
};
tRawCopy raw_copy();

// The loaded frame as the description calls give it (kvRetrieveRawFrameEx; `kb`: the kb-layout branch), its data
// pointer the copy's first byte. Every description passes here (the loader's last step too), and answers 0 only where
// the frame it describes lies in the copy (described_bytes) and the region it names, dwHorigin + dwWidth columns and
// dwVorigin + dwHeight lines, in that frame (counted in 64 bits from the header's words); else 38 and a cleared
// description.
int raw_describe(KVGETFRAMEEX& out, bool kb);
// A header's description, all but its data pointer, by its layout: the loader sizes its copy by it before it loads.
void raw_describe_header(const uint8_t* header, KVGETFRAMEEX& out);
// The bytes from the data pointer that a description spans: its pitch x lines read as the 16-bit words the frame
// records count the pitch in. A byte-sample frame's pitch counts bytes, as the live raw frame's does; a caller
// reading it as words reads twice its bytes, and that too lies in the copy.
uint64_t described_bytes(const KVGETFRAMEEX& d);

// After a raw shading correction: the frame's black level becomes the 65535.0 mark (kb layout).
void raw_mark_shaded();
constexpr double kShadedBlackMark = 65535.0;

// The dark-border statistics of the loaded kb-layout frame, recomputed before each offline pass (no device, no
// camera context).
using RawDarkSide = void (*)(tFLW* frame);
void raw_dark_side(tFLW* frame);               // measure_dark_side when the snapshot keeps a layout
void set_raw_dark_side(RawDarkSide dark_side); // nullptr restores raw_dark_side

// ---- kb-layout branches ----------------------------------------------------------------------------------

int kbSetRawData(const void* snapshot); // no effect: 0
int kbSetupFilterRaw(const KVFILTER* filter);
int kbGetFilterRaw(KVFILTER* filter);
int kbSetupCERaw(uint32_t black, uint32_t white);
int kbRetrieveRawFrameEx(KVGETFRAMEEX* frame);
int kbProcessRawFrame();
int kbRetrieveBitmapAdvRaw(KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options);
int kbRetrieveBitmapDnRaw(KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise);
