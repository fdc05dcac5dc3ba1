// The kd stream inside the driver: the kd fields a field record carries in its spare bytes, the capacity of a
// frame on the wire, and the check that a field's transfers have not been reused by the transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/worker_transfer.h"
#include "records/frame.h"
#include "records/packet_header.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;
struct SensorFtbl30;

constexpr uint16_t kKdMarkNormal = 0xDEDA;
constexpr uint16_t kKdMarkOverflow = 0xBEDA;
constexpr uint16_t kKdMarkSnapshotPos = 0xBEBE;
constexpr uint16_t kKdMarkSnapshotNeg = 0xBABA;
constexpr uint16_t kKdEndMarker = 0xFFF0;
constexpr uint8_t kKdGrouped = 0x10;  // header flags: grouped packing
constexpr uint32_t kKdRdo8Bit = 0x08; // mode record dwRDO: 8-bit readout
constexpr uint32_t kKdRdoAlternate = 0x10;
constexpr uint64_t kKdFieldSpare = 128; // bytes after a field header, and after an unpack buffer's pixels

// What a kd field holds beside the common field record, in its spare bytes. The pixels stay in the transport's
// buffers (altData); grouped data is unpacked by the merge into the slot's unpack buffer.
struct KdFieldExtra {
    uint8_t* unpack;       // the slot's unpack buffer (process-local), null when none
    uint64_t unpack_bytes; // its size
    int64_t run;           // the worker run that filled the field (0: none)
    int64_t transfer;      // sequence number of the field's header transfer within that run
};
static_assert(offsetof(FLD, reserved) % alignof(KdFieldExtra) == 0, "the kd fields are aligned");
static_assert(sizeof(KdFieldExtra) <= sizeof(FLD::reserved), "the kd fields fit the field record");

inline KdFieldExtra& kd_extra(FLD& field) {
    return *reinterpret_cast<KdFieldExtra*>(field.reserved);
}
inline const KdFieldExtra& kd_extra(const FLD& field) {
    return *reinterpret_cast<const KdFieldExtra*>(field.reserved);
}

// Payload bytes of a field: W × H × (1 in an 8-bit readout mode, else 2), scaled by 5/8, 3/4 or 7/8 for 10,
// 12 or 14 bits in grouped packing (64-bit arithmetic).
uint64_t kd_capacity(const FLD& field);
// Bytes of the 16-bit (or 8-bit readout) image a grouped field unpacks to: W × H × (1 or 2).
uint64_t kd_unpacked_bytes(const FLD& field);

// True while the pixels a field names can be read: the transfers (and overflow copy) belong to the worker that
// runs now and cannot have been reused by the transport, or the field was kept out of them, or it is the
// consumer's field copy that a merge reads now (the worker keeps it). The merges ask before and after reading.
bool kd_field_intact(const _CAMERA* camera, const FLD& field);
// Where a merge reads a field's pixels: in the transfers (altData), or, for the field copy it reads now, in the
// worker's block when they were kept out of the transfers. Null for a field without pixels.
const uint8_t* kd_field_pixels(const _CAMERA* camera, const FLD& field);

// Hands a whole frame of a kd or kg worker to the consumer, unless the sensor driver's PreProcess refuses it
// (the slot is then filled again).
void kd_hand_over_frame(_DEVICE* h, _CAMERA* camera, CameraLocal& local, SensorFtbl30* sensors);
// Publishes the start of a kd or kg worker run: the transfers after which a field's buffer is written again, no
// transfer taken yet, and the run's number (what kd_field_intact compares); from now on a field taken by the
// consumer is checked for transfers already reused.
void kd_start_run(CameraLocal& local, int64_t transfers, int64_t run);
// One round of a kd or kg worker's transfer loop: the transfer's sequence number `seq` is published (kd_taken)
// before the take hands the oldest buffer to the next transfer. The field the consumer took and has not merged
// keeps its pixels: when that buffer holds some of them, its `payload_bytes` are copied out of the transfers
// first (after a merge reading them). A failed take carries the camera's presence code once it has gone, as a
// failed wait does.
TakenTransfer kd_take_transfer(_DEVICE* h, _CAMERA* camera, CameraLocal& local, int64_t seq, uint32_t wait_ms,
                               uint64_t (*payload_bytes)(const FLD&));

// The worker's header test, field start and the unused unpack entry (the merges unpack).
int kd_IsNormalPH(_DEVICE* h, _CAMERA* camera, IH* header);
int kd_CheckFieldBuffer(_CAMERA* camera, FLD*& slot, IH* header);

// The worker's end of the kd fields: under the context lock the fields stop counting as intact, and every
// unpack buffer of the run (the ring's and those replaced during it) and the block of kept pixels are freed and
// their pointers cleared.
void kd_release_stream(_DEVICE* h, _CAMERA* camera);
// The stream's start and stop in a worker over the transport's transfers (kd and kg). The sensor's start and stop
// sequences run under the mode mutex, as a setter's stop, change and restart does: interleaved, the start would
// fail, or leave the sensor stopped under a running worker. The start: 0, 10 when the mutex is not had, or the
// transport's answer. At the stop the fields stop counting as intact before the buffers go.
int kd_start_image_stream(_DEVICE* h, _CAMERA* camera);
void kd_stop_stream(_DEVICE* h, _CAMERA* camera);
// Logs the end of a kd or kg stream worker and keeps its last status (a time-out is none) for
// kvStopAcquisition to answer.
void kd_worker_ended(_CAMERA* camera, int status);
