// kj test-pattern source: ramp fields paced by the exposure, handed over through the field ring as a camera
// worker hands over the fields of its packet stream.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "ccd/kb_stream.h"
#include "ccd/kj.h"
#include "core/context.h"

namespace {

constexpr uint32_t kMinPeriodMs = 10;
constexpr uint32_t kRingSlots = 4;
constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint32_t kModeWaitMs = 100;
constexpr uint32_t kMinDepth = 8, kMaxDepth = 16;

// The request a field is taken with: the oldest pending one, else the one applied last. False when there
// is neither (or the mode mutex is not had in time).
bool current_request(_CAMERA* camera, CameraLocal* local, tXMODE& out) {
    if (!local) return false;
    MutexGuard mode(local->mode_mutex, kModeWaitMs);
    if (!mode.held()) return false;
    if (const tXMODE* head = local->mode_list) {
        out = *head;
        return true;
    }
    const tXMODE& last = camera->XModeRing[(camera->iXModeRing - 1) & (kXModeRingSlots - 1)];
    if (last.iSeq == -1) return false;
    out = last;
    return true;
}

// n samples counting up from `start`; the value `top` is never written: the count goes on from 1.
template <typename T> void fill_ramp(T* out, uint64_t n, uint32_t start, uint32_t top) {
    uint32_t v = start == top ? 1 : start;
    for (uint64_t i = 0; i < n; v = 1) {
        const uint64_t run = std::min<uint64_t>(n - i, top - v);
        std::iota(out + i, out + i + run, static_cast<T>(v));
        i += run;
    }
}

// Sleeps the pacing period, or less when the acquisition stops meanwhile.
void pace(std::atomic_ref<int32_t>& running, uint32_t period_ms) {
    const uint32_t start = timeGetTime();
    while (running.load() && timeGetTime() - start < period_ms)
        Sleep(1);
}

void run_pattern(_DEVICE*, _CAMERA* camera, CameraLocal& local) {
    std::atomic_ref<int32_t> running(camera->bAcquisitionRunning);
    const auto fill = local.table.U12_16 ? local.table.U12_16 : kj_U12_16;
    IH header{};
    while (running.load()) {
        header.byFlags = static_cast<uint8_t>(camera->dwOutBits | kIHFirstOfTransfer);
        FLD*& slot = local.ring[camera->dwRingWrite];
        uint32_t period = kMinPeriodMs;
        const int rc = kj_CheckFieldBuffer(camera, slot, &header);
        if (rc != KV_SUCCESS && rc != KV_ERR_NO_DATA) return;
        if (rc == KV_SUCCESS) {
            if (camera->iModelFamily != kFamilyKH) fill(camera, slot, &header);
            header.iFrame = header.iFrame == INT32_MAX ? 0 : header.iFrame + 1;
            period = kj_period_ms(slot->mode.dExposure);
            hand_over_field(camera, local);
        }
        pace(running, period);
    }
}

} // namespace

uint32_t kj_period_ms(double exposure_seconds) {
    const double ms = std::floor(exposure_seconds * 1000.0);
    if (!(ms >= kMinPeriodMs)) return kMinPeriodMs;
    return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

int kj_IsSetModeComplete(_DEVICE*, _CAMERA*) {
    return 1; // nothing is ever uploaded to a device
}

int kj_U12_16(_CAMERA* camera, FLD*& field, IH* header) {
    FLD* f = field;
    if (!camera || !f || !f->data || !header) return 0;
    const IH h = read_header(header);
    const KBMODE& m = f->mode.mode;
    const uint64_t samples = static_cast<uint64_t>(std::max(m.Htotal, 0)) * f->mode.dwFieldLines;
    const uint64_t room = field_pixel_room(*f);
    const uint32_t frame = static_cast<uint32_t>(h.iFrame);
    if (m.dwRDO & kRdo8Bit) {
        fill_ramp(reinterpret_cast<uint8_t*>(f->data), std::min(samples, room), frame % 256, 255);
    } else {
        const uint32_t depth = std::clamp(camera->dwOutBits, kMinDepth, kMaxDepth);
        const uint32_t range = uint32_t{1} << depth;
        fill_ramp(f->data, std::min(samples, room / 2), frame % range, range - 1);
    }
    return 0;
}

int kj_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* header) {
    if (!camera || !header) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local_of(camera);
    tXMODE request;
    if (!current_request(camera, local, request)) return KV_ERR_NO_DATA;
    bool created = false;
    if (int rc = ensure_field_buffer(field, field_buffer_bytes(camera), &created)) return rc;
    const IH h = read_header(header);
    field->mode = request;
    field->packets = 0;
    field->frameNumber = h.iFrame;
    field->flags = h.byFlags;
    field->dwPixelFormat = h.byFlags & kIHDepthMask;
    field->timestamp = 0.0;
    // Family 3 keeps the pattern written when its buffer was made.
    if (created && camera->iModelFamily == kFamilyKH) {
        const auto fill = local->table.U12_16 ? local->table.U12_16 : kj_U12_16;
        fill(camera, field, const_cast<IH*>(header));
    }
    return KV_SUCCESS;
}

uint32_t kj_WorkerThread(void* device) {
    return run_field_worker(static_cast<_DEVICE*>(device), {nullptr, nullptr, run_pattern, kRingSlots});
}
