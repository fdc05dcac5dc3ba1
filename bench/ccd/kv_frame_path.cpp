// kv frame path on a KV82 field (2624 x 974 pixels at 12 bits, two fields a frame): the unpack of a field's
// packets beside memcpy of its output and beside the bare kernel (the driver's share of the time is the
// difference), the two-field merge beside memcpy of the frame, the border measurement as a share of the merge,
// and one colour processing pass per frame. The unpack goal is ten times a USB 3.0 link (about 400 MB/s) on
// one core: reported as goal_MBps, not asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccd/kv_stream.h"
#include "core/camera.h"
#include "imaging/kv_pass.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kWidth = 2624;
constexpr uint32_t kLines = 974;
// A packet is 32 bytes ahead of the payload plus 4608 payload bytes. At 12 bits that payload holds
// 3072 pixels, which unpack to 6144 bytes, the step used wherever packets are counted or placed.
constexpr uint32_t kStride = 4640;
constexpr double kGoalMBps = 4000.0;

// Describes one of two unbinned 12-bit fields. Two fields of 974 lines give 1948 frame lines, so
// the 2560 x 1920 region fits inside the 2624 x 1948 frame.
tKVBLOCK block() {
    tKVBLOCK b{};
    b.lineLength = kWidth;
    b.fieldLines = kLines;
    b.fieldCount = 2;
    b.readout = 2;
    b.roiWidth = 2560;
    b.roiHeight = 1920;
    b.binX = b.binY = b.hDivisor = b.binYOut = 1;
    b.pixelBits = b.outBits = 12;
    return b;
}

// Buffers shared by the benchmarks, built from a zeroed camera without opening a device. The field
// and frame pointers start null and are released with free, not delete.
struct Bench {
    _CAMERA* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    FLD* fields[2] = {nullptr, nullptr};
    tFLW* frame = nullptr;
    void* processed = nullptr;
    std::vector<uint8_t> packets;
    // Rounded up so the tail of the field gets its own packet: 5111552 output bytes / 6144 gives
    // 831 full packets and 5888 bytes over, hence 832.
    size_t count = (size_t{kWidth} * kLines * 2 + 6143) / 6144;
    Bench() {
        packets.assign(count * kStride, 0x5A);
        for (size_t k = 0; k < count; ++k) {
            const IHKV h{static_cast<int32_t>(k), 1, 0, 0};
            std::memcpy(packets.data() + k * kStride, &h, sizeof h);
        }
        for (uint16_t n = 0; n < 2; ++n) {
            kv_start_field(fields[n], block(), IHKV{0, n, 0, 0});
            // The mask keeps each value within 12 bits, and n * 100 makes the two fields differ:
            // pixel 1 is 7 in field 0 and 107 in field 1.
            for (size_t i = 0; i < size_t{kWidth} * kLines; ++i)
                fields[n]->data[i] = static_cast<uint16_t>((i * 7 + i / kWidth + n * 100) & 0xFFF);
        }
    }
    ~Bench() {
        free(fields[0]);
        free(fields[1]);
        free(frame);
        free(processed);
        free(camera);
    }
    // Built on the first call and kept until the program exits, so the setup cost falls outside
    // the timed loops as long as callers fetch it before looping.
    static Bench& get() {
        static Bench b;
        return b;
    }
    void merge_frame() {
        kv_UpdateFrameBuffer(camera, frame, fields[0]);
        kv_UpdateFrameBuffer(camera, frame, fields[1]);
    }
};

// Call it after the timed loop, when the iteration count is final. Bytes are packed input with
// headers, 832 * 4640 = 3860480 per field, so all three unpack variants report rates on the same
// scale.
void report_unpack(benchmark::State& state, size_t count) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count * kStride));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLines);
    state.counters["goal_MBps"] = kGoalMBps;
}

void unpack(benchmark::State& state) {
    Bench& b = Bench::get();
    FLD* scratch = nullptr;
    // Unpacks into a field of its own, because the shared fields hold the pattern that the merge
    // and memcpy benchmarks read. Its header carries the same second value, 1, as the prepared
    // packets.
    kv_start_field(scratch, block(), IHKV{0, 1, 0, 0});
    for (auto _ : state) {
        for (size_t k = 0; k < b.count; ++k)
            kv_U12_16(b.camera, scratch, reinterpret_cast<const IHKV*>(b.packets.data() + k * kStride));
        benchmark::ClobberMemory();
    }
    free(scratch);
    report_unpack(state, b.count);
}

