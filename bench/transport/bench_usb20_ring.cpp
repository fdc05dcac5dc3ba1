// USB 2.0 streaming ring: hand-overs per second from the simulated camera (it answers at once)
// against a bare libusb asynchronous loop with the same transfers in flight, and building the ring
// against allocating and clearing a block of the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/camera.h"
#include "stream_bench.h"
#include "sim/models/usb20_camera.h"
#include "transport/usb20.h"

namespace {

constexpr int kPackets = 16; // packets of 512 bytes per transfer
constexpr int kTransfer = 512 * kPackets;
constexpr int kInFlight = 8;

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;

// A ready camera opened through the transport, with a camera record of its own.
struct OpenCamera {
    OpenCamera() {
        tqsim::reset();
        tqsim::set_wire_log_enabled(false);
        dev = Usb20Camera::add(Usb20CameraConfig::ready(3));
        ctx = OpenDeviceUSB20(tqsim::usb_id(dev));
        if (ctx == no_transport()) return;
        h.transport = ctx;
        h.marker = kDeviceMarker;
        h.interface_kind = kInterfaceUSB20;
        h.resource_mutex = static_cast<tUSB20CTX*>(ctx)->lock;
        DUSB20_InitFtbl(&h);
        camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        camera->iPPTB = kPackets;
        kf_WriteWordAx(&h, 12, 512);
    }
    ~OpenCamera() {
        free(camera);
        if (ctx != no_transport()) CloseDeviceUSB20(ctx);
        tqsim::reset();
    }
    bool ok() const { return ctx != no_transport() && camera; }
    int dev = 0;
    void* ctx = no_transport();
    _DEVICE h{};
    _CAMERA* camera = nullptr;
};

void handovers_ours(benchmark::State& state) {
    OpenCamera c;
    if (!c.ok()) {
        state.SkipWithError("the simulated camera cannot be opened");
        return;
    }
    benchusb::time_handovers(state, &c.h, c.camera, kInFlight, kTransfer);
}

// The same camera read by the plainest libusb loop: eight transfers, each resubmitted from its own
// callback, completions taken on the calling thread.
void handovers_baseline(benchmark::State& state) {
    tqsim::reset();
    tqsim::set_wire_log_enabled(false);
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3));
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = benchusb::open_simulated(dev, &ctx);
    if (!h || libusb_set_interface_alt_setting(h, 0, 4) != 0) {
        state.SkipWithError("the simulated camera cannot be opened");
        if (h) {
            libusb_close(h);
            libusb_exit(ctx);
        }
        return;
    }
    for (auto [reg, value] : {std::pair{12, 512}, std::pair{3, 0}, std::pair{14, 0}})
        libusb_control_transfer(h, 0x40, 0xB3, static_cast<uint16_t>(reg), static_cast<uint16_t>(value), nullptr, 0,
                                1000);
    benchusb::Loop loop;
    libusb_transfer* transfers[kInFlight]{};
    auto* buffers = static_cast<uint8_t*>(malloc(size_t{kTransfer} * kInFlight));
    for (int i = 0; i < kInFlight; ++i) {
        transfers[i] = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfers[i], h, 0x82, buffers + size_t{kTransfer} * i, kTransfer, benchusb::resubmit,
                                  &loop, 0);
        libusb_submit_transfer(transfers[i]);
    }
    for (auto _ : state)
        benchusb::complete(ctx, loop, 1);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
    // Stop the stream, then collect every transfer's last callback.
    libusb_control_transfer(h, 0x40, 0xB3, 3, 1, nullptr, 0, 1000);
    benchusb::finish(ctx, h, loop, transfers, kInFlight);
    free(buffers);
    tqsim::reset();
}

// Building and freeing the ring: 256 events, 256 transfers, one block with its pages touched.
void ring_build_ours(benchmark::State& state) {
    UsbRing ring;
    for (auto _ : state) {
        if (ring_build(ring, kUsb20Ring, kTransfer) != 0) {
            state.SkipWithError("no ring");
            return;
        }
        benchmark::DoNotOptimize(ring.slots);
        ring_free(ring);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>((sizeof(tXFERSLOT) + kTransfer) * kUsb20Ring.slots));
}

void ring_build_baseline(benchmark::State& state) {
    const size_t size = (sizeof(tXFERSLOT) + kTransfer) * kUsb20Ring.slots;
    for (auto _ : state) {
        void* block = malloc(size);
        memset(block, 0, size);
        benchmark::DoNotOptimize(block);
        free(block);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("usb20_stream/handovers/ours", handovers_ours)->UseRealTime();
    benchmark::RegisterBenchmark("usb20_stream/handovers/baseline", handovers_baseline)->UseRealTime();
    benchmark::RegisterBenchmark("usb20_stream/ring_build/ours", ring_build_ours)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("usb20_stream/ring_build/baseline", ring_build_baseline)
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace
