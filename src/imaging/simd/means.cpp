// Means kernel: 16-bit words of the even and odd halves of a split line summed into four 32-bit lanes each.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// Lane k of the result gains words k and k + 4 of the block: the low four words widened plus the high four.
inline __m128i add_block(__m128i sum, __m128i block, __m128i zero) {
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(block, zero));
    return _mm_add_epi32(sum, _mm_unpackhi_epi16(block, zero));
}

// The hardware prefetcher alone leaves a single summing stream waiting on memory: asking 4 KiB ahead doubles
// the throughput on frames larger than the caches. A prefetch never faults, also past the end of the frame.
constexpr int kPrefetchAhead = 4096;

// One half line after the other: each half is one sequential stream. Four blocks per step on two chains.
inline void sum_half(const uint8_t* p, int n, __m128i& s0, __m128i& s1, __m128i zero) {
    for (; n >= 4; n -= 4, p += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead, _MM_HINT_T0);
        s0 = add_block(add_block(s0, load(p), zero), load(p + 32), zero);
        s1 = add_block(add_block(s1, load(p + 16), zero), load(p + 48), zero);
    }
    for (; n > 0; --n, p += 16)
        s0 = add_block(s0, load(p), zero);
}

} // namespace

extern "C" {

TQ_API void M16MEAN_x64(const void* even, int odd_distance, uint32_t* even_sums, uint32_t* odd_sums, int blocks) {
    if (!even_sums || !odd_sums) return;
    const __m128i zero = _mm_setzero_si128();
    __m128i e0 = zero, e1 = zero, o0 = zero, o1 = zero;
    if (even && blocks > 0) {
        const uint8_t* e = static_cast<const uint8_t*>(even);
        sum_half(e, blocks, e0, e1, zero);
        sum_half(e + odd_distance, blocks, o0, o1, zero);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even_sums), _mm_add_epi32(e0, e1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd_sums), _mm_add_epi32(o0, o1));
}

} // extern "C"
