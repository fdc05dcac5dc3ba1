// Handing one field from a worker to the consumer through the field ring, against a bare
// mutex/condition-variable ping-pong between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "tqcam/kv.h"

namespace {

// A worker thread moves the ring's write index and signals field_ready; the timed loop waits for
// the field, acquires it and signals consumed, which lets the worker publish the next one. The
// baseline keeps the same lockstep with two counters under one mutex. In both, the stop flag is
// set before the worker is woken and joined, and only then is the shared state torn down.
void field_handover_ours(benchmark::State& state) {
    void* h = KV_NO_DEVICE;
    if (kvInitialize("B274", 0x800080, &h) != KV_SUCCESS) {
        state.SkipWithError("no virtual camera");
        return;
    }
    auto* dev = static_cast<_DEVICE*>(h);
    _CAMERA* c = dev->camera;
    CameraLocal* local = camera_local(dev);
    static FLD fields[4];
    FLD* ring[4] = {&fields[0], &fields[1], &fields[2], &fields[3]};
    local->ring = ring;
    local->field_ready = CreateEvent(nullptr, 1, 0, nullptr);
    // Auto-reset, so each SetEvent releases one wait of the worker.
    HANDLE consumed = CreateEvent(nullptr, 0, 0, nullptr);
    c->dwRingSize = 4;
    c->dwRingRead = c->dwRingWrite = 0;
    std::atomic_ref<int32_t>(c->bAcquisitionRunning) = 1;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            {
                // The inner scope drops the mutex before the event is set, so the woken consumer
                // does not run into a lock still held here. With four slots the index goes 0, 1,
                // 2, 3, 0.
                MutexGuard hold(local->field_ring_mutex, 1000);
                c->dwRingWrite = (c->dwRingWrite + 1) % c->dwRingSize;
            }
            SetEvent(local->field_ready);
            WaitForSingleObject(consumed, 1000);
        }
    });
    FLD* field = nullptr;
    for (auto _ : state) {
        kvWaitForField(h, 1000);
        kvAcquireField(h, &field);
        SetEvent(consumed);
    }
    stop = true;
    // Wakes a worker that waits for the consumer; otherwise the join could take up to the 1000 ms
    // timeout.
    SetEvent(consumed);
    worker.join();
    std::atomic_ref<int32_t>(c->bAcquisitionRunning) = 0;
    CloseHandle(local->field_ready);
    local->field_ready = nullptr;
    // The ring array lives on this stack frame, so the camera must not keep a pointer to it.
    local->ring = nullptr;
    CloseHandle(consumed);
    kvUninitialize(h);
}

void field_handover_baseline(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int published = 0, taken = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock lock(m);
        while (!stop) {
            ++published;
            cv.notify_all();
            // The wait releases the mutex so the consumer can run. published is thus at most one
            // ahead of taken.
            cv.wait(lock, [&] { return taken == published || stop; });
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return published > taken; });
        ++taken;
        cv.notify_all();
    }
    {
        // Changing stop under the mutex keeps the worker from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    worker.join();
}

BENCHMARK(field_handover_ours)->Name("core/field_handover/ours")->UseRealTime();
BENCHMARK(field_handover_baseline)->Name("core/field_handover/baseline")->UseRealTime();

} // namespace
