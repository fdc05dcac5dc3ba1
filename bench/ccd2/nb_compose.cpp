// nb mode engine on the project's L814 text: composing a TG program (free run, triggered exposure, PIV) per
// mode, a mode request (copy of the upload area and trial composition) and a full-budget upload on a camera
// that takes every write, each beside the status thread's 100 ms cycle: the baseline is one cycle's wait,
// so ours/baseline tells how many fit in a cycle (the goal, 100 us or less, is a ratio of 1000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ccd2/families.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

constexpr double kStatusCycleSeconds = 0.1;
constexpr double kGoalRatio = kStatusCycleSeconds / 100e-6;
constexpr int kL814Modes = 4;

// Raw-block traffic of the accepting camera.
struct Traffic {
    int64_t calls = 0;
    int64_t bytes = 0;
} g_traffic;

int accept_write(_DEVICE*, uint16_t, uint32_t, uint32_t length, void*) {
    ++g_traffic.calls;
    g_traffic.bytes += length;
    return KV_SUCCESS;
}

// Reads as zeros: the camera holds no program, so every upload has the whole step budget.
int zero_read(_DEVICE*, uint16_t, uint32_t, uint32_t length, void* buffer) {
    memset(buffer, 0, length);
    return KV_SUCCESS;
}

// A virtual handle with the nb table and a camera that takes every raw-block write, brought up with L814.TM.
struct L814 {
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    bool ok = false;
    L814() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        h->ftbl.WriteBlockRaw = accept_write;
        h->ftbl.ReadBlockRaw = zero_read;
        nb_InitFtbl(h, camera);
        std::ifstream in(TQ_L814_TEXT);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        tqtest::CaptureStderr quiet;
        ok = !text.empty() && nb_InitHardware(h, camera, text.data()) == KV_SUCCESS && camera->ModeCnt >= kL814Modes &&
             nb_LoadTG(h, camera) == KV_SUCCESS;
    }
    ~L814() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
};

void per_cycle(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 && state.iterations() > 0)
        state.counters["per_100ms_cycle"] = kStatusCycleSeconds * static_cast<double>(state.iterations()) / seconds;
    state.counters["goal_ratio"] = kGoalRatio;
}

// One round's wait of the status thread: its wake event, not signalled, for 100 ms.
void status_cycle(benchmark::State& state) {
    HANDLE wake = CreateEvent(nullptr, 0, 0, nullptr);
    for (auto _ : state)
        WaitForSingleObject(wake, static_cast<uint32_t>(kStatusCycleSeconds * 1000));
    CloseHandle(wake);
}

enum class Kind { FreeRun, Triggered, Piv };

// One composition of `mode` on the scratch area, as the loader makes it (build: splice and AFE block).
void compose(benchmark::State& state, Kind kind, int mode) {
    L814 cam;
    if (!cam.ok) {
        state.SkipWithError("no L814");
        return;
    }
    // The request as SetMode queues it: free run, or the exposure request of trigger mode 1 (PIV: with 0x20).
    cam.camera->iTriggerMode = kind == Kind::FreeRun ? 0 : 1;
    nb_state(cam.camera)->pivMode = kind == Kind::Piv ? 0x20 : 0;
    tqtest::CaptureStderr quiet;
    if (nb_SetMode(cam.h, cam.camera, 20000, static_cast<uint32_t>(mode), nullptr, 0, 0, 0, 0) != KV_SUCCESS) {
        state.SkipWithError("mode refused");
        return;
    }
    const tXMODE* queued = camera_local(cam.h)->mode_list;
    if (kind != Kind::FreeRun) queued = queued->pNext; // the exposure request after the idle one
    tXMODE request = *queued;
    tXMODE previous = request;
    NbState* nb = nb_state(cam.camera);
    tnbTWORK& work = nb->work[kNbScratch];
    work = nb->work[kNbUpload];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = SetMode2Device(cam.h, cam.camera, &previous, &request, &work, 1);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    per_cycle(state, start);
    state.counters["steps"] = work.stepCount;
}

// kv_SetMode1: the upload area copied to the scratch area, the trial composition, the request queued.
void set_mode1(benchmark::State& state) {
    L814 cam;
    if (!cam.ok) {
        state.SkipWithError("no L814");
        return;
    }
    tqtest::CaptureStderr quiet;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = kv_SetMode1(cam.h, cam.camera, 20000, 0, nullptr, 0, 0, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    per_cycle(state, start);
}

// One status round's nb_LoadTG with the whole step budget: the triggered pair stays queued, so every call
// composes and uploads programs until the budget or the camera's 15 programs are used up.
void load_full_budget(benchmark::State& state) {
    L814 cam;
    if (!cam.ok) {
        state.SkipWithError("no L814");
        return;
    }
    cam.camera->iTriggerMode = 1;
    tqtest::CaptureStderr quiet;
    if (nb_SetMode(cam.h, cam.camera, 20000, 0, nullptr, 0, 0, 0, 0) != KV_SUCCESS) {
        state.SkipWithError("mode refused");
        return;
    }
    g_traffic = {};
    int64_t programs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint32_t before = cam.camera->iXModeRing;
        int r = nb_LoadTG(cam.h, cam.camera);
        benchmark::DoNotOptimize(r);
        programs += (cam.camera->iXModeRing - before) & 0xFF;
    }
    per_cycle(state, start);
    if (programs > 0) {
        state.counters["programs_per_call"] = static_cast<double>(programs) / static_cast<double>(state.iterations());
        state.counters["raw_calls_per_program"] = static_cast<double>(g_traffic.calls) / static_cast<double>(programs);
        state.counters["bytes_per_program"] = static_cast<double>(g_traffic.bytes) / static_cast<double>(programs);
    }
}

// Each entry beside its own 100 ms baseline (three waits are enough for a wait).
void pair(const std::string& name, void (*ours)(benchmark::State&)) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), ours)->UseRealTime();
    benchmark::RegisterBenchmark((name + "/baseline").c_str(), status_cycle)->UseRealTime()->Iterations(3);
}

const bool registered = [] {
    const struct {
        Kind kind;
        const char* name;
    } kinds[] = {{Kind::FreeRun, "free_run"}, {Kind::Triggered, "triggered"}, {Kind::Piv, "piv"}};
    for (const auto& k : kinds)
        for (int mode = 0; mode < kL814Modes; ++mode) {
            const std::string name = std::string("nb/compose_") + k.name + "_mode" + std::to_string(mode);
            const Kind kind = k.kind;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), [kind, mode](benchmark::State& s) {
                compose(s, kind, mode);
            })->UseRealTime();
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), status_cycle)->UseRealTime()->Iterations(3);
        }
    pair("nb/set_mode1_mode0", set_mode1);
    pair("nb/loadtg_full_budget", load_full_budget);
    return true;
}();

} // namespace
