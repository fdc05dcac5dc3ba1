// kv-layout converters: grey levels (M16BGRA64, M16BW16) and the Bayer demosaic (C16BGRA64) of kv frames,
// whose lines follow each other without padding.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "imaging/colour_matrix.h"
#include "imaging/imaging_alloc.h"
#include "imaging/processed_frame.h"
#include "platform/platform.h"

namespace {

using LevelKernel = void (*)(const void*, void*, int, const LEVEL_PARAMS*);
constexpr LevelKernel kBgraKernels[3] = {M16BGRA64_0_x64, M16BGRA64_1_x64, M16BGRA64_2_x64};
constexpr LevelKernel kGreyKernels[3] = {KB16BW16_0_x64, KB16BW16_1_x64, KB16BW16_2_x64};

// The kv rule reuses a block only when the size it works out from the old header equals the new size.
CWKV* kv_block_for(CWKV*& cw, uint64_t need, uint64_t old_size) {
    if (cw && old_size == need) return cw;
    free(cw);
    cw = nullptr;
    if (need > INT32_MAX) {
        TQ_LOG(5, "ProcessFrame: processed frame of %llu bytes refused\n", static_cast<unsigned long long>(need));
        return nullptr;
    }
    cw = static_cast<CWKV*>(processed_frame_alloc(need));
    if (!cw)
        TQ_LOG(5, "ProcessFrame: no memory for a processed frame of %llu bytes\n",
               static_cast<unsigned long long>(need));
    return cw;
}

uint64_t old_size(const CWKV* cw, uint32_t divisor) {
    if (!cw) return 0;
    const tKVBLOCK& g = cw->geometry;
    return uint64_t{g.lineLength} * g.fieldLines * g.outBits / divisor + kCwSlack;
}

void fill_header(CWKV& cw, const tFLWKV& frame, uint32_t out_width, uint32_t pixel_word) {
    cw.frameWord = frame.frameWord;
    cw.geometry = frame.geometry;
    cw.geometry.lineLength = out_width;
    cw.geometry.outBits = pixel_word;
    cw.geometry.hDivisor = cw.geometry.binX; // the processed frame is binned already
    std::memcpy(cw.info, frame.info, sizeof cw.info);
}

int kv_grey_convert(CWKV*& cw, const tFLWKV* frame, const tCCT& cct, uint32_t out_bytes) {
    if (!frame) return 0;
    tKvFrameValues v;
    if (int rc = read_kv_frame_values(*frame, false, v)) return rc;
    const uint32_t w = v.width;
    const uint32_t out_width = kv_output_width(w, static_cast<uint32_t>(v.bin), out_bytes);
    const uint32_t pixel_word = out_bytes == 8 ? 4 * out_bytes : out_bytes;
    if (!kv_block_for(cw, uint64_t{w} * v.lines * 8 + kCwSlack, old_size(cw, 8))) return 0;
    fill_header(*cw, *frame, out_width, pixel_word);
    cw->data = cw_rows(cw);

    const int selector = (v.bin != 1 ? 1 : 0) | (v.monoBinning ? 2 : 0);
    const int kernel_index = selector == 1 ? 1 : selector == 3 ? 2 : 0;
    // (w + 15) / 16 units per line; units past the row's width only reach into the next row, which its own
    // call then writes, so they are left out.
    const uint32_t unit = kernel_index == 0 ? 16 : 8;
    const uint32_t count = std::min((w + 15) / 16, (out_width + unit - 1) / unit);
    if (count < 1) return 1;
    alignas(16) LEVEL_PARAMS level{};
    const uint16_t black = level_black(cct.ce_black);
    for (auto& b : level.black)
        b = black;
    const int32_t m = level_multiplier(1048576.0, cct.ce_black, cct.ce_white); // fixed 12-bit full scale
    for (auto& e : level.multiplier)
        e = static_cast<uint32_t>(m);
    level.count = static_cast<int32_t>(count);
    const LevelKernel kernel = (out_bytes == 8 ? kBgraKernels : kGreyKernels)[kernel_index];
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frame->data);
    uint8_t* dst = reinterpret_cast<uint8_t*>(cw->data);
    const size_t row = size_t{out_width} * out_bytes;
    for (uint32_t r = 0; r < v.lines; ++r)
        kernel(src + size_t{r} * w * 2, dst + r * row, static_cast<int>(w), &level);
    return 1;
}

} // namespace

uint32_t kv_output_width(uint32_t width, uint32_t bin, uint32_t bytes) {
    const uint32_t unit = 64 / bytes;
    uint32_t out = width / bin / unit * unit;
    if (static_cast<int64_t>(out) * bin < static_cast<int64_t>(width) - 16) out += unit;
    return out;
}

int M16BGRA64(CWKV*& cw, const tFLWKV* frame, const tCCT& cct) {
    return kv_grey_convert(cw, frame, cct, 8);
}

int M16BW16(CWKV*& cw, const tFLWKV* frame, const tCCT& cct) {
    return kv_grey_convert(cw, frame, cct, 2);
}

double C16BGRA64(CWKV*& cw, const tFLWKV* frame, const tCCT& cct) {
    if (!frame) return 0.0;
    tKvFrameValues v;
    if (int rc = read_kv_frame_values(*frame, true, v)) return rc;
    alignas(16) tColourTables tables;
    if (int rc = InitMX(tables, frame, cct)) return rc;
    const uint32_t w = v.width;
    const uint32_t bin = static_cast<uint32_t>(v.bin);
    const uint32_t out_width = kv_output_width(w, bin, 8);
    const uint32_t k = (bin / 2 + 16) / bin; // output column of source column 16, where the rows start
    const uint32_t pad = (64 - k * 8) % 64;  // puts that column on a 64-byte boundary
    if (!kv_block_for(cw, uint64_t{out_width} * v.lines * 8 + kCwSlack, old_size(cw, 4))) return 0.0;
    fill_header(*cw, *frame, out_width, kKvColourPixelWord);
    {
        const uintptr_t p = reinterpret_cast<uintptr_t>(cw) + kCwDataOffset;
        cw->data = reinterpret_cast<uint16_t*>(((p + 63) & ~uintptr_t{63}) + pad);
    }

    const int step = bin % 2 == 0 ? 2 : 1;
    const int sub_bin = static_cast<int>(bin) / step;
    static constexpr int kModes[2][2] = {{0, 1}, {2, 3}};
    const int demosaic_mode = kModes[step - 1][cct.demosaic_flag != 0];
    static constexpr int kOutput[3] = {0, 1, 2};
    const int output_mode = kOutput[sub_bin - 1];
    const int stride = static_cast<int>(out_width * 8);
    // Source columns 16 to w - 16; groups that would write past the row are left out.
    const int source_groups = (static_cast<int>(w / 16) - 2) / step;
    const int room = static_cast<int>(out_width) - static_cast<int>(k); // output pixels from column k on
    const bool thirds = sub_bin == 3;
    const int groups = thirds ? std::min(source_groups / 3, room / 16) : std::min(source_groups, room * sub_bin / 16);
    const int kernel_pad = thirds ? stride - 128 : stride - 128 / sub_bin;
    if (groups < 1) return 1.0;
    const auto kernel = thirds ? CR16BGRA64_2_x64 : CR16BGRA64_1_x64;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frame->data);
    uint8_t* dst = reinterpret_cast<uint8_t*>(cw->data) + k * 8;
    // Rows 2, 4, ... while r < lines - 4: every read (lines r - 2 to r + 4) stays inside the frame.
    for (int64_t r = 2; r < static_cast<int64_t>(v.lines) - 4; r += 2)
        kernel(src + static_cast<size_t>(r) * w * 2 + 16, dst + static_cast<size_t>(r) * stride, static_cast<int>(w),
               stride, kernel_pad, groups, demosaic_mode, output_mode, &tables.block);
    return 1.0;
}
