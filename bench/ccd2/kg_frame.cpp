// kg frame update and link assembler speed. The update of a 3500 x 2700 field (one tap, two taps, four taps)
// per Mpix beside memcpy of the same bytes (goals: one tap within 1.5x, taps within 3x of memcpy); the
// assembler's transfers and MB per second with 1 MiB transfers, in place and with every transfer copied into the
// reserve after a wrap, beside memcpy of a transfer and the link's 450 MB/s (goal: 10x the link or more).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccd2/kg_link.h"
#include "ccd2/kg_stream.h"
#include "core/camera.h"

namespace {

constexpr int32_t kHtotal = 3500;
constexpr uint32_t kLines = 2700;
constexpr int64_t kFieldBytes = int64_t{kHtotal} * kLines * 2;
constexpr double kLinkBytesPerSecond = 450e6;

struct Camera {
    _CAMERA* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    ~Camera() { free(camera); }
};

void kg_update(benchmark::State& state) {
    Camera c;
    if (!c.camera) return state.SkipWithError("no memory");
    const int taps = static_cast<int>(state.range(0));
    FLD field{};
    tXMODE& x = field.mode;
    x.mode.Htotal = kHtotal;
    x.mode.Vtotal = static_cast<int32_t>(kLines);
    x.mode.dwFields = 1;
    x.mode.VgapT = x.mode.VgapB = 1;
    x.mode.CH_REV = taps == 4 ? kKgFourTap : taps == 2 ? kKgTwoTap : 0;
    x.dwOutLines = x.dwTotalLines = x.dwFieldLines = kLines;
    std::vector<uint8_t> payload(static_cast<size_t>(kFieldBytes) + 256, 0x5A);
    field.altData = payload.data();
    tFLW* frame = nullptr;
    for (auto _ : state) {
        if (kg_place_field(c.camera, frame, &field) != 0) return state.SkipWithError("update failed");
        benchmark::DoNotOptimize(frame->data);
    }
    free(frame);
    state.SetBytesProcessed(state.iterations() * kFieldBytes);
    state.counters["Mpix_per_s"] =
        benchmark::Counter(static_cast<double>(kHtotal) * kLines / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["goal_x_memcpy"] = taps == 1 ? 1.5 : 3.0;
}

void kg_update_memcpy(benchmark::State& state) {
    std::vector<uint8_t> a(static_cast<size_t>(kFieldBytes)), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * kFieldBytes);
    state.counters["Mpix_per_s"] =
        benchmark::Counter(static_cast<double>(kHtotal) * kLines / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

constexpr uint64_t kTransfer = 1 << 20;
constexpr uint32_t kSlots = 126;
constexpr uint64_t kReserve = 22400 * 1024;

int start(void*, uint64_t, uint8_t*, uint64_t* bytes) {
    *bytes = 16 * kTransfer; // blocks of 17 transfers
    return 0;
}

// Blocks of 16 MiB through the assembler: with `wrap`, every block starts in the ring's last slot, so all its
// other transfers are copied into the reserve.
void kg_link(benchmark::State& state) {
    const bool wrap = state.range(0) != 0;
    std::vector<uint8_t> ring(kSlots * kTransfer + kReserve, 0);
    KgLinkAssembler link({ring.data(), kTransfer, kSlots, 1, kReserve}, start, nullptr);
    const uint64_t mark = kKgLeaderMark;
    uint64_t id = 0;
    uint32_t slot = wrap ? kSlots - 1 : 0;
    uint64_t transfers = 0;
    for (auto _ : state) {
        uint8_t* t = ring.data() + uint64_t{slot} * kTransfer;
        if (transfers % 17 == 0) {
            std::memcpy(t, &mark, 8);
            ++id;
            std::memcpy(t + kKgBlockIdOffset, &id, 8);
        } else {
            std::memcpy(t, &id, 8); // no leader
        }
        const uint64_t n = transfers % 17 == 16 ? 80 : kTransfer;
        benchmark::DoNotOptimize(link.transfer(t, n));
        ++transfers;
        slot = transfers % 17 == 0 ? (wrap ? kSlots - 1 : 0) : (slot + 1) % kSlots;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTransfer));
    state.counters["link_MBps"] = kLinkBytesPerSecond / 1e6;
    state.counters["goal_x_link"] = 10;
}

void kg_link_memcpy(benchmark::State& state) {
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTransfer));
}

} // namespace

BENCHMARK(kg_update)->Name("kg_frame/update_3500x2700_taps/ours")->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(kg_update_memcpy)->Name("kg_frame/update_3500x2700_taps/baseline");
BENCHMARK(kg_link)->Name("kg_link/transfers_1MiB_wrap/ours")->Arg(0)->Arg(1);
BENCHMARK(kg_link_memcpy)->Name("kg_link/transfers_1MiB_wrap/baseline");
