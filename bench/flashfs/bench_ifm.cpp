// Whole files through the file interface (open, write or read, close on a 4 x 64 KiB volume) against
// programming and reading the same bytes at a fixed place on the raw NOR test flash; time per KiB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_flash.h"
#include "flashfs/ifm.h"

namespace {

using tqbench::BenchFlash;

constexpr uint32_t kFileBytes = 40 * 1024;
constexpr uint32_t kPage = 256;

// "kvf1" formatted and mounted through the interface over the bench flash.
struct Volume {
    BenchFlash flash{0x10000, 4};
    bool ok;
    Volume() {
        IM_OS_INIT_OPTS options{1, OEM_SubArrayInfo, OEM_SubArrayCount};
        IM_opts mount_options{3, 0, 0x40000};
        IM_init_opts request{"kvf1", &mount_options};
        ok = IFM_Initialize(&options) == 0 && IFM_Ioctl(&request, sizeof request, nullptr, 0, nullptr, 7) == 1 &&
             IFM_Ioctl(&request, sizeof request, nullptr, 0, nullptr, 8) == 1;
    }
    ~Volume() { IFM_Ioctl(const_cast<char*>("kvf1"), 16, nullptr, 0, nullptr, 2); }
};

std::string file_bytes(uint32_t seed) {
    std::string s(kFileBytes, '\0');
    for (uint32_t i = 0; i < kFileBytes; ++i)
        s[i] = static_cast<char>((seed * 2654435761u + i * 40503u) >> 13);
    return s;
}

bool write_file(const std::string& data) {
    IFM_FILE* f = IFM_Open("kvf1/bad_pixel_list.txt", 0x52, 0);
    if (!f) return false;
    const bool ok = IFM_Write(f, data.data(), static_cast<uint32_t>(data.size())) == static_cast<int>(data.size());
    return IFM_Close(f) == 0 && ok;
}

void per_kib(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
    state.counters["s_per_KiB"] = benchmark::Counter(
        kFileBytes / 1024.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ifm_write_ours(benchmark::State& state) {
    Volume v;
    if (!v.ok) state.SkipWithError("no volume");
    uint32_t round = 0;
    for (auto _ : state) {
        if (!write_file(file_bytes(round++))) state.SkipWithError("write failed");
    }
    per_kib(state);
}

// The same bytes programmed page by page at a fixed place, its block erased first.
void ifm_write_baseline(benchmark::State& state) {
    BenchFlash bf(0x10000, 4);
    auto* dev = reinterpret_cast<struct _DEVICE*>(&bf);
    uint32_t round = 0;
    for (auto _ : state) {
        std::string data = file_bytes(round++);
        BenchFlash::erase(dev, bf.base, 0x10000);
        for (uint32_t at = 0; at < kFileBytes; at += kPage)
            BenchFlash::write(dev, bf.base + at, kPage, reinterpret_cast<uint8_t*>(data.data() + at));
    }
    per_kib(state);
}

void ifm_read_ours(benchmark::State& state) {
    Volume v;
    if (!v.ok || !write_file(file_bytes(1))) state.SkipWithError("no file");
    std::vector<char> buffer(kFileBytes);
    for (auto _ : state) {
        IFM_FILE* f = IFM_Open("kvf1/bad_pixel_list.txt", 1, 0);
        IFM_STAT st{};
        if (!f || IFM_Fstat(f, &st) != 0 || IFM_Read(f, buffer.data(), st.size) != static_cast<int>(kFileBytes))
            state.SkipWithError("read failed");
        IFM_Close(f);
        benchmark::DoNotOptimize(buffer.data());
    }
    per_kib(state);
}

// The same bytes read at a fixed place in one call.
void ifm_read_baseline(benchmark::State& state) {
    BenchFlash bf(0x10000, 4);
    std::vector<uint8_t> buffer(kFileBytes);
    for (auto _ : state) {
        BenchFlash::read(reinterpret_cast<struct _DEVICE*>(&bf), bf.base, kFileBytes, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    per_kib(state);
}

BENCHMARK(ifm_write_ours)->Name("flashfs/ifm_write_40KiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ifm_write_baseline)->Name("flashfs/ifm_write_40KiB/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(ifm_read_ours)->Name("flashfs/ifm_read_40KiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ifm_read_baseline)->Name("flashfs/ifm_read_40KiB/baseline")->Unit(benchmark::kMillisecond);

} // namespace
