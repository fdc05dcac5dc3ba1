// Frame averaging: one step over a whole 16-bit frame, in nanoseconds per pixel, cumulative and running.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "imaging/averaging.h"

namespace {

void averaging_step(benchmark::State& state, uint32_t mode) {
    const uint32_t width = 2048, lines = 2048;
    std::vector<uint16_t> frame(size_t{width} * lines);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint16_t>((i * 7) & 0xFFF);
    // Enough frames that a cumulative mean never completes while timed.
    KVAVERAGE settings{mode, 1, 0, 0xFFFFFFFFu, 30};
    AveragingState s{};
    average_samples(settings, s, frame.data(), lines, width, 2); // the restart: allocation and first copy
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        average_samples(settings, s, frame.data(), lines, width, 2);
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    release_averaging(s);
    state.counters["ns_per_pixel"] = ns / (static_cast<double>(state.iterations()) * static_cast<double>(frame.size()));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("imaging/AveragingFrame/cumulative/2048x2048/ours", averaging_step, 1u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("imaging/AveragingFrame/running/2048x2048/ours", averaging_step, 0u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.2);
    return true;
}();

} // namespace
