// References of the level kernels: black, multiplier and binning, one output pixel at a time.
#include "reference/reference.h"
#include "reference/sse_model.h"

namespace ref {
namespace {

// d = p - k saturated at 0; t = d * m (signed 16 x signed 16) shifted right by 8 as unsigned 32; min 32767.
uint16_t level(uint16_t p, const LEVEL_PARAMS& lp) {
    const uint16_t d = sat_u16(int64_t{p} - lp.black[0]);
    const int32_t prod = s16(d) * s16(static_cast<uint16_t>(lp.multiplier[0] & 0xFFFF));
    const uint32_t t = static_cast<uint32_t>(prod) >> 8;
    return static_cast<uint16_t>(t > 32767 ? 32767 : t);
}

enum class Bin { None, Colour, Mono };

// Output pixel j of the line.
uint16_t output(const uint8_t* even, const uint8_t* odd, ptrdiff_t j, Bin bin, const LEVEL_PARAMS& lp) {
    // Frame pixel x: even half word x / 2 or odd half word x / 2.
    auto px = [&](ptrdiff_t x) { return rd16(x % 2 ? odd : even, 2 * (x / 2)); };
    switch (bin) {
    case Bin::None:
        return level(px(j), lp);
    case Bin::Colour: {
        // Pixels two apart: output 2i from L(4i), L(4i + 2); 2i + 1 from L(4i + 1), L(4i + 3).
        const ptrdiff_t i = j / 2, first = 4 * i + j % 2;
        return avg_u16(level(px(first), lp), level(px(first + 2), lp));
    }
    default:
        return level(avg_u16(px(2 * j), px(2 * j + 1)), lp);
    }
}

void run(const void* source, void* destination, ptrdiff_t odd_offset, const LEVEL_PARAMS* p, Bin bin, int unit_pixels,
         bool bgra) {
    if (!source || !destination || !p || p->count <= 0) return;
    const uint8_t* even = static_cast<const uint8_t*>(source);
    const uint8_t* odd = even + odd_offset;
    const ptrdiff_t n = static_cast<ptrdiff_t>(p->count) * unit_pixels;
    for (ptrdiff_t j = 0; j < n; ++j) {
        const uint16_t v = output(even, odd, j, bin, *p);
        if (bgra) {
            for (int c = 0; c < 4; ++c)
                wr16(destination, 8 * j + 2 * c, v);
        } else {
            wr16(destination, 2 * j, v);
        }
    }
}

} // namespace

void KB16BGRA64_0_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o / 2, p, Bin::None, 8, true);
}
void KB16BGRA64_1_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o / 2, p, Bin::Colour, 8, true);
}
void KB16BGRA64_2_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o / 2, p, Bin::Mono, 8, true);
}
void KB16BW16_0_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::None, 16, false);
}
void KB16BW16_1_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::Colour, 8, false);
}
void KB16BW16_2_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::Mono, 8, false);
}
void M16BGRA64_0_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::None, 16, true);
}
void M16BGRA64_1_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::Colour, 8, true);
}
void M16BGRA64_2_x64(const void* s, void* d, int o, const LEVEL_PARAMS* p) {
    run(s, d, o, p, Bin::Mono, 8, true);
}

} // namespace ref