void unpack_kernel(benchmark::State& state) {
    Bench& b = Bench::get();
    FLD* scratch = nullptr;
    kv_start_field(scratch, block(), IHKV{0, 1, 0, 0});
    // Output bytes of the whole field, the bound that keeps the last packet inside it.
    const uint64_t d = uint64_t{kWidth} * kLines * 2;
    alignas(16) KV_U12_16_PARAMS p;
    for (int i = 0; i < 8; ++i) {
        p.xm[i] = 0x00FF;
        p.xml[i] = 0x000F;
        p.xmh[i] = 0x00F0;
    }
    p.half_line = kWidth;
    for (auto _ : state) {
        for (size_t k = 0; k < b.count; ++k) {
            const uint64_t c = 6144 * k;
            p.start = static_cast<uint32_t>(c);
            // Blocks are counted in 128 output bytes: a full packet has 6144 / 128 = 48, while the
            // last one, at offset 5105664, has 5888 bytes left and so 46.
            p.blocks = static_cast<uint32_t>(std::min<uint64_t>(6144, d - c) / 128);
            kvU12_16_x64(b.packets.data() + k * kStride + 32, scratch->data, &p);
        }
        benchmark::ClobberMemory();
    }
    free(scratch);
    report_unpack(state, b.count);
}

void unpack_memcpy(benchmark::State& state) {
    Bench& b = Bench::get();
    std::vector<uint16_t> out(size_t{kWidth} * kLines);
    for (auto _ : state) {
        std::memcpy(out.data(), b.fields[0]->data, out.size() * 2);
        benchmark::ClobberMemory();
    }
    report_unpack(state, b.count);
}

void merge(benchmark::State& state) {
    Bench& b = Bench::get();
    for (auto _ : state) {
        b.merge_frame();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLines * 2);
}

void merge_memcpy(benchmark::State& state) {
    Bench& b = Bench::get();
    std::vector<uint16_t> out(size_t{kWidth} * kLines * 2);
    for (auto _ : state) {
        // The pixel count of two fields equals the byte count of one, as a pixel takes two bytes,
        // so out.size() is the right length here and half of it is the element where the second
        // field starts.
        std::memcpy(out.data(), b.fields[0]->data, out.size());
        std::memcpy(out.data() + out.size() / 2, b.fields[1]->data, out.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLines * 2);
}

void dark_side(benchmark::State& state) {
    Bench& b = Bench::get();
    // The frame must exist before its border can be measured, and this benchmark may be run alone.
    b.merge_frame();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        kv_measure_border(kv_frame(b.frame));
    const double border = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto merge_start = std::chrono::steady_clock::now();
    constexpr int kMerges = 5;
    // Runs after the timed loop, so these merges stay out of the benchmark's own time. With 50 us
    // per border and 1 ms per merge the share would be 0.05.
    for (int i = 0; i < kMerges; ++i)
        b.merge_frame();
    const double merge_one =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - merge_start).count() / kMerges;
    if (state.iterations() > 0 && merge_one > 0)
        state.counters["share_of_merge"] = border / static_cast<double>(state.iterations()) / merge_one;
}

void process(benchmark::State& state) {
    Bench& b = Bench::get();
    // Merged once ahead of the loop, so the time covers border measurement and conversion only.
    b.merge_frame();
    KVFILTER filter{};
    filter.format = 1;
    filter.red_gain = filter.green_gain = filter.blue_gain = 1.0;
    // Ones on the diagonal, with unit gains and gamma, give neutral colour settings.
    for (int i = 0; i < 4; ++i)
        filter.matrix[i][i] = 1.0;
    filter.gamma_y = 1.0;
    filter.bits = 8;
    for (auto _ : state) {
        kv_measure_border(kv_frame(b.frame));
        kv_convert(filter, 0, 4095, kv_frame(b.frame), b.processed, true);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(unpack)->Name("kv_unpack/2624x974/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unpack_kernel)->Name("kv_unpack/2624x974/kernel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unpack_memcpy)->Name("kv_unpack/2624x974/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(merge)->Name("kv_merge/2624x1948/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(merge_memcpy)->Name("kv_merge/2624x1948/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dark_side)->Name("kv_dark_side/2624x1948")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(process)->Name("kv_process/2624x1948/format1")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
