// kd mode application on a simulated KD2C whose firmware takes 100 µs per request: one SAL setter (exposure)
// and one kvSetMode, each beside one FPGA register write, the unit every step of a mode change costs. The
// sensor handlers are no-ops, so what is measured is the layer's own requests (stop, slot and format, restart).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "cmos/kd.h"
#include "kd_bench_camera.h"
#include "sal/sal.h"

namespace {

constexpr uint32_t kRequestLatencyUs = 100;
using benchkd::Kd2c;

void exposure_setter(benchmark::State& state) {
    Kd2c cam(kRequestLatencyUs);
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    uint32_t us = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(kd_SetExposure(cam.h, cam.h->camera, us++ % 1000 + 1000));
}

void set_mode(benchmark::State& state) {
    Kd2c cam(kRequestLatencyUs);
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    for (auto _ : state)
        benchmark::DoNotOptimize(kvSetMode(cam.handle, 1000, 1, 0, 0, 0, 0));
}

void register_write(benchmark::State& state) {
    Kd2c cam(kRequestLatencyUs);
    if (!cam.ok) return state.SkipWithError("no simulated KD2C");
    for (auto _ : state)
        benchmark::DoNotOptimize(SAL_SetFPGARegister(&cam.h->sal, 8, 0x010C));
}

} // namespace

BENCHMARK(exposure_setter)->Name("kd/sal_set_exposure/ours")->UseRealTime();
BENCHMARK(register_write)->Name("kd/sal_set_exposure/baseline")->UseRealTime();
BENCHMARK(set_mode)->Name("kd/kv_set_mode/ours")->UseRealTime();
BENCHMARK(register_write)->Name("kd/kv_set_mode/baseline")->UseRealTime();
