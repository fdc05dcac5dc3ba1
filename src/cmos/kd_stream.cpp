// The kd stream: header test, field start, the worker thread that turns the USB 3.0 transfers into fields
// without copying pixels, the check that a field's transfers are still unused, and the forwarders.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ccd/kb_mode.h"
#include "cmos/kd.h"
#include "cmos/kd_stream.h"
#include "core/context.h"
#include "core/device.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "core/worker_transfer.h"
#include "sal/kd_sal_context.h"
#include "transport/usb30.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr uint32_t kSensorSequenceWaitMs = 5000;
constexpr const char* kSensorSequenceTimeoutTrace = "WorkerThread: mode mutex not had for the sensor's start or stop\n";
constexpr int32_t kNoFrameYet = 0xFFFFF;
constexpr uint64_t kUnpackPrefix = 64;    // the retired-list link lives here, away from the pixels
constexpr uint64_t kKernelReadAhead = 32; // bytes the SIMD kernels may read past their source

std::atomic<int64_t> g_runs{0};

constexpr uint32_t kPinnedPauseMs = 1; // a merge reading the field copy that must be kept is waited for

int64_t load(const int64_t& v) {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(v)).load();
}
void store(int64_t& v, int64_t value) {
    std::atomic_ref<int64_t>(v).store(value);
}
int32_t load(const int32_t& v) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load();
}

// The consumer's field copy while a merge reads it (on the merge's own thread).
bool pinned_copy(const _CAMERA* camera, const CameraLocal& local, const FLD& field) {
    return &field == reinterpret_cast<const FLD*>(camera->fieldCopy) && load(local.field_copy_pinned);
}

uint16_t read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Unpack buffers carry a prefix with the link of the retired list.
uint8_t* new_unpack_buffer(uint64_t bytes) {
    if (bytes == 0 || bytes > kMaxBufferBytes) return nullptr;
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(bytes + kUnpackPrefix)));
    return block ? block + kUnpackPrefix : nullptr;
}

void retire_unpack_buffer(CameraLocal* local, uint8_t* buffer) {
    if (!buffer) return;
    uint8_t* block = buffer - kUnpackPrefix;
    if (!local) {
        free(block);
        return;
    }
    std::memcpy(block, &local->kd_retired, sizeof(void*));
    local->kd_retired = block;
}

// The transport ring the transfers lie in: its first buffer, the end of its last, the overflow area after it.
struct TransferRing {
    const uint8_t* base = nullptr;
    const uint8_t* end = nullptr;
    uint64_t overflow = 0;
    uint64_t slots = 0;
    uint64_t in_flight = 0;
};

TransferRing transfer_ring(_DEVICE* h, uint64_t transfer) {
    TransferRing r;
    tUSB30CTX* u3 = usb30_context(h);
    if (!u3 || !ring_exists(u3->ring)) return r;
    r.slots = u3->ring.shape.slots;
    r.in_flight = u3->ring.shape.in_flight;
    r.base = ring_buffer(u3->ring, 0);
    r.end = r.base + r.slots * transfer;
    r.overflow = u3->ring.shape.reserve;
    return r;
}

// True while the transfers (and overflow copy) a field names belong to the worker that runs now and cannot have
// been reused by the transport.
bool transfers_unused(const CameraLocal& local, const FLD& field) {
    const KdFieldExtra& extra = kd_extra(field);
    const int64_t run = load(local.kd_run);
    if (run == 0 || extra.run != run) return false;
    // The transfers after the one taken last are being written into the buffers of earlier ones; an overflow
    // copy is overwritten only by a frame that wraps the ring once more, later still.
    const int64_t in_flight = load(local.kd_taken) + 1;
    return in_flight - extra.transfer < load(local.kd_transfers);
}

// The take of a field (under the ring mutex, the hold published): one whose transfers were reused before has
// lost its pixels (false); a merge of it answers 36.
bool check_taken_field(_CAMERA* camera, FLD& copy) {
    CameraLocal* local = camera_local_of(camera);
    if (!local) return true;
    local->kd_copy_kept = false;
    if (!copy.altData || transfers_unused(*local, copy)) return true;
    copy.altData = nullptr;
    return false;
}

// Copies the field copy's pixels out of the transfers into the worker's own block (false without the block).
// The block it replaces may still be named by a raw frame: it waits in the retired list.
bool keep_out(CameraLocal& local, const FLD& copy, uint64_t bytes) {
    const uint64_t need = bytes + kKernelReadAhead;
    if (local.kd_kept_bytes < need) {
        retire_unpack_buffer(&local, static_cast<uint8_t*>(local.kd_kept));
        local.kd_kept = new_unpack_buffer(need);
        local.kd_kept_bytes = local.kd_kept ? need : 0;
    }
    if (!local.kd_kept || bytes == 0) {
        TQ_LOG(5, "WorkerThread: frame %d of %llu bytes could not be kept\n", static_cast<int>(copy.frameNumber),
               static_cast<unsigned long long>(bytes));
        return false;
    }
    std::memcpy(local.kd_kept, copy.altData, static_cast<size_t>(bytes));
    return true;
}

// Before the take hands the buffer of an earlier transfer to a new one (after kd_taken was published): the
// consumer's field copy, taken and not yet merged, keeps its pixels. When they lie in that buffer they are
// copied out, once a merge reading them has ended (which ends the hold); pixels that cannot be kept are lost.
void keep_field_copy(_CAMERA* camera, CameraLocal& local, int64_t taken, uint64_t (*payload_bytes)(const FLD&)) {
    const int64_t reused = taken + 1 - load(local.kd_transfers); // this transfer's buffer and earlier ones
    for (;;) {
        if (!load(local.field_copy_held)) return;
        {
            MutexGuard ring(local.field_ring_mutex, INFINITE);
            if (!ring.held() || !load(local.field_copy_held) || local.kd_copy_kept) return;
            FLD& copy = *reinterpret_cast<FLD*>(camera->fieldCopy);
            const KdFieldExtra& extra = kd_extra(copy);
            if (!copy.altData || extra.run != load(local.kd_run) || extra.transfer > reused) return;
            if (!load(local.field_copy_pinned)) {
                if (keep_out(local, copy, payload_bytes(copy)))
                    local.kd_copy_kept = true;
                else
                    std::atomic_ref<int32_t>(local.field_copy_held).store(0); // the merge finds it reused
                return;
            }
        }
        Sleep(kPinnedPauseMs);
    }
}

// Transfer buffers of a stream whose fields keep their pixels in them: the ring of `fields` holds that many frames
// at once (the unread ones and the one being filled), each from its header transfer on, and one frame more comes
// in while the oldest is taken; the buffer in flight is not written into a field. A frame of the request in force
// (under the mode mutex) counts at its unpacked size, which a packed frame does not exceed. The transport makes
// at least its usual number and at most what its ring holds; a larger frame requested later keeps fewer fields.
uint32_t stream_transfers(const tUSB30CTX& u3, const _CAMERA& camera, uint32_t fields) {
    const uint64_t transfer = uint64_t{u3_max_packet(&u3)} * static_cast<uint64_t>(std::max(camera.iPPTBInUse, 0));
    if (transfer == 0) return kUsb30RingSlots;
    const tXMODE& x = camera.XModeCurrent;
    const uint64_t frame = sizeof(IH) + uint64_t{x.dwOutWidth} * x.dwOutLines * ((x.mode.dwRDO & kKdRdo8Bit) ? 1 : 2) +
                           sizeof(kKdEndMarker);
    const uint64_t per_frame = (frame + transfer - 1) / transfer;
    const uint64_t need = (uint64_t{fields} + 1) * per_frame + 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(need, kUsb30RingSlots, kMaxRingSlots));
}

