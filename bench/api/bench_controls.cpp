// The automatic controls on a 2592 x 1944 frame: the exposure control's mean (a frame inside the dead band, so
// only the measurement runs) and the automatic white balance on a high-entropy frame, against one plain read
// pass over the same samples and cv::mean where OpenCV is installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "api/tq_controls.h"

#ifdef TQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

constexpr uint32_t kWidth = 2592, kHeight = 1944;

// Answers the calls without a camera; the frames here never leave the dead band.
class QuietCamera : public TqControlCamera {
  public:
    int black_level(uint32_t* level) override {
        *level = 0;
        return 0;
    }
    int gain_info(float* min_db, float* max_db, uint32_t* steps, uint32_t* offset) override {
        *min_db = 0, *max_db = 24, *steps = 240, *offset = 0;
        return 0;
    }
    int set_gain(float) override { return 0; }
    int set_exposure(uint32_t) override { return 0; }
    int means(uint32_t, uint32_t, uint32_t, uint32_t, float*) override { return 0; }
};

std::vector<uint16_t> noisy_frame(uint16_t low, uint16_t high) {
    std::vector<uint16_t> samples(size_t{kWidth} * kHeight);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(low, high);
    for (uint16_t& v : samples)
        v = static_cast<uint16_t>(level(random));
    return samples;
}

KVGETFRAMEEX view(std::vector<uint16_t>& samples) {
    KVGETFRAMEEX frame{};
    frame.pData = samples.data();
    frame.dwWidth = frame.dwPitch = kWidth;
    frame.dwHeight = frame.dwLines = kHeight;
    frame.dwBits = 12;
    frame.dwMosaic = 1;
    frame.dwFrame = 2;
    return frame;
}

void aeag_mean_ours(benchmark::State& state) {
    std::vector<uint16_t> samples = noisy_frame(1538, 1738); // mean 1638: 40 % of full scale
    const KVGETFRAMEEX frame = view(samples);
    auto setup = std::make_unique<TQ_DEVICE_SETUP>();
    setup->dwExposure = 10000;
    setup->dwAEAGLevel = 40;
    setup->fExpPriority = 0.8f;
    QuietCamera camera;
    for (auto _ : state) {
        AutomaticAEAG(camera, frame, setup.get(), 16, LineLayout::kSplit);
        benchmark::DoNotOptimize(setup->dwExposure);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples.size() * 2));
}

void automatic_wb_ours(benchmark::State& state) {
    std::vector<uint16_t> samples = noisy_frame(0, 4095);
    const KVGETFRAMEEX frame = view(samples);
    auto setup = std::make_unique<TQ_DEVICE_SETUP>();
    setup->bitmap.dwWidth = kWidth;
    setup->bitmap.dwHeight = kHeight;
    for (auto _ : state) {
        setup->filter.red_gain = setup->filter.green_gain = setup->filter.blue_gain = 1;
        AutomaticWB(frame, setup.get());
        benchmark::DoNotOptimize(setup->filter.red_gain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples.size() * 2));
}

void read_pass_plain(benchmark::State& state) {
    std::vector<uint16_t> samples = noisy_frame(0, 4095);
    for (auto _ : state) {
        const uint64_t sum = std::accumulate(samples.begin(), samples.end(), uint64_t{0});
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples.size() * 2));
}

#ifdef TQ_HAVE_OPENCV
void mean_opencv(benchmark::State& state) {
    std::vector<uint16_t> samples = noisy_frame(0, 4095);
    const cv::Mat image(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_16UC1, samples.data());
    for (auto _ : state) {
        const cv::Scalar mean = cv::mean(image);
        benchmark::DoNotOptimize(mean[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples.size() * 2));
}
#endif

} // namespace

// Each control is paired with the plain read pass (ours/baseline); cv::mean stands beside the exposure control's.
BENCHMARK(aeag_mean_ours)->Name("api/aeag_mean/ours");
BENCHMARK(read_pass_plain)->Name("api/aeag_mean/baseline");
BENCHMARK(automatic_wb_ours)->Name("api/automatic_wb/ours");
BENCHMARK(read_pass_plain)->Name("api/automatic_wb/baseline");
#ifdef TQ_HAVE_OPENCV
BENCHMARK(mean_opencv)->Name("api/aeag_mean/opencv");
#endif
