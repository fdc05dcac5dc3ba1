// The kv packet stream and frame path: the header IHKV that heads every kv packet, the field start and unpack,
// the worker, the merges and the readers of kv frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/frame.h"
#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct tFLW;

// Packet header (wire format, little-endian, the first 8 bytes of the packet's 32-byte header area).
struct IHKV {
    int32_t iIndex;  // packet index within the field; 0 for the field's first packet
    uint16_t wField; // field number, counts the fields (wraps at 16 bits)
    uint8_t byHalf;  // bit 7: step-RAM half (and mode block) of the program that sent the packet
    uint8_t byUnused;
};
static_assert(sizeof(IHKV) == 8, "IHKV layout");
static_assert(offsetof(IHKV, iIndex) == 0);
static_assert(offsetof(IHKV, wField) == 4);
static_assert(offsetof(IHKV, byHalf) == 6);
static_assert(offsetof(IHKV, byUnused) == 7);

constexpr uint8_t kKvHalfBit = 0x80;
constexpr uint32_t kKvPacketsPerTransfer = 100;
constexpr uint32_t kKvRingSlots = 4;
constexpr uint64_t kKvUnpackedPerPacket = (4640 - 32) * 16 / 12; // 6144 bytes of 16-bit output
constexpr uint64_t kKvGroupBytes = 128;                          // 64 pixels of output, 96 packed bytes

// Packets lie at any byte offset of a transfer: their headers are read through a copy.
inline IHKV read_kv_header(const void* packet) {
    IHKV h;
    std::memcpy(&h, packet, sizeof h);
    return h;
}

// Mode block (0 or 1) a packet header names.
inline int kv_half_of(const IHKV& h) {
    return (h.byHalf & kKvHalfBit) ? 1 : 0;
}

// Bytes of a field's 16-bit pixels: lineLength x fieldLines x 2, in 64 bits.
inline uint64_t kv_field_bytes(const tKVBLOCK& b) {
    return uint64_t{b.lineLength} * b.fieldLines * 2;
}

// ---- Stream (kv_stream.cpp) ----------------------------------------------------------------------------------

// 1 when the packet's output lies in the field of mode block iRunHalf (index not negative, 6144 x index not
// past the field), else 0.
int kv_IsNormalPH(const _CAMERA* camera, const IHKV* h);
// The same against a given block (the worker's copy).
bool kv_packet_in_field(const tKVBLOCK& block, const IHKV& h);
// Starts a field in a ring slot from its first packet, with mode block iRunHalf: 0, or 15 (the slot is empty).
int kv_CheckFieldBuffer(_CAMERA* camera, FLD*& slot, const IHKV* h);
// The same with a given block.
int kv_start_field(FLD*& slot, const tKVBLOCK& block, const IHKV& h);
// Unpacks one packet (header and payload at `packet`) into the field: 1 when the field is complete, else 0.
// A slot without buffer unpacks nothing and answers 0.
int kv_U12_16(_CAMERA* camera, FLD*& slot, const IHKV* packet);
// The worker thread: transfers into fields of a four-slot ring.
uint32_t kv_WorkerThread(void* device);

// ---- Frames (kv_frame.cpp) -----------------------------------------------------------------------------------

int kv_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kv_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kv_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* tableA, int16_t* tableB);
int kv_IsFrameComplete(_DEVICE* h, _CAMERA* camera);
int kv_GetFieldInfo(_DEVICE* h, _CAMERA* camera, FIELDINFO* info);
// The border statistics of the frame record (slot 12): the twenty values and the black level (the R level).
int kv_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame);
// The measurement itself, on a kv frame record.
void kv_measure_border(tFLWKV* frame);
// A frame record of the kv layout (the core keeps every family's as a tFLW).
inline tFLWKV* kv_frame(tFLW* frame) {
    return reinterpret_cast<tFLWKV*>(frame);
}

// ---- Retrieval (kv_retrieve.cpp) -----------------------------------------------------------------------------

int kv_RetrieveFrame(_DEVICE* h, _CAMERA* camera, KVGETFRAME* f);
int kv_RetrieveFrameEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f);
int kv_RetrieveFrameBayerEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f);
int kv_RetrieveFramePlaneEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f, uint32_t plane);
int kv_GetRawPixel(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* out);
int kv_GetRawPixelEx(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* out);
int kv_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* out);
int kv_ProcessFrame(_DEVICE* h, _CAMERA* camera);
int kv_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bm, KVGETBITMAPOPT* opt);
// Slot 38: the bitmap of kv_RetrieveBitmapAdv (the noise record is not read).
int kv_RetrieveBitmapDn(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bm, KVGETBITMAPOPT* opt, NOISE_PARAMS* noise);
// Slots 19 and 59: kv has no kb mode records, and its fields carry no time stamp: 12.
int kv_GetCurrentModeDescriptorEx(_DEVICE* h, _CAMERA* camera, KVMODEX* out);
int kv_GetTimestamp(_DEVICE* h, _CAMERA* camera, uint32_t* seconds, uint32_t* microseconds);
