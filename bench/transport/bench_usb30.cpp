// USB 3.0 transport: hand-overs per second from the simulated camera with one transfer in flight
// against a bare libusb loop of the same size, and flash reads over the framed and the control path
// with a realistic firmware time per request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/camera.h"
#include "stream_bench.h"
#include "sim/models/usb30_camera.h"
#include "transport/usb30.h"

namespace {

constexpr int kPackets = 16; // packets of 1024 bytes per transfer
constexpr int kTransfer = 1024 * kPackets;
constexpr uint32_t kRequestLatencyUs = 100; // the controller firmware's time per request
constexpr int kFlashRead = 64 * 1024;

using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;

// A KD2C opened through the transport, with a camera record of its own.
struct OpenCamera {
    explicit OpenCamera(const Usb30CameraConfig& config = Usb30CameraConfig::kd2c()) {
        tqsim::reset();
        tqsim::set_wire_log_enabled(false);
        dev = Usb30Camera::add(config, &model);
        ctx = OpenDeviceUSB30(tqsim::usb_id(dev));
        if (ctx == no_transport()) return;
        h.transport = ctx;
        h.marker = kDeviceMarker;
        h.interface_kind = kInterfaceUSB30;
        h.resource_mutex = static_cast<tUSB30CTX*>(ctx)->lock;
        DUSB30_InitFtbl(&h);
        camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        camera->iPPTB = kPackets;
    }
    ~OpenCamera() {
        free(camera);
        if (ctx != no_transport()) CloseDeviceUSB30(ctx);
        tqsim::reset();
    }
    bool ok() const { return ctx != no_transport() && camera; }
    int dev = 0;
    std::shared_ptr<Usb30Camera> model;
    void* ctx = no_transport();
    _DEVICE h{};
    _CAMERA* camera = nullptr;
};

int start_images(_DEVICE* h, int, _CAMERA*) {
    return u3VrReq(h, kU3ImageStart, 0, 0, nullptr, 0, true, true);
}

int stop_images(_DEVICE* h) {
    return u3VrReq(h, kU3ImageStop, 0, 0, nullptr, 0, true, true);
}

void handovers_ours(benchmark::State& state) {
    OpenCamera c;
    if (!c.ok()) {
        state.SkipWithError("the simulated camera cannot be opened");
        return;
    }
    // The sensor layer's entries, as the kd family fills them.
    static_cast<tUSB30CTX*>(c.ctx)->sensors.StartVideoStream = start_images;
    static_cast<tUSB30CTX*>(c.ctx)->sensors.StopVideoStream = stop_images;
    benchusb::time_handovers(state, &c.h, c.camera, 1, kTransfer);
}

// The same camera read by the plainest libusb loop with one transfer of the same size.
void handovers_baseline(benchmark::State& state) {
    tqsim::reset();
    tqsim::set_wire_log_enabled(false);
    Usb30CameraConfig config = Usb30CameraConfig::kd2c();
    config.framed = false; // started with one control request
    const int dev = Usb30Camera::add(config);
    benchusb::read_with_one_transfer(state, dev, kU3ImageStart, kU3ImageStop, kU3StreamIn, kTransfer);
    tqsim::reset();
}

// 64 KiB of flash read with firmware 2.7: 256 bytes per two framed requests, or 64 bytes per two
// control requests.
void flash_read(benchmark::State& state, bool framed) {
    Usb30CameraConfig config = Usb30CameraConfig::kd2c();
    config.framed = framed;
    OpenCamera c(config);
    if (!c.ok()) {
        state.SkipWithError("the simulated camera cannot be opened");
        return;
    }
    c.model->set_request_latency_us(kRequestLatencyUs);
    std::vector<uint8_t> buffer(kFlashRead);
    for (auto _ : state) {
        if (ReadEEPROMUSB30(&c.h, 0x100000, kFlashRead, buffer.data()) != 0) {
            state.SkipWithError("flash read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kFlashRead});
}

void flash_read_ours(benchmark::State& state) {
    flash_read(state, true);
}

void flash_read_baseline(benchmark::State& state) {
    flash_read(state, false);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("usb30_stream/handovers/ours", handovers_ours)->UseRealTime();
    benchmark::RegisterBenchmark("usb30_stream/handovers/baseline", handovers_baseline)->UseRealTime();
    // The control path stands in as the baseline: the framed path's gain at 100 us per request.
    benchmark::RegisterBenchmark("usb30_flash_read_64KiB/ours", flash_read_ours)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("usb30_flash_read_64KiB/baseline", flash_read_baseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
