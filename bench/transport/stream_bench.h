// What the streaming benchmarks of both USB transports share: a transport's streaming started and
// its hand-overs timed, and the plainest libusb reader of a simulated camera as the baseline (the
// device opened by its simulator id, transfers resubmitted from their own callbacks, completions
// taken on the calling thread).
#pragma once

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <vector>

#include "core/camera.h"
#include "core/device.h"
#include "sim/core/tqsim.h"

namespace benchusb {

// Starts streaming through the transport table, times one hand-over per iteration as the worker
// takes it, then stops.
inline void time_handovers(benchmark::State& state, _DEVICE* h, _CAMERA* camera, uint32_t in_flight,
                           int64_t transfer_bytes) {
    DeviceFtbl& t = h->ftbl;
    if (t.CalculateResources(h, camera, 0) || t.InitResources(h, camera, 0, 0, 0) ||
        t.StartImageAcquisition(h, camera, in_flight) || t.StartVideoStream(h, 0, camera)) {
        state.SkipWithError("the simulated camera does not stream");
        return;
    }
    for (auto _ : state) {
        t.WaitForImage(h, camera, 5000);
        t.AcquireFirstImage(h, camera);
        benchmark::DoNotOptimize(camera->pTransferBuffer);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * transfer_bytes);
    t.StopVideoStream(h);
    t.StopImageAcquisition(h, camera);
    t.FreeResources(h, camera);
}

struct Loop {
    long completed = 0;
    bool stopping = false;
};

inline void LIBUSB_CALL resubmit(libusb_transfer* t) {
    auto* loop = static_cast<Loop*>(t->user_data);
    ++loop->completed;
    if (t->status == LIBUSB_TRANSFER_COMPLETED && !loop->stopping) libusb_submit_transfer(t);
}

// Opens the simulator's device in a new context and claims interface 0; null (context ended) when
// it cannot.
inline libusb_device_handle* open_simulated(int device, libusb_context** ctx) {
    libusb_device_handle* h = nullptr;
    libusb_device** list = nullptr;
    if (libusb_init(ctx) != 0) return nullptr;
    const ssize_t n = libusb_get_device_list(*ctx, &list);
    for (ssize_t i = 0; i < n && !h; ++i)
        if (libusb_get_bus_number(list[i]) << 8 == (tqsim::usb_id(device) & 0xFF00) &&
            libusb_get_device_address(list[i]) == (tqsim::usb_id(device) & 0xFF))
            libusb_open(list[i], &h);
    if (n >= 0) libusb_free_device_list(list, 1);
    if (h && libusb_claim_interface(h, 0) == 0) return h;
    if (h) libusb_close(h);
    libusb_exit(*ctx);
    *ctx = nullptr;
    return nullptr;
}

// Takes completions until `count` more transfers are done.
inline void complete(libusb_context* ctx, Loop& loop, long count) {
    const long target = loop.completed + count;
    while (loop.completed < target)
        libusb_handle_events(ctx);
}

// Stops resubmitting, cancels the transfers and takes their last callbacks, then closes.
inline void finish(libusb_context* ctx, libusb_device_handle* h, Loop& loop, libusb_transfer* const* transfers, int n) {
    loop.stopping = true;
    for (int i = 0; i < n; ++i)
        libusb_cancel_transfer(transfers[i]);
    while (tqsim::transfers_in_flight() > 0)
        libusb_handle_events(ctx);
    for (int i = 0; i < n; ++i)
        libusb_free_transfer(transfers[i]);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

// The baseline loop: the simulated USB 3.0 camera's stream started with one vendor request and read
// through a single transfer of `bytes`, resubmitted from its callback; one completion per iteration.
inline void read_with_one_transfer(benchmark::State& state, int device, uint8_t start, uint8_t stop,
                                   unsigned char endpoint, int bytes) {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = open_simulated(device, &ctx);
    uint8_t one = 0;
    if (!h || libusb_control_transfer(h, 0x40, start, 0, 0, &one, 1, 1000) < 0) {
        state.SkipWithError("the simulated camera cannot be opened");
        if (h) {
            libusb_close(h);
            libusb_exit(ctx);
        }
        return;
    }
    Loop loop;
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, endpoint, buffer.data(), bytes, resubmit, &loop, 0);
    libusb_submit_transfer(t);
    for (auto _ : state)
        complete(ctx, loop, 1);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{bytes});
    libusb_control_transfer(h, 0x40, stop, 0, 0, &one, 1, 1000);
    finish(ctx, h, loop, &t, 1);
}

} // namespace benchusb
