// References of the statistics kernels: sub-channel lane sums and the two dark-border gatherings, one sample at
// a time in the order the kernels' definitions give.
#include <cmath>
#include <cstring>

#include "reference/reference.h"

namespace ref {
namespace {

// Copying the two bytes allows odd addresses, which a cast to a uint16_t pointer would not.
uint16_t word(const void* base, size_t byte_offset) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + byte_offset, 2);
    return v;
}

} // namespace

void M16MEAN_x64(const void* even, int odd_distance, uint32_t* even_sums, uint32_t* odd_sums, int blocks) {
    // The sums are gathered in local arrays and copied out at the end, so the outputs are
    // overwritten, not added to, and zero blocks give zeros.
    uint32_t e[4] = {0, 0, 0, 0}, o[4] = {0, 0, 0, 0};
    for (int b = 0; b < blocks; ++b)
        for (int w = 0; w < 8; ++w) {
            const size_t at = 16 * static_cast<size_t>(b) + 2 * w;
            // Each lane takes two words per block, at most 131070, so 32768 blocks of full-scale
            // samples still fit into 32 bits.
            e[w % 4] += word(even, at);
            o[w % 4] += word(even, at + odd_distance);
        }
    std::memcpy(even_sums, e, sizeof e);
    std::memcpy(odd_sums, o, sizeof o);
}

void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* p) {
    const size_t half = p->stride / 2;
    // Column c of region r: even half at the region's position, then odd, even, odd.
    auto sample = [&](size_t line, int r, int c) -> float {
        const size_t at = line * p->stride + p->position[r] + (c % 2 ? half : 0) + 2 * (c / 2);
        return static_cast<float>(word(p->line, at));
    };
    size_t line = 0;
    for (uint32_t b = 0; b < p->bands; ++b)
        for (uint32_t l = 0; l < p->lines_per_band; ++l, ++line)
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    // Each line is paired with the next one, so the last band reads one line
                    // beyond bands * lines_per_band.
                    const float u = sample(line, r, c), v = sample(line + 1, r, c);
                    const float d = u - v;
                    const float d2 = d * d;
                    // The limit is compared with the squared difference. Written this way the test
                    // also drops a pair when the limit is NaN, and a rejected pair leaves sum,
                    // square and count untouched together.
                    if (!(d2 < p->limit.vector[c])) continue;
                    // Both samples of the pair are added, so a mean per sample has to divide by
                    // twice the number of pairs. The results add to what the arrays already hold.
                    p->sums[r].array[4 * b + c] += u + v;
                    p->squares[r].array[4 * b + c] += d2;
                    p->counts[r].array[4 * b + c] += p->one.vector[c];
                }
}

void kv_DarkSideInfo_x64(const void* line, int stride, int n, KV_DARKSIDE_BLOCK* block) {
    float(*means[3])[4] = {block->B_D, block->B_L, block->B_R};
    float(*noise[3])[4] = {block->N_D, block->N_L, block->N_R};
    // Byte offsets of the three groups of four words: the first two at the line's start, the third
    // in its last 8 bytes.
    const size_t first[3] = {0, 8, static_cast<size_t>(stride) - 8};
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g)
            for (int c = 0; c < 4; ++c) {
                const size_t band = static_cast<size_t>(b) * n * stride;
                float sum = 0, sq = 0;
                // Starting from the first row's own value makes the first difference 0, so n rows
                // give n - 1 real differences.
                float previous = static_cast<float>(word(line, band + first[g] + 2 * c));
                for (int r = 0; r < n; ++r) {
                    const float v =
                        static_cast<float>(word(line, band + static_cast<size_t>(r) * stride + first[g] + 2 * c));
                    sum += v;
                    const float d = v - previous;
                    sq += d * d;
                    previous = v;
                }
                const float D = block->DV[c];
                means[g][b][c] = sum / D;
                // The difference of two independent samples has twice the variance of one, hence D
                // + D. Rows 10, 12, 10, 12 with D = 4 give mean 11 and noise sqrt(12 / 8).
                noise[g][b][c] = std::sqrt(sq / (D + D));
            }
}

} // namespace ref
