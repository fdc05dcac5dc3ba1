// kg camera update on the project's G814 text: composing the free-run and triggered TG programs per mode
// (no device), and whole updates on the simulated link-board camera (composition, AFE block, readout
// words and steps, one USB request per RAM byte or word) with the requests and bytes each takes, without
// and with 100 us per request; each beside the status thread's 100 ms cycle (the goal for a composition,
// 100 us or less, is a ratio of 1000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "ccd2/kg.h"
#include "cmos/kd.h"
#include "core/context.h"
#include "core/device.h"
#include "platform/platform.h"
#include "sal/sal.h"
#include "sim/core/tqsim.h"
#include "sim/models/kg_camera.h"
#include "support/capture_stderr.h"

namespace {

constexpr double kStatusCycleSeconds = 0.1;
constexpr double kGoalRatio = kStatusCycleSeconds / 100e-6;
constexpr int kG814Modes = 4;
constexpr uint32_t kSerial = 0x13380815;

std::string g814() {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, 4));
    return blob ? std::string(blob, SizeofResource(module, 4)) : std::string();
}

// A kg camera on the simulated link board: opened with a kd model code, bound to SAL type 5 as family 6,
// G814 loaded and mode `mode` applied.
struct G814 {
    std::shared_ptr<tqsim::KgCamera> kg;
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    bool ok = false;
    explicit G814(int mode, uint32_t latency_us = 0) {
        kg = tqsim::KgCamera::add(tqsim::Usb30CameraConfig::kd2c(kSerial));
        tqtest::CaptureStderr quiet;
        if (!kg || kvInitialize(nullptr, kSerial, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        SAL_tqCAM_InitFtbl(h, kSensorKgCCD);
        camera->iModelFamily = kKgFamily;
        camera->iBusSpeed = kKgBusSpeed;
        camera->dwOutBits = 12;
        const std::string text = g814();
        if (nb_InstallWriters(h) != 0 || kg_InitCCDparams(h, camera) != 0 ||
            kg_ParseCCDparams(h, camera, text.c_str()) != 0 || kg_CheckCCDparams(h, camera) != 0)
            return;
        SAL_KG_SetReset(&h->sal);
        if (kd_SetMode(h, camera, 20000, static_cast<uint32_t>(mode), nullptr, 0, 0, 0, 0) != KV_SUCCESS) return;
        kd_sal(camera).dwDirectUpdate = 1; // later updates append behind the running program
        kg->usb().set_request_latency_us(latency_us);
        ok = true;
    }
    ~G814() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
        if (kg && kg->device() >= 0) tqsim::remove(kg->device());
    }
};

// How many fit in one status cycle; `goal`: a composition, whose goal is 100 us (an update's time is shown).
void per_cycle(benchmark::State& state, std::chrono::steady_clock::time_point start, bool goal = true) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 && state.iterations() > 0)
        state.counters["per_100ms_cycle"] = kStatusCycleSeconds * static_cast<double>(state.iterations()) / seconds;
    if (goal) state.counters["goal_ratio"] = kGoalRatio;
}

void status_cycle(benchmark::State& state) {
    HANDLE wake = CreateEvent(nullptr, 0, 0, nullptr);
    for (auto _ : state)
        WaitForSingleObject(wake, static_cast<uint32_t>(kStatusCycleSeconds * 1000));
    CloseHandle(wake);
}

// One composition of `mode` after itself on the scratch area, as the update makes it.
void compose(benchmark::State& state, bool triggered, int mode) {
    _CAMERA* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    SAL_ctx_t ctx{nullptr, camera, kSensorKgCCD};
    const std::string text = g814();
    camera->iBusSpeed = kKgBusSpeed;
    if (kg_InitCCDparams(nullptr, camera) != 0 || kg_ParseCCDparams(nullptr, camera, text.c_str()) != 0 ||
        kg_CheckCCDparams(nullptr, camera) != 0 || camera->ModeCnt <= mode) {
        state.SkipWithError("no G814");
        free(camera);
        return;
    }
    tXMODE& x = camera->XModeCurrent;
    x.mode = camera->modes[mode];
    x.dwModeIndex = static_cast<uint32_t>(mode);
    x.dwOutWidth = static_cast<uint32_t>(SAL_KG_GetfullresCX(&ctx, 0));
    x.dwOutLines = static_cast<uint32_t>(SAL_KG_GetfullresCY(&ctx, 0));
    x.dExposure = 0.02;
    x.dVsub = x.mode.Vsub[0];
    x.bDirectUpdate = 1;
    camera->XModePrevious = x;
    NbState* nb = nb_state(camera);
    tkgTWORK& work = nb->work[kNbScratch];
    work = nb->work[kNbUpload];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = triggered ? SAL_KG_CalculateTG_Trig(&ctx, &work) : SAL_KG_CalculateTG(&ctx, &work);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    per_cycle(state, start);
    state.counters["steps"] = work.stepCount;
    free(camera);
}

// Whole updates of `mode` on the simulated camera; the camera takes each program up before the next.
void update(benchmark::State& state, int mode, uint32_t latency_us) {
    G814 cam(mode, latency_us);
    if (!cam.ok) {
        state.SkipWithError("no simulated G814");
        return;
    }
    tqtest::CaptureStderr quiet;
    cam.kg->usb().clear_commands();
    cam.kg->usb().link_board().clear();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = SAL_KG_UpdateCamera(&cam.h->sal);
        benchmark::DoNotOptimize(r);
        cam.kg->frame_sent();
        if (r != 0) {
            state.SkipWithError("update refused");
            break;
        }
    }
    per_cycle(state, start, false);
    const auto commands = cam.kg->usb().commands();
    size_t bytes = 0;
    for (const auto& c : commands)
        bytes += c.data.size();
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["requests_per_update"] = static_cast<double>(commands.size()) / n;
        state.counters["bytes_per_update"] = static_cast<double>(bytes) / n;
    }
    state.counters["steps"] = SAL_KG_GetTWORK(&cam.h->sal, kNbUpload)->stepCount;
}

const bool registered = [] {
    for (int mode = 0; mode < kG814Modes; ++mode) {
        for (bool triggered : {false, true}) {
            const std::string name =
                std::string("kg/compose_") + (triggered ? "triggered" : "free_run") + "_mode" + std::to_string(mode);
            benchmark::RegisterBenchmark((name + "/ours").c_str(), [triggered, mode](benchmark::State& s) {
                compose(s, triggered, mode);
            })->UseRealTime();
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), status_cycle)->UseRealTime()->Iterations(3);
        }
    }
    for (uint32_t latency : {0u, 100u}) {
        const std::string name = "kg/update_mode0_latency" + std::to_string(latency) + "us";
        auto* b = benchmark::RegisterBenchmark((name + "/ours").c_str(),
                                               [latency](benchmark::State& s) { update(s, 0, latency); });
        b->UseRealTime();
        if (latency > 0) b->Iterations(5); // about 20 ms each
        benchmark::RegisterBenchmark((name + "/baseline").c_str(), status_cycle)->UseRealTime()->Iterations(3);
    }
    return true;
}();

} // namespace
