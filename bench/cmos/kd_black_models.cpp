// Black-level models of the CMV2000, VITA1300 and CMV300 per merged 2048 x 1088 frame (no temperature read),
// beside the kd merge of that frame: the counter "of_merge" is the model's time as a share of one merge.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "cmos/kd_stream.h"
#include "kd_bench_camera.h"
#include "records/frame.h"
#include "sal/kd_black_models.h"
#include "sal/kd_sal_context.h"
#include "sim/parts/kd_frame_source.h"

namespace {

constexpr uint32_t kWidth = 2048, kLines = 1088;
constexpr int64_t kRun = 1;

using Model = int (*)(_DEVICE*, _CAMERA*, tFLW*);

// Seconds one kd merge of a 12-bit 2048 x 1088 field takes on this camera, from a short run; 0 when it failed.
double merge_seconds(benchkd::Kd2c& cam, tFLW*& frame) {
    CameraLocal* local = camera_local(cam.h);
    local->kd_run = kRun;
    local->kd_taken = 0;
    local->kd_transfers = 126;
    FLD field{};
    field.flags = 0x0C;
    field.mode.dwOutWidth = kWidth;
    field.mode.dwOutLines = kLines;
    field.mode.mode.dwFields = 1;
    field.mode.mode.effSkpX = field.mode.mode.effSkpY = 1;
    field.mode.mode.dwCx = kWidth;
    field.mode.dExposure = 0.01;
    field.mode.dGain = 3;
    std::vector<uint8_t> payload = tqsim::KdFrameSource::payload(0, kWidth, kLines, 0x0C, nullptr);
    payload.resize(payload.size() + 256);
    field.altData = payload.data();
    std::vector<uint8_t> unpack(kd_unpacked_bytes(field) + kKdFieldSpare);
    KdFieldExtra& e = kd_extra(field);
    e.unpack = unpack.data();
    e.unpack_bytes = unpack.size();
    e.run = kRun;
    constexpr int kMerges = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMerges; ++i)
        if (kd_UpdateFrameBuffer(cam.h->camera, frame, &field) != 0) return 0;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    local->kd_run = 0;
    return took.count() / kMerges;
}

void model(benchmark::State& state, Model run) {
    benchkd::Kd2c cam;
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    tFLW* frame = nullptr;
    const double merge = merge_seconds(cam, frame);
    if (merge <= 0 || !frame) return state.SkipWithError("merge failed");
    // The field stamp stays within half a second of the last read: the model reads no temperature.
    frame->fields[frame->currentField].timestamp = 1000;
    KdSalContext& kd = kd_sal(cam.h->camera);
    kd.dwTemperatureStamp = 1000;
    kd.fModelTemperature = 45;
    cam.h->camera->Frequency = 48;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        run(cam.h, cam.h->camera, frame);
        benchmark::DoNotOptimize(frame->blackLevel);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.counters["of_merge"] = took.count() / static_cast<double>(state.iterations()) / merge;
    free(frame);
}

BENCHMARK_CAPTURE(model, cmv2000, kdDarkSideInfoCMV2)->Name("kd/black_model_2048x1088/cmv2000");
BENCHMARK_CAPTURE(model, vita1300, kdDarkSideInfoVITA1300)->Name("kd/black_model_2048x1088/vita1300");
BENCHMARK_CAPTURE(model, cmv300, kdDarkSideInfoCMV300)->Name("kd/black_model_2048x1088/cmv300");

} // namespace
