// Dark-border kernels: pair statistics of four kb border regions, and band means and noise of the kv border
// columns. Lanes hold one border column each, as single-precision floats.
#include <emmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// Columns c, c + 1, c + 2, c + 3 of a split line: two words of the even half and two of the odd half at the
// same byte position, interleaved even, odd, even, odd.
inline __m128 region(const uint8_t* line, uint32_t position, uint32_t half, __m128i zero) {
    const __m128i even = load32(line + position);
    const __m128i odd = load32(line + half + position);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi16(even, odd), zero));
}

inline __m128 four_words(const uint8_t* p, __m128i zero) {
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(load64(p), zero));
}

inline __m128 square(__m128 v) {
    return _mm_mul_ps(v, v);
}

} // namespace

extern "C" {

TQ_API void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* p) {
    if (!p || !p->line || !p->limit.vector || !p->zero.vector || !p->one.vector) return;
    for (int r = 0; r < 4; ++r)
        if (!p->sums[r].array || !p->squares[r].array || !p->counts[r].array) return;
    const __m128i zero = _mm_castps_si128(_mm_loadu_ps(p->zero.vector));
    const __m128 limit = _mm_loadu_ps(p->limit.vector);
    const __m128 one = _mm_loadu_ps(p->one.vector);
    const uint32_t half = p->stride / 2;
    const uint8_t* line = reinterpret_cast<const uint8_t*>(p->line);
    __m128 previous[4];
    for (int r = 0; r < 4; ++r)
        previous[r] = region(line, p->position[r], half, zero);
    for (uint32_t b = 0; b < p->bands; ++b) {
        // The band's sums stay in registers, starting from what the arrays hold, so each line adds to them in
        // the same order as adding to the arrays would.
        __m128 sum[4], sq[4], count[4];
        for (int r = 0; r < 4; ++r) {
            sum[r] = _mm_loadu_ps(p->sums[r].array + 4 * b);
            sq[r] = _mm_loadu_ps(p->squares[r].array + 4 * b);
            count[r] = _mm_loadu_ps(p->counts[r].array + 4 * b);
        }
        for (uint32_t l = 0; l < p->lines_per_band; ++l) {
            line += p->stride;
            for (int r = 0; r < 4; ++r) {
                const __m128 current = region(line, p->position[r], half, zero);
                const __m128 d2 = square(_mm_sub_ps(previous[r], current));
                const __m128 accepted = _mm_cmplt_ps(d2, limit);
                sum[r] = _mm_add_ps(sum[r], _mm_and_ps(accepted, _mm_add_ps(previous[r], current)));
                sq[r] = _mm_add_ps(sq[r], _mm_and_ps(accepted, d2));
                count[r] = _mm_add_ps(count[r], _mm_and_ps(accepted, one));
                previous[r] = current;
            }
        }
        for (int r = 0; r < 4; ++r) {
            _mm_storeu_ps(p->sums[r].array + 4 * b, sum[r]);
            _mm_storeu_ps(p->squares[r].array + 4 * b, sq[r]);
            _mm_storeu_ps(p->counts[r].array + 4 * b, count[r]);
        }
    }
}

TQ_API void kv_DarkSideInfo_x64(const void* line, int stride, int lines_per_band, KV_DARKSIDE_BLOCK* block) {
    if (!line || !block || stride < 16) return;
    const __m128i zero = _mm_setzero_si128();
    const __m128 divisor = _mm_loadu_ps(block->DV);
    const __m128 twice = _mm_add_ps(divisor, divisor);
    const uint8_t* row = static_cast<const uint8_t*>(line);
    const int n = lines_per_band > 0 ? lines_per_band : 0;
    for (int b = 0; b < 3; ++b) {
        __m128 sum_d = _mm_setzero_ps(), sum_l = sum_d, sum_r = sum_d, sq_d = sum_d, sq_l = sum_d, sq_r = sum_d;
        // The band's first row is its own predecessor: it adds no difference.
        __m128 prev_d = four_words(row, zero), prev_l = four_words(row + 8, zero);
        __m128 prev_r = four_words(row + stride - 8, zero);
        for (int i = 0; i < n; ++i, row += stride) {
            const __m128 d = four_words(row, zero), l = four_words(row + 8, zero);
            const __m128 r = four_words(row + stride - 8, zero);
            sum_d = _mm_add_ps(sum_d, d);
            sum_l = _mm_add_ps(sum_l, l);
            sum_r = _mm_add_ps(sum_r, r);
            sq_d = _mm_add_ps(sq_d, square(_mm_sub_ps(d, prev_d)));
            sq_l = _mm_add_ps(sq_l, square(_mm_sub_ps(l, prev_l)));
            sq_r = _mm_add_ps(sq_r, square(_mm_sub_ps(r, prev_r)));
            prev_d = d, prev_l = l, prev_r = r;
        }
        _mm_storeu_ps(block->B_D[b], _mm_div_ps(sum_d, divisor));
        _mm_storeu_ps(block->B_L[b], _mm_div_ps(sum_l, divisor));
        _mm_storeu_ps(block->B_R[b], _mm_div_ps(sum_r, divisor));
        _mm_storeu_ps(block->N_D[b], _mm_sqrt_ps(_mm_div_ps(sq_d, twice)));
        _mm_storeu_ps(block->N_L[b], _mm_sqrt_ps(_mm_div_ps(sq_l, twice)));
        _mm_storeu_ps(block->N_R[b], _mm_sqrt_ps(_mm_div_ps(sq_r, twice)));
        _mm_storeu_ps(block->D0, prev_d);
        _mm_storeu_ps(block->L0, prev_l);
        _mm_storeu_ps(block->R0, prev_r);
    }
}

} // extern "C"
