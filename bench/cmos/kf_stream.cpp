// kf packet stream and merge speed: descrambling plus unpacking one 2592 x 1944 frame's packets (12 and 14 bits,
// 512- and 1024-byte packets) in MB/s of wire data, beside memcpy of the same bytes and the 53 MB/s a USB 2.0
// link carries at most (headroom: how many such links one core keeps up with); and one 2592 x 1944 kf merge
// beside memcpy of the frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmos/kf.h"
#include "cmos/kf_stream.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "sim/parts/kf_image_source.h"

namespace {

constexpr uint32_t kWidth = 2592, kLines = 1944;
constexpr double kUsb20Ceiling = 53e6; // bytes per second
constexpr uint8_t kSlot = 1;

struct Stream {
    _CAMERA* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    std::vector<uint8_t> wire; // the frame's packets as they came
    std::vector<uint8_t> work; // descrambled in place, so refilled each round
    FLD* field = nullptr;
    int32_t chunk;
    size_t packets;
    Stream(int bits, int32_t chunk_bytes) : chunk(chunk_bytes) {
        tXMODE& x = camera->XModeRing[kSlot];
        x.mode.Htotal = kWidth;
        x.mode.Vtotal = kLines;
        x.mode.dwFields = 1;
        x.dwFieldLines = x.dwTotalLines = x.dwOutLines = kLines;
        camera->Hfield = kWidth;
        camera->Vfield = kLines + 2;
        camera->iChunk = chunk;
        camera->iHeaderSize = 16;
        camera->iPayload = chunk - 16;
        tqsim::KfImageSource source;
        tqsim::KfStreamState s;
        s.window.runs = true;
        s.window.width = kWidth;
        s.window.height = kLines;
        s.bits = bits;
        s.slot = kSlot;
        source.set_state(s);
        const size_t payload = static_cast<size_t>(chunk - 16);
        packets = (size_t{kWidth} * kLines * static_cast<size_t>(bits) / 8 + payload - 1) / payload;
        wire.resize(packets * static_cast<size_t>(chunk));
        for (size_t p = 0; p < packets; ++p)
            source.fill(wire.data() + p * static_cast<size_t>(chunk), static_cast<size_t>(chunk));
        work = wire;
    }
    ~Stream() {
        free(field);
        free(camera);
    }
    void unpack_frame() {
        std::memcpy(work.data(), wire.data(), wire.size());
        camera->iLastPacket = -16;
        camera->iCarried = 0;
        auto* first = reinterpret_cast<IH*>(work.data());
        kf_CheckFieldBuffer(camera, field, first);
        for (size_t p = 0; p < packets; ++p)
            kf_U12_16(camera, field, reinterpret_cast<IH*>(work.data() + p * static_cast<size_t>(chunk)));
    }
};

void report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Wire bytes per second over the link's ceiling.
    state.counters["usb20_headroom"] =
        benchmark::Counter(static_cast<double>(bytes) / kUsb20Ceiling, benchmark::Counter::kIsIterationInvariantRate);
}

// Includes the copy that restores the scrambled packets each round; the memcpy benchmark beside it shows
// that copy's share.
void BM_kf_descramble_unpack(benchmark::State& state) {
    Stream s(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        s.unpack_frame();
        benchmark::DoNotOptimize(s.field->data);
    }
    report(state, s.wire.size());
}
BENCHMARK(BM_kf_descramble_unpack)->Args({12, 1024})->Args({12, 512})->Args({14, 1024})->Args({14, 512});

void BM_kf_wire_memcpy(benchmark::State& state) {
    Stream s(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        std::memcpy(s.work.data(), s.wire.data(), s.wire.size());
        benchmark::DoNotOptimize(s.work.data());
    }
    report(state, s.wire.size());
}
BENCHMARK(BM_kf_wire_memcpy)->Args({12, 1024})->Args({14, 512});

void BM_kf_merge_2592x1944(benchmark::State& state) {
    Stream s(12, 1024);
    s.unpack_frame();
    s.field->mode.mode.HgapL = s.field->mode.mode.HgapR = 1;
    s.camera->bEdgeRepair = 1;
    tFLW* frame = nullptr;
    for (auto _ : state) {
        kf_UpdateFrameBuffer(s.camera, frame, s.field);
        benchmark::DoNotOptimize(frame->data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLines * 2);
    free(frame);
}
BENCHMARK(BM_kf_merge_2592x1944);

void BM_kf_frame_memcpy(benchmark::State& state) {
    std::vector<uint16_t> a(size_t{kWidth} * kLines), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLines * 2);
}
BENCHMARK(BM_kf_frame_memcpy);

} // namespace
