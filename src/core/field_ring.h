// The writer side of the field ring that every family worker shares: field and frame buffers, the
// hand-over of a field to the consumer, and the start and end of a worker thread around its own loop; and the
// consumer's reads of a frame that a stop on another thread may release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "records/frame.h"
#include "platform/platform.h"
#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;

// A field, frame or plane buffer larger than this counts as a failed allocation.
constexpr uint64_t kMaxBufferBytes = uint64_t{256} << 20;

// Packet parser state at the start of a worker: no packet seen, so no first packet counts as following.
constexpr int32_t kNoPacketYet = -16;

// Keeps `record` (a header with `data` and `capacity`, its pixels after it in the same block) a zeroed
// block of at least `bytes` whose `data` is the first `align`-byte boundary after the header. A block that
// is large enough is kept as it is. False when the block cannot be had (0 bytes, more than
// kMaxBufferBytes, no memory): `record` is then released and null. *created tells whether a block was made.
// `ready` (optional): a zeroed block of `ready_bytes` made ready beforehand, taken instead of a new one when it is
// at least `bytes` (and then owned by the record; it is left alone otherwise).
template <typename Record>
bool grow_aligned_record(Record*& record, uint64_t bytes, uint64_t align, bool* created, void** ready = nullptr,
                         uint64_t ready_bytes = 0) {
    if (created) *created = false;
    const bool allowed = bytes != 0 && bytes <= kMaxBufferBytes;
    if (allowed && record && record->capacity >= 0 && static_cast<uint64_t>(record->capacity) >= bytes) return true;
    free(record);
    record = nullptr;
    if (allowed && ready && *ready && ready_bytes >= bytes && ready_bytes <= kMaxBufferBytes) {
        record = static_cast<Record*>(*ready);
        *ready = nullptr;
        bytes = ready_bytes;
    } else if (allowed) {
        record = static_cast<Record*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(bytes)));
    }
    if (!record) return false;
    const uintptr_t after = reinterpret_cast<uintptr_t>(record) + sizeof(Record);
    record->data = reinterpret_cast<uint16_t*>((after + align - 1) & ~(align - 1));
    record->capacity = static_cast<int32_t>(bytes);
    if (created) *created = true;
    return true;
}

// ---- Field buffers ----------------------------------------------------------------------------------------

// Bytes of a field buffer that holds a field of any of the camera's modes: the header, 128 bytes and
// Hfield x Vfield 16-bit pixels; 0 when that is above kMaxBufferBytes.
uint64_t field_buffer_bytes(const _CAMERA* camera);
// The slot holds a zeroed buffer of at least `bytes` afterwards (its pixels at the first 64-byte boundary
// after the header), or is empty: 0, or 15. *created tells whether a new buffer was made.
int ensure_field_buffer(FLD*& slot, uint64_t bytes, bool* created);
// Bytes from a field's pixel pointer that lie inside its buffer, less the unpack kernels' 32-byte reach;
// the field may be a buffer or a copy of its header (the pixels then lie in the buffer the copy names).
uint64_t field_pixel_room(const FLD& field);

// The frame record the fields of the handle's camera are merged into in this process; null when none.
// Callers hold the context lock.
tFLW* frame_of(const _DEVICE* h);

// ---- The ring -----------------------------------------------------------------------------------------------

