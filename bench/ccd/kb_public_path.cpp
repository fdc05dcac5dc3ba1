// The whole public colour path on the virtual B274: kvProcessFrame + kvRetrieveBitmapAdv to 8-bit BGRA and BGR,
// beside the OpenCV pipeline a user would write for a frame of the same size (demosaic, 3 x 4 colour matrix,
// gamma table to 8-bit BGR); and the first frame after a mode change beside a steady-state frame. Ours and the
// baseline are timed round by round in turn (bench/interleave.h). Each entry opens the camera and closes it again
// (other benchmarks open the virtual B274's name for cameras of their own).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifdef TQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "ccd/b274_filter.h"
#include "interleave.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kExposureUs = 50000; // a slow frame rate: the worker shares the measured core little
constexpr uint32_t kFieldWaitMs = 2000;
constexpr double kPathGoal = 1.2;       // 1.2 times the OpenCV pipeline
constexpr double kFirstFrameGoal = 0.5; // a first frame at most twice a steady one
constexpr uint32_t kFullMode = 0, kBinnedMode = 1;
constexpr uint32_t kBinOfMode[2] = {1, 2};
constexpr int kMaxFieldsForFrame = 64; // fields merged at most while waiting for a mode's frame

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
        if (!set_mode(kFullMode)) return false;
        if (int rc = kvStartAcquisition(handle)) return failed("kvStartAcquisition", rc);
        if (!grab(kFullMode)) return false;
        // The acquisition keeps running, as in an application: stopping it releases the merged frame.
        if (int rc = tqbench::set_b274_colour_filter(handle)) return failed("kvSetupFilter", rc);
        return true;
    }
    bool set_mode(uint32_t mode) {
        if (int rc = kvSetMode(handle, kExposureUs, mode, 0, 0, 0, 0)) return failed("kvSetMode", rc);
        return true;
    }
    // Merges fields until the current frame is a complete one of `mode`; false on a failure.
    bool grab(uint32_t mode) {
        for (int n = 0; n < kMaxFieldsForFrame; ++n) {
            FLD* field = nullptr;
            int rc = kvWaitForField(handle, kFieldWaitMs);
            if (rc == KV_SUCCESS) rc = kvAcquireField(handle, &field);
            if (rc == KV_ERR_NO_DATA) continue;
            if (rc == KV_SUCCESS) rc = kvUpdateFrame(handle, field);
            if (rc != KV_SUCCESS) return failed("grabbing a frame", rc);
            KVGETFRAME frame{};
            if (kvIsFrameComplete(handle) == 1 && kvRetrieveFrame(handle, &frame) == KV_SUCCESS &&
                frame.dwBinX == kBinOfMode[mode])
                return true;
        }
        return failed("waiting for a frame of the mode", static_cast<int>(mode));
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

// The entry's camera, opened for it (and processed once); null handle when that failed.
struct OpenCamera {
    Camera c;
    OpenCamera() {
        if (!(c.open() && c.process(0))) c.close();
    }
    bool ok() const { return c.handle != KV_NO_DEVICE; }
};

std::map<std::string, double> pixel_counters(uint32_t w, uint32_t h, double goal) {
    return {{"pixels", static_cast<double>(w) * h}, {"goal_ratio", goal}};
}

#ifdef TQ_HAVE_OPENCV
// What a user would write: Bayer to BGR at 16 bits, the colour matrix, a gamma table to 8 bits.
struct OpenCvPath {
    int w, h;
    cv::Mat bayer, bgr, colour, out;
    std::vector<uint8_t> gamma = std::vector<uint8_t>(65536);
    OpenCvPath(int width, int height)
        : w(width), h(height), bayer(height, width, CV_16UC1), out(height, width, CV_8UC3) {
        cv::randu(bayer, 0, 4096);
        for (int i = 0; i < 65536; ++i)
            gamma[i] = static_cast<uint8_t>(std::lround(255 * std::pow(std::min(i, 4095) / 4095.0, 0.45)));
    }
    void run() {
        static const cv::Matx34f mtx(1.4f, -0.2f, -0.2f, 10.f, -0.1f, 1.2f, -0.1f, 10.f, -0.2f, -0.2f, 1.7f, 10.f);
        cv::cvtColor(bayer, bgr, cv::COLOR_BayerRGGB2BGR);
        cv::transform(bgr, colour, mtx);
        for (int y = 0; y < h; ++y) {
            const uint16_t* s = colour.ptr<uint16_t>(y);
            uint8_t* d = out.ptr<uint8_t>(y);
            for (int i = 0; i < 3 * w; ++i)
                d[i] = gamma[s[i]];
        }
    }
};
#endif

void path(benchmark::State& state, const std::string& key, int format) {
    OpenCamera open;
    Camera& c = open.c;
    if (!open.ok() || !c.process(format)) return state.SkipWithError("B274 could not be processed");
#ifdef TQ_HAVE_OPENCV
    cv::setNumThreads(1);
    OpenCvPath cv_path(static_cast<int>(c.width), static_cast<int>(c.height));
    cv_path.run();
    const tqbench::Side baseline = [&] { cv_path.run(); };
#else
    const tqbench::Side baseline;
#endif
    tqbench::measure_pair(state, key, [&] { c.process(format); }, baseline, {},
                          pixel_counters(c.width, c.height, kPathGoal), {.min_rounds = 15, .seconds = 2.0});
}

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

constexpr int kFirstFrameRounds = 15;

// The first processed frame and bitmap after a mode change, against a steady-state one of the same mode, in turn.
// Each round goes to the 2 x 2 binned mode and takes a processed frame and bitmap of it, as an application would,
// then back to the full frame, and times the first full frame's processing and bitmap (not the wait for the frame
// itself), then the next processing and bitmap of that frame (steady state). The mode change is made with the
// acquisition running, or (`restart`) between a stop and a start, which releases the processed frame. Reported
// beside it: the median time of the mode request back to the full frame (`mode_change_ms`, the preparation of the
// buffers included) and the slowest round's first frame (`worst_ms`).
void first_frame(benchmark::State& state, const std::string& key, bool restart) {
    OpenCamera open;
    Camera& c = open.c;
    if (!open.ok()) return state.SkipWithError("B274 could not be opened");
    auto change = [&](uint32_t mode) {
        if (restart && kvStopAcquisition(c.handle) != KV_SUCCESS) return Clock::duration{-1};
        const auto asked = Clock::now();
        if (!c.set_mode(mode)) return Clock::duration{-1};
        const Clock::duration took = Clock::now() - asked;
        if (restart && kvStartAcquisition(c.handle) != KV_SUCCESS) return Clock::duration{-1};
        return c.grab(mode) ? took : Clock::duration{-1};
    };
    std::vector<double> firsts, steadies, changes;
    for (auto _ : state) {
        for (int round = 0; round < kFirstFrameRounds; ++round) {
            if (change(kBinnedMode).count() < 0 || !c.process(1))
                return state.SkipWithError("B274's binned mode could not be processed");
            const Clock::duration took = change(kFullMode);
            if (took.count() < 0) return state.SkipWithError("B274's full frame could not be had");
            auto start = Clock::now();
            if (!c.process(1)) return state.SkipWithError("B274 could not be processed");
            firsts.push_back(seconds_of(Clock::now() - start));
            start = Clock::now();
            c.process(1);
            steadies.push_back(seconds_of(Clock::now() - start));
            changes.push_back(seconds_of(took) * 1e3);
        }
        state.SetIterationTime(tqbench::median(firsts));
    }
    auto counters = pixel_counters(c.width, c.height, kFirstFrameGoal);
    counters["mode_change_ms"] = tqbench::median(changes);
    counters["worst_ms"] = *std::max_element(firsts.begin(), firsts.end()) * 1e3;
    tqbench::keep(state, key, {tqbench::median(firsts), tqbench::median(steadies), 0, static_cast<int>(firsts.size())},
                  counters);
}

const bool registered = [] {
    for (const auto& [name, format] : {std::pair<const char*, int>{"B274_BGRA32", 0}, {"B274_BGR24", 1}}) {
        const int f = format;
        tqbench::register_pair(std::string("public_path/") + name + "/",
                               [f](benchmark::State& s, const std::string& key) { path(s, key, f); });
    }
    for (const auto& [name, restart] :
         {std::pair<const char*, bool>{"B274_first_frame", false}, {"B274_first_frame_restarted", true}}) {
        const bool r = restart;
        tqbench::register_pair(std::string("public_path/") + name + "/",
                               [r](benchmark::State& s, const std::string& key) { first_frame(s, key, r); });
    }
    return true;
}();

} // namespace
