// Means kernel: 16-bit words of the even and odd halves of a split line summed into four 32-bit lanes each.
#include <emmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// Lane k of the result gains words k and k + 4 of the block: the low four words widened plus the high four.
inline __m128i add_block(__m128i sum, __m128i block, __m128i zero) {
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(block, zero));
    return _mm_add_epi32(sum, _mm_unpackhi_epi16(block, zero));
}

} // namespace

extern "C" {

TQ_API void M16MEAN_x64(const void* even, int odd_distance, uint32_t* even_sums, uint32_t* odd_sums, int blocks) {
    if (!even_sums || !odd_sums) return;
    const __m128i zero = _mm_setzero_si128();
    __m128i e0 = zero, e1 = zero, o0 = zero, o1 = zero;
    if (even && blocks > 0) {
        const uint8_t* e = static_cast<const uint8_t*>(even);
        const uint8_t* o = e + odd_distance;
        int n = blocks;
        // Two independent chains per half hide the add latency.
        for (; n >= 2; n -= 2, e += 32, o += 32) {
            e0 = add_block(e0, load(e), zero);
            e1 = add_block(e1, load(e + 16), zero);
            o0 = add_block(o0, load(o), zero);
            o1 = add_block(o1, load(o + 16), zero);
        }
        if (n) {
            e0 = add_block(e0, load(e), zero);
            o0 = add_block(o0, load(o), zero);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even_sums), _mm_add_epi32(e0, e1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd_sums), _mm_add_epi32(o0, o1));
}

} // extern "C"
