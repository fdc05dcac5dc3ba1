// The kg worker thread: the link stream's transfers through the assembler into the field ring, the field
// records of its blocks, and the transfer accounting that tells the frame update a field is still intact.
#include <atomic>
#include <cstring>

#include "ccd2/kg_link.h"
#include "ccd2/kg_stream.h"
#include "cmos/kd_stream.h"
#include "core/context.h"
#include "core/device.h"
#include "core/field_ring.h"
#include "sal/kd_sal_context.h"
#include "transport/usb30.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kRetryPauseMs = 10; // a wait that failed without a time-out is not repeated at once

// Run numbers of the kg workers; far from the kd worker's, so a field of one never passes for the other's.
std::atomic<int64_t> g_runs{int64_t{1} << 40};

uint64_t field_payload_bytes(const FLD& field) {
    return kg_payload_bytes(field.mode);
}

int start_stream(_DEVICE* h, _CAMERA* camera) {
    camera->iHeaderSize = static_cast<int32_t>(kKgLeaderBytes);
    return kd_start_image_stream(h, camera);
}

class KgWorker {
  public:
    KgWorker(_DEVICE* h, _CAMERA* camera, CameraLocal& local) : h_(h), camera_(camera), local_(local) {}

    int run() {
        tUSB30CTX* u3 = usb30_context(h_);
        if (!u3 || !ring_exists(u3->ring) || camera_->m_maxBufferSize <= 0) return KV_ERR_INVALID_ARG;
        KgLinkRing ring;
        ring.base = ring_buffer(u3->ring, 0);
        ring.transfer = static_cast<uint64_t>(camera_->m_maxBufferSize);
        ring.slots = u3->ring.shape.slots;
        ring.in_flight = u3->ring.shape.in_flight;
        ring.reserve = u3->ring.shape.reserve;
        sensors_ = &u3->sensors;
        KgLinkAssembler link(ring, start_block, this);
        run_ = ++g_runs;
        // A field's buffer is written again once the transfer `slots` after it is in flight.
        kd_start_run(local_, int64_t{ring.slots} - ring.in_flight + 1, run_);
        std::atomic_ref<int32_t> running(camera_->bAcquisitionRunning);
        while (running.load()) {
            const TakenTransfer t = kd_take_transfer(h_, camera_, local_, seq_, kImageWaitMs, field_payload_bytes);
            if (t.ended()) return t.status; // the camera has gone
            if (t.result == TakenTransfer::NoTransfer) {
                if (t.status != KV_ERR_TIMEOUT) Sleep(kRetryPauseMs);
                continue;
            }
            seq_now_ = seq_++;
            const KgLinkResult r =
                t.buffer ? link.transfer(static_cast<uint8_t*>(t.buffer), HandedLengthUSB30(h_)) : link.lost();
            if (r.event == KgLinkEvent::Failed) return r.status;
            if (r.event == KgLinkEvent::Delivered) deliver();
        }
        return KV_SUCCESS;
    }

  private:
    static int start_block(void* context, uint64_t, uint8_t* payload, uint64_t* bytes) {
        auto& w = *static_cast<KgWorker*>(context);
        FLD*& slot = w.local_.ring[w.camera_->dwRingWrite];
        if (int rc = kg_CheckFieldBuffer(w.camera_, slot, payload - kKgLeaderBytes)) return rc;
        FLD& field = *slot;
        *bytes = kg_payload_bytes(field.mode);
        if (*bytes == 0) return KV_SUCCESS;
        field.altData = payload;
        KdFieldExtra& extra = kd_extra(field);
        extra.run = w.run_;
        extra.transfer = w.seq_now_;
        return KV_SUCCESS;
    }

    // A whole block: the sensor driver may refuse it, else it goes to the consumer.
    void deliver() { kd_hand_over_frame(h_, camera_, local_, sensors_); }

    _DEVICE* h_;
    _CAMERA* camera_;
    CameraLocal& local_;
    SensorFtbl30* sensors_ = nullptr;
    int64_t run_ = 0;
    int64_t seq_ = 0;
    int64_t seq_now_ = 0;
};

void run_stream(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    kd_worker_ended(camera, KgWorker(h, camera, local).run());
}

} // namespace

uint64_t kg_payload_bytes(const tXMODE& mode) {
    const KBMODE& m = mode.mode;
    if (m.Htotal <= 0 || mode.dwFieldLines == 0 || m.dwFields == 0) return 0;
    return static_cast<uint64_t>(m.Htotal) * mode.dwFieldLines * 2;
}

int kg_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const uint8_t* leader) {
    if (!camera || !leader) return KV_ERR_INVALID_ARG;
    if (int rc = ensure_field_buffer(field, sizeof(FLD) + kKgFieldSpare, nullptr)) return rc;
    const uint64_t id = kg_block_id(leader);
    FLD& f = *field;
    f.mode = camera->XModeRing[kg_block_slot(id)];
    f.packets = 0;
    f.lostPackets = 0;
    f.frameNumber = kg_block_frame(id);
    f.flags = kg_block_flags(id);
    // The link carries 16-bit samples of the mode's current depth; the block's flags carry none.
    f.dwPixelFormat = f.mode.dwEffBitDepth ? f.mode.dwEffBitDepth : f.mode.dwBitDepth;
    f.altData = nullptr;
    kd_extra(f) = KdFieldExtra{};
    return KV_SUCCESS;
}

uint32_t kg_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {start_stream, kd_stop_stream, run_stream, 0});
}