// The worker's state between transfers.
struct KdWalk {
    bool skip = true; // waiting for a header
    int32_t frame = kNoFrameYet;
    int slot = -1;
    uint64_t capacity = 0;
    uint64_t received = 0;
    uint8_t* write = nullptr; // where a frame that wrapped the transport ring continues in the overflow area
    uint64_t copied = 0;
    // The payload ended with a transfer: the end marker is the next transfer's first word (or its second
    // byte, when the payload ended one byte short of it).
    bool marker_pending = false;
    int marker_bytes_held = 0;
    uint8_t marker_low = 0;
};

class KdWorker {
  public:
    KdWorker(_DEVICE* h, _CAMERA* camera, CameraLocal& local) : h_(h), camera_(camera), local_(local) {}

    // The loop; answers the loop status.
    int run() {
        transfer_ = camera_->m_maxBufferSize > 0 ? static_cast<uint64_t>(camera_->m_maxBufferSize) : 0;
        ring_ = transfer_ring(h_, transfer_);
        if (!ring_.base || transfer_ < sizeof(IH) + 2) return KV_ERR_INVALID_ARG;
        sensors_ = usb30_context(h_) ? &usb30_context(h_)->sensors : nullptr;
        run_ = ++g_runs;
        // A field's buffer is written again once the transfer `slots` after it is in flight.
        kd_start_run(local_, static_cast<int64_t>(ring_.slots - ring_.in_flight + 1), run_);
        std::atomic_ref<int32_t> running(camera_->bAcquisitionRunning);
        while (running.load()) {
            const TakenTransfer t = kd_take_transfer(h_, camera_, local_, seq_, kImageWaitMs, kd_capacity);
            if (t.ended()) return t.status; // the device has gone
            if (t.result == TakenTransfer::NoTransfer) continue;
            const int64_t seq = seq_++;
            if (!t.buffer) continue; // a failed transfer
            if (int rc = transfer(static_cast<uint8_t*>(t.buffer), seq)) return rc;
        }
        return KV_SUCCESS;
    }

  private:
    FLD*& slot() { return local_.ring[camera_->dwRingWrite]; }

    int transfer(uint8_t* b, int64_t seq) {
        const uint64_t t = transfer_;
        if (walk_.marker_pending) {
            // This transfer begins with the end marker of the frame before: it is no header.
            walk_.marker_pending = false;
            uint16_t word;
            if (walk_.marker_bytes_held == 1) {
                word = static_cast<uint16_t>(walk_.marker_low | b[0] << 8);
                b[0] = 0;
            } else {
                word = read16(b);
                b[0] = b[1] = 0;
            }
            TQ_LOG(2, "%04X\n", static_cast<unsigned>(word));
            if (word == kKdEndMarker) {
                complete();
                return KV_SUCCESS;
            }
            walk_.received = 0;
        }
        IH ih = read_header(b);
        const bool header = kd_IsNormalPH(h_, camera_, &ih) != 0;
        if (header) {
            TQ_LOG(2, "Got pack fn=%08X ver=%08X\n", static_cast<unsigned>(ih.iFrame),
                   static_cast<unsigned>(ih.dwIndex));
            walk_.write = b + t;
            walk_.copied = 0;
        } else if (walk_.write > b && walk_.copied < ring_.overflow) {
            // The transport ring wrapped inside a frame: it continues in the overflow area.
            std::memcpy(walk_.write, b, static_cast<size_t>(std::min<uint64_t>(t, ring_.overflow - walk_.copied)));
            walk_.write += t;
            walk_.copied += t;
        } else {
            walk_.write = b + t;
            walk_.copied = 0;
        }
        if (header && (ih.iFrame != walk_.frame || ih.bySlot != walk_.slot)) {
            if (int rc = start_field(b, ih, seq)) return rc;
        }
        if (walk_.skip) return KV_SUCCESS;
        walk_.received += t;
        if (walk_.received - sizeof(IH) < walk_.capacity) return KV_SUCCESS;
        const uint64_t past = walk_.received - sizeof(IH) - walk_.capacity; // bytes of this transfer after the payload
        if (past < 2) {
            // The marker lies (partly) in the next transfer, which has not arrived yet.
            walk_.marker_pending = true;
            walk_.marker_bytes_held = past == 1 ? 1 : 0;
            if (past == 1) {
                walk_.marker_low = b[t - 1];
                b[t - 1] = 0;
            }
            return KV_SUCCESS;
        }
        uint8_t* marker = b + (t - past);
        const uint16_t word = read16(marker);
        TQ_LOG(2, "%04X\n", static_cast<unsigned>(word));
        marker[0] = marker[1] = 0;
        if (word == kKdEndMarker)
            complete();
        else
            walk_.received = 0; // the frame stays open
        return KV_SUCCESS;
    }

