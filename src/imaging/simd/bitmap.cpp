// Bitmap kernels: processed-frame windows to packed BGRA, 8- and 16-bit grey (a sample or the luminance), transposed.
#include <emmintrin.h>

#include <algorithm>

#include "imaging/simd/luma.h"
#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// One shifted sample packed to a byte as PACKUSWB does: the shifted value is read as signed 16-bit.
inline uint8_t shift_sat(uint16_t v, uint64_t count) {
    const uint16_t s = count >= 16 ? 0 : static_cast<uint16_t>(v >> count);
    const int16_t x = static_cast<int16_t>(s);
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}

inline uint16_t avg16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((a + b + 1) >> 1);
}

inline uint16_t word(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint64_t shift_count(const uint32_t (&shift)[4]) {
    return shift[0] | static_cast<uint64_t>(shift[1]) << 32;
}

// First (blue) samples of 8 colour pixels at s (64 bytes), in order.
inline __m128i first_samples8(const uint8_t* s) {
    __m128i x[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i v = load(s + 16 * k);
        x[k] = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8)); // lane 0: blue of both pixels
    }
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(x[0], x[1]), _mm_unpacklo_epi32(x[2], x[3]));
}

// The even 16-bit lanes of a and b (4 each) as 8 lanes, exactly (sign extension keeps the signed pack exact).
inline __m128i even_lanes(__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// Per-line driver: `line(d, s)` writes the line's pixels with streaming bulk stores when they pay and the line
// start is aligned, then the padding is zeroed and the source skip added.
template <typename F>
inline void each_line(const void* source, void* bitmap, uint32_t height, uint32_t out_bytes, uint32_t pad,
                      ptrdiff_t line_advance, F&& line) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(bitmap);
    const bool stream = stream_pays(bitmap, size_t{height} * (out_bytes + size_t{pad}));
    for (uint32_t y = 0; y < height; ++y) {
        if (stream && aligned16(d)) {
            line.template operator()<true>(d, s);
        } else {
            line.template operator()<false>(d, s);
        }
        zero_bytes(d + out_bytes, pad);
        d += out_bytes + static_cast<size_t>(pad);
        s = advance(s, line_advance);
    }
    if (stream) streamed();
}

inline bool scale2(uint32_t scale) {
    return scale == 2;
}

// Gathers of 8 samples: consecutive ones, and the first (blue) samples of 8 colour pixels.
constexpr auto consecutive8 = [](const uint8_t* p) { return load(p); };
constexpr auto first8 = [](const uint8_t* p) { return first_samples8(p); };

// `n` samples `Step` bytes apart, shifted right and packed to bytes (PACKUSWB's saturation), 16 at a time through
// `eight`, the rest one by one. `cnt` and `count` hold the same shift.
template <bool S, size_t Step, typename Eight>
inline void shifted_bytes(uint8_t* d, const uint8_t* s, uint32_t n, __m128i cnt, uint64_t count, Eight eight) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, s += 16 * Step, d += 16)
        store<S>(d, _mm_packus_epi16(_mm_srl_epi16(eight(s), cnt), _mm_srl_epi16(eight(s + 8 * Step), cnt)));
    for (; i < n; ++i, s += Step)
        *d++ = shift_sat(word(s), count);
}

template <bool S> inline void copy_bytes(uint8_t* d, const uint8_t* s, size_t n) {
    for (; n >= 64; n -= 64, s += 64, d += 64) {
        const __m128i a = load(s), b = load(s + 16), c = load(s + 32), e = load(s + 48);
        store<S>(d, a);
        store<S>(d + 16, b);
        store<S>(d + 32, c);
        store<S>(d + 48, e);
    }
    for (; n >= 16; n -= 16, s += 16, d += 16)
        store<S>(d, load(s));
    if (n) std::memcpy(d, s, n);
}

// Luminance of one colour pixel at s (B, G, R, A words), as luma8 computes it lane by lane.
inline uint16_t luma_of(const uint8_t* s) {
    auto at = [&](int c) { return static_cast<int32_t>(std::min(word(s + 2 * c), kLumaSampleMax)); };
    return static_cast<uint16_t>((kLumaB * at(0) + kLumaG * at(1) + kLumaR * at(2) + (1 << 14)) >> 15);
}

