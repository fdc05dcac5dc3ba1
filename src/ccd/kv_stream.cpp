// kv packet stream: the header check, the field start, the unpack of one packet into its field's split layout,
// and the worker thread that turns transfers into fields of the field ring.
#include "ccd/kv_stream.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "ccd/kv.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "core/worker_transfer.h"
#include "imaging/frame_stores.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr uint32_t kModeCopyWaitMs = 200;
constexpr uint32_t kNoFieldYet = 0xFFFFF; // no 16-bit field number equals it
constexpr uint64_t kPixelAlign = 64;
// Room after a field's pixels: a 64-pixel group of a line length that is no multiple of 64 reaches up to 63
// bytes past the line it starts in.
constexpr uint64_t kFieldSlack = 256;

uint64_t buffer_bytes(const tKVBLOCK& block) {
    return sizeof(FLD) + kPixelAlign + kv_field_bytes(block) + kFieldSlack;
}

// Bytes from a buffer's pixel pointer to the end of its allocation.
uint64_t room_of(const FLD& f) {
    const auto* base = reinterpret_cast<const uint8_t*>(&f);
    const auto* pixels = reinterpret_cast<const uint8_t*>(f.data);
    const uint64_t capacity = f.capacity > 0 ? static_cast<uint64_t>(f.capacity) : 0;
    if (pixels < base) return 0;
    const uint64_t skip = static_cast<uint64_t>(pixels - base);
    return capacity > skip ? capacity - skip : 0;
}

int start_streaming(_DEVICE* h, _CAMERA* camera) {
    return kvStartImageStreaming(h, camera, kKvPacketsPerTransfer, 9, 0, kStreamingTransfers);
}

void stop_streaming(_DEVICE* h, _CAMERA* camera) {
    kvStopImageStreaming(h, camera);
}

// Whole packets of one transfer: the transport's transfer size (chunk x packets; it may be shorter than the
// hundred packets the stream asks for), at most a hundred.
int64_t packets_per_transfer(const _CAMERA* camera) {
    int64_t bytes = camera->m_maxBufferSize;
    if (bytes <= 0) bytes = int64_t{camera->iChunk} * camera->iPPTBInUse;
    if (bytes <= 0) return 0;
    return std::min<int64_t>(kKvPacketsPerTransfer, bytes / kKvPacketStride);
}

// Both mode blocks, copied under the mode mutex: a mode request or an upload may be changing them.
bool copy_blocks(_CAMERA* camera, CameraLocal& local, tKVBLOCK (&blocks)[2]) {
    MutexGuard mode(local.mode_mutex, kModeCopyWaitMs);
    if (!mode.held()) return false;
    blocks[0] = camera->kv.KvBlock[0];
    blocks[1] = camera->kv.KvBlock[1];
    return true;
}

void run_stream(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    std::atomic_ref<int32_t> running(camera->bAcquisitionRunning);
    std::atomic_ref<int32_t> run_half(camera->kv.iRunHalf);
    const int64_t packets = packets_per_transfer(camera);
    uint32_t last = kNoFieldYet;
    bool complete = true; // nothing to assemble
    uint32_t last_time = timeGetTime();
    // The packets of one field decide their stores as the whole field, and are fenced once, before the hand-over.
    std::optional<FrameStores> stores;
    tKVBLOCK blocks[2];
    while (running.load()) {
        if (local.table.LoadTG) local.table.LoadTG(h, camera); // a composed program waits for its upload
        const TakenTransfer t = take_transfer(h, camera, kImageWaitMs);
        if (t.ended()) return; // the camera has gone
        if (!t.buffer) continue;
        if (!copy_blocks(camera, local, blocks)) {
            TQ_LOG(5, "WorkerThread: transfer dropped, mode mutex not had\n");
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(t.buffer);
        for (int64_t j = 0; j < packets; ++j) {
            const uint8_t* packet = bytes + j * kKvPacketStride;
            const IHKV ih = read_kv_header(packet);
            const int half = kv_half_of(ih);
            run_half.store(half);
            const tKVBLOCK& block = blocks[half];
            if (!kv_packet_in_field(block, ih)) continue;
            FLD*& slot = local.ring[camera->dwRingWrite];
            if (ih.wField != last && ih.iIndex == 0) {
                TQ_LOG(2, "Get buffer for Field %3d wptr=%d, cx=%d, cy=%d, exp=%6.2f\n", static_cast<int>(last),
                       static_cast<int>(camera->dwRingWrite), static_cast<int>(block.lineLength),
                       static_cast<int>(block.roiHeight), block.exposure * 1000000.0);
                stores.reset();
                // A field without buffer is dropped: its packets are ignored until the next field starts.
                complete = kv_start_field(slot, block, ih) != KV_SUCCESS;
                if (!complete) stores.emplace(static_cast<size_t>(kv_field_bytes(block)));
                last = ih.wField;
            }
            if (complete) continue;
            complete = kv_U12_16(camera, slot, reinterpret_cast<const IHKV*>(packet)) == 1;
            if (!complete) continue;
            const uint32_t now = timeGetTime();
            TQ_LOG(2, "Field OK  %d fn=%3d pcnt=%d cx=%d, cy=%d, exp=%6.2f dt=%dms\n", static_cast<int>(last),
                   static_cast<int>(ih.wField), static_cast<int>(ih.iIndex), static_cast<int>(block.lineLength),
                   static_cast<int>(block.roiHeight), block.exposure * 1000000.0, static_cast<int>(now - last_time));
            last_time = now;
            stores.reset();
            hand_over_field(camera, local);
        }
    }
}

} // namespace

