// The kf packet stream: header check with the status marks, field start, descrambling and unpack, and the
// worker thread that turns the camera's transfers into fields of the field ring.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "cmos/kf.h"
#include "cmos/kf_lfsr.h"
#include "cmos/kf_stream.h"
#include "core/context.h"
#include "core/worker_transfer.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr int kMinPPTB = 1, kMaxPPTB = 4096;
constexpr uint32_t kTriggerFreeRun = 0, kTriggerSoftwareFreeRun = 3;

// A host clock this far ahead of the camera time means the camera counts from its own power-on; such a
// camera time below kLowCameraTime is taken a half turn of the 16-bit seconds counter later.
constexpr double kHostAhead = 30000.0, kLowCameraTime = 15000.0, kHalfTurn = 32768.0;

int start_stream(_DEVICE* h, _CAMERA* camera) {
    const int64_t header = camera->iHeaderSize, payload = camera->iPayload, chunk = camera->iChunk;
    const int64_t pptb = camera->iPPTBInUse;
    if (header < static_cast<int64_t>(sizeof(IH)) || payload <= 0 || payload % 2 != 0 || payload / 2 > kLfsrWords ||
        header + payload > chunk || pptb < kMinPPTB || pptb > kMaxPPTB) {
        TQ_LOG(5, "WorkerThread: packet layout refused (chunk %d, header %d, payload %d, packets %d)\n",
               static_cast<int>(chunk), static_cast<int>(header), static_cast<int>(payload), static_cast<int>(pptb));
        return KV_ERR_INVALID_ARG;
    }
    return kvStartImageStreaming(h, camera, static_cast<uint32_t>(pptb), 9, 0, kStreamingTransfers);
}

void stop_stream(_DEVICE* h, _CAMERA* camera) {
    kvStopImageStreaming(h, camera);
}

// Events that live as long as the context (closed with it), reset at every start. kvWaitForEvent reads them without
// a lock from other threads: an event is put in place whole, once made.
void open_snapshot_events(CameraLocal& local) {
    for (HANDLE& slot : local.snapshot) {
        std::atomic_ref<HANDLE> e(slot);
        HANDLE event = e.load(std::memory_order_acquire);
        if (!event) {
            event = CreateEvent(nullptr, 1, 0, nullptr);
            e.store(event, std::memory_order_release);
        }
        if (event) ResetEvent(event);
    }
}

void run_stream(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    open_snapshot_events(local);
    ready_field_buffers(camera, local);
    std::atomic_ref<int32_t> running(camera->bAcquisitionRunning);
    const int64_t chunk = camera->iChunk;
    const int32_t packets = camera->iPPTBInUse;
    const auto unpack = local.table.U12_16 ? local.table.U12_16 : kf_U12_16;
    KfPacketWalk walk;
    while (running.load()) {
        const TakenTransfer t = take_transfer(h, camera, kImageWaitMs);
        if (t.ended()) return; // the device has gone
        if (!t.buffer) continue;
        if (!kf_walk_transfer(h, camera, local, walk, static_cast<uint8_t*>(t.buffer), chunk, packets, unpack)) return;
    }
}

} // namespace

double uCYCLE_TIMES(uint32_t stamp) {
    return CYCLE_TIMES(stamp);
}

double ugetSysTime() {
    return getSysTime();
}