// Luminance of the 8 colour pixels at s (64 bytes) as 8 words. PMADDWD sums B and G of a pixel in one 32-bit lane
// and leaves R in the next; the even and odd lanes of two vectors are then added. Samples are capped at 0x7FFF
// first (PMADDWD reads them signed); every lane's sum stays below 2^30, and the results below 2^15 pack exactly.
inline __m128i luma8(const uint8_t* s) {
    const __m128i weights = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
    const __m128i cap = _mm_set1_epi16(static_cast<short>(kLumaSampleMax));
    const __m128i half = _mm_set1_epi32(1 << 14);
    __m128i m[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i v = load(s + 16 * k);
        m[k] = _mm_madd_epi16(_mm_subs_epu16(v, _mm_subs_epu16(v, cap)), weights); // min(v, cap) first
    }
    auto four = [&](__m128i a, __m128i b) { // pixels of a (two) and b (two): (B + G) + R + half, >> 15
        const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), half), 15);
    };
    return _mm_packs_epi32(four(m[0], m[1]), four(m[2], m[3]));
}

// Packed BGRA from the 4 x 16-bit pixels of a processed colour frame at full scale, shifted by `shift`.
void bgra32_full_scale(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p, uint32_t shift) {
    const __m128i cnt = _mm_cvtsi32_si128(static_cast<int>(shift));
    const uint32_t w = p->width;
    each_line(
        source, bitmap, p->height, w * 4, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
        [&]<bool S>(uint8_t* d, const uint8_t* s) { shifted_bytes<S, 2>(d, s, 4 * w, cnt, shift, consecutive8); });
}

// Transposed outputs: `group` writes the whole groups of source lines, with streaming stores when the output
// lines are 16-byte aligned and streaming pays for the bitmap.
template <typename G> inline void transposed_groups(uint8_t* out, ptrdiff_t out_line, uint32_t height, G&& group) {
    const bool stream = (out_line & 15) == 0 &&
                        stream_pays(out, size_t{height} * static_cast<size_t>(std::max<ptrdiff_t>(out_line, 0)));
    if (stream) {
        group.template operator()<true>();
        streamed();
    } else {
        group.template operator()<false>();
    }
}

} // namespace

extern "C" {

TQ_API void CR64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    bgra32_full_scale(source, bitmap, p, p->depth - 8);
}

TQ_API void CR64BGRA64_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w * 8, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) { copy_bytes<S>(d, s, size_t{w} * 8); });
}

TQ_API void C64BGRA32_x64(const void* source, void* bitmap, const BITMAP_BGRA_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    if (!scale2(p->scale)) {
        bgra32_full_scale(source, bitmap, p, 4);
        return;
    }
    // Scale 2: avg(avg(p00, p01), avg(p10, p11)) per sample over 2 x 2 source blocks.
    const uint32_t w = p->width;
    const __m128i cnt = _mm_cvtsi32_si128(4);
    const ptrdiff_t below = p->depth;
    each_line(source, bitmap, p->height, w * 4, p->pad, static_cast<ptrdiff_t>(w) * 16 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) {
                  auto pairs = [&](const uint8_t* t) { // two output pixels from 4 source pixels of both lines
                      const __m128i a0 = load(t), a1 = load(t + 16);
                      const __m128i b0 = load(t + below), b1 = load(t + below + 16);
                      const __m128i top = _mm_avg_epu16(_mm_unpacklo_epi64(a0, a1), _mm_unpackhi_epi64(a0, a1));
                      const __m128i bot = _mm_avg_epu16(_mm_unpacklo_epi64(b0, b1), _mm_unpackhi_epi64(b0, b1));
                      return _mm_srl_epi16(_mm_avg_epu16(top, bot), cnt);
                  };
                  uint32_t x = 0;
                  for (; x + 4 <= w; x += 4, s += 64, d += 16)
                      store<S>(d, _mm_packus_epi16(pairs(s), pairs(s + 32)));
                  for (; x < w; ++x, s += 16, d += 4) {
                      const __m128i a = load(s), b = load(s + below);
                      const __m128i top = _mm_avg_epu16(a, _mm_srli_si128(a, 8));
                      const __m128i bot = _mm_avg_epu16(b, _mm_srli_si128(b, 8));
                      const __m128i v = _mm_srl_epi16(_mm_avg_epu16(top, bot), cnt);
                      store_partial(d, _mm_packus_epi16(v, v), 4);
                  }
              });
}

