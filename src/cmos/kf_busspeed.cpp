// The kf bus-speed test: the camera's counter stream is received for a while, its throughput measured and its
// counters checked for gaps.
#include <atomic>
#include <cstring>

#include "cmos/kf.h"
#include "cmos/kf_busspeed.h"
#include "cmos/kf_lfsr.h"
#include "core/context.h"
#include "core/worker_transfer.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr int kDiscarded = 8; // transfers let pass before the clock starts
constexpr int32_t kTolerated = 4;
constexpr uint32_t kEndPauseMs = 50;

uint16_t word_at(const uint8_t* p, size_t w) {
    uint16_t v;
    std::memcpy(&v, p + 2 * w, 2);
    return v;
}

} // namespace

uint32_t kf_throughput(uint64_t transfers, uint64_t packets, uint64_t packet_bytes, uint32_t elapsed_ms) {
    if (elapsed_ms == 0) return 0;
    const uint64_t bits = transfers * packets * packet_bytes * 8;
    const uint64_t mbit = bits / (uint64_t{elapsed_ms} * 1000);
    return mbit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mbit);
}

void KfCounterCheck::transfer(const uint8_t* data, uint32_t packets, uint32_t packet_bytes) {
    const size_t words = packet_bytes / 2;
    if (words < 3 || packets == 0) return;
    // The direction of the whole transfer, from its first two counter words: the second one more than the
    // first, counted modulo 2^16, so that a transfer that starts at the wrap (0xFFFF, 0 up or 0, 0xFFFF down)
    // is not taken for the other direction.
    const uint16_t first = word_at(data, 1) ^ LFSR[0], second = word_at(data, 2) ^ LFSR[1];
    const bool up = static_cast<uint16_t>(second - first) == 1;
    Direction& d = up ? up_ : down_;
    for (uint32_t j = 0; j < packets; ++j) {
        const uint8_t* p = data + size_t{j} * packet_bytes;
        const uint16_t counter = word_at(p, 0);
        if (counter != d.packet) {
            ++errors;
            d.packet = counter;
        }
        ++d.packet;
        for (size_t w = 1; w < words && w - 1 < LFSR.size(); ++w) {
            const uint16_t v = word_at(p, w) ^ LFSR[w - 1];
            if (v != d.value) {
                ++errors;
                d.value = v;
            }
            d.value = static_cast<uint16_t>(up ? d.value + 1 : d.value - 1);
        }
    }
    if (errors <= kTolerated) errors = 0;
}

uint32_t kf_BusSpeedThread(void* device) {
    auto* h = static_cast<_DEVICE*>(device);
    _CAMERA* camera = kvAcquireCameraContext(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    std::atomic_ref<int32_t> running(camera->bBusSpeedRunning);
    std::atomic_ref<int32_t> status(camera->iBusSpeedStartStatus);
    const int saved_priority = GetThreadPriority(GetCurrentThread());
    uint32_t n = 0, packet_bytes = 0;
    int rc;
    {
        // The transfer size and the resources sized from it are the camera's state, which a mode request changes:
        // under the state lock, which the starter let go of while it waits for this report, as a worker's start.
        StateLock state(h);
        n = static_cast<uint32_t>(camera->iPPTB > 0 ? camera->iPPTB : 0);
        camera->iPPTBInUse = static_cast<int32_t>(n);
        packet_bytes = static_cast<uint32_t>(camera->iChunk > 0 ? camera->iChunk : 0);
        rc = n && packet_bytes ? kvStartDataStreaming(h, camera, n, 9, 0, kStreamingTransfers) : KV_ERR_INVALID_ARG;
    }
    if (rc != KV_SUCCESS) {
        kvReleaseCameraContext(h, camera, 0);
        status = rc;
        return 0;
    }
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    // The transfers that were in flight before the stream settled are let pass. A stream that sends
    // nothing is reported to the starter before the measurement counts as running.
    int taken = KV_ERR_NO_DATA;
    for (int i = 0; i < kDiscarded; ++i) {
        void* buffer = nullptr;
        kvWaitForImage(h, camera, kImageWaitMs);
        taken = kvAcquireFirstImage(h, camera, &buffer);
        if (taken == KV_SUCCESS && !buffer) taken = KV_ERR_NO_DATA;
    }
    if (taken != KV_SUCCESS) {
        TQ_LOG(5, "BusSpeedThread: no data from the camera\n");
        SetThreadPriority(GetCurrentThread(), saved_priority);
        kvStopDataStreaming(h, camera);
        kvReleaseCameraContext(h, camera, 0);
        status = kBusSpeedNoData;
        return 0;
    }
    running = 1;
    TQ_LOG(2, "BusSpeedThread is up\n");
    // Read while the thread runs (kvGetAvailableBusSpeed): written whole.
    std::atomic_ref<int32_t>(camera->iMeasuredBusSpeed).store(0);
    std::atomic_ref<int32_t>(camera->iBusErrors).store(0);
    const uint32_t t0 = timeGetTime();
    uint64_t transfers = 0;
    uint32_t speed = 0;
    KfCounterCheck check;
    while (running.load()) {
        const TakenTransfer t = take_transfer(h, camera, kImageWaitMs);
        if (t.ended()) break;
        if (!t.buffer) continue;
        ++transfers;
        const uint32_t t1 = timeGetTime();
        check.transfer(static_cast<const uint8_t*>(t.buffer), n, packet_bytes);
        speed = kf_throughput(transfers, n, packet_bytes, t1 - t0);
        std::atomic_ref<int32_t>(camera->iMeasuredBusSpeed).store(static_cast<int32_t>(speed));
        std::atomic_ref<int32_t>(camera->iBusErrors).store(static_cast<int32_t>(check.errors));
    }
    SetThreadPriority(GetCurrentThread(), saved_priority);
    kvStopDataStreaming(h, camera);
    // A speed of 0 is no measurement of the link: the caller is told so rather than handed 0 Mbit/s.
    if (speed == 0) {
        TQ_LOG(5, "BusSpeedThread: nothing measured\n");
        status = kBusSpeedNoData;
    }
    Sleep(kEndPauseMs);
    running = 0;
    kvReleaseCameraContext(h, camera, 0);
    return 0;
}
