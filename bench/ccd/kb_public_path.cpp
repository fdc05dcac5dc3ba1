// The whole public colour path on the virtual B274: kvProcessFrame + kvRetrieveBitmapAdv to 8-bit BGRA and BGR,
// beside the OpenCV pipeline a user would write for a frame of the same size (demosaic, 3 x 4 colour matrix,
// gamma table to 8-bit BGR); and the first frame after the camera is opened beside a steady-state frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef TQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExposureUs = 50000; // a slow frame rate: the worker shares the measured core little
constexpr uint32_t kFieldWaitMs = 2000;
constexpr double kPathGoal = 1.0;       // at least the OpenCV pipeline
constexpr double kFirstFrameGoal = 0.5; // a first frame at most twice a steady one

// An open B274 holding one merged frame, its filter set to colour with the camera's default colour state.
struct Camera {
    void* handle = KV_NO_DEVICE;
    KVGETBITMAP bitmap{};
    uint32_t width = 0, height = 0;

    // Prints the failing call and its status; false.
    static bool failed(const char* call, int rc) {
        std::fprintf(stderr, "public_path: %s answered %d\n", call, rc);
        return false;
    }
    bool open() {
        if (int rc = kvInitialize("B274", 0x800080, &handle)) return failed("kvInitialize", rc);
        if (int rc = kvInitializeHardware(handle)) return failed("kvInitializeHardware", rc);
        if (int rc = kvSetMode(handle, kExposureUs, 0, 0, 0, 0, 0)) return failed("kvSetMode", rc);
        if (int rc = kvStartAcquisition(handle)) return failed("kvStartAcquisition", rc);
        bool complete = false;
        while (!complete) {
            FLD* field = nullptr;
            int rc = kvWaitForField(handle, kFieldWaitMs);
            if (rc == KV_SUCCESS) rc = kvAcquireField(handle, &field);
            if (rc == KV_ERR_NO_DATA) continue;
            if (rc == KV_SUCCESS) rc = kvUpdateFrame(handle, field);
            if (rc != KV_SUCCESS) return failed("grabbing a frame", rc);
            complete = kvIsFrameComplete(handle) == 1;
        }
        // The acquisition keeps running, as in an application: stopping it releases the merged frame.
        KVFILTER filter;
        kvGetFilter(handle, &filter);
        filter.format = 1;
        filter.bits = 8;
        filter.gamma_y = 0.45;
        if (int rc = kvSetupFilter(handle, &filter)) return failed("kvSetupFilter", rc);
        return true;
    }
    // One processed frame and one bitmap in `format` (0 BGRA, 1 BGR); false on a failure.
    bool process(int format) {
        const KVGETBITMAPOPT options = {1, 0, 0, 1};
        if (int rc = kvSetBitmapFormat(handle, format)) return failed("kvSetBitmapFormat", rc);
        if (int rc = kvProcessFrame(handle)) return failed("kvProcessFrame", rc);
        if (int rc = kvRetrieveBitmapAdv(handle, &bitmap, &options)) return failed("kvRetrieveBitmapAdv", rc);
        width = bitmap.dwWidth, height = bitmap.dwHeight;
        return true;
    }
    void close() {
        if (bitmap.pData) kvFreeBitmap(handle, &bitmap.pData);
        if (handle != KV_NO_DEVICE) {
            kvStopAcquisition(handle);
            kvUninitialize(handle);
        }
        handle = KV_NO_DEVICE;
    }
    ~Camera() { close(); }
};

// The one camera of the run (a second handle on B274 could not start its acquisition), opened on first use.
Camera& camera() {
    static Camera c;
    if (c.handle == KV_NO_DEVICE && !(c.open() && c.process(0))) c.close();
    return c;
}

void set_counters(benchmark::State& state, uint32_t w, uint32_t h, double goal) {
    state.counters["pixels"] = static_cast<double>(w) * h;
    state.counters["goal_ratio"] = goal;
}

void path(benchmark::State& state, int format) {
    Camera& c = camera();
    if (c.handle == KV_NO_DEVICE || !c.process(format)) return state.SkipWithError("B274 could not be processed");
    for (auto _ : state) {
        c.process(format);
        benchmark::ClobberMemory();
    }
    set_counters(state, c.width, c.height, kPathGoal);
}

#ifdef TQ_HAVE_OPENCV
// What a user would write: Bayer to BGR at 16 bits, the colour matrix, a gamma table to 8 bits.
void path_opencv(benchmark::State& state) {
    Camera& c = camera();
    if (c.handle == KV_NO_DEVICE) return state.SkipWithError("B274 could not be opened");
    const int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
    cv::Mat bayer(h, w, CV_16UC1), bgr, colour, out(h, w, CV_8UC3);
    cv::randu(bayer, 0, 4096);
    static const cv::Matx34f mtx(1.4f, -0.2f, -0.2f, 10.f, -0.1f, 1.2f, -0.1f, 10.f, -0.2f, -0.2f, 1.7f, 10.f);
    std::vector<uint8_t> gamma(65536);
    for (int i = 0; i < 65536; ++i)
        gamma[i] = static_cast<uint8_t>(std::lround(255 * std::pow(std::min(i, 4095) / 4095.0, 0.45)));
    for (auto _ : state) {
        cv::cvtColor(bayer, bgr, cv::COLOR_BayerRGGB2BGR);
        cv::transform(bgr, colour, mtx);
        for (int y = 0; y < h; ++y) {
            const uint16_t* s = colour.ptr<uint16_t>(y);
            uint8_t* d = out.ptr<uint8_t>(y);
            for (int i = 0; i < 3 * w; ++i)
                d[i] = gamma[s[i]];
        }
        benchmark::ClobberMemory();
    }
    set_counters(state, c.width, c.height, kPathGoal);
}
#endif

// The first processed frame and bitmap after the camera is opened again (the opening is not timed), against a
// steady-state one of the same camera.
void first_frame(benchmark::State& state) {
    uint32_t w = 0, h = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Camera& c = camera();
        c.close();
        const bool ok = c.open();
        state.ResumeTiming();
        if (!ok || !c.process(1)) return state.SkipWithError("B274 could not be processed");
        w = c.width, h = c.height;
    }
    set_counters(state, w, h, kFirstFrameGoal);
}

void steady_frame(benchmark::State& state) {
    Camera& c = camera();
    if (c.handle == KV_NO_DEVICE || !c.process(1)) return state.SkipWithError("B274 could not be processed");
    for (auto _ : state)
        c.process(1);
    set_counters(state, c.width, c.height, kFirstFrameGoal);
}

const bool registered = [] {
    for (const auto& [name, format] : {std::pair<const char*, int>{"B274_BGRA32", 0}, {"B274_BGR24", 1}}) {
        const std::string base = std::string("public_path/") + name + "/";
        benchmark::RegisterBenchmark((base + "ours").c_str(), path, format)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#ifdef TQ_HAVE_OPENCV
        benchmark::RegisterBenchmark((base + "baseline").c_str(), path_opencv)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#endif
    }
    benchmark::RegisterBenchmark("public_path/B274_first_frame/ours", first_frame)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("public_path/B274_first_frame/baseline", steady_frame)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

} // namespace