bool kf_IsNormalPH(_DEVICE* h, _CAMERA* camera, IH* packet) {
    if (!camera || !packet) return false;
    IH ih = read_header(packet);
    const uint32_t bits = ih.byFlags & kIHDepthMask;
    if (bits == 0 || ih.iFrame < 0) return false;
    if (camera->XModeRing[ih.bySlot].iSeq == -1) return false;
    if (ih.dwIndex > kKfMaxPacketIndex) return false;
    CameraLocal* local = h ? camera_local(h) : nullptr;
    switch (ih.wStatus) {
    case kKfMarkNormal:
        break;
    case kKfMarkOverflow:
        TQ_LOG(5, "Frame# %d pkt %d Camera fifo overflow\n", static_cast<int>(ih.iFrame), static_cast<int>(ih.dwIndex));
        break;
    case kKfMarkSnapshotPos:
        if (local && local->snapshot[0]) SetEvent(local->snapshot[0]);
        TQ_LOG(2, "Snapshot Pos\n");
        break;
    case kKfMarkSnapshotNeg:
        if (local && local->snapshot[1]) SetEvent(local->snapshot[1]);
        TQ_LOG(2, "Snapshot Neg\n");
        break;
    default:
        return false;
    }
    // Looked at once: a packet seen a second time is refused.
    const uint16_t cleared = 0;
    std::memcpy(reinterpret_cast<uint8_t*>(packet) + offsetof(IH, wStatus), &cleared, sizeof cleared);
    // The packet's first output byte must lie within the largest field (64-bit products).
    const uint64_t payload = camera->iPayload > 0 ? static_cast<uint64_t>(camera->iPayload) : 0;
    const uint64_t hf = camera->Hfield > 0 ? static_cast<uint64_t>(camera->Hfield) : 0;
    const uint64_t vf = camera->Vfield > 0 ? static_cast<uint64_t>(camera->Vfield) : 0;
    return uint64_t{ih.dwIndex} * (payload * 16 / bits) <= hf * vf * 2;
}

int kf_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* first) {
    if (int rc = kb_CheckFieldBuffer(camera, field, first)) return rc;
    const double camera_time = uCYCLE_TIMES(read_header(first).dwBusTime);
    const double t = camera->dTimestampOffset + camera_time;
    if (ugetSysTime() - t > kHostAhead && t < kLowCameraTime) field->timestamp = t + kHalfTurn;
    return KV_SUCCESS;
}

void kf_descramble(uint8_t* payload, int64_t bytes) {
    const int64_t words = std::min<int64_t>(bytes / 2, kLfsrWords);
    for (int64_t i = 0; i < words; ++i) {
        uint16_t w;
        std::memcpy(&w, payload + 2 * i, 2);
        w ^= LFSR[static_cast<size_t>(i)];
        std::memcpy(payload + 2 * i, &w, 2);
    }
}

int kf_U12_16(_CAMERA* camera, FLD*& field, IH* packet) {
    if (!camera || !field || !packet) return 0;
    // A packet of another frame changes nothing, not even the unpack state.
    if (field->frameNumber != read_header(packet).iFrame) return 0;
    if (camera->iHeaderSize < static_cast<int32_t>(sizeof(IH)) || camera->iPayload <= 0) return 0;
    kf_descramble(reinterpret_cast<uint8_t*>(packet) + camera->iHeaderSize, camera->iPayload);
    return kb_U12_16(camera, field, packet);
}

bool kf_walk_transfer(_DEVICE* h, _CAMERA* camera, CameraLocal& local, KfPacketWalk& walk, uint8_t* bytes,
                      int64_t chunk, int32_t packets, int (*unpack)(_CAMERA*, FLD*&, IH*)) {
    bytes[offsetof(IH, byFlags)] |= kIHFirstOfTransfer;
    for (int32_t j = 0; j < packets; ++j) {
        auto* packet = reinterpret_cast<IH*>(bytes + j * chunk);
        if (!kf_IsNormalPH(h, camera, packet)) continue;
        const IH ih = read_header(packet);
        if ((ih.iFrame != walk.frame || ih.bySlot != walk.slot) && ih.dwIndex <= walk.previous) {
            if (ih.bySlot != walk.slot &&
                camera->XModeRing[ih.bySlot].iSeq == std::atomic_ref<int32_t>(camera->iSetMode).load() - 1 &&
                local.new_mode)
                SetEvent(local.new_mode);
            if (kf_CheckFieldBuffer(camera, local.ring[camera->dwRingWrite], packet) != KV_SUCCESS) return false;
            walk.open = true;
            walk.frame = ih.iFrame;
            walk.slot = ih.bySlot;
        }
        walk.previous = ih.dwIndex;
        if (walk.open && unpack(camera, local.ring[camera->dwRingWrite], packet) == 1) {
            walk.open = false;
            const uint32_t trigger = local.ring[camera->dwRingWrite]->mode.dwTriggerMode;
            hand_over_field(camera, local);
            // A triggered frame ends its transfer: the rest is padding.
            if (trigger != kTriggerFreeRun && trigger != kTriggerSoftwareFreeRun) return true;
        }
    }
    return true;
}

uint32_t kf_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {start_stream, stop_stream, run_stream, 0});
}
