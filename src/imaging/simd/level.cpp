// Level kernels: one split-layout line, black subtracted, multiplied, saturated, optionally binned by two,
// written as 16-bit grey or as BGRA64 with the grey value in all four channels.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

struct Level {
    __m128i black, mult;

    // min(max(p - black, 0) * m >> 8, 32767): the product of the difference (as signed 16) and the low half
    // of the multiplier lane; the logical shift turns a negative product into a large value that the
    // signed pack saturates to 32767.
    inline __m128i operator()(__m128i p) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i d = _mm_subs_epu16(p, black);
        const __m128i lo = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(d, zero), mult), 8);
        const __m128i hi = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(d, zero), mult), 8);
        return _mm_packs_epi32(lo, hi);
    }
};

enum class Out { Grey16, Bgra64 };

// Kernel 0 reads two half lines as two streams, 16 bytes of each a step: on frames larger than the caches the
// hardware prefetcher alone leaves its loads waiting on memory (0.4 of OpenCV's `convertTo` on 4096 x 3072
// frames, 0.6 with the requests). A prefetch never faults, also past the end of the frame.
constexpr int kPrefetchAhead = 8192;

// Writes 8 levelled values (lanes in column order).
template <Out O, bool Stream> inline void put8(uint8_t*& d, __m128i v) {
    if constexpr (O == Out::Grey16) {
        store<Stream>(d, v);
        d += 16;
    } else {
        const __m128i lo = _mm_unpacklo_epi16(v, v), hi = _mm_unpackhi_epi16(v, v);
        store<Stream>(d, _mm_unpacklo_epi32(lo, lo));
        store<Stream>(d + 16, _mm_unpackhi_epi32(lo, lo));
        store<Stream>(d + 32, _mm_unpacklo_epi32(hi, hi));
        store<Stream>(d + 48, _mm_unpackhi_epi32(hi, hi));
        d += 64;
    }
}

// Kernel 0: 16 pixels per step in column order; units of `Unit` pixels (8 or 16).
template <Out O, int Unit, bool Stream>
void kernel0(const uint8_t* even, const uint8_t* odd, uint8_t* d, int count, const Level& lv) {
    while (count > 0) {
        _mm_prefetch(reinterpret_cast<const char*>(even) + kPrefetchAhead, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(odd) + kPrefetchAhead, _MM_HINT_T0);
        const __m128i e = load(even), o = load(odd);
        put8<O, Stream>(d, lv(_mm_unpacklo_epi16(e, o)));
        // 8-pixel units count after each half of the step, so an odd count ends after 8 pixels.
        if (Unit == 8 && --count == 0) break;
        put8<O, Stream>(d, lv(_mm_unpackhi_epi16(e, o)));
        --count;
        even += 16;
        odd += 16;
    }
}

// Kernel 1: colour-preserving binning: output 2i = avg(L(4i), L(4i+2)), 2i+1 = avg(L(4i+1), L(4i+3)),
// which in the split halves is the average of neighbouring lanes of each half.
inline __m128i pair_average(__m128i v) {
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0xFFFF));
    const __m128i hi = _mm_srli_epi32(v, 16);
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(lo, hi), _mm_set1_epi32(1)), 1);
}

template <Out O, bool Stream>
void kernel1(const uint8_t* even, const uint8_t* odd, uint8_t* d, int count, const Level& lv) {
    for (; count > 0; --count, even += 16, odd += 16) {
        const __m128i e = pair_average(lv(load(even)));
        const __m128i o = pair_average(lv(load(odd)));
        put8<O, Stream>(d, _mm_or_si128(e, _mm_slli_epi32(o, 16)));
    }
}

// Kernel 2: mono binning: level(avg(even j, odd j)), averaged before the black subtraction.
template <Out O, bool Stream>
void kernel2(const uint8_t* even, const uint8_t* odd, uint8_t* d, int count, const Level& lv) {
    for (; count > 0; --count, even += 16, odd += 16)
        put8<O, Stream>(d, lv(_mm_avg_epu16(load(even), load(odd))));
}

enum class Bin { None, Colour, Mono };

template <Out O, Bin B, int Unit>
void run(const void* source, void* destination, ptrdiff_t odd_offset, const LEVEL_PARAMS* params) {
    if (!source || !destination || !params || params->count <= 0) return;
    const Level lv{load(params->black), load(params->multiplier)};
    const uint8_t* even = static_cast<const uint8_t*>(source);
    const uint8_t* odd = advance(even, odd_offset);
    uint8_t* d = static_cast<uint8_t*>(destination);
    const bool stream = stream_pays(d, static_cast<size_t>(params->count) * 16); // at least 16 bytes a count
    auto go = [&]<bool S>() {
        if constexpr (B == Bin::None) {
            kernel0<O, Unit, S>(even, odd, d, params->count, lv);
        } else if constexpr (B == Bin::Colour) {
            kernel1<O, S>(even, odd, d, params->count, lv);
        } else {
            kernel2<O, S>(even, odd, d, params->count, lv);
        }
    };
    if (stream) {
        go.template operator()<true>();
        streamed();
    } else {
        go.template operator()<false>();
    }
}

} // namespace

extern "C" {

TQ_API void KB16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::None, 8>(source, destination, line_offset / 2, params);
}
TQ_API void KB16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::Colour, 8>(source, destination, line_offset / 2, params);
}
TQ_API void KB16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::Mono, 8>(source, destination, line_offset / 2, params);
}
TQ_API void KB16BW16_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Grey16, Bin::None, 16>(source, destination, line_offset, params);
}
TQ_API void KB16BW16_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Grey16, Bin::Colour, 8>(source, destination, line_offset, params);
}
TQ_API void KB16BW16_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Grey16, Bin::Mono, 8>(source, destination, line_offset, params);
}
TQ_API void M16BGRA64_0_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::None, 16>(source, destination, line_offset, params);
}
TQ_API void M16BGRA64_1_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::Colour, 8>(source, destination, line_offset, params);
}
TQ_API void M16BGRA64_2_x64(const void* source, void* destination, int line_offset, const LEVEL_PARAMS* params) {
    run<Out::Bgra64, Bin::Mono, 8>(source, destination, line_offset, params);
}

} // extern "C"
