// Packed and planar BGR lines from BGRA64 rows. Lane layout: a BGRA64 vector holds two pixels (B G R A words);
// 8-bit paths mask each shifted word to its low byte and pack to BGRA32 bytes (four pixels a vector) first.
#include "imaging/simd/bgr_lines.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "imaging/simd/simd_util.h"

namespace tq::simd {

namespace {

// Pixels 4k .. 4k + 3 of the 16 at s as BGRA32 bytes: low byte of each word shifted right by `cnt`.
inline __m128i bgra32_of(const uint16_t* s, __m128i cnt) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i a = _mm_and_si128(_mm_srl_epi16(load(s), cnt), low);
    const __m128i b = _mm_and_si128(_mm_srl_epi16(load(s + 8), cnt), low);
    return _mm_packus_epi16(a, b);
}

// One channel (byte k of each BGRA32 pixel) of four BGRA32 vectors: 16 bytes.
template <int K> inline __m128i channel8(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    const __m128i m = _mm_set1_epi32(0xFF);
    auto pick = [&](__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, 8 * K), m); };
    return _mm_packus_epi16(_mm_packs_epi32(pick(p0), pick(p1)), _mm_packs_epi32(pick(p2), pick(p3)));
}

// One channel (word k of each BGRA64 pixel) of four BGRA64 vectors: 8 words.
template <int K> inline __m128i channel16(const uint16_t* s) {
    // Word k of each pixel to the low word of its 64-bit lane, then to a 32-bit lane, then packed; the pack is
    // signed, so the words are moved down by 0x8000 and back.
    const __m128i bias32 = _mm_set1_epi32(0x8000), bias16 = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    auto pick = [&](__m128i v) {
        const __m128i w = _mm_and_si128(_mm_srli_epi64(v, 16 * K), _mm_set_epi32(0, 0xFFFF, 0, 0xFFFF));
        return _mm_shuffle_epi32(w, _MM_SHUFFLE(3, 1, 2, 0)); // the two words in 32-bit lanes 0 and 1
    };
    const __m128i ab = _mm_unpacklo_epi64(pick(load(s)), pick(load(s + 8)));
    const __m128i cd = _mm_unpacklo_epi64(pick(load(s + 16)), pick(load(s + 24)));
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(ab, bias32), _mm_sub_epi32(cd, bias32)), bias16);
}

} // namespace

void bgr24_line(const uint16_t* s, uint8_t* d, uint32_t cols, uint32_t stride, int shift) {
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    const __m128i lo24 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF),
                  hi24 = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    uint32_t j = 0;
    // 16 pixels a step. Each 8-byte store carries two pixels (6 bytes) and 2 bytes of the next pixel, so a
    // step runs only while a pixel follows it on the line; that pixel is written after it.
    for (; j + 16 <= cols && j + 16 < stride; j += 16, s += 64, d += 48) {
        for (int q = 0; q < 4; ++q) {
            const __m128i v = bgra32_of(s + 16 * q, cnt);
            const __m128i pair = _mm_or_si128(_mm_and_si128(v, lo24), _mm_srli_epi64(_mm_and_si128(v, hi24), 8));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12 * q), pair);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12 * q + 6), _mm_unpackhi_epi64(pair, pair));
        }
    }
    for (; j < cols; ++j, s += 4, d += 3) {
        d[0] = static_cast<uint8_t>(s[0] >> shift);
        d[1] = static_cast<uint8_t>(s[1] >> shift);
        d[2] = static_cast<uint8_t>(s[2] >> shift);
    }
    if (stride > j) std::memset(d, 0, 3 * size_t{stride - j});
}

void bgr48_line(const uint16_t* s, uint16_t* d, uint32_t cols, uint32_t stride) {
    uint32_t j = 0;
    // Two pixels a vector; each 8-byte store carries a pixel and the next pixel's first word (written after it).
    for (; j + 2 <= cols && j + 2 < stride; j += 2, s += 8, d += 6) {
        const __m128i v = load(s);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3), _mm_unpackhi_epi64(v, v));
    }
    for (; j < cols; ++j, s += 4, d += 3)
        std::memcpy(d, s, 6);
    if (stride > j) std::memset(d, 0, 6 * size_t{stride - j});
}

void bgr24_planar_line(const uint16_t* s, uint8_t* r, uint8_t* g, uint8_t* b, uint32_t cols, uint32_t stride,
                       int shift) {
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    uint32_t j = 0;
    for (; j + 16 <= cols; j += 16, s += 64) {
        const __m128i p0 = bgra32_of(s, cnt), p1 = bgra32_of(s + 16, cnt);
        const __m128i p2 = bgra32_of(s + 32, cnt), p3 = bgra32_of(s + 48, cnt);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + j), channel8<0>(p0, p1, p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + j), channel8<1>(p0, p1, p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + j), channel8<2>(p0, p1, p2, p3));
    }
    for (; j < cols; ++j, s += 4) {
        b[j] = static_cast<uint8_t>(s[0] >> shift);
        g[j] = static_cast<uint8_t>(s[1] >> shift);
        r[j] = static_cast<uint8_t>(s[2] >> shift);
    }
    for (uint8_t* plane : {r, g, b})
        if (stride > j) std::memset(plane + j, 0, stride - j);
}

void bgr48_planar_line(const uint16_t* s, uint16_t* r, uint16_t* g, uint16_t* b, uint32_t cols, uint32_t stride) {
    uint32_t j = 0;
    for (; j + 8 <= cols; j += 8, s += 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + j), channel16<0>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + j), channel16<1>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + j), channel16<2>(s));
    }
    for (; j < cols; ++j, s += 4) {
        b[j] = s[0];
        g[j] = s[1];
        r[j] = s[2];
    }
    for (uint16_t* plane : {r, g, b})
        if (stride > j) std::memset(plane + j, 0, 2 * size_t{stride - j});
}

} // namespace tq::simd
