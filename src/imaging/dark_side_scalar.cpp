// Bayer sub-channel means and dark-border pair gathering over split-layout frames, one sample at a time.
#include "imaging/dark_side_scalar.h"

#include <cstring>

#include "tqcam/kv.h"

namespace {

uint16_t word_at(const uint8_t* base, size_t byte_offset) {
    uint16_t v;
    std::memcpy(&v, base + byte_offset, 2);
    return v;
}

} // namespace

int KB16MEAN(const tFLW* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]) {
    if (!frame || !frame->data || !out) return KV_ERR_INVALID_ARG;
    const FLD* f = current_field(*frame);
    if (!f || width < 16 || height == 0) return KV_ERR_INVALID_ARG;
    const uint64_t x0 = (uint64_t{x} + 15) / 16 * 16;
    const uint64_t blocks = width / 16;
    const uint64_t pitch = frame->pitch;
    // The window's even samples are bytes x0 .. x0 + 16 blocks of the even half: it must end in the half.
    if (x0 + 16 * blocks > pitch / 2 || uint64_t{y} + height > f->mode.dwTotalLines) return KV_ERR_INVALID_ARG;
    const auto* base = reinterpret_cast<const uint8_t*>(frame->data);
    double acc[4] = {0, 0, 0, 0};
    const uint64_t samples = 8 * blocks;
    for (uint64_t line = y; line < uint64_t{y} + height; ++line) {
        const uint8_t* even = base + line * pitch + x0;
        const uint8_t* odd = even + pitch / 2;
        uint64_t se = 0, so = 0;
        for (uint64_t i = 0; i < samples; ++i) {
            se += word_at(even, 2 * i);
            so += word_at(odd, 2 * i);
        }
        const int p = (line & 1) ? 2 : 0;
        acc[p] += static_cast<double>(se) / static_cast<double>(samples);
        acc[p + 1] += static_cast<double>(so) / static_cast<double>(samples);
    }
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<float>(2.0 * acc[k] / height);
    return 0;
}

extern "C" void kb_DarkSideInfo_x64(const KB_DARKSIDE_PARAMS* p) {
    if (!p || !p->line) return;
    const auto* first = reinterpret_cast<const uint8_t*>(p->line);
    const size_t stride = p->stride;
    const float* limit = p->limit.vector;
    size_t previous = 0; // byte offset of the previous line
    for (uint32_t band = 0; band < p->bands; ++band) {
        for (uint32_t n = 0; n < p->lines_per_band; ++n) {
            const size_t current = previous + stride;
            for (int r = 0; r < 4; ++r) {
                // Columns c, c + 1, c + 2, c + 3: even half word 0, odd half word 0, even word 1, odd word 1.
                const size_t at = p->position[r];
                const size_t offsets[4] = {at, stride / 2 + at, at + 2, stride / 2 + at + 2};
                for (int c = 0; c < 4; ++c) {
                    const float u = word_at(first, previous + offsets[c]);
                    const float v = word_at(first, current + offsets[c]);
                    const float d = (u - v) * (u - v);
                    if (!(d < limit[c])) continue;
                    p->sums[r].array[4 * band + c] += u + v;
                    p->squares[r].array[4 * band + c] += d;
                    p->counts[r].array[4 * band + c] += 1.0f;
                }
            }
            previous = current;
        }
    }
}