    int start_field(uint8_t* b, IH& ih, int64_t seq) {
        if (ih.bySlot != walk_.slot &&
            camera_->XModeRing[ih.bySlot].iSeq == std::atomic_ref<int32_t>(camera_->iSetMode).load() - 1 &&
            local_.new_mode)
            SetEvent(local_.new_mode);
        walk_.marker_pending = false;
        walk_.frame = ih.iFrame;
        walk_.slot = ih.bySlot;
        walk_.skip = true;
        if (int rc = kd_CheckFieldBuffer(camera_, slot(), &ih)) return rc;
        FLD& field = *slot();
        const KBMODE& m = field.mode.mode;
        if (m.effSkpX == 0 || m.effSkpY == 0) return KV_SUCCESS;
        const uint64_t capacity = kd_capacity(field);
        // The merges read the whole payload from the header transfer on: the frame must fit between it and the
        // end of the overflow area, marker included, with the few bytes the line and unpack kernels read ahead.
        const uint64_t room = static_cast<uint64_t>(ring_.end - b) + ring_.overflow;
        if (sizeof(IH) + capacity + 2 + kKernelReadAhead > room) {
            TQ_LOG(5, "WorkerThread: frame %d of %llu bytes does not fit the transfer buffers: skipped\n",
                   static_cast<int>(ih.iFrame), static_cast<unsigned long long>(capacity));
            return KV_SUCCESS;
        }
        field.altData = b + sizeof(IH);
        KdFieldExtra& extra = kd_extra(field);
        extra.run = run_;
        extra.transfer = seq;
        walk_.capacity = capacity;
        walk_.received = 0;
        walk_.skip = false;
        return KV_SUCCESS;
    }

    // A whole frame: the sensor driver may refuse it, else it goes to the consumer. A dropped frame leaves
    // slot w to be filled again.
    void complete() {
        walk_.skip = true;
        kd_hand_over_frame(h_, camera_, local_, sensors_);
    }

    _DEVICE* h_;
    _CAMERA* camera_;
    CameraLocal& local_;
    SensorFtbl30* sensors_ = nullptr;
    TransferRing ring_;
    uint64_t transfer_ = 0;
    int64_t run_ = 0;
    int64_t seq_ = 0;
    KdWalk walk_;
};

void run_stream(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    kd_worker_ended(camera, KdWorker(h, camera, local).run());
}

} // namespace

void kd_worker_ended(_CAMERA* camera, int status) {
    TQ_LOG(3, "WorkerThread is down: ret %d\n", status);
    // The worker's last status (a time-out is none) is what kvStopAcquisition answers.
    if (status != KV_SUCCESS && status != KV_ERR_TIMEOUT)
        std::atomic_ref<int32_t>(camera->iWorkerStartStatus).store(status);
}

uint64_t kd_unpacked_bytes(const FLD& field) {
    const tXMODE& x = field.mode;
    return uint64_t{x.dwOutWidth} * x.dwOutLines * ((x.mode.dwRDO & kKdRdo8Bit) ? 1 : 2);
}

uint64_t kd_capacity(const FLD& field) {
    uint64_t bytes = kd_unpacked_bytes(field);
    if (field.flags & kKdGrouped) {
        switch (field.flags & kIHDepthMask) {
        case 10:
            bytes = bytes * 5 >> 3;
            break;
        case 12:
            bytes = bytes * 3 >> 2;
            break;
        case 14:
            bytes = bytes * 7 >> 3;
            break;
        default:
            break;
        }
    }
    return bytes;
}

void kd_hand_over_frame(_DEVICE* h, _CAMERA* camera, CameraLocal& local, SensorFtbl30* sensors) {
    const int keep = sensors && sensors->PreProcess ? sensors->PreProcess(h, camera) : 1;
    if (keep == 0) return;
    hand_over_field_newest(camera, local, std::atomic_ref<uint32_t>(kd_sal(camera).dwKeepNewest).load() != 0);
}

void kd_start_run(CameraLocal& local, int64_t transfers, int64_t run) {
    store(local.kd_transfers, transfers);
    store(local.kd_taken, -1);
    store(local.kd_run, run);
    MutexGuard ring(local.field_ring_mutex, INFINITE);
    local.field_taken = check_taken_field;
}

TakenTransfer kd_take_transfer(_DEVICE* h, _CAMERA* camera, CameraLocal& local, int64_t seq, uint32_t wait_ms,
                               uint64_t (*payload_bytes)(const FLD&)) {
    // The sequence number is published before the hand-over queues the next transfer into the oldest buffer,
    // and before the field copy is looked at: either the take of a field sees it, or this look sees the take.
    TakenTransfer t = take_transfer(h, camera, wait_ms, [&] {
        store(local.kd_taken, seq);
        keep_field_copy(camera, local, seq, payload_bytes);
    });
    if (t.result == TakenTransfer::TakeFailed) {
        // A camera that has gone ends the worker as a failed wait does.
        const int presence = kvIsDeviceExist(h);
        if (presence != 0) t.status = presence;
    }
    return t;
}

bool kd_field_intact(const _CAMERA* camera, const FLD& field) {
    const CameraLocal* local = camera ? camera_local_of(camera) : nullptr;
    if (!local) return false;
    // The field copy a merge reads now: the worker keeps its pixels (a copy taken too late lost them at the take).
    if (pinned_copy(camera, *local, field)) return true;
    return transfers_unused(*local, field);
}

const uint8_t* kd_field_pixels(const _CAMERA* camera, const FLD& field) {
    const CameraLocal* local = camera ? camera_local_of(camera) : nullptr;
    if (field.altData && local && pinned_copy(camera, *local, field) && local->kd_copy_kept)
        return static_cast<const uint8_t*>(local->kd_kept);
    return static_cast<const uint8_t*>(field.altData);
}

namespace {

// The stream's start; `sized` gives the transport as many transfer buffers as the kd fields of the ring need.
int start_stream(_DEVICE* h, _CAMERA* camera, bool sized) {
    ModeLock lock(h, camera, kSensorSequenceWaitMs, kSensorSequenceTimeoutTrace, 5);
    if (!lock.held()) return lock.status();
    tUSB30CTX* u3 = usb30_context(h);
    CameraLocal* local = camera_local(h);
    if (sized && u3 && local) u3->stream_slots = stream_transfers(*u3, *camera, field_ring_size(camera, *local));
    const int rc =
        kvStartImageStreaming(h, camera, static_cast<uint32_t>(camera->iPPTBInUse), 9, 0, kStreamingTransfers);
    if (u3) u3->stream_slots = 0;
    return rc;
}

int start_kd_stream(_DEVICE* h, _CAMERA* camera) {
    return start_stream(h, camera, true);
}

} // namespace

int kd_start_image_stream(_DEVICE* h, _CAMERA* camera) {
    return start_stream(h, camera, false);
}

void kd_stop_stream(_DEVICE* h, _CAMERA* camera) {
    kd_release_stream(h, camera);
    ModeLock lock(h, camera, kSensorSequenceWaitMs, kSensorSequenceTimeoutTrace, 5);
    kvStopImageStreaming(h, camera); // also without the lock: a stop is never refused
}

