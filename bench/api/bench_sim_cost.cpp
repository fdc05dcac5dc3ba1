// What a frame costs the USB camera simulator beside what it costs the library, on the `default` set-up's
// cameras showing the scene: one software-triggered frame per iteration, taken with tqGetImage. "sim_cpu_ms" is
// the CPU time of the simulator's engine thread (which serves the stream) per frame, "library_cpu_ms" the rest of
// the process's CPU time per frame (the library's worker, event thread and image road, and the register
// requests the simulator answers on the caller's thread); "renders" counts the frames the scene rendered afresh.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../gentl/stderr_target.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kSoftwareTrigger = 4; // a frame per kvPingTrigger
constexpr uint64_t kWarmUpFrames = 3;
constexpr uint64_t kRingBytes = 128ull << 20;

uint64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The set-up's camera of a serial, opened through tq on software trigger and acquiring; the set-up's devices go
// again with it.
class SetUpCamera {
  public:
    ~SetUpCamera() {
        if (handle_ != KV_NO_DEVICE) {
            tqStopAcquisition(handle_);
            tqCloseDevice(handle_);
        }
        for (int id : added_)
            tqsim::remove(id);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
    }
    // Empty when the camera acquires; otherwise what failed.
    std::string start(uint32_t serial, int format) {
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0);
        const std::vector<int> before = tqsim::devices();
        if (!tqsim::install_setup("default")) return "no default set-up";
        for (int id : tqsim::devices())
            if (std::find(before.begin(), before.end(), id) == before.end()) added_.push_back(id);
        for (int id : added_) {
            if (auto kf = std::dynamic_pointer_cast<tqsim::Usb20Camera>(tqsim::model(id)); kf && kf->serial() == serial)
                scene_ = kf->scene();
            if (auto kd = std::dynamic_pointer_cast<tqsim::Usb30Camera>(tqsim::model(id)); kd && kd->serial() == serial)
                scene_ = kd->scene();
        }
        if (!scene_) return "the set-up has no camera of that serial showing the scene";
        char text[16];
        std::snprintf(text, sizeof text, "%08X", serial);
        if (int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, text, &handle_)) return failed("tqOpenDeviceBy", rc);
        if (int rc = tqSetParamInt(handle_, "imgdataformat", format)) return failed("imgdataformat", rc);
        if (int rc = tqSetParamInt(handle_, "exposure", 5000)) return failed("exposure", rc);
        if (int rc = kvSetTrigger(handle_, kSoftwareTrigger, 0)) return failed("kvSetTrigger", rc);
        if (int rc = tqStartAcquisition(handle_)) return failed("tqStartAcquisition", rc);
        return {};
    }
    int next(TQ_IMG* img) {
        if (int rc = kvPingTrigger(handle_)) return rc;
        if (int rc = kvWaitForField(handle_, kWaitMs)) return rc;
        return tqGetImage(handle_, kWaitMs, img);
    }
    uint64_t renders() const { return scene_->renders(); }

  private:
    static std::string failed(const char* call, int rc) {
        return std::string(call) + " answered " + std::to_string(rc);
    }
    std::vector<int> added_;
    std::shared_ptr<tqsim::SceneRenderer> scene_;
    void* handle_ = KV_NO_DEVICE;
};

void sim_beside_library(benchmark::State& state, uint32_t serial, int format) {
    gentl_bench::Stderr quiet(false);
    SetUpCamera camera;
    if (const std::string error = camera.start(serial, format); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    TQ_IMG img{};
    img.size = sizeof img;
    // The library's transfer ring (126 MiB on USB 3.0) is new memory until the stream has gone round it once, and
    // the engine's copies into it would pay for its first touch: the measure starts after one round.
    for (uint64_t i = 0, frames = kWarmUpFrames; i < frames; ++i) {
        if (int rc = camera.next(&img)) {
            state.SkipWithError(("warm-up image: " + std::to_string(rc)).c_str());
            return;
        }
        if (i == 0) frames = std::max<uint64_t>(frames, kRingBytes / (uint64_t{img.width} * img.height) + 1);
    }
    const uint64_t renders = camera.renders();
    const uint64_t process = process_cpu_ns(), engine = tqsim::engine_cpu_ns();
    for (auto _ : state) {
        if (int rc = camera.next(&img)) {
            state.SkipWithError(("image: " + std::to_string(rc)).c_str());
            return;
        }
        benchmark::DoNotOptimize(img.bp);
    }
    const double frames = static_cast<double>(state.iterations());
    const double sim = static_cast<double>(tqsim::engine_cpu_ns() - engine) / 1e6 / frames;
    const double all = static_cast<double>(process_cpu_ns() - process) / 1e6 / frames;
    state.counters["sim_cpu_ms"] = sim;
    state.counters["library_cpu_ms"] = all - sim;
    state.counters["renders"] = static_cast<double>(camera.renders() - renders);
}

const int kRegistered = [] {
    const struct {
        const char* name;
        uint32_t serial;
        int format;
    } cases[] = {{"KF9P/bgr24", 0x13370059, TQ_IMG_BGR24},
                 {"KF9P/mono8", 0x13370059, TQ_IMG_MONO8},
                 {"KD2C_colour/bgr24", 0x13340551, TQ_IMG_BGR24},
                 {"KDEV/mono8", 0x13320150, TQ_IMG_MONO8},
                 {"KDNO/mono16", 0x13300450, TQ_IMG_MONO16}};
    for (const auto& c : cases)
        benchmark::RegisterBenchmark((std::string("sim/frame_cost/") + c.name).c_str(), sim_beside_library, c.serial,
                                     c.format)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace
