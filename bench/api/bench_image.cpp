// Image delivery through tq on a full-size (2592 x 1944) simulated colour KF9P showing the scene (rendered once
// and sent from the simulator's cache while the settings hold): one tqGetImage with a frame
// already waiting, in formats 0 (8-bit grey) and 2 (BGR24) under buffer policies 0 (the library's image) and 1
// (a copy into the caller's list buffer), and the policy-1 copy step alone; each beside memcpy of the bytes
// delivered. "allocs_per_frame" counts the heap blocks the calling thread took per measured call. The camera
// entries split the process's CPU time per frame between the simulator and the library over the whole round
// (trigger, wait for the frame, tqGetImage; sim_cpu.h), and "sim_cpu_in_call_ms" is the simulator's CPU time
// inside the timed tqGetImage calls, per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "api/tq_image.h"
#include "api/tq_setup.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb20_camera.h"
#include "sim/parts/kf_image_source.h"
#include "sim_cpu.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kSerial = 0x13370059;
constexpr uint32_t kWidth = 2592, kHeight = 1944;
constexpr uint32_t kWaitMs = 5000;
constexpr uint32_t kSoftwareTrigger = 4; // a frame per kvPingTrigger
constexpr int kWarmUpFrames = 3;         // the processed frame, bitmap and list buffer exist after these

uint32_t bytes_per_pixel(int format) {
    return format == 2 ? 3 : 1;
}

void per_frame_counters(benchmark::State& state, uint64_t allocations, size_t bytes) {
    const auto frames = static_cast<double>(state.iterations());
    if (tqbench::allocations_counted())
        state.counters["allocs_per_frame"] = frames > 0 ? static_cast<double>(allocations) / frames : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The simulated KF9P opened through tq, on software trigger: the stream is idle until a frame is asked for, so
// the measured call shares its core with no worker.
class TriggeredKf9p {
  public:
    ~TriggeredKf9p() {
        if (handle_ != KV_NO_DEVICE) {
            tqStopAcquisition(handle_);
            tqCloseDevice(handle_);
        }
        if (device_ >= 0) tqsim::remove(device_);
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 1);
    }
    // Empty when the camera is ready and acquiring; otherwise what failed.
    std::string start(int format, int policy) {
        tqSetParamInt(nullptr, "auto_bandwidth_calculation", 0);
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        config.serial = kSerial;
        config.image = tqsim::SensorImage::Scene;
        std::shared_ptr<tqsim::Usb20Camera> camera;
        device_ = tqsim::Usb20Camera::add(config, &camera);
        if (device_ < 0) return "no simulated KF9P";
        camera->set_source(std::make_shared<tqsim::KfImageSource>());
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", kSerial);
        if (int rc = tqOpenDeviceBy(TQ_OPEN_BY_SERIAL, serial, &handle_)) return failed("tqOpenDeviceBy", rc);
        if (int rc = tqSetParamInt(handle_, "imgdataformat", format)) return failed("imgdataformat", rc);
        if (int rc = tqSetParamInt(handle_, "buffer_policy", policy)) return failed("buffer_policy", rc);
        if (int rc = kvSetTrigger(handle_, kSoftwareTrigger, 0)) return failed("kvSetTrigger", rc);
        if (int rc = tqStartAcquisition(handle_)) return failed("tqStartAcquisition", rc);
        return {};
    }
    // Asks for one frame and waits until it is in the field ring.
    int frame_waiting() {
        if (int rc = kvPingTrigger(handle_)) return rc;
        return kvWaitForField(handle_, kWaitMs);
    }
    void* handle() const { return handle_; }

  private:
    static std::string failed(const char* call, int rc) {
        return std::string(call) + " answered " + std::to_string(rc);
    }
    void* handle_ = KV_NO_DEVICE;
    int device_ = -1;
};

void tq_get_image(benchmark::State& state, int format, int policy) {
    TriggeredKf9p camera;
    if (const std::string error = camera.start(format, policy); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    TQ_IMG img{};
    img.size = sizeof img;
    auto next = [&]() -> int {
        if (int rc = camera.frame_waiting()) return rc;
        return tqGetImage(camera.handle(), kWaitMs, &img);
    };
    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (int rc = next()) {
            state.SkipWithError(("warm-up image: " + std::to_string(rc)).c_str());
            return;
        }
    }
    const size_t bytes = size_t{img.width} * img.height * bytes_per_pixel(format);
    uint64_t allocations = 0, sim_in_calls = 0;
    const tqbench::SimCpuSplit cpu;
    for (auto _ : state) {
        state.PauseTiming();
        int rc = camera.frame_waiting();
        state.ResumeTiming();
        const uint64_t before = tqbench::thread_allocations();
        const uint64_t sim_before = tqbench::SimCpuSplit::sim_cpu_ns();
        if (rc == KV_SUCCESS) rc = tqGetImage(camera.handle(), kWaitMs, &img);
        sim_in_calls += tqbench::SimCpuSplit::sim_cpu_ns() - sim_before;
        allocations += tqbench::thread_allocations() - before;
        if (rc != KV_SUCCESS) {
            state.SkipWithError(("tqGetImage answered " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(img.bp);
    }
    per_frame_counters(state, allocations, bytes);
    const auto frames = static_cast<double>(state.iterations());
    cpu.report(state, frames);
    if (frames > 0) state.counters["sim_cpu_in_call_ms"] = static_cast<double>(sim_in_calls) / 1e6 / frames;
}

// The policy-1 step alone: the image copied into the list buffer the first call allocated.
void image_copy(benchmark::State& state, int format) {
    const size_t bytes = size_t{kWidth} * kHeight * bytes_per_pixel(format);
    std::vector<unsigned char> image(bytes, 0x5A);
    TqImageOut out;
    out.bytes = bytes;
    out.ready = image.data();
    TqProcessRecord record{};
    TQ_IMG img{};
    img.size = sizeof img;
    const uint64_t first = tqbench::thread_allocations();
    if (int rc = tq_deliver_image(1, &record, &img, nullptr, out)) {
        state.SkipWithError(("first delivery: " + std::to_string(rc)).c_str());
        return;
    }
    if (tqbench::allocations_counted())
        state.counters["allocs_first_call"] = static_cast<double>(tqbench::thread_allocations() - first);
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = tqbench::thread_allocations();
        const int rc = tq_deliver_image(1, &record, &img, nullptr, out);
        allocations += tqbench::thread_allocations() - before;
        if (rc != KV_SUCCESS) {
            state.SkipWithError(("delivery: " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(img.bp);
        benchmark::ClobberMemory();
    }
    per_frame_counters(state, allocations, bytes);
    ReleaseBuffers(&record);
}

// What a caller would otherwise do with the library's image: copy the same bytes into a buffer of its own.
void frame_memcpy(benchmark::State& state, int format) {
    const size_t bytes = size_t{kWidth} * kHeight * bytes_per_pixel(format);
    std::vector<unsigned char> from(bytes, 0x5A), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    per_frame_counters(state, 0, bytes);
}

const int kRegistered = [] {
    for (int format : {0, 2}) {
        const std::string f = "/format" + std::to_string(format);
        for (int policy : {0, 1}) {
            const std::string name = "api/tq_get_image" + f + "/policy" + std::to_string(policy);
            benchmark::RegisterBenchmark((name + "/ours").c_str(), tq_get_image, format, policy)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "/baseline").c_str(), frame_memcpy, format)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("api/image_copy_policy1" + f + "/ours").c_str(), image_copy, format)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("api/image_copy_policy1" + f + "/baseline").c_str(), frame_memcpy, format)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

} // namespace
