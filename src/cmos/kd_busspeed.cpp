// The kd bus-speed thread: the camera's test stream is received and its throughput measured.
#include <atomic>

#include "cmos/kd.h"
#include "cmos/kf_busspeed.h"
#include "core/context.h"
#include "core/worker_transfer.h"

namespace {

constexpr uint32_t kImageWaitMs = 200;
constexpr uint32_t kStreamingTransfers = 10;
constexpr uint32_t kEndPauseMs = 50;

} // namespace

uint32_t kd_BusSpeedThread(void* device) {
    auto* h = static_cast<_DEVICE*>(device);
    _CAMERA* camera = kvAcquireCameraContext(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    std::atomic_ref<int32_t> running(camera->bBusSpeedRunning);
    std::atomic_ref<int32_t> status(camera->iBusSpeedStartStatus);
    const int saved_priority = GetThreadPriority(GetCurrentThread());
    int rc;
    {
        // The transfer size and the resources sized from it are the camera's state, which a mode request changes:
        // under the state lock, which the starter let go of while it waits for this report, as a worker's start.
        StateLock state(h);
        camera->iPPTBInUse = camera->iPPTB;
        rc = kvStartDataStreaming(h, camera, static_cast<uint32_t>(camera->iPPTBInUse), 9, 0, kStreamingTransfers);
    }
    if (rc != KV_SUCCESS) {
        kvReleaseCameraContext(h, camera, 0);
        status = rc;
        return 0;
    }
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    // Read while the thread runs (kvGetAvailableBusSpeed): written whole, and a figure of an earlier measurement
    // does not stand for this one.
    std::atomic_ref<int32_t>(camera->iMeasuredBusSpeed).store(0);
    std::atomic_ref<int32_t>(camera->iBusErrors).store(0);
    running = 1;
    TQ_LOG(2, "BusSpeedThread is up\n");
    const uint64_t transfer = camera->m_maxBufferSize > 0 ? static_cast<uint64_t>(camera->m_maxBufferSize) : 0;
    const uint32_t t0 = timeGetTime();
    uint64_t count = 0;
    uint32_t speed = 0;
    while (running.load()) {
        const TakenTransfer taken = take_transfer(h, camera, kImageWaitMs);
        if (taken.ended()) break;
        if (!taken.buffer) continue;
        ++count;
        const uint32_t t = timeGetTime();
        if (t == t0) continue;
        // 64-bit: a 32-bit product of bytes and bits wraps after 512 MiB.
        speed = kf_throughput(count, 1, transfer, t - t0);
        std::atomic_ref<int32_t>(camera->iMeasuredBusSpeed).store(static_cast<int32_t>(speed));
        std::atomic_ref<int32_t>(camera->iBusErrors).store(0);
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
