// References of the bitmap kernels: each output pixel from its source pixel(s), padding zeroed.
#include <algorithm>
#include <cstring>

#include "reference/reference.h"
#include "reference/sse_model.h"

namespace ref {
namespace {

// SSE word shifts take their count from the low 64 bits of a register, so elements 0 and 1 form
// the count and elements 2 and 3 have no effect.
uint64_t count_of(const uint32_t (&shift)[4]) {
    return shift[0] | static_cast<uint64_t>(shift[1]) << 32;
}

// Source sample c (0 blue .. 3 alpha) of colour pixel x on the line at s.
uint16_t sample(const uint8_t* s, ptrdiff_t x, int c) {
    // A pixel is four 16-bit samples, 8 bytes in all: the red of pixel 3 (x = 3, c = 2) starts at
    // byte 28.
    return rd16(s, 8 * x + 2 * c);
}

// avg(avg(p00, p01), avg(p10, p11)) of sample c over the 2 x 2 block of output pixel x.
uint16_t block(const uint8_t* s, ptrdiff_t below, ptrdiff_t x, int c) {
    // The horizontal pairs are averaged first, then the two lines. Each step rounds to an integer,
    // so another pairing, or one division of the four-sample sum, can differ in the last bit.
    return avg_u16(avg_u16(sample(s, 2 * x, c), sample(s, 2 * x + 1, c)),
                   avg_u16(sample(s + below, 2 * x, c), sample(s + below, 2 * x + 1, c)));
}

// BT.601 luminance (0.299 R + 0.587 G + 0.114 B) in Q15, rounded; samples above 0x7FFF taken as 0x7FFF.
uint16_t luma(const uint8_t* s, ptrdiff_t x) {
    auto at = [&](int c) { return std::min<int64_t>(sample(s, x, c), 0x7FFF); };
    // The weights add up to 32768, so equal samples come out unchanged: 1000 in all three gives
    // (1000 * 32768 + 16384) >> 15 = 1000. With the clamp above, the result cannot exceed 0x7FFF.
    return static_cast<uint16_t>((9798 * at(2) + 19235 * at(1) + 3735 * at(0) + 16384) >> 15);
}

// A grey output of colour pixels at scale 1: `value` of each pixel, 8-bit shifted and saturated or 16-bit as it is.
template <typename Value>
void grey_of_colour(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p, bool sixteen, Value value) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x) {
            if (sixteen) {
                wr16(d, 0, value(s, x));
                d += 2;
            } else {
                *d++ = packus(srl16(value(s, x), count_of(p->shift)));
            }
        }
        std::memset(d, 0, p->pad);
        d += p->pad;
        // s still points at the start of the line, since value() indexes from it, while d has
        // already moved past the pixels. The source therefore steps by the whole line and the
        // bitmap by the pad alone.
        s += static_cast<size_t>(p->width) * 8 + p->source_skip;
    }
}

} // namespace

void CR64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    // A depth of 12 gives a shift of 4, so 4095 becomes 255. A depth below 8 does not give a
    // negative count: the cast turns it into one near 2^32.
    const uint64_t shift = static_cast<uint32_t>(p->depth - 8);
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x)
            for (int c = 0; c < 4; ++c)
                *d++ = packus(srl16(sample(s, x, c), shift));
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 8 + p->source_skip;
    }
}

void CR64BGRA64_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    for (uint32_t y = 0; y < p->height; ++y) {
        // Samples are copied bit for bit, alpha included; depth and scale play no part.
        for (uint32_t x = 0; x < p->width; ++x, d += 8)
            std::memcpy(d, s + 8 * x, 8);
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 8 + p->source_skip;
    }
}

void C64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    // At scale 2 the depth field is the byte distance to the line below, not a bit depth as in
    // CR64BGRA32_x64. The shift is fixed at 4.
    const bool two = p->scale == 2;
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x)
            for (int c = 0; c < 4; ++c)
                *d++ = packus(srl16(two ? block(s, p->depth, x, c) : sample(s, x, c), 4));
        std::memset(d, 0, p->pad);
        d += p->pad;
        // width counts output pixels, so scale 2 uses 16 source bytes for each. This covers one
        // source line only; source_skip has to span the block's second line too. With width 4 and
        // 64-byte lines, a skip of 64 puts the next row two lines down.
        s += static_cast<size_t>(p->width) * 8 * (two ? 2 : 1) + p->source_skip;
    }
}

void CR64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    // Only sample 0 of each pixel is read, so the other three have no influence on the grey.
    grey_of_colour(source, bitmap, p, false, [](const uint8_t* s, ptrdiff_t x) { return sample(s, x, 0); });
}

void CR64BW16_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    grey_of_colour(source, bitmap, p, true, [](const uint8_t* s, ptrdiff_t x) { return sample(s, x, 0); });
}

void luma8_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    grey_of_colour(source, bitmap, p, false, luma);
}

void luma16_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    grey_of_colour(source, bitmap, p, true, luma);
}

void C64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    // As in C64BGRA32_x64, but the distance to the line below comes from second_line, and only
    // sample 0 is used.
    const bool two = p->scale == 2;
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x)
            *d++ = packus(srl16(two ? block(s, p->second_line, x, 0) : sample(s, x, 0), count_of(p->shift)));
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 8 * (two ? 2 : 1) + p->source_skip;
    }
}

void KB16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x)
            *d++ = packus(srl16(rd16(s, 2 * x), count_of(p->shift)));
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 2 + p->source_skip;
    }
}

void KB16BWBMP16_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x, d += 2)
            wr16(d, 0, rd16(s, 2 * x));
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 2 + p->source_skip;
    }
}

void M16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    // The shift is fixed at 4 and p->shift is not read, unlike in KB16BWBMP8_x64.
    for (uint32_t y = 0; y < p->height; ++y) {
        for (uint32_t x = 0; x < p->width; ++x)
            *d++ = packus(srl16(rd16(s, 2 * x), 4));
        std::memset(d, 0, p->pad);
        d += p->pad;
        s += static_cast<size_t>(p->width) * 2 + p->source_skip;
    }
}

// Bitmap pixel (x, y) is window pixel (column y, line x).
void C64BGRA32_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_COLOUR_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    // width counts source lines and height source columns: width 2 and height 3 take three pixels
    // from each of two lines. Nothing is mirrored. Bytes between the last pixel and the end of
    // output_line keep their old contents.
    for (uint32_t y = 0; y < p->height; ++y)
        for (uint32_t x = 0; x < p->width; ++x)
            for (int c = 0; c < 4; ++c)
                d[static_cast<size_t>(y) * p->output_line + 4 * x + c] =
                    packus(srl16(sample(s + static_cast<size_t>(x) * p->source_line, y, c), 4));
}

void C64BW8_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_GREY_PARAMS* p) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    for (uint32_t y = 0; y < p->height; ++y)
        for (uint32_t x = 0; x < p->width; ++x)
            d[static_cast<size_t>(y) * p->output_line + x] =
                packus(srl16(sample(s + static_cast<size_t>(x) * p->source_line, y, 0), count_of(p->shift)));
}

} // namespace ref
