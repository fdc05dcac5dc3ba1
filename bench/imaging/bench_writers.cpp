// Bitmap writers of kb-layout processed frames on a B274-sized colour frame: packed and planar BGR at 8 and 16
// bits beside the BGRA32 writer on the same frame (the goal: at least BGRA32's pixels per second), and the grey
// luminance beside the first-sample grey writer it took the place of (the goal: at least 0.8 of its rate).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "imaging/bitmap_output.h"
#include "interleave.h"

namespace {

constexpr uint32_t kWidth = 1652, kLines = 1247;
constexpr double kWriterGoal = 1.0;
constexpr double kLumaGoal = 0.8; // three weighted samples a pixel against one copied

// A 12-bit BGRA64 processed frame (rows at a 128-byte multiple) and a bitmap buffer large enough for any writer.
struct Frame {
    CW cw{};
    std::unique_ptr<uint8_t, void (*)(void*)> rows{nullptr, std::free};
    std::unique_ptr<uint8_t, void (*)(void*)> out{nullptr, std::free};
    Frame() {
        const uint32_t stride = (kWidth * 8 + 127) / 128 * 128;
        rows.reset(static_cast<uint8_t*>(std::aligned_alloc(64, size_t{stride} * kLines)));
        std::mt19937 rng(3);
        auto* p = reinterpret_cast<uint16_t*>(rows.get());
        for (size_t i = 0; i < size_t{stride} * kLines / 2; ++i)
            p[i] = static_cast<uint16_t>(rng() & 0xFFF);
        const size_t out_bytes = size_t{kWidth} * (kLines + 2) * 8;
        out.reset(static_cast<uint8_t*>(std::aligned_alloc(64, out_bytes)));
        std::memset(out.get(), 0, out_bytes);
        cw.data = p;
        cw.stride = static_cast<int32_t>(stride);
        cw.width = kWidth;
        cw.lines = kLines;
        for (auto& f : cw.fields)
            f.dwPixelFormat = 12;
        cw.fields[0].dwOutBytesPerPixel = 8;
    }
    static Frame& get() {
        static Frame f;
        return f;
    }
};

// A writer and its baseline writer on the same frame, in turn (bench/interleave.h).
void writer(benchmark::State& state, const std::string& key, KbBitmapWriter write, uint32_t bytes_per_pixel,
            KbBitmapWriter base, uint32_t base_bytes, double goal) {
    Frame& f = Frame::get();
    auto bitmap = [&](uint32_t bpp) {
        KVGETBITMAP bm{};
        bm.pData = f.out.get();
        bm.dwWidth = bm.dwStride = kWidth;
        bm.dwHeight = bm.dwLines = kLines;
        bm.dwBytesPerPixel = bpp;
        bm.dwScale = 1;
        return bm;
    };
    KVGETBITMAP ours = bitmap(bytes_per_pixel), baseline = bitmap(base_bytes);
    if (write(&ours, &f.cw) != 1 || base(&baseline, &f.cw) != 1)
        return state.SkipWithError("the writer refused the frame");
    tqbench::measure_pair(
        state, key, [&] { write(&ours, &f.cw); }, [&] { base(&baseline, &f.cw); }, {},
        {{"pixels", double{kWidth} * kLines}, {"goal_ratio", goal}});
}

// The BGR writers' "baseline" is the BGRA32 writer on the same frame, the luminance writers' the first-sample
// grey writer of the same width.
const bool registered = [] {
    const struct {
        const char* name;
        KbBitmapWriter write;
        uint32_t bytes;
        KbBitmapWriter base;
        uint32_t base_bytes;
        double goal;
    } writers[] = {{"CR64BGR24", CR64BGR24, 3, CR64BGRA32, 4, kWriterGoal},
                   {"CR64BGR48", CR64BGR48, 6, CR64BGRA32, 4, kWriterGoal},
                   {"CR64BGR24PL", CR64BGR24PL, 3, CR64BGRA32, 4, kWriterGoal},
                   {"CR64BGR48PL", CR64BGR48PL, 6, CR64BGRA32, 4, kWriterGoal},
                   {"CR64Y8", CR64Y8, 1, CR64BW8, 1, kLumaGoal},
                   {"CR64Y16", CR64Y16, 2, CR64BW16, 2, kLumaGoal}};
    for (const auto& w : writers) {
        const auto c = w;
        tqbench::register_pair(std::string("kb_writers/") + w.name + "/1652x1247/",
                               [c](benchmark::State& s, const std::string& key) {
                                   writer(s, key, c.write, c.bytes, c.base, c.base_bytes, c.goal);
                               });
    }
    return true;
}();

} // namespace
