// kb mode engine on the virtual B274: composing a mode's timing-generator program (both passes
// and its AFE block) and uploading 15 programs, each beside the camera status thread's 100 ms
// cycle: the baseline is one cycle's wait, so ours/baseline tells how many fit in a cycle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

constexpr int kB274Resource = 109;
constexpr double kStatusCycleSeconds = 0.1;

// The virtual B274 with its built-in timing text: the virtual transport accepts every write and
// reads as zeros, so the camera never reports programs pending.
struct B274 {
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    bool ok = false;
    B274() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        kb_InitFtbl(h, camera);
        HMODULE module = nullptr;
        GetModuleHandleEx(0, nullptr, &module);
        const auto* blob = static_cast<const char*>(LoadResource(module, kB274Resource));
        if (!blob) return;
        std::string text(blob, SizeofResource(module, kB274Resource));
        tqtest::CaptureStderr quiet; // the readout fitting reports each RD sequence
        ok = kb_ParseCCDparams(h, camera, text.data()) == KV_SUCCESS;
        camera->dwOutBits = 12;
        camera->iPPTB = 100;
        camera->GPIOMode[0] = 3;
        camera->bDoCCCD = 1;
        camera->bAfeTrack = 1;
    }
    ~B274() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
};

// Measures the loop's real time and reports how many of its operations fit in one cycle of the
// status thread.
class PerCycle {
  public:
    explicit PerCycle(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~PerCycle() {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (seconds > 0 && state_.iterations() > 0)
            state_.counters["per_100ms_cycle"] =
                kStatusCycleSeconds * static_cast<double>(state_.iterations()) / seconds;
    }

  private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

// One round's wait of the status thread: its wake event, not signalled, for 100 ms.
void status_cycle(benchmark::State& state) {
    HANDLE wake = CreateEvent(nullptr, 0, 0, nullptr);
    for (auto _ : state)
        WaitForSingleObject(wake, static_cast<uint32_t>(kStatusCycleSeconds * 1000));
    CloseHandle(wake);
}

template <uint32_t Mode> void compose(benchmark::State& state) {
    B274 cam;
    if (!cam.ok || Mode >= static_cast<uint32_t>(cam.camera->ModeCnt)) {
        state.SkipWithError("no B274 mode");
        return;
    }
    if (kb_SetMode(cam.h, cam.camera, 10000, Mode, nullptr, 0, 0, 0, 0) != KV_SUCCESS) {
        state.SkipWithError("mode refused");
        return;
    }
    tXMODE request = *camera_local(cam.h)->mode_list;
    tXMODE old_request = request;
    auto tw = std::make_unique<tTWORK>();
    PerCycle cycle(state);
    for (auto _ : state) {
        int r = kb::SetMode2Device(cam.h, cam.camera, &old_request, &request, *tw, 1);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.counters["steps"] = tw->pc;
}

void upload_15(benchmark::State& state) {
    B274 cam;
    if (!cam.ok) {
        state.SkipWithError("no B274");
        return;
    }
    // A triggered pair stays queued: the upload alternates the two programs.
    cam.camera->iTriggerMode = 1;
    if (kb_SetMode(cam.h, cam.camera, 10000, 0, nullptr, 0, 0, 0, 0) != KV_SUCCESS) {
        state.SkipWithError("mode refused");
        return;
    }
    tTWORK& tw = cam.camera->twLoad;
    PerCycle cycle(state);
    for (auto _ : state) {
        // As many calls as the step RAM budget needs; between them the camera has consumed what
        // went out before.
        int sent = 0;
        while (sent < 15) {
            tw.iHist = 0;
            memset(tw.dwHist, 0, sizeof tw.dwHist);
            const uint32_t before = cam.camera->iXModeRing;
            kb_LoadTG(cam.h, cam.camera);
            const int went = static_cast<int>((cam.camera->iXModeRing - before) & 0xFF);
            if (went == 0) {
                state.SkipWithError("nothing uploaded");
                return;
            }
            sent += went;
        }
        benchmark::ClobberMemory();
    }
}

} // namespace

// Real time on both sides: the baseline is a wait.
BENCHMARK(compose<0>)->Name("kb/compose_mode0/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kb/compose_mode0/baseline")->UseRealTime();
BENCHMARK(compose<1>)->Name("kb/compose_mode1/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kb/compose_mode1/baseline")->UseRealTime();
BENCHMARK(compose<2>)->Name("kb/compose_mode2/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kb/compose_mode2/baseline")->UseRealTime();
BENCHMARK(upload_15)->Name("kb/loadtg_15_programs/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kb/loadtg_15_programs/baseline")->UseRealTime();
