// kv timing program on the virtual camera with the KV82 text: composing a mode (kv_SetMode, both passes)
// and uploading it by reload or by the seamless switch, each beside the status thread's 100 ms cycle:
// the baseline is one cycle's wait, so ours/baseline tells how many fit in a cycle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ccd/kv.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

constexpr int kKV82Resource = 113;
constexpr double kStatusCycleSeconds = 0.1;

int accept_block(_DEVICE*, uint32_t, uint32_t, void*) {
    return KV_SUCCESS;
}

// The virtual camera with the kv table, the embedded KV82 text and a TG RAM that takes every write.
struct KV82 {
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    bool ok = false;
    KV82() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        h->ftbl.WriteBlock = accept_block;
        kv_InitFtbl(h, camera);
        HMODULE module = nullptr;
        GetModuleHandleEx(0, nullptr, &module);
        const auto* blob = static_cast<const char*>(LoadResource(module, kKV82Resource));
        if (!blob) return;
        std::string text(blob, SizeofResource(module, kKV82Resource));
        tqtest::CaptureStderr quiet;
        ok = kv_InitHardware(h, camera, text.data()) == KV_SUCCESS;
    }
    ~KV82() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
};

void per_cycle(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 && state.iterations() > 0)
        state.counters["per_100ms_cycle"] = kStatusCycleSeconds * static_cast<double>(state.iterations()) / seconds;
}

void status_cycle(benchmark::State& state) {
    HANDLE wake = CreateEvent(nullptr, 0, 0, nullptr);
    for (auto _ : state)
        WaitForSingleObject(wake, static_cast<uint32_t>(kStatusCycleSeconds * 1000));
    CloseHandle(wake);
}

template <uint32_t Mode> void compose(benchmark::State& state) {
    KV82 cam;
    if (!cam.ok) {
        state.SkipWithError("no KV82 text");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = kv_SetMode(cam.h, cam.camera, 10000, Mode, nullptr, 0, 0, 0, 0);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    per_cycle(state, start);
    state.counters["steps"] = cam.camera->kv.nKvSteps;
}

template <bool Reload> void upload(benchmark::State& state) {
    KV82 cam;
    if (!cam.ok || kv_SetMode(cam.h, cam.camera, 10000, 1, nullptr, 0, 0, 0, 0) != KV_SUCCESS) {
        state.SkipWithError("no KV82 program");
        return;
    }
    tKVPROGRAM& p = cam.camera->kv;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        p.bProgramReady = 1;
        p.bModeChanged = Reload ? 1 : 0;
        p.iRunHalf = p.iNewHalf; // the camera runs the newest program
        int r = kv_LoadTG(cam.h, cam.camera);
        benchmark::DoNotOptimize(r);
    }
    per_cycle(state, start);
}

} // namespace

BENCHMARK(compose<0>)->Name("kv/compose_mode0/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kv/compose_mode0/baseline")->UseRealTime();
BENCHMARK(compose<1>)->Name("kv/compose_mode1/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kv/compose_mode1/baseline")->UseRealTime();
BENCHMARK(compose<5>)->Name("kv/compose_mode5/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kv/compose_mode5/baseline")->UseRealTime();
BENCHMARK(upload<true>)->Name("kv/loadtg_reload/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kv/loadtg_reload/baseline")->UseRealTime();
BENCHMARK(upload<false>)->Name("kv/loadtg_seamless/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kv/loadtg_seamless/baseline")->UseRealTime();
