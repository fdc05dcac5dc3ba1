// Line splits: one 16-bit (or 8-bit) line into the split layout, even columns first, odd columns at stride / 2.
#include <emmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// 16 pixels from the source into 8 even and 8 odd words.
template <bool Wide> inline void split16(const uint8_t* s, __m128i& even, __m128i& odd) {
    if constexpr (Wide) {
        const __m128i v0 = load(s), v1 = load(s + 16);
        // Sign-extended halves keep the signed pack exact for every 16-bit value: the even (low) word times 1
        // plus the odd word times 0 is the even word sign-extended in one instruction.
        const __m128i low_word = _mm_set1_epi32(1);
        even = _mm_packs_epi32(_mm_madd_epi16(v0, low_word), _mm_madd_epi16(v1, low_word));
        odd = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
    } else {
        const __m128i v = load(s);
        even = _mm_and_si128(v, _mm_set1_epi16(0x00FF));
        odd = _mm_srli_epi16(v, 8);
    }
}

// 4 pixels into 2 even and 2 odd words (low 32 bits of each result).
template <bool Wide> inline void split4(const uint8_t* s, __m128i& even, __m128i& odd) {
    if constexpr (Wide) {
        const __m128i v = load64(s);
        even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128());
        odd = _mm_packs_epi32(_mm_srai_epi32(v, 16), _mm_setzero_si128());
    } else {
        const __m128i v = _mm_unpacklo_epi8(load32(s), _mm_setzero_si128());
        even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16), _mm_setzero_si128());
        odd = _mm_packs_epi32(_mm_srai_epi32(v, 16), _mm_setzero_si128());
    }
}

template <bool Wide, bool Stream> inline void bulk64(const uint8_t*& s, uint8_t*& de, uint8_t*& dodd, int& w) {
    constexpr int in = Wide ? 32 : 16; // source bytes per 16 pixels
    for (; w >= 64; w -= 64) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            __m128i e, o;
            split16<Wide>(s + k * in, e, o);
            store<Stream>(de + 16 * k, e);
            store<Stream>(dodd + 16 * k, o);
        }
        s += 4 * in;
        de += 64;
        dodd += 64;
    }
}

// 64-pixel steps (streaming when both halves are aligned and it pays), 16-pixel steps, 4-pixel steps, then single
// pixels: every width works and nothing beyond the line's own words is written.
template <bool Wide> void split_line(void* destination, const void* source, int stride, int length) {
    if (!destination || !source || length <= 0 || stride < 0) return;
    int w = length / 2;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* de = static_cast<uint8_t*>(destination);
    uint8_t* dodd = de + stride / 2;
    constexpr int px = Wide ? 2 : 1;
    if (aligned16(dodd) && stream_pays(de, static_cast<size_t>(length))) {
        bulk64<Wide, true>(s, de, dodd, w);
        streamed();
    } else {
        bulk64<Wide, false>(s, de, dodd, w);
    }
    for (; w >= 16; w -= 16) {
        __m128i e, o;
        split16<Wide>(s, e, o);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(de), e);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dodd), o);
        s += 16 * px;
        de += 16;
        dodd += 16;
    }
    for (; w >= 4; w -= 4) {
        __m128i e, o;
        split4<Wide>(s, e, o);
        store_partial(de, e, 4);
        store_partial(dodd, o, 4);
        s += 4 * px;
        de += 4;
        dodd += 4;
    }
    for (int i = 0; i < w; ++i) {
        uint16_t v;
        if constexpr (Wide) {
            std::memcpy(&v, s + 2 * i, 2);
        } else {
            v = s[i];
        }
        std::memcpy((i % 2 ? dodd : de) + 2 * (i / 2), &v, 2);
    }
}

} // namespace

extern "C" {

TQ_API void xmmcpyColor_x64(void* destination, const void* source, int stride, int length) {
    split_line<true>(destination, source, stride, length);
}

TQ_API void xmmcpyColor8to16_x64(void* destination, const void* source, int stride, int length) {
    split_line<false>(destination, source, stride, length);
}

} // extern "C"
