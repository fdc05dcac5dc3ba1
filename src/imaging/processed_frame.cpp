// kb-layout converters: grey levels (KB16BGRA64, KB16BW16) and the Bayer demosaic (CR16BGRA64) into the
// processed frame, with its allocation and reuse.
#include "imaging/processed_frame.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "imaging/colour_matrix.h"
#include "imaging/frame_stores.h"
#include "imaging/imaging_alloc.h"
#include "platform/platform.h"

namespace {

using LevelKernel = void (*)(const void*, void*, int, const LEVEL_PARAMS*);
constexpr LevelKernel kBgraKernels[3] = {KB16BGRA64_0_x64, KB16BGRA64_1_x64, KB16BGRA64_2_x64};
constexpr LevelKernel kGreyKernels[3] = {KB16BW16_0_x64, KB16BW16_1_x64, KB16BW16_2_x64};

// Row bytes of a processed frame `width` pixels wide: grey conversions to `out_bytes` a pixel, 64-byte rows;
// the colour conversion, 128-byte rows of 8-byte pixels.
int grey_stride(int width, int out_bytes) {
    return (width * out_bytes + 63) & ~63;
}
int colour_stride(int width) {
    return (width * 8 + 127) & ~127;
}

// Gives a block of at least stride x height + kCwSlack bytes: the old one when large enough, else the reserve's
// block when it fits, else a new zeroed one (the old is freed first). Null with cw null when the block cannot be
// had.
CW* block_for(CW*& cw, uint64_t stride, uint64_t height, tBlockReserve* reserve) {
    const uint64_t need = stride * height + kCwSlack;
    if (cw && static_cast<uint64_t>(cw->allocated) >= need) return cw;
    free(cw);
    cw = nullptr;
    if (need > INT32_MAX) {
        TQ_LOG(5, "ProcessFrame: processed frame of %llu bytes refused\n", static_cast<unsigned long long>(need));
        return nullptr;
    }
    void* block = take_reserve(reserve, need);
    if (!block) block = processed_frame_alloc(need);
    if (!block) {
        TQ_LOG(5, "ProcessFrame: no memory for a processed frame of %llu bytes\n",
               static_cast<unsigned long long>(need));
        return nullptr;
    }
    TQ_LOG(2, "GlobalAlloc in ProcessFrame\n");
    cw = static_cast<CW*>(block);
    cw->allocated = static_cast<int32_t>(need);
    return cw;
}

void fill_header(CW& cw, const tFLW& frame, const tCCT& cct, int stride, int width, uint32_t lines, int out_bytes,
                 bool with_info) {
    std::memcpy(cw.fields, frame.fields, sizeof cw.fields);
    cw.currentField = frame.currentField;
    cw.cct = cct;
    cw.stride = stride;
    cw.width = width;
    cw.lines = static_cast<int32_t>(lines);
    cw.frameWord = frame.frameWord;
    if (with_info) std::memcpy(cw.info, frame.info, sizeof cw.info);
    std::memcpy(cw.darkStats, frame.darkStats, sizeof cw.darkStats);
    cw.fields[cw.currentField].dwOutBytesPerPixel = static_cast<uint32_t>(out_bytes);
    cw.data = cw_rows(&cw);
}

int grey_convert(CW*& cw, const tFLW* frame, const tCCT& cct, int out_bytes, tBlockReserve* reserve) {
    if (!frame) return 0;
    tGreyPass p;
    if (int rc = plan_grey_pass(*frame, cct, out_bytes, p)) return rc;
    if (!block_for(cw, p.stride, p.frame.held, reserve)) return KV_ERR_NO_MEMORY;
    fill_header(*cw, *frame, cct, p.stride, p.width, p.frame.lines, out_bytes, true);
    if (p.count < 1) return 1;

    alignas(16) LEVEL_PARAMS level{};
    for (auto& b : level.black)
        b = p.black;
    for (auto& m : level.multiplier)
        m = static_cast<uint32_t>(p.multiplier);
    level.count = p.count;
    const LevelKernel kernel = (out_bytes == 8 ? kBgraKernels : kGreyKernels)[p.kernel];
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frame->data);
    uint8_t* dst = reinterpret_cast<uint8_t*>(cw->data);
    FrameStores stores(static_cast<size_t>(p.stride) * p.frame.lines); // one store policy and fence a frame
    for (uint32_t r = 0; r < p.frame.lines; ++r)
        kernel(src + static_cast<size_t>(r) * frame->pitch, dst + static_cast<size_t>(r) * p.stride, p.lineOffset,
               &level);
    return 1;
}

