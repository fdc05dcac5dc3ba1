// Bayer sub-channel means of kb and kv frames on the M16MEAN_x64 lane sums.
#include "imaging/means.h"

#include "platform/platform.h"
#include "tqcam/kernels.h"

namespace {

// Blocks per kernel call: 2 words per lane and block of at most 65535 each keep a 32-bit lane exact.
constexpr uint32_t kBlocksPerCall = 16384;

struct Window {
    const uint8_t* data;  // line 0
    uint64_t lineBytes;   // from one line to the next
    uint64_t oddDistance; // from a line's even half to its odd half, bytes
    uint32_t x;           // first column (a multiple of 16): also the byte offset into the even half
    uint32_t blocks;      // 16-byte blocks per half line: 16 columns each
    uint32_t y, height;
};

// The window of a means request, or false when it cannot be read: narrower than one block, no lines, or any
// block outside the even half (halfBytes long) or outside the `lines` lines.
bool window_of(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint64_t halfBytes, uint32_t lines, Window& w) {
    if (width < 16 || height == 0) return false;
    const uint64_t first = (uint64_t{x} + 15) & ~uint64_t{15};
    const uint32_t blocks = width / 16;
    if (first + 16 * uint64_t{blocks} > halfBytes) return false;
    if (uint64_t{y} + height > lines) return false;
    w.x = static_cast<uint32_t>(first);
    w.blocks = blocks;
    w.y = y;
    w.height = height;
    return true;
}

void means(const Window& w, float out[4]) {
    double acc[4] = {0, 0, 0, 0};
    const double columns = 16.0 * w.blocks; // both halves: 8 samples per block
    for (uint32_t i = 0; i < w.height; ++i) {
        const uint32_t line = w.y + i;
        const uint8_t* even = w.data + line * w.lineBytes + w.x;
        uint64_t even_sum = 0, odd_sum = 0;
        for (uint32_t done = 0; done < w.blocks; done += kBlocksPerCall) {
            const uint32_t n = w.blocks - done < kBlocksPerCall ? w.blocks - done : kBlocksPerCall;
            alignas(16) uint32_t px0[4], px1[4];
            M16MEAN_x64(even + 16 * uint64_t{done}, static_cast<int>(w.oddDistance), px0, px1, static_cast<int>(n));
            for (int k = 0; k < 4; ++k)
                even_sum += px0[k], odd_sum += px1[k];
        }
        const int base = (line & 1) ? 2 : 0;
        acc[base] += 2.0 * static_cast<double>(even_sum) / columns;
        acc[base + 1] += 2.0 * static_cast<double>(odd_sum) / columns;
    }
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<float>(2.0 * acc[k] / w.height);
}

} // namespace

int KB16MEAN(const tFLW* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]) {
    if (!frame || !frame->data || !out) return KV_ERR_INVALID_ARG;
    const FLD* f = current_field(*frame);
    // Whole 32-byte pitches keep every block of the odd half inside its line.
    if (!f || frame->pitch % 32 != 0) return KV_ERR_INVALID_ARG;
    const uint64_t half = frame->pitch / 2;
    if (uint64_t{x} + width > half) return KV_ERR_INVALID_ARG;
    Window w;
    if (!window_of(x, y, width, height, half, f->mode.dwTotalLines, w)) return KV_ERR_INVALID_ARG;
    w.data = reinterpret_cast<const uint8_t*>(frame->data);
    w.lineBytes = frame->pitch;
    w.oddDistance = half;
    means(w, out);
    return KV_SUCCESS;
}

int M16MEAN(const tFLWKV* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float out[4]) {
    if (!frame || !frame->data || !out) return 0;
    const uint64_t W = frame->geometry.lineLength;
    const uint64_t odd = (W + 15) & ~uint64_t{15};
    // The odd-half blocks start at the width rounded up to 16 bytes: they too must stay inside the line.
    if (odd > W + W) return 0;
    Window w;
    if (!window_of(x, y, width, height, W + W - odd, frame->geometry.fieldLines, w)) return 0;
    if (w.x + 16 * uint64_t{w.blocks} > W) return 0;
    w.data = reinterpret_cast<const uint8_t*>(frame->data);
    w.lineBytes = 2 * W;
    w.oddDistance = odd;
    means(w, out);
    return 1;
}
