// kb packet stream: the header check, field start, the unpack of one packet into its field, the worker
// thread that turns transfers into fields of the field ring, and the field timestamp read-back.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "core/context.h"
#include "core/worker_transfer.h"
#include "imaging/frame_stores.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr int32_t kNoFrameYet = 0xFFFFF;
constexpr int kMaxCarried = 32; // an incomplete group is at most 29 bytes (15 bits per pixel)
constexpr int kMinPPTB = 1, kMaxPPTB = 4096;

using UnpackKernel = void (*)(const void*, void*, void*);

UnpackKernel kernel_for(int bits) {
    switch (bits) {
    case 8:
        return U8_16_x64;
    case 10:
        return U10_16_x64;
    case 12:
        return U12_16_x64;
    case 14:
        return U14_16_x64;
    default:
        return nullptr; // 9, 11 and 13 bits per pixel write nothing
    }
}

// The payload of a transfer's first packet, copied with room for carried bytes in front of it.
thread_local std::vector<uint8_t> t_scratch;

// The packet layout the worker is about to read transfers with: 0, or 11 with a log line.
int check_stream_layout(const _CAMERA* camera) {
    const int64_t header = camera->iHeaderSize, payload = camera->iPayload, chunk = camera->iChunk;
    const int64_t pptb = camera->iPPTBInUse;
    if (header < static_cast<int64_t>(sizeof(IH)) || payload <= 0 || header + payload > chunk || pptb < kMinPPTB ||
        pptb > kMaxPPTB) {
        TQ_LOG(5, "WorkerThread: packet layout refused (chunk %d, header %d, payload %d, packets %d)\n",
               static_cast<int>(chunk), static_cast<int>(header), static_cast<int>(payload), static_cast<int>(pptb));
        return KV_ERR_INVALID_ARG;
    }
    return KV_SUCCESS;
}

// The camera's packet stream, once its layout is checked: 0, or the failure code.
int start_stream(_DEVICE* h, _CAMERA* camera) {
    if (int rc = check_stream_layout(camera)) return rc;
    return kvStartImageStreaming(h, camera, static_cast<uint32_t>(camera->iPPTBInUse), 9, 0, kStreamingTransfers);
}

void stop_stream(_DEVICE* h, _CAMERA* camera) {
    kvStopImageStreaming(h, camera);
}

// Steps through transfers until the acquisition stops, the device goes or a buffer cannot be had.
void run_stream(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    ready_field_buffers(camera, local);
    std::atomic_ref<int32_t> running(camera->bAcquisitionRunning);
    const int64_t chunk = camera->iChunk;
    const int32_t packets = camera->iPPTBInUse;
    const auto unpack = local.table.U12_16 ? local.table.U12_16 : kb_U12_16;
    int32_t frame = kNoFrameYet;
    int slot = -1;
    uint32_t previous = 0;
    bool open = false;
    // The packets of one field decide their stores as the whole field, and are fenced once, before the hand-over.
    std::optional<FrameStores> stores;
    while (running.load()) {
        const TakenTransfer t = take_transfer(h, camera, kImageWaitMs);
        if (t.ended()) return; // the device has gone
        if (!t.buffer) continue;
        auto* bytes = static_cast<uint8_t*>(t.buffer);
        bytes[offsetof(IH, byFlags)] |= kIHFirstOfTransfer;
        for (int32_t j = 0; j < packets; ++j) {
            auto* packet = reinterpret_cast<IH*>(bytes + j * chunk);
            if (!kb_IsNormalPH(camera, packet)) continue;
            const IH ih = read_header(packet);
            if ((ih.iFrame != frame || ih.bySlot != slot) && ih.dwIndex <= previous) {
                if (ih.bySlot != slot &&
                    camera->XModeRing[ih.bySlot].iSeq == std::atomic_ref<int32_t>(camera->iSetMode).load() - 1)
                    SetEvent(local.new_mode);
                if (kb_CheckFieldBuffer(camera, local.ring[camera->dwRingWrite], packet) != KV_SUCCESS) return;
                stores.reset();
                stores.emplace(field_buffer_bytes(camera));
                open = true;
                frame = ih.iFrame;
                slot = ih.bySlot;
            }
            if (open && unpack(camera, local.ring[camera->dwRingWrite], packet) == 1) {
                open = false;
                stores.reset();
                hand_over_field(camera, local);
            }
            previous = ih.dwIndex;
        }
    }
}

} // namespace

bool kb_IsNormalPH(const _CAMERA* camera, const IH* header) {
    if (!camera || !header) return false;
    const IH h = read_header(header);
    const uint32_t bits = h.byFlags & kIHDepthMask;
    if (bits == 0 || h.iFrame < 0) return false;
    if (camera->XModeRing[h.bySlot].iSeq == -1) return false;
    // The packet's first output byte must lie within the largest field.
    const uint64_t payload = camera->iPayload > 0 ? static_cast<uint64_t>(camera->iPayload) : 0;
    const uint64_t h_field = camera->Hfield > 0 ? static_cast<uint64_t>(camera->Hfield) : 0;
    const uint64_t v_field = camera->Vfield > 0 ? static_cast<uint64_t>(camera->Vfield) : 0;
    return uint64_t{h.dwIndex} * (payload * 16 / bits) <= h_field * v_field * 2;
}

int kb_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* first) {
    if (!camera || !first) return KV_ERR_INVALID_ARG;
    if (int rc = ensure_field_buffer(field, field_buffer_bytes(camera), nullptr)) return rc;
    const IH h = read_header(first);
    field->mode = camera->XModeRing[h.bySlot];
    field->timestamp = camera->dTimestampOffset + CYCLE_TIMES(h.dwBusTime);
    field->packets = 0;
    field->frameNumber = h.iFrame;
    field->flags = h.byFlags;
    field->dwPixelFormat = h.byFlags & kIHDepthMask;
    return KV_SUCCESS;
}

int kb_U12_16(_CAMERA* camera, FLD*& field, IH* packet) {
    FLD* f = field;
    if (!camera || !f || !f->data || !packet) return 0;
    const IH h = read_header(packet);
    const int64_t bits = h.byFlags & kIHDepthMask;
    const int64_t payload = camera->iPayload;
    const int64_t header = camera->iHeaderSize;
    if (bits == 0 || payload <= 0 || header < static_cast<int64_t>(sizeof(IH))) return 0;
    const int64_t group = 2 * bits;
    const int64_t index = h.dwIndex;
    const int64_t stream = index * payload; // stream offset of the payload's first byte
    int64_t carried = std::clamp<int64_t>(camera->iCarried, 0, kMaxCarried);

    int64_t skip;
    const bool follows = index == int64_t{camera->iLastPacket} + 1 && stream >= carried;
    if (follows) {
        skip = -carried; // the carried bytes go in front of the payload
    } else {
        carried = 0;
        if (index != 0) ++f->lostPackets;
        skip = (group - stream % group) % group; // on to the stream's next group boundary
    }
    camera->iLastPacket = static_cast<int32_t>(h.dwIndex);

    uint8_t* data = reinterpret_cast<uint8_t*>(packet) + header;
    if (follows && carried >= header && (h.byFlags & kIHFirstOfTransfer)) {
        // In front of a transfer's first header lies no packet of this stream.
        t_scratch.resize(static_cast<size_t>(kMaxCarried + payload));
        std::memcpy(t_scratch.data() + kMaxCarried, data, static_cast<size_t>(payload));
        data = t_scratch.data() + kMaxCarried;
    }
    uint8_t* start = data + skip;
    int64_t n = payload - skip;
    if (n < 0) {
        camera->iCarried = 0;
        return 0;
    }
    const int64_t now_carried = n % group;
    n -= now_carried;
    if (skip < 0) std::memcpy(start, camera->carriedBytes, static_cast<size_t>(carried));
    if (now_carried) std::memcpy(camera->carriedBytes, start + n, static_cast<size_t>(now_carried));
    camera->iCarried = static_cast<int32_t>(now_carried);

    const KBMODE& m = f->mode.mode;
    const uint64_t line = m.Htotal > 0 ? static_cast<uint64_t>(m.Htotal) : 0;
    uint64_t end = line * f->mode.dwFieldLines * 2;
    end = std::min(end, field_pixel_room(*f)) & ~uint64_t{1}; // never past the buffer
    const uint64_t dst = static_cast<uint64_t>(stream + skip) * 32 / static_cast<uint64_t>(group);
    if (dst >= end) return 1;
    const uint64_t last = std::min(dst + static_cast<uint64_t>(n) * 32 / static_cast<uint64_t>(group), end);
    auto* pixels = reinterpret_cast<uint8_t*>(f->data);
    if (UnpackKernel kernel = kernel_for(static_cast<int>(bits))) kernel(start, pixels + dst, pixels + last);
    ++f->packets;
    return last == end ? 1 : 0;
}

uint32_t kb_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {start_stream, stop_stream, run_stream, 0});
}

int kb_GetTimestamp(_DEVICE* h, _CAMERA*, uint32_t* seconds, uint32_t* microseconds) {
    if (!seconds || !microseconds) return KV_ERR_INVALID_ARG;
    ContextGuard context(h, 1);
    const tFLW* frame = context ? frame_of(h) : nullptr;
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    double t = f->timestamp;
    if (!(t >= 0.0) || t >= 4294967296.0) t = 0.0;
    const double whole = std::floor(t);
    *seconds = static_cast<uint32_t>(whole);
    *microseconds = static_cast<uint32_t>((t - whole) * 1000000.0);
    return KV_SUCCESS;
}
