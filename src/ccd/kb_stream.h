// The kb packet stream: the header IH that heads every packet of the kb, kf and kd streams, the field
// buffers of the field ring, and the ring handling the kb and kj workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/frame.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;

// Packet header (wire format, little-endian, at the start of every packet).
struct IH {
    uint32_t dwIndex;   // position of the packet within its field; 0 for the field's first packet
    uint32_t dwBusTime; // camera time of the field: bytes 0 and 2 exchanged, seconds from bit 17, 1/8000 s in 4-16
    uint8_t byFlags;    // bits 0-3 bits per pixel (0: no valid data), bit 7 first packet of a transfer
    uint8_t bySlot;     // XModeRing slot of the request the field was taken with
    uint16_t wStatus;   // status mark: read by the kf and kd families only
    int32_t iFrame;     // camera frame counter; negative: no valid data
};
static_assert(sizeof(IH) == 16, "IH layout");
static_assert(offsetof(IH, dwIndex) == 0);
static_assert(offsetof(IH, dwBusTime) == 4);
static_assert(offsetof(IH, byFlags) == 8);
static_assert(offsetof(IH, bySlot) == 9);
static_assert(offsetof(IH, wStatus) == 10);
static_assert(offsetof(IH, iFrame) == 12);

constexpr uint8_t kIHDepthMask = 0x0F;
constexpr uint8_t kIHFirstOfTransfer = 0x80;
constexpr int32_t kNoPacketYet = -16; // last packet index at the start: no first packet counts as following

// Packets lie at any byte offset of a transfer: their headers are read through a copy.
inline IH read_header(const void* packet) {
    IH h;
    std::memcpy(&h, packet, sizeof h);
    return h;
}

// The header check: bits per pixel not 0, a frame number that is not negative, a mode slot whose ring entry
// is in use, and a first output byte inside the largest field (64-bit arithmetic).
bool kb_IsNormalPH(const _CAMERA* camera, const IH* header);
// Starts a field in a ring slot from its first packet: the buffer (made or enlarged), the mode copy of the
// packet's slot, timestamp, frame number, flags. 0, or 15 when the buffer cannot be had (the slot is empty).
int kb_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* first);

// ---- Field buffers (kb_ring.cpp) --------------------------------------------------------------------------

// A field buffer larger than this counts as a failed allocation.
constexpr uint64_t kMaxBufferBytes = uint64_t{256} << 20;

// Bytes of a field buffer that holds a field of any of the camera's modes: the header, 128 bytes and
// Hfield x Vfield 16-bit pixels; 0 when that is above kMaxBufferBytes.
uint64_t field_buffer_bytes(const _CAMERA* camera);
// The slot holds a zeroed buffer of at least `bytes` afterwards (its pixels at the first 64-byte boundary
// after the header), or is empty: 0, or 15. *created tells whether a new buffer was made.
int ensure_field_buffer(FLD*& slot, uint64_t bytes, bool* created);
// Bytes from a field's pixel pointer that lie inside its buffer, less the unpack kernels' 32-byte reach;
// the field may be a buffer or a copy of its header (the pixels then lie in the buffer the copy names).
uint64_t field_pixel_room(const FLD& field);

// ---- Field ring of a worker (kb_ring.cpp) -----------------------------------------------------------------

// Creates the ring of `slots` empty entries and the two events when this process has none yet, with both
// indices 0 and both events reset: 0, or 15.
int open_field_ring(_CAMERA* camera, CameraLocal& local, uint32_t slots);
// Hands the field in slot w to the consumer: under the ring mutex (1000 ms), w moves on when (w + 2) mod N
// is not r (else the field stays to be overwritten), and the field-ready event is set. The slot w moves to
// held a field the consumer took long ago: its lost-packet count starts again at 0. False on a time-out.
bool hand_over_field(_CAMERA* camera, CameraLocal& local);
// The end of a worker: under the context lock and the ring mutex every ring buffer and the ring are
// released, the consumer's field copy stops naming them, and the frame record, processed frame and plane
// buffer are released; the events are set so that waiting consumers wake.
void close_frame_path(_DEVICE* h, _CAMERA* camera, CameraLocal& local);

// ---- Start and end of a worker thread (kb_ring.cpp) -------------------------------------------------------

// The camera context (without its lock) and this process's side record that a worker runs on; a null
// camera when either is missing (the context is then released again).
struct WorkerHold {
    _CAMERA* camera;
    CameraLocal* local;
};
WorkerHold attach_worker(_DEVICE* h);
// A worker that could not start: its priority back, `result` kept as the worker's result, the context
// released, and the start status written last (the starter may close the handle as soon as it sees it).
void report_worker_failure(_DEVICE* h, _CAMERA* camera, int saved_priority, int result);
// The end of a worker that ran, once its source is stopped: a pause for the last transfers, the running flag
// cleared, the frame path closed, the start status kept as the worker's result and the context released.
void finish_worker(_DEVICE* h, _CAMERA* camera, CameraLocal& local);
