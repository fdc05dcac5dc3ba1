// kd stream and merge speed: UnpackDataGrouped at 10 and 12 bits on a 2048 x 1088 field beside memcpy of its
// output; one 2048 x 1088 kd merge beside memcpy of the frame and OpenCV's split of a two-channel image (the
// same even/odd separation); and the kd worker's transfers per second over the simulated KD2C in instant mode
// beside the bare libusb loop with one transfer in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../transport/stream_bench.h"
#include "cmos/kd.h"
#include "cmos/kd_stream.h"
#include "kd_bench_camera.h"
#include "sim/parts/kd_frame_source.h"

#ifdef TQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

constexpr uint32_t kWidth = 2048, kLines = 1088;
constexpr int kPackets = 16; // packets of 1024 bytes per transfer, as the USB 3.0 transport benchmark
constexpr int kTransfer = 1024 * kPackets;
constexpr int64_t kRun = 1;

using tqsim::KdFrameSource;

// A field of the source's pattern in the packing `flags` names, its payload and unpack buffer beside it.
struct Field {
    FLD field{};
    std::vector<uint8_t> payload, unpack;
    explicit Field(uint8_t flags) {
        field.flags = flags;
        field.mode.dwOutWidth = kWidth;
        field.mode.dwOutLines = kLines;
        field.mode.mode.dwFields = 1;
        field.mode.mode.effSkpX = field.mode.mode.effSkpY = 1;
        field.mode.mode.HgapL = field.mode.mode.HgapR = 0;
        field.mode.mode.dwCx = kWidth;
        payload = KdFrameSource::payload(0, kWidth, kLines, flags, nullptr);
        payload.resize(payload.size() + 256);
        field.altData = payload.data();
        KdFieldExtra& e = kd_extra(field);
        unpack.resize(kd_unpacked_bytes(field) + kKdFieldSpare);
        e.unpack = unpack.data();
        e.unpack_bytes = unpack.size();
        e.run = kRun;
    }
};

constexpr int64_t kFrameBytes = int64_t{kWidth} * kLines * 2;

void unpack_grouped(benchmark::State& state) {
    Field f(static_cast<uint8_t>(0x10 | state.range(0)));
    for (auto _ : state) {
        UnpackDataGrouped(&f.field);
        benchmark::DoNotOptimize(f.unpack.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void frame_memcpy(benchmark::State& state) {
    std::vector<uint8_t> a(static_cast<size_t>(kFrameBytes)), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void merge(benchmark::State& state) {
    benchkd::Kd2c cam;
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    CameraLocal* local = camera_local(cam.h);
    local->kd_run = kRun;
    local->kd_taken = 0;
    local->kd_transfers = 126;
    Field f(0x0C);
    tFLW* frame = nullptr;
    for (auto _ : state) {
        if (kd_UpdateFrameBuffer(cam.h->camera, frame, &f.field) != 0) return state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(frame->data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
    free(frame);
    local->kd_run = 0;
}

#ifdef TQ_HAVE_OPENCV
void merge_opencv_split(benchmark::State& state) {
    cv::Mat image(static_cast<int>(kLines), static_cast<int>(kWidth / 2), CV_16UC2, cv::Scalar(1, 2));
    std::vector<cv::Mat> planes;
    for (auto _ : state) {
        cv::split(image, planes);
        benchmark::DoNotOptimize(planes[0].data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
#endif

// The worker over the simulated camera: fields of 372 x 276 at 12 bits (13 transfers each); one transfer taken
// per iteration.
void worker_transfers(benchmark::State& state) {
    benchkd::Kd2c cam;
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    auto source = std::make_shared<KdFrameSource>();
    cam.sim->set_image_source(source);
    cam.h->camera->dwOutBits = 12;
    // Applied in this thread, as the status thread would (none runs here).
    if (kd_SetMode(cam.h, cam.h->camera, 1000, 6, nullptr, 0, 0, 372, 276) != 0) return state.SkipWithError("no mode");
    const tXMODE& x = cam.h->camera->XModeCurrent;
    source->set_geometry(x.dwOutWidth, x.dwOutLines);
    cam.h->camera->iPPTB = kPackets;
    if (kvStartAcquisition(cam.handle) != 0) return state.SkipWithError("no acquisition");
    // One transfer taken by the worker per iteration; the fields it hands over are left to the ring's
    // drop-oldest rule.
    std::atomic_ref<int64_t> taken(camera_local(cam.h)->kd_taken);
    for (auto _ : state) {
        const int64_t next = taken.load() + 1;
        while (taken.load() < next)
            std::this_thread::yield();
    }
    kvStopAcquisition(cam.handle);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

// The same camera and source read by the plainest libusb loop with one transfer of the same size.
void worker_baseline(benchmark::State& state) {
    tqsim::reset();
    tqsim::set_wire_log_enabled(false);
    tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c();
    config.framed = false; // started with one control request
    std::shared_ptr<tqsim::Usb30Camera> sim;
    const int dev = tqsim::Usb30Camera::add(config, &sim);
    auto source = std::make_shared<KdFrameSource>();
    source->set_geometry(372, 276);
    sim->set_image_source(source);
    sim->set_fpga_register(8, 0x000C);
    benchusb::read_with_one_transfer(state, dev, kU3ImageStart, kU3ImageStop, kU3StreamIn, kTransfer);
    tqsim::reset();
}

} // namespace

BENCHMARK(unpack_grouped)->Name("kd/unpack_grouped_2048x1088/ours")->Arg(10)->Arg(12);
BENCHMARK(frame_memcpy)->Name("kd/unpack_grouped_2048x1088/baseline");
BENCHMARK(merge)->Name("kd/update_frame_2048x1088/ours");
BENCHMARK(frame_memcpy)->Name("kd/update_frame_2048x1088/baseline");
#ifdef TQ_HAVE_OPENCV
BENCHMARK(merge_opencv_split)->Name("kd/update_frame_2048x1088/opencv_split");
#endif
BENCHMARK(worker_transfers)->Name("kd/worker_transfers/ours")->UseRealTime();
BENCHMARK(worker_baseline)->Name("kd/worker_transfers/baseline")->UseRealTime();
