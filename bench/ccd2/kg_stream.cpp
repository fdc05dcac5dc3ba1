// kg link-stream worker speed: fields per second from the simulated USB 3.0 camera sending link blocks of one
// transfer each (16 KiB), beside the bare libusb loop with one transfer of the same size in flight.
#include <benchmark/benchmark.h>

#include <memory>

#include "../cmos/kd_bench_camera.h"
#include "../transport/stream_bench.h"
#include "ccd2/kg_stream.h"
#include "sim/parts/kg_block_source.h"

namespace {

constexpr int kPackets = 16;
constexpr int kTransfer = 1024 * kPackets;
constexpr uint32_t kWidth = 64, kLines = 120; // 15360 payload bytes: leader, payload and trailer in one transfer
constexpr uint8_t kSlot = 3;

void kg_fields(benchmark::State& state) {
    benchkd::Kd2c cam;
    if (!cam.ok) return state.SkipWithError("no simulated camera");
    CameraFtbl& t = *family_table(cam.h);
    t.WorkerThread = kg_WorkerThread;
    t.UpdateFrameBuffer = kg_UpdateFrameBuffer;
    tXMODE& x = cam.h->camera->XModeRing[kSlot];
    x.iSeq = 1;
    x.mode.Htotal = kWidth;
    x.mode.dwFields = 1;
    x.dwFieldLines = x.dwTotalLines = x.dwOutLines = kLines;
    auto source = std::make_shared<tqsim::KgBlockSource>();
    source->set_geometry({kWidth, kLines, 1, kSlot, 0});
    cam.sim->set_image_source(source);
    cam.h->camera->iPPTB = kPackets;
    if (kvStartAcquisition(cam.handle) != 0) return state.SkipWithError("no acquisition");
    for (auto _ : state) {
        FLD* f = nullptr;
        while (kvWaitForField(cam.handle, 1000) != 0 || kvAcquireField(cam.handle, &f) != 0 || !f) {
        }
        benchmark::DoNotOptimize(f);
    }
    kvStopAcquisition(cam.handle);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

void kg_fields_baseline(benchmark::State& state) {
    tqsim::reset();
    tqsim::set_wire_log_enabled(false);
    tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c();
    config.framed = false; // started with one control request
    std::shared_ptr<tqsim::Usb30Camera> sim;
    const int dev = tqsim::Usb30Camera::add(config, &sim);
    auto source = std::make_shared<tqsim::KgBlockSource>();
    source->set_geometry({kWidth, kLines, 1, kSlot, 0});
    sim->set_image_source(source);
    benchusb::read_with_one_transfer(state, dev, kU3ImageStart, kU3ImageStop, kU3StreamIn, kTransfer);
    tqsim::reset();
}

} // namespace

BENCHMARK(kg_fields)->Name("kg_stream/fields/ours")->UseRealTime();
BENCHMARK(kg_fields_baseline)->Name("kg_stream/fields/baseline")->UseRealTime();
