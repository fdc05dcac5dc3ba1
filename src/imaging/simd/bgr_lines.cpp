// Packed and planar BGR lines from BGRA64 rows. Lane layout: a BGRA64 vector holds two pixels (B G R A words);
// 8-bit paths mask each shifted word to its low byte and pack to BGRA32 bytes (four pixels a vector) first;
// planar paths transpose with interleaves.
#include "imaging/simd/bgr_lines.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "imaging/simd/simd_util.h"

namespace tq::simd {

namespace {

// The rows are read once, 8 bytes a pixel, while up to three output streams are written: the hardware prefetcher
// alone leaves the loads waiting on memory (the planar writers ran at 0.6 of the BGRA32 writer's pixel rate).
// Asking for the row 8 KiB ahead, one line of 64 bytes a request, runs into the next row at the row's end. A
// prefetch never faults, also past the end of the frame. The packed 16-bit line asks for nothing: its one
// output stream keeps pace with the hardware prefetcher, and the requests measured slower there.
constexpr int kPrefetchAhead = 8192;

inline void prefetch_ahead(const uint16_t* s) {
    _mm_prefetch(reinterpret_cast<const char*>(s) + kPrefetchAhead, _MM_HINT_T0);
}

// Pixels 4k .. 4k + 3 of the 16 at s as BGRA32 bytes: low byte of each word shifted right by `cnt`.
inline __m128i bgra32_of(const uint16_t* s, __m128i cnt) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i a = _mm_and_si128(_mm_srl_epi16(load(s), cnt), low);
    const __m128i b = _mm_and_si128(_mm_srl_epi16(load(s + 8), cnt), low);
    return _mm_packus_epi16(a, b);
}

// The high 8 bytes of v at p (one store, no shuffle first).
inline void store_high64(void* p, __m128i v) {
    _mm_storeh_pi(static_cast<__m64*>(p), _mm_castsi128_ps(v)); // a builtin store: no alignment needed
}

// 16 BGRA32 pixels (four vectors of four) to their B, G and R bytes: three rounds of byte interleaves
// transpose the pixels, each round halving the distance between a channel's bytes.
inline void planes8(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i& b, __m128i& g, __m128i& r) {
    const __m128i t0 = _mm_unpacklo_epi8(p0, p1), t1 = _mm_unpackhi_epi8(p0, p1); // pixels 0 4 1 5, 2 6 3 7
    const __m128i t2 = _mm_unpacklo_epi8(p2, p3), t3 = _mm_unpackhi_epi8(p2, p3);
    const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1); // even, odd pixels 0..7
    const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
    const __m128i w0 = _mm_unpacklo_epi8(u0, u1), w1 = _mm_unpackhi_epi8(u0, u1); // B G, R A of pixels 0..7
    const __m128i w2 = _mm_unpacklo_epi8(u2, u3), w3 = _mm_unpackhi_epi8(u2, u3); // the same of pixels 8..15
    b = _mm_unpacklo_epi64(w0, w2);
    g = _mm_unpackhi_epi64(w0, w2);
    r = _mm_unpacklo_epi64(w1, w3);
}

// 8 BGRA64 pixels at s to their B, G and R words: two rounds of word interleaves and one of quadwords.
inline void planes16(const uint16_t* s, __m128i& b, __m128i& g, __m128i& r) {
    const __m128i v0 = load(s), v1 = load(s + 8), v2 = load(s + 16), v3 = load(s + 24);
    const __m128i t0 = _mm_unpacklo_epi16(v0, v1), t1 = _mm_unpackhi_epi16(v0, v1); // pixels 0 2, 1 3
    const __m128i t2 = _mm_unpacklo_epi16(v2, v3), t3 = _mm_unpackhi_epi16(v2, v3); // pixels 4 6, 5 7
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1); // B G, R A of pixels 0..3
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3); // the same of pixels 4..7
    b = _mm_unpacklo_epi64(u0, u2);
    g = _mm_unpackhi_epi64(u0, u2);
    r = _mm_unpacklo_epi64(u1, u3);
}

} // namespace

void bgr24_line(const uint16_t* s, uint8_t* d, uint32_t cols, uint32_t stride, int shift) {
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    const __m128i bgr = _mm_set_epi16(0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF);
    const __m128i fold = _mm_set_epi32(0, static_cast<int>(0xFF000000), 0, static_cast<int>(0xFF000000));
    uint32_t j = 0;
    // 16 pixels a step. Each 8-byte store carries two pixels (6 bytes) and 2 bytes of the next pixel, so a
    // step runs only while a pixel follows it on the line; that pixel is written after it.
    for (; j + 16 <= cols && j + 16 < stride; j += 16, s += 64, d += 48) {
        prefetch_ahead(s);
        prefetch_ahead(s + 32);
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            // Four pixels as B G R 0 bytes: the alpha words are masked out with the bits above the low byte.
            const __m128i lo = _mm_and_si128(_mm_srl_epi16(load(s + 16 * q), cnt), bgr);
            const __m128i hi = _mm_and_si128(_mm_srl_epi16(load(s + 16 * q + 8), cnt), bgr);
            const __m128i v = _mm_packus_epi16(lo, hi);
            // Each quadword's second pixel p moves down one byte onto the first pixel's zero byte: the quadword
            // minus p * (2^32 - 2^24). The 24-bit p times 0xFF000000 fits the 64-bit product, and the zero bytes
            // keep the subtraction from borrowing across pixels.
            const __m128i pair = _mm_sub_epi64(v, _mm_mul_epu32(_mm_srli_epi64(v, 32), fold));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12 * q), pair);
            store_high64(d + 12 * q + 6, pair);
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
    // Two pixels a vector, eight a step; each 8-byte store carries a pixel and the next pixel's first word
    // (written after it), so a step runs only while a pixel follows it on the line.
    for (; j + 8 <= cols && j + 8 < stride; j += 8, s += 32, d += 24) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const __m128i v = load(s + 8 * q);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 6 * q), v);
            store_high64(d + 6 * q + 3, v);
        }
    }
    for (; j + 2 <= cols && j + 2 < stride; j += 2, s += 8, d += 6) {
        const __m128i v = load(s);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
        store_high64(d + 3, v);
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
        prefetch_ahead(s);
        prefetch_ahead(s + 32);
        const __m128i p0 = bgra32_of(s, cnt), p1 = bgra32_of(s + 16, cnt);
        const __m128i p2 = bgra32_of(s + 32, cnt), p3 = bgra32_of(s + 48, cnt);
        __m128i vb, vg, vr;
        planes8(p0, p1, p2, p3, vb, vg, vr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + j), vb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + j), vg);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + j), vr);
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
        prefetch_ahead(s);
        __m128i vb, vg, vr;
        planes16(s, vb, vg, vr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + j), vb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + j), vg);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + j), vr);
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