// Lines of the frame around a pair whose reads pass the last line the buffer holds: lines top - 3 to
// top + 4 (top = the pair's first source line), each missing line a copy of the last one held, with 64
// bytes of slack behind. The kernel reads from one block before line top - 2 on.
class EdgeScratch {
  public:
    ~EdgeScratch() { free(block_); }
    // The pair's source (line top of the copy), or null without memory.
    const uint8_t* lines_around(const tFLW& frame, int64_t top, int64_t last_held) {
        const size_t pitch = frame.pitch;
        if (!block_) block_ = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, 8 * pitch + 64));
        if (!block_) return nullptr;
        const uint8_t* base = reinterpret_cast<const uint8_t*>(frame.data);
        for (int k = 0; k < 8; ++k) {
            const int64_t line = std::clamp<int64_t>(top - 3 + k, 0, last_held);
            std::memcpy(block_ + k * pitch, base + static_cast<size_t>(line) * pitch, pitch);
        }
        return block_ + 3 * pitch;
    }

  private:
    uint8_t* block_ = nullptr;
};

} // namespace

uint16_t* cw_rows(void* block) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(block) + kCwDataOffset;
    return reinterpret_cast<uint16_t*>((p + 127) & ~uintptr_t{127});
}

uint64_t processed_frame_bytes(uint32_t line_length, uint32_t bin, uint32_t held, uint32_t format) {
    if (bin == 0 || line_length > (1u << 26) || format > 3) return 0;
    const int width = static_cast<int>(line_length / bin);
    int stride;
    if (format == 0 || format == 3) {
        stride = grey_stride(width, format == 0 ? 8 : 2);
    } else {
        if (bin != 1 && bin != 2 && bin != 3 && bin != 4 && bin != 6) return 0;
        stride = colour_stride(width);
    }
    return static_cast<uint64_t>(stride) * held + kCwSlack;
}

int plan_grey_pass(const tFLW& frame, const tCCT& cct, int out_bytes, tGreyPass& p) {
    if (int rc = read_frame_values(frame, false, p.frame)) return rc;
    const tFrameValues& v = p.frame;
    p.width = static_cast<int>(v.lineLength / static_cast<uint32_t>(v.bin));
    p.stride = grey_stride(p.width, out_bytes);
    // Binning needs a bin ratio other than 1; a mono progressive readout then averages neighbours.
    const int selector = (v.bin != 1 ? 1 : 0) | ((v.rdo & 3) == 1 ? 2 : 0);
    p.kernel = selector == 1 ? 1 : selector == 3 ? 2 : 0;
    if (out_bytes == 8) {
        p.count = p.stride / 64; // 8 BGRA pixels per unit
        p.lineOffset = static_cast<int>(frame.pitch);
    } else {
        p.count = p.kernel == 0 ? p.stride / 32 : p.stride / 16; // 16 or 8 grey pixels per unit
        p.lineOffset = static_cast<int>(frame.pitch / 2);
    }
    p.black = level_black(cct.ce_black);
    p.multiplier = level_multiplier(static_cast<double>(1 << v.bits) * 256.0, cct.ce_black, cct.ce_white);
    return 0;
}