// The number of slots the ring of a worker starting now will have (the camera's setting, 3 to 128, else 4), read
// under the ring mutex as open_field_ring reads it: a source sizes its own buffers by it.
uint32_t field_ring_size(const _CAMERA* camera, CameraLocal& local);
// Creates the ring of `slots` empty entries (0: the camera's setting, 3 to 128, else 4), with both indices 0 and the
// record's two events (made with it) reset: 0, or 15 (also for a record without the events).
int open_field_ring(_CAMERA* camera, CameraLocal& local, uint32_t slots);
// The consumer's field copy no longer held nor pinned: its pixels need not be kept. Under the ring mutex.
void drop_field_copy_hold(CameraLocal& local);
// Gives the empty slots among the ring's first four (the default ring's) a field buffer of field_buffer_bytes(camera)
// with its pages faulted in, made outside the ring mutex and put in place under it. A worker calls it as it starts, so
// that the slots its fields first reach once images are taken (the one after the consumer's first take, in a free run)
// cost the process no page faults then. A buffer that cannot be had now is made by the field that needs it, as without
// this call.
void ready_field_buffers(_CAMERA* camera, CameraLocal& local);
// Hands the field in slot w to the consumer: under the ring mutex (1000 ms), w moves on when (w + 2) mod N
// is not r (else the field stays to be overwritten), and the field-ready event is set. The slot w moves to
// held a field the consumer took long ago: its lost-packet count starts again at 0. False on a time-out.
bool hand_over_field(_CAMERA* camera, CameraLocal& local);
// Hands the field in slot w to the consumer as the USB 3.0 workers do: under the ring mutex (1000 ms) w moves
// on, and when it meets r the ring is full: the oldest unread field is dropped (r one ahead of w), or with
// `keep_newest` only the field just completed stays readable (r one behind w). The field-ready event is set.
// False on a time-out (the field is dropped).
bool hand_over_field_newest(_CAMERA* camera, CameraLocal& local, bool keep_newest);
// The end of a worker: under the context lock and the ring mutex every ring buffer and the ring are
// released, the consumer's field copy stops naming them, and the frame record, processed frame and plane
// buffer are released; the events are set so that waiting consumers wake.
void close_frame_path(_DEVICE* h, _CAMERA* camera, CameraLocal& local);

// ---- A worker thread ------------------------------------------------------------------------------------------

// What a family's worker adds to the ring: its field source and the loop that fills fields from it.
struct FieldSource {
    // Starts the source before the ring is made: 0, or the code the start reports. Null: nothing to start.
    int (*start)(_DEVICE* h, _CAMERA* camera);
    // Stops a started source (after a failed start of the ring, or once the loop has ended). Null: nothing.
    void (*stop)(_DEVICE* h, _CAMERA* camera);
    // Fills ring slots and hands them over (hand_over_field) until the acquisition stops or the source fails.
    void (*run)(_DEVICE* h, _CAMERA* camera, CameraLocal& local);
    // Ring slots; 0: the camera's setting (3 to 128, else 4).
    uint32_t slots;
};

// The body of a worker thread: attaches to the camera, starts the source, opens the ring at high priority,
// reports the start status (the starter waits for it), runs the loop, and at its end stops the source and
// closes the frame path. Returns the thread's exit code.
uint32_t run_field_worker(_DEVICE* h, const FieldSource& source);

// ---- The consumer's reads of the current frame ------------------------------------------------------------------

// Copies `bytes` of the raw frame that kvRetrieveFrameBayerEx described as `described` into `destination`: the frame
// is looked at under the context lock, and copied without it as an image in processing (FrameProcessing), which a
// merge (replacing the frame) and the end of a worker (releasing it) wait for. 0, 36 when the frame described is no
// longer the current one (a stop, or a stop and a start, came between), or the retrieval's code.
int copy_bayer_frame(void* handle, const KVGETFRAMEEX& described, void* destination, size_t bytes);
// Runs `read` under the context lock while the frame that kvRetrieveFrameEx described as `described` is still the
// current one, so that whatever `read` takes from its samples stays inside them: the frame a processed image is made
// from is read by the automatic controls after it was retrieved, and a stop on any thread releases it. 0 once `read`
// ran; 36 when the frame described is no longer the current one (`read` did not run); or the retrieval's code.
int read_processed_frame(void* handle, const KVGETFRAMEEX& described, const std::function<void()>& read);
// The significant bits per sample of the request the stream will carry (newest_request): a field taken with
// another depth belongs to a readout that was left. 0 when that is not known.
uint32_t stream_request_bits(void* handle);
// Which way the request the stream will carry (newest_request) mirrors its frames' lines and columns (its
// wMirrorLines, wMirrorColumns not 0): a field mirrored otherwise was taken before a flip took effect. False (the
// outputs untouched) when that is not known.
bool stream_request_mirror(void* handle, bool* lines, bool* columns);
