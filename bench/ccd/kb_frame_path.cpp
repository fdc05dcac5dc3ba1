// kb frame path on a B274-sized field (1652 x 1247 pixels at 12 bits): the packet unpack per bit depth
// beside memcpy of the same output bytes, the field-to-frame merge beside memcpy of the field, the
// test-pattern fill beside std::iota, and the dark-border statistics beside the merge they follow (the
// share counter is their time as a part of one merge).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "ccd/kj.h"
#include "core/context.h"
#include "interleave.h"

namespace {

constexpr int kWidth = 1652;
constexpr int kLines = 1247;
constexpr int kPayload = 5184; // the virtual transport's chunk less the header
constexpr uint8_t kSlot = 0;
constexpr double kMemcpyGoal = 0.7; // of memcpy's speed on the same bytes

// A field of the size on a B274 handle (its transport is never asked for anything). Each entry makes its own and
// closes it again: other benchmarks open the virtual name for cameras of their own.
struct Bench {
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    _CAMERA* camera = nullptr;
    FLD* field = nullptr;
    tFLW* frame = nullptr;
    Bench() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        camera->Hfield = kWidth;
        camera->Vfield = kLines + 4;
        camera->iPayload = kPayload;
        camera->iHeaderSize = 16;
        camera->MinGap = 2;
        camera->bEdgeRepair = 1;
        camera->dwOutBits = 12;
        tXMODE& x = camera->XModeRing[kSlot];
        x.mode.Htotal = kWidth;
        x.mode.Vtotal = kLines;
        x.mode.dwFields = 1;
        x.mode.dwCx = 1628;
        x.mode.Horigin = 14;
        x.mode.HW_BinX = 1;
        x.mode.VgapT = x.mode.VgapB = 2;
        x.mode.dsp.LBO = 2;
        x.mode.dsp.LBN = 4;
        x.mode.dsp.QTH = 500;
        x.mode.dsp.black_src = 1;
        x.dwFieldLines = x.dwTotalLines = x.dwOutLines = kLines;
        IH first{};
        first.byFlags = 12;
        first.bySlot = kSlot;
        kb_CheckFieldBuffer(camera, field, &first);
        for (size_t i = 0; i < size_t{kWidth} * kLines; ++i)
            field->data[i] = static_cast<uint16_t>((i * 7 + i / kWidth) & 0xFFF);
    }
    ~Bench() {
        free(field);
        free(frame);
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
};

// The packets of the field at a depth: header and payload back to back at the chunk size.
std::vector<uint8_t> packets_of(int bits, size_t* count) {
    const size_t group = static_cast<size_t>(2 * bits);
    const size_t stream = size_t{kWidth} * kLines / 16 * group;
    *count = (stream + kPayload - 1) / kPayload;
    std::vector<uint8_t> out(*count * (16 + kPayload), 0x5A);
    for (size_t k = 0; k < *count; ++k) {
        IH h{};
        h.dwIndex = static_cast<uint32_t>(k);
        h.byFlags = static_cast<uint8_t>(bits);
        h.bySlot = kSlot;
        std::memcpy(out.data() + k * (16 + kPayload), &h, sizeof h);
    }
    return out;
}

// The packets of a field at a depth unpacked, beside memcpy of the field's pixels.
void unpack(benchmark::State& state, const std::string& key, int bits) {
    Bench b;
    size_t count = 0;
    std::vector<uint8_t> packets = packets_of(bits, &count);
    std::vector<uint16_t> out(size_t{kWidth} * kLines);
    tqbench::measure_pair(
        state, key,
        [&] {
            b.camera->iLastPacket = kNoPacketYet;
            b.camera->iCarried = 0;
            for (size_t k = 0; k < count; ++k)
                kb_U12_16(b.camera, b.field, reinterpret_cast<IH*>(packets.data() + k * (16 + kPayload)));
        },
        [&] { std::memcpy(out.data(), b.field->data, out.size() * 2); }, {}, {{"goal_ratio", kMemcpyGoal}});
    state.SetBytesProcessed(static_cast<int64_t>(count) * kPayload);
}

// The field merged into the frame, beside memcpy of the field.
void merge(benchmark::State& state, const std::string& key) {
    Bench b;
    std::vector<uint16_t> out(size_t{kWidth} * kLines);
    tqbench::measure_pair(
        state, key, [&] { kb_UpdateFrameBuffer(b.camera, b.frame, b.field); },
        [&] { std::memcpy(out.data(), b.field->data, out.size() * 2); }, {},
        {{"pixels", double{kWidth} * kLines}, {"goal_ratio", kMemcpyGoal}});
}

void dark_side(benchmark::State& state) {
    Bench b;
    kb_UpdateFrameBuffer(b.camera, b.frame, b.field);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        kb_DarkSideInfo(nullptr, nullptr, b.frame);
    const double dark = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto merge_start = std::chrono::steady_clock::now();
    constexpr int kMerges = 5;
    for (int i = 0; i < kMerges; ++i)
        kb_UpdateFrameBuffer(b.camera, b.frame, b.field);
    const double merge_one =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - merge_start).count() / kMerges;
    if (state.iterations() > 0 && merge_one > 0)
        state.counters["share_of_merge"] = dark / static_cast<double>(state.iterations()) / merge_one;
}

// The test pattern written into the field, beside std::iota over as many pixels.
void pattern(benchmark::State& state, const std::string& key) {
    Bench b;
    IH header{};
    std::vector<uint16_t> out(size_t{kWidth} * kLines);
    uint16_t start = 0;
    tqbench::measure_pair(
        state, key,
        [&] {
            header.iFrame = (header.iFrame + 1) & 0xFFFF;
            kj_U12_16(b.camera, b.field, &header);
        },
        [&] { std::iota(out.begin(), out.end(), ++start); }, {}, {{"pixels", double{kWidth} * kLines}});
}

BENCHMARK(dark_side)->Name("kb_dark_side/1652x1247")->Unit(benchmark::kMicrosecond)->UseRealTime();

const bool registered = [] {
    for (int bits : {8, 10, 12, 14})
        tqbench::register_pair("kb_unpack/" + std::to_string(bits) + "bit/",
                               [bits](benchmark::State& s, const std::string& key) { unpack(s, key, bits); });
    tqbench::register_pair("kb_merge/1652x1247/", merge);
    tqbench::register_pair("kj_fill/1652x1247/", pattern);
    return true;
}();

} // namespace