TQ_API void CR64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = load64(p->shift);
    const uint64_t count = shift_count(p->shift);
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) { shifted_bytes<S, 8>(d, s, w, cnt, count, first8); });
}

TQ_API void CR64BW16_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w * 2, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) {
                  uint32_t x = 0;
                  for (; x + 16 <= w; x += 16, s += 128, d += 32) {
                      store<S>(d, first_samples8(s));
                      store<S>(d + 16, first_samples8(s + 64));
                  }
                  for (; x < w; ++x, s += 8, d += 2)
                      std::memcpy(d, s, 2);
              });
}

TQ_API void C64BW8_x64(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    if (!scale2(p->scale)) {
        CR64BW8_x64(source, bitmap, p);
        return;
    }
    const __m128i cnt = load64(p->shift);
    const uint64_t count = shift_count(p->shift);
    const uint32_t w = p->width;
    const ptrdiff_t below = p->second_line;
    each_line(source, bitmap, p->height, w, p->pad, static_cast<ptrdiff_t>(w) * 16 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) {
                  // 8 outputs from 16 source pixels of both lines; even lanes hold the horizontal averages.
                  auto eight = [&](const uint8_t* t) {
                      auto half = [&](const uint8_t* u) {
                          const __m128i a = first_samples8(u), b = first_samples8(u + below);
                          return _mm_avg_epu16(_mm_avg_epu16(a, _mm_srli_epi32(a, 16)),
                                               _mm_avg_epu16(b, _mm_srli_epi32(b, 16)));
                      };
                      return _mm_srl_epi16(even_lanes(half(t), half(t + 64)), cnt);
                  };
                  uint32_t x = 0;
                  for (; x + 16 <= w; x += 16, s += 256, d += 16)
                      store<S>(d, _mm_packus_epi16(eight(s), eight(s + 128)));
                  for (; x < w; ++x, s += 16) {
                      const uint16_t top = avg16(word(s), word(s + 8));
                      const uint16_t bot = avg16(word(s + below), word(s + below + 8));
                      *d++ = shift_sat(avg16(top, bot), count);
                  }
              });
}

TQ_API void KB16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = load64(p->shift);
    const uint64_t count = shift_count(p->shift);
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w, p->pad, static_cast<ptrdiff_t>(w) * 2 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) { shifted_bytes<S, 2>(d, s, w, cnt, count, consecutive8); });
}

TQ_API void KB16BWBMP16_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w * 2, p->pad, static_cast<ptrdiff_t>(w) * 2 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) { copy_bytes<S>(d, s, size_t{w} * 2); });
}

TQ_API void M16BWBMP8_x64(const void* source, void* bitmap, const BITMAP_GREY_MONO_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = _mm_cvtsi32_si128(4); // the kv frames are 12-bit
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w, p->pad, static_cast<ptrdiff_t>(w) * 2 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) { shifted_bytes<S, 2>(d, s, w, cnt, 4, consecutive8); });
}

// Groups of four source lines: each source column becomes 16 bytes of one bitmap line; the remaining
// lines one at a time with 4 bytes per column. Bitmap padding is left alone.
TQ_API void C64BGRA32_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = _mm_cvtsi32_si128(4);
    const uint8_t* src = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(bitmap);
    const ptrdiff_t line = p->source_line, out_line = p->output_line;
    uint32_t l = 0;
    transposed_groups(out, out_line, p->height, [&]<bool S>() {
        for (; l + 4 <= p->width; l += 4) {
            const uint8_t* s = advance(src, line * l);
            uint8_t* d = out + 4 * static_cast<size_t>(l);
            for (uint32_t c = 0; c < p->height; ++c, s += 8, d = advance(d, out_line)) {
                const __m128i a = _mm_unpacklo_epi64(load64(s), load64(s + line));
                const __m128i b = _mm_unpacklo_epi64(load64(s + 2 * line), load64(s + 3 * line));
                store<S>(d, _mm_packus_epi16(_mm_srl_epi16(a, cnt), _mm_srl_epi16(b, cnt)));
            }
        }
    });
    for (; l < p->width; ++l) {
        const uint8_t* s = advance(src, line * l);
        uint8_t* d = out + 4 * static_cast<size_t>(l);
        for (uint32_t c = 0; c < p->height; ++c, s += 8, d = advance(d, out_line)) {
            const __m128i v = _mm_srl_epi16(load64(s), cnt);
            store_partial(d, _mm_packus_epi16(v, v), 4);
        }
    }
}

