// kf mode programming on a simulated KF9P: one SetMode2Device (a full mode change and an exposure-only one)
// beside the camera status thread's 100 ms cycle. The simulator answers at once; the counters add 0.5 ms for
// each vendor request the change sends, what a USB 2.0 camera takes, and tell how many such changes fit in one
// cycle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmos/families.h"
#include "cmos/kf.h"
#include "cmos/kf_sensor.h"
#include "core/context.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "support/capture_stderr.h"

namespace {

// The fixture attaches a simulated camera, programs it once and keeps one mode request, and both
// change benchmarks hand that request to set_mode. There a first, untimed change yields the number
// of control transfers, and the timed loop then repeats the change. The counters add the cost of
// those transfers to the measured time per change.
constexpr double kStatusCycleSeconds = 0.1;
constexpr double kRequestSeconds = 0.0005;
constexpr uint32_t kSerial = 0x13370059;
constexpr int kKF9PText = 101;

// Each failed step returns early and leaves ok false, so callers must test ok before using h or
// camera. The destructor copes with a half-built object because handle and dev keep their "none"
// values until their step has run.
struct Kf9p {
    int dev = -1;
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    tXMODE request{};
    bool ok = false;
    explicit Kf9p(bool exposure_only) {
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        config.serial = kSerial;
        dev = tqsim::Usb20Camera::add(config);
        if (kvInitialize(nullptr, kSerial, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        kf_InitFtbl(h, camera);
        HMODULE module = nullptr;
        GetModuleHandleEx(0, nullptr, &module);
        const auto* blob = static_cast<const char*>(LoadResource(module, kKF9PText));
        if (!blob) return;
        // The copy gives kf_InitHardware a writable, NUL-terminated buffer of the resource's size;
        // the resource itself is only reached through a const pointer.
        std::string text(blob, SizeofResource(module, kKF9PText));
        tqtest::CaptureStderr quiet;
        if (kf_InitHardware(h, camera, text.data()) != KV_SUCCESS) return;
        if (kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0) != KV_SUCCESS) return;
        // Taken after kf_SetMode has succeeded. Both variants start from the first entry of the
        // mode list, so the flag set next is the only difference between them.
        request = *camera_local(h)->mode_list;
        request.bKfExposureOnly = exposure_only ? 1 : 0;
        ok = true;
    }
    ~Kf9p() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
        if (dev >= 0) tqsim::remove(dev);
    }
};

void set_mode(benchmark::State& state, bool exposure_only) {
    Kf9p cam(exposure_only);
    if (!cam.ok) {
        state.SkipWithError("no simulated KF9P");
        return;
    }
    // Dropping what the set-up put in the log makes the count below cover exactly one change.
    tqsim::clear_wire_log();
    SetMode2DeviceKF9P(cam.h, cam.camera, &cam.request);
    const double requests = static_cast<double>(tqsim::wire_log(tqsim::Wire::Control, cam.dev).size());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tXMODE r = cam.request;
        benchmark::DoNotOptimize(SetMode2DeviceKF9P(cam.h, cam.camera, &r));
        state.PauseTiming();
        // Emptied each round so the log does not grow with the iteration count.
        tqsim::clear_wire_log();
        state.ResumeTiming();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() == 0 || seconds <= 0) return;
    // With 20 requests and 100 us measured, this is 0.0001 + 20 * 0.0005 = 0.0101 s, which reports
    // 10100 us and about 9.9 changes per cycle.
    const double per_change = seconds / static_cast<double>(state.iterations()) + requests * kRequestSeconds;
    state.counters["requests"] = requests;
    state.counters["us_at_0.5ms_per_request"] = per_change * 1e6;
    state.counters["per_100ms_cycle"] = kStatusCycleSeconds / per_change;
}

void full_change(benchmark::State& state) {
    set_mode(state, false);
}
void exposure_only(benchmark::State& state) {
    set_mode(state, true);
}

// One round's wait of the status thread: its wake event, not signalled, for 100 ms.
void status_cycle(benchmark::State& state) {
    HANDLE wake = CreateEvent(nullptr, 0, 0, nullptr);
    for (auto _ : state)
        WaitForSingleObject(wake, static_cast<uint32_t>(kStatusCycleSeconds * 1000));
    CloseHandle(wake);
}

} // namespace

BENCHMARK(full_change)->Name("kf/set_mode2device_full/ours")->UseRealTime();
// The same wait is registered under both names so that each change has its own baseline row. Real
// time is needed because a blocked thread uses almost no CPU time.
BENCHMARK(status_cycle)->Name("kf/set_mode2device_full/baseline")->UseRealTime();
BENCHMARK(exposure_only)->Name("kf/set_mode2device_exposure/ours")->UseRealTime();
BENCHMARK(status_cycle)->Name("kf/set_mode2device_exposure/baseline")->UseRealTime();