bool kv_packet_in_field(const tKVBLOCK& block, const IHKV& h) {
    if (h.iIndex < 0) return false;
    return kv_field_bytes(block) >= kKvUnpackedPerPacket * static_cast<uint64_t>(h.iIndex);
}

int kv_IsNormalPH(const _CAMERA* camera, const IHKV* h) {
    if (!camera || !h) return 0;
    const int half = std::atomic_ref<int32_t>(const_cast<_CAMERA*>(camera)->kv.iRunHalf).load() & 1;
    return kv_packet_in_field(camera->kv.KvBlock[half], read_kv_header(h)) ? 1 : 0;
}

int kv_start_field(FLD*& slot, const tKVBLOCK& block, const IHKV& h) {
    const uint64_t bytes = buffer_bytes(block);
    const bool fits = slot && room_of(*slot) >= kv_field_bytes(block) + kFieldSlack;
    if (!fits) {
        free(slot);
        slot = nullptr;
        TQ_LOG(2, "GlobalAlloc in CheckFieldBuffer\n");
        if (int rc = ensure_field_buffer(slot, bytes, nullptr)) return rc;
    }
    slot->packets = 0;
    slot->lostPackets = 0;
    slot->kvBlock = block;
    slot->kvBlock.fieldNumber = h.wField;
    slot->frameNumber = h.wField;
    slot->flags = h.byHalf;
    slot->dwPixelFormat = kKvPixelBits;
    return KV_SUCCESS;
}

int kv_CheckFieldBuffer(_CAMERA* camera, FLD*& slot, const IHKV* h) {
    if (!camera || !h) return KV_ERR_INVALID_ARG;
    const IHKV ih = read_kv_header(h);
    const int half = std::atomic_ref<int32_t>(camera->kv.iRunHalf).load() & 1;
    return kv_start_field(slot, camera->kv.KvBlock[half], ih);
}

int kv_U12_16(_CAMERA*, FLD*& slot, const IHKV* packet) {
    FLD* f = slot;
    if (!f || !f->data || !packet) return 0;
    const IHKV h = read_kv_header(packet);
    if (h.iIndex < 0) return 0;
    const uint64_t c = kKvUnpackedPerPacket * static_cast<uint64_t>(h.iIndex); // 64 bits: no index wraps
    const uint64_t d = kv_field_bytes(f->kvBlock);
    if (c >= d) return 1; // nothing of the field lies at or past its end
    uint64_t g = std::min(kKvUnpackedPerPacket, d - c) / kKvGroupBytes;
    // Never past the buffer: the last group may reach 63 bytes beyond its end.
    const uint64_t room = room_of(*f);
    const uint64_t reach = kKvGroupBytes / 2;
    if (c + g * kKvGroupBytes + reach > room) g = room > c + reach ? (room - c - reach) / kKvGroupBytes : 0;
    if (g == 0) return 1;
    alignas(16) KV_U12_16_PARAMS p;
    for (int i = 0; i < 8; ++i) {
        p.xm[i] = 0x00FF;
        p.xml[i] = 0x000F;
        p.xmh[i] = 0x00F0;
    }
    p.half_line = f->kvBlock.lineLength;
    p.start = static_cast<uint32_t>(c);
    p.blocks = static_cast<uint32_t>(g);
    kvU12_16_x64(reinterpret_cast<const uint8_t*>(packet) + kKvPacketHeader, f->data, &p);
    ++f->packets;
    // Complete when less than one whole group of the field lies beyond this packet's data.
    return d - (c + g * kKvGroupBytes) < kKvGroupBytes ? 1 : 0;
}

uint32_t kv_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {start_streaming, stop_streaming, run_stream, kKvRingSlots});
}