void kd_release_stream(_DEVICE* h, _CAMERA* camera) {
    ContextGuard context(h, 1);
    CameraLocal* local = camera_local(h);
    if (!local) return;
    // A raw image in processing copies a grouped frame out of its slot's unpack buffer, which goes here.
    wait_frame_path_idle(h);
    store(local->kd_run, 0);
    MutexGuard ring(local->field_ring_mutex, INFINITE);
    local->field_taken = nullptr;
    retire_unpack_buffer(local, static_cast<uint8_t*>(local->kd_kept));
    local->kd_kept = nullptr;
    local->kd_kept_bytes = 0;
    local->kd_copy_kept = false;
    for (uint32_t k = 0; local->ring && k < local->ring_slots; ++k) {
        FLD* f = local->ring[k];
        if (!f) continue;
        KdFieldExtra& extra = kd_extra(*f);
        if (extra.unpack) free(extra.unpack - kUnpackPrefix);
        extra = KdFieldExtra{};
        f->altData = nullptr;
    }
    while (local->kd_retired) {
        void* next = nullptr;
        std::memcpy(&next, local->kd_retired, sizeof next);
        free(local->kd_retired);
        local->kd_retired = next;
    }
    // The consumer's copy named those buffers too.
    if (camera) {
        FLD& copy = *reinterpret_cast<FLD*>(camera->fieldCopy);
        kd_extra(copy) = KdFieldExtra{};
        copy.altData = nullptr;
    }
}

int kd_IsNormalPH(_DEVICE*, _CAMERA* camera, IH* header) {
    if (!camera || !header) return 0;
    const IH ih = read_header(header);
    if ((ih.byFlags & kIHDepthMask) == 0 || ih.iFrame < 0) return 0;
    switch (ih.wStatus) {
    case kKdMarkNormal:
    case kKdMarkOverflow:
    case kKdMarkSnapshotPos:
    case kKdMarkSnapshotNeg:
        break;
    default:
        return 0;
    }
    // Asked last: the mode ring is read without the mode mutex, and a payload transfer names any slot, also
    // one a setter is rewriting now (a header names one in use).
    return camera->XModeRing[ih.bySlot].iSeq == -1 ? 0 : 1;
}

int kd_CheckFieldBuffer(_CAMERA* camera, FLD*& slot, IH* header) {
    if (!camera || !header) return KV_ERR_INVALID_ARG;
    const IH ih = read_header(header);
    bool created = false;
    if (int rc = ensure_field_buffer(slot, sizeof(FLD) + kKdFieldSpare, &created)) return rc;
    FLD& field = *slot;
    field.mode = camera->XModeRing[ih.bySlot];
    field.flags = ih.byFlags;
    KdFieldExtra& extra = kd_extra(field);
    if (ih.byFlags & kKdGrouped) {
        const uint64_t need = kd_unpacked_bytes(field) + kKdFieldSpare;
        if (extra.unpack_bytes < need) {
            // The consumer may still merge the slot's previous field from the old buffer: it is kept until
            // the worker ends.
            retire_unpack_buffer(camera_local_of(camera), extra.unpack);
            extra.unpack = new_unpack_buffer(need);
            extra.unpack_bytes = extra.unpack ? need : 0;
            if (!extra.unpack) {
                TQ_LOG(5, "WorkerThread: no unpack buffer of %llu bytes\n", static_cast<unsigned long long>(need));
                return KV_ERR_NO_MEMORY;
            }
        }
    }
    field.packets = 0;
    field.lostPackets = 0;
    field.frameNumber = ih.iFrame;
    field.timestamp = static_cast<double>(ih.dwBusTime);
    field.dwInputLevels = (ih.dwIndex >> 16) & 0xF;
    field.dwPixelFormat = ih.byFlags & kIHDepthMask;
    field.altData = nullptr;
    extra.run = 0;
    return KV_SUCCESS;
}

int kd_U12_16(_CAMERA*, FLD*&, IH*) {
    return KV_SUCCESS;
}

int kd_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame) {
    tUSB30CTX* u3 = h ? usb30_context(h) : nullptr;
    if (u3 && u3->sensors.DarkSideInfo) u3->sensors.DarkSideInfo(h, camera, frame);
    return KV_SUCCESS;
}

uint32_t kd_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {start_kd_stream, kd_stop_stream, run_stream, 0});
}