int plan_colour_pass(const tFLW& frame, const tCCT& cct, tColourPass& p) {
    if (int rc = read_frame_values(frame, true, p.frame)) return rc;
    const tFrameValues& v = p.frame;
    const bool b14 = v.bits == 14;
    // 14-bit samples: the tables are built for 12 bits and the kernels divide the samples by 4.
    p.tableBits = b14 ? 12 : v.bits;
    p.tableBlack = b14 ? frame.darkStats[0] / 4 : frame.darkStats[0];
    p.step = v.bin % 2 == 0 ? 2 : 1;
    p.subBin = v.bin / p.step;
    p.width = static_cast<int>(v.lineLength / static_cast<uint32_t>(v.bin));
    p.stride = colour_stride(p.width);
    const int64_t source_groups = (static_cast<int64_t>(v.lineLength) + 16 * p.step - 1) / (16 * p.step);
    static constexpr int kModes[2][2][2] = {{{0, 1}, {2, 2}}, {{4, 5}, {2, 2}}};
    p.demosaicMode = kModes[b14][p.step - 1][cct.demosaic_flag != 0];
    static constexpr int kOutput[3] = {0, 1, 2};
    p.outputMode = b14 && p.subBin == 1 ? 6 : kOutput[p.subBin - 1];
    // Groups beyond the CW row only make pixels past its width; they are left out so that no call writes
    // past the row pair it was given.
    if (p.subBin == 3) {
        p.thirds = true;
        p.pad = p.stride - 16 * 8;
        p.groups = static_cast<int>(std::min<int64_t>(source_groups / 3, p.stride / 128));
    } else {
        p.thirds = false;
        p.pad = p.stride - 16 * 8 / p.subBin;
        p.groups = static_cast<int>(std::min<int64_t>(source_groups, p.stride * p.subBin / 128));
    }
    return 0;
}

int KB16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct) {
    return grey_convert(cw, frame, cct, 8, nullptr);
}

int KB16BW16(CW*& cw, const tFLW* frame, const tCCT& cct) {
    return grey_convert(cw, frame, cct, 2, nullptr);
}

int CR16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, int startOneLineLater) {
    return CR16BGRA64(cw, frame, cct, startOneLineLater, nullptr);
}

int KB16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, tBlockReserve* reserve) {
    return grey_convert(cw, frame, cct, 8, reserve);
}

int KB16BW16(CW*& cw, const tFLW* frame, const tCCT& cct, tBlockReserve* reserve) {
    return grey_convert(cw, frame, cct, 2, reserve);
}

int CR16BGRA64(CW*& cw, const tFLW* frame, const tCCT& cct, int startOneLineLater, tBlockReserve* reserve) {
    if (!frame) return 0;
    tColourPass p;
    if (int rc = plan_colour_pass(*frame, cct, p)) return rc;
    // The tables belong to this pass: two cameras converting at once share nothing.
    alignas(16) tColourTables tables;
    if (int rc = InitMX(tables, p.tableBits, p.frame.mosaic, p.tableBlack, cct, MxVariant::kb)) return rc;
    if (!block_for(cw, p.stride, p.frame.held, reserve)) return KV_ERR_NO_MEMORY;
    fill_header(*cw, *frame, cct, p.stride, p.width, p.frame.lines, 8, false);
    if (p.groups < 1) return 0;

    const auto kernel = p.thirds ? CR16BGRA64_2_x64 : CR16BGRA64_1_x64;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(frame->data);
    uint8_t* rows = reinterpret_cast<uint8_t*>(cw->data);
    const size_t pitch = frame->pitch;
    const int shift = startOneLineLater ? 1 : 0;
    const int64_t lines = p.frame.lines;
    const int64_t last_held = static_cast<int64_t>(p.frame.held) + 1; // two spare lines follow the held ones
    EdgeScratch scratch;
    FrameStores stores(static_cast<size_t>(p.stride) * static_cast<size_t>(std::max<int64_t>(lines, 0)));
    // Each call writes rows r and r + 1 from source lines r - 2 to r + 4 (shifted by one when the sensor
    // delivers its first usable line one line late).
    for (int64_t r = 2; r < lines - 2; r += 2) {
        const int64_t top = r + shift;
        const uint8_t* src = base + static_cast<size_t>(top) * pitch;
        if (top + 4 > last_held) {
            src = scratch.lines_around(*frame, top, last_held);
            if (!src) {
                TQ_LOG(5, "ProcessFrame: no memory for the last line pair\n");
                break;
            }
        }
        kernel(src, rows + static_cast<size_t>(r) * p.stride, static_cast<int>(pitch / 2), p.stride, p.pad, p.groups,
               p.demosaicMode, p.outputMode, &tables.block);
    }
    return 0;
}