// Groups of sixteen source lines: the first samples of one column become 16 bytes of one bitmap line.
TQ_API void C64BW8_90_x64(const void* source, void* bitmap, const BITMAP_TRANSPOSED_GREY_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = load64(p->shift);
    const uint64_t count = shift_count(p->shift);
    const uint8_t* src = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(bitmap);
    const ptrdiff_t line = p->source_line, out_line = p->output_line;
    uint32_t l = 0;
    transposed_groups(out, out_line, p->height, [&]<bool S>() {
        for (; l + 16 <= p->width; l += 16) {
            const uint8_t* s = advance(src, line * l);
            uint8_t* d = out + l;
            for (uint32_t c = 0; c < p->height; ++c, s += 8, d = advance(d, out_line)) {
                __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
                a = _mm_insert_epi16(a, word(s), 0);
                a = _mm_insert_epi16(a, word(s + line), 1);
                a = _mm_insert_epi16(a, word(s + 2 * line), 2);
                a = _mm_insert_epi16(a, word(s + 3 * line), 3);
                a = _mm_insert_epi16(a, word(s + 4 * line), 4);
                a = _mm_insert_epi16(a, word(s + 5 * line), 5);
                a = _mm_insert_epi16(a, word(s + 6 * line), 6);
                a = _mm_insert_epi16(a, word(s + 7 * line), 7);
                const uint8_t* t = s + 8 * line;
                b = _mm_insert_epi16(b, word(t), 0);
                b = _mm_insert_epi16(b, word(t + line), 1);
                b = _mm_insert_epi16(b, word(t + 2 * line), 2);
                b = _mm_insert_epi16(b, word(t + 3 * line), 3);
                b = _mm_insert_epi16(b, word(t + 4 * line), 4);
                b = _mm_insert_epi16(b, word(t + 5 * line), 5);
                b = _mm_insert_epi16(b, word(t + 6 * line), 6);
                b = _mm_insert_epi16(b, word(t + 7 * line), 7);
                store<S>(d, _mm_packus_epi16(_mm_srl_epi16(a, cnt), _mm_srl_epi16(b, cnt)));
            }
        }
    });
    for (; l < p->width; ++l) {
        const uint8_t* s = advance(src, line * l);
        uint8_t* d = out + l;
        for (uint32_t c = 0; c < p->height; ++c, s += 8, d = advance(d, out_line))
            *d = shift_sat(word(s), count);
    }
}

} // extern "C"

namespace tq::simd {

void luma8_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const __m128i cnt = load64(p->shift);
    const uint64_t count = shift_count(p->shift);
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) {
                  uint32_t x = 0;
                  for (; x + 16 <= w; x += 16, s += 128, d += 16)
                      store<S>(d, _mm_packus_epi16(_mm_srl_epi16(luma8(s), cnt), _mm_srl_epi16(luma8(s + 64), cnt)));
                  for (; x < w; ++x, s += 8)
                      *d++ = shift_sat(luma_of(s), count);
              });
}

void luma16_bitmap(const void* source, void* bitmap, const BITMAP_GREY_COLOUR_PARAMS* p) {
    if (!source || !bitmap || !p) return;
    const uint32_t w = p->width;
    each_line(source, bitmap, p->height, w * 2, p->pad, static_cast<ptrdiff_t>(w) * 8 + p->source_skip,
              [&]<bool S>(uint8_t* d, const uint8_t* s) {
                  uint32_t x = 0;
                  for (; x + 8 <= w; x += 8, s += 64, d += 16)
                      store<S>(d, luma8(s));
                  for (; x < w; ++x, s += 8, d += 2) {
                      const uint16_t y = luma_of(s);
                      std::memcpy(d, &y, 2);
                  }
              });
}

} // namespace tq::simd
