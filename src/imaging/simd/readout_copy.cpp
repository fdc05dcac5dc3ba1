// Fast forms of the two- and four-output readout copies: eight groups per step through word transposes.
#include <emmintrin.h>

#include "imaging/line_copy.h"
#include "imaging/simd/simd_util.h"

namespace {

using namespace tq::simd;

// Reverses all eight words: each shuffle with 0x1B turns its four words round, giving 3 2 1 0 7 6
// 5 4, and 0x4E then swaps the 64-bit halves.
inline __m128i reverse_words(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    return _mm_shuffle_epi32(v, 0x4E);
}

// `word` counts 16-bit words from the start of the half line; the store is unaligned because
// positions counted from the line's end need not be multiples of 16 bytes.
inline void put8(uint8_t* half, ptrdiff_t word, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(half + 2 * word), v);
}

} // namespace

// Each group of four words feeds both ends of the line: words 0 and 2 go to columns 2i and 2i + 1,
// words 1 and 3 to columns n - 1 - 2i and n - 2 - 2i. With length 16 (n = 8), group 0 fills
// columns 0, 7, 1, 6 and group 1 fills 2, 5, 3, 4.
void xmmcpyColor2CH(void* destination, const void* source, int stride, int length) {
    if (!destination || !source || length <= 0 || stride < 0) return;
    const ptrdiff_t n = length / 2;
    // Only whole groups are copied. As 2 * groups <= n / 2, the front and back runs of a half
    // never overlap.
    const ptrdiff_t groups = n / 4;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* even = static_cast<uint8_t*>(destination);
    uint8_t* odd = even + stride / 2;
    ptrdiff_t i = 0;
    for (; i + 8 <= groups; i += 8, s += 64) {
        // Each 16-byte load holds two groups; pairing its halves puts one channel of both in a 32-bit lane.
        __m128i x[4];
        for (int k = 0; k < 4; ++k) {
            const __m128i v = load(s + 16 * k);
            x[k] = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
        }
        // After these two stages p[k] holds word k of groups i .. i + 7, in group order.
        const __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]), t1 = _mm_unpackhi_epi32(x[0], x[1]);
        const __m128i t2 = _mm_unpacklo_epi32(x[2], x[3]), t3 = _mm_unpackhi_epi32(x[2], x[3]);
        const __m128i p0 = _mm_unpacklo_epi64(t0, t2), p1 = _mm_unpackhi_epi64(t0, t2);
        const __m128i p2 = _mm_unpacklo_epi64(t1, t3), p3 = _mm_unpackhi_epi64(t1, t3);
        put8(even, i, p0);
        put8(odd, i, p2);
        // Later groups land further left, so the block is reversed and starts at group i + 7's
        // place: with n = 64 and i = 0 it covers words 24..31, group 0 in word 31.
        put8(even, n / 2 - 8 - i, reverse_words(p3));
        put8(odd, n / 2 - 8 - i, reverse_words(p1));
    }
    // Up to seven remaining groups, with the same word routing as the bulk step.
    for (; i < groups; ++i, s += 8) {
        const ptrdiff_t r = n / 2 - 1 - i;
        std::memcpy(even + 2 * i, s + 0, 2);
        std::memcpy(odd + 2 * r, s + 2, 2);
        std::memcpy(odd + 2 * i, s + 4, 2);
        std::memcpy(even + 2 * r, s + 6, 2);
    }
}

// `length` covers both lines, so n is the words of one line. In each eight-word group, words 0, 4
// (front) and 1, 5 (back) go to `first`, words 2, 6 and 3, 7 to `second`.
void xmmcpyColor4CH(void* first, void* second, const void* source, int stride, int length) {
    if (!first || !second || !source || length <= 0 || stride < 0) return;
    const ptrdiff_t n = length / 4;
    const ptrdiff_t groups = n / 4;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* e1 = static_cast<uint8_t*>(first);
    uint8_t* o1 = e1 + stride / 2;
    uint8_t* e2 = static_cast<uint8_t*>(second);
    uint8_t* o2 = e2 + stride / 2;
    ptrdiff_t i = 0;
    for (; i + 8 <= groups; i += 8, s += 128) {
        // 8 x 8 word transpose: p[k] holds word k of groups i .. i + 7.
        __m128i v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = load(s + 16 * k);
        // Three interleaves, of 16, 32 and 64 bits, gather a word from 2, 4, then 8 groups.
        const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
        const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
        const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
        const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        const __m128i p0 = _mm_unpacklo_epi64(b0, b4), p1 = _mm_unpackhi_epi64(b0, b4);
        const __m128i p2 = _mm_unpacklo_epi64(b1, b5), p3 = _mm_unpackhi_epi64(b1, b5);
        const __m128i p4 = _mm_unpacklo_epi64(b2, b6), p5 = _mm_unpackhi_epi64(b2, b6);
        const __m128i p6 = _mm_unpacklo_epi64(b3, b7), p7 = _mm_unpackhi_epi64(b3, b7);
        put8(e1, i, p0);
        put8(o1, i, p4);
        // The back runs take the odd-numbered words; word 5 goes to the even half and word 1 to
        // the odd half, because word 1 is the outermost column.
        put8(e1, n / 2 - 8 - i, reverse_words(p5));
        put8(o1, n / 2 - 8 - i, reverse_words(p1));
        put8(e2, i, p2);
        put8(o2, i, p6);
        put8(e2, n / 2 - 8 - i, reverse_words(p7));
        put8(o2, n / 2 - 8 - i, reverse_words(p3));
    }
    for (; i < groups; ++i, s += 16) {
        const ptrdiff_t r = n / 2 - 1 - i;
        std::memcpy(e1 + 2 * i, s + 0, 2);
        std::memcpy(o1 + 2 * r, s + 2, 2);
        std::memcpy(e2 + 2 * i, s + 4, 2);
        std::memcpy(o2 + 2 * r, s + 6, 2);
        std::memcpy(o1 + 2 * i, s + 8, 2);
        std::memcpy(e1 + 2 * r, s + 10, 2);
        std::memcpy(o2 + 2 * i, s + 12, 2);
        std::memcpy(e2 + 2 * r, s + 14, 2);
    }
}
