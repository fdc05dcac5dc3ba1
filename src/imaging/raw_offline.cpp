// Offline processing of the loaded raw-data snapshot: its description, the processing pass, the bitmap (which
// ends the loaded state) and the sub-channel means, for the kb and the kv layout.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "imaging/bitmap_output.h"
#include "imaging/dark_side.h"
#include "imaging/kv_pass.h"
#include "imaging/means.h"
#include "imaging/process_frame.h"
#include "imaging/processed_frame.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"
#include "platform/platform.h"

namespace {

using raw::get32;

KVFILTER stored_filter(const uint8_t* h) {
    KVFILTER f;
    std::memcpy(&f, h + raw::kFilter, sizeof f);
    return f;
}

// Where the region starts in the loaded frame: its first column in a line and its first line. Counted in 64 bits:
// the header words that add up to them may pass 32 bits, and a sum that wrapped would name a region the header does
// not.
struct RegionStart {
    uint64_t column, line;
};

// kb layout. A line shorter than the mode's holds the region alone (a camera that sends only its window, as the kd
// cameras do): the region starts at the line's origin. Every other line holds the whole mode, the region at its
// offset from the origin. Its first line is the mode's vertical origin.
RegionStart kb_region_start(const uint8_t* h) {
    const uint64_t origin = get32(h, raw::kModeHorigin);
    const bool alone = get32(h, raw::kLineLength) < get32(h, raw::kCx);
    return {alone ? origin : origin + get32(h, raw::kRoiX), get32(h, raw::kModeVorigin)};
}

// kv layout: the line's border columns, then the region's offset; the camera's vertical origin in each of its fields,
// binned (a divisor of 0, a geometry block no mode request filled, counts as 1).
RegionStart kv_region_start(const uint8_t* h) {
    const uint64_t border = uint64_t{get32(h, raw::kHorigin)} + get32(h, raw::kHdummy) + get32(h, raw::kHblackRight);
    const uint64_t bin = get32(h, raw::kKvBinY);
    return {border + get32(h, raw::kKvRoiX),
            uint64_t{get32(h, raw::kVorigin)} * get32(h, raw::kFields) / (bin ? bin : 1)};
}

int no_processed_frame() {
    TQ_LOG(3, "RetrieveBitmapRaw: no processed frame\n");
    return KV_ERR_NO_MEMORY;
}

// Both kb bitmap calls; `dn`: the options' scale, and a region request sized by the mode width and height.
int kb_bitmap_raw(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, bool dn) {
    const uint8_t* h = raw_header();
    const CW* cw = static_cast<const CW*>(raw_processed());
    if (!cw) return no_processed_frame();
    if (const FLD* f = current_field(*cw)) {
        bm.dwFactorX = f->mode.mode.swBinX;
        bm.dwFactorY = f->mode.mode.swBinY;
    }
    uint32_t width, height;
    if (opt.dwFullFrame) {
        bm.dwOffsetX = bm.dwOffsetY = 0;
        width = get32(h, raw::kLineLength);
        height = get32(h, raw::kLineTotal);
    } else {
        // A loaded snapshot's region lies in its frame: its start fits the bitmap's words.
        const RegionStart start = kb_region_start(h);
        bm.dwOffsetX = static_cast<uint32_t>(start.column);
        bm.dwOffsetY = static_cast<uint32_t>(start.line);
        width = get32(h, dn ? raw::kCx : raw::kRoiWidth);
        height = get32(h, dn ? raw::kCy : raw::kRoiHeight);
    }
    bm.dwScale = dn ? opt.dwScale : 1;
    // The kb family writes no rotated bitmaps: the rotate option is ignored, as in the live operation.
    KVGETBITMAPOPT window = opt;
    window.dwFullFrame = 0;
    const KVFILTER filter = stored_filter(h);
    const int rc = kb_bitmap(bm, window, cw, filter.bits, filter.format, 0, width, height);
    if (rc == KV_SUCCESS) bm.dwMode = get32(h, raw::kFieldsPerFrame);
    return rc;
}

int kv_bitmap_raw(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt) {
    const uint8_t* h = raw_header();
    const CWKV* cw = static_cast<const CWKV*>(raw_processed());
    if (!cw) return no_processed_frame();
    const tKvOrigin origin{get32(h, raw::kHorigin) + get32(h, raw::kHdummy) + get32(h, raw::kHblackRight),
                           get32(h, raw::kVorigin) * get32(h, raw::kFields)};
    return kv_window_bitmap(bm, opt, cw, origin, stored_filter(h).bits, 1, 4);
}

// A snapshot yields one bitmap: whatever the bitmap call answered, the loaded state ends with it.
template <typename Work> int then_unload(Work work) {
    const int rc = work();
    raw_unload();
    return rc;
}

} // namespace

namespace {

// The kb layout's description: the header's copies of the frame record's words.
void describe_kb(const uint8_t* h, KVGETFRAMEEX& out) {
    out.dwOffsetX = get32(h, raw::kRoiX);
    out.dwWidth = get32(h, raw::kRoiWidth);
    out.dwOffsetY = get32(h, raw::kRoiY);
    out.dwHeight = get32(h, raw::kRoiHeight);
    out.dwBinX = out.dwBinX2 = get32(h, raw::kBinX);
    out.dwBinY = get32(h, raw::kBinY);
    out.dwFields = get32(h, raw::kFieldsPerFrame);
    out.dwBitDepth = get32(h, raw::kBitDepth);
    out.dwMosaic = out.dwMosaic2 = get32(h, raw::kMosaic);
    out.dwRDO = get32(h, raw::kRDO);
    out.dwFamilyValue = get32(h, raw::kFamilyValue);
    // Byte samples: the pitch is counted in bytes, as the live raw frame's description counts it.
    out.dwPitch = raw::byte_samples(h) ? get32(h, raw::kPitch) : get32(h, raw::kPitch) / 2;
    out.dwFirstLine = get32(h, raw::kFirstLine);
    out.dwLines = get32(h, raw::kLines);
    out.dwSwBinY = get32(h, raw::kSwBinY);
    out.dwBits = get32(h, raw::kSignificantBits);
    out.dwFrame = get32(h, raw::kFrameCounter);
    // Where the region starts in the buffer, as the bitmap below cuts it.
    const RegionStart start = kb_region_start(h);
    out.dwHorigin = static_cast<uint32_t>(start.column);
    out.dwVorigin = static_cast<uint32_t>(start.line);
}

// The kv layout's description: words 1 to 19 are the geometry block's from its region offset on.
void describe_kv(const uint8_t* h, KVGETFRAMEEX& out) {
    static_assert(offsetof(KVGETFRAMEEX, dwFrame) - offsetof(KVGETFRAMEEX, dwOffsetX) + 4 == 19 * 4);
    std::memcpy(&out.dwOffsetX, h + raw::kKvRoiX, 19 * 4);
    const RegionStart start = kv_region_start(h);
    out.dwHorigin = static_cast<uint32_t>(start.column);
    out.dwVorigin = static_cast<uint32_t>(start.line);
}

std::atomic<RawDarkSide> g_raw_dark_side{raw_dark_side};

} // namespace

void set_raw_dark_side(RawDarkSide dark_side) {
    g_raw_dark_side = dark_side ? dark_side : raw_dark_side;
}

void raw_describe_header(const uint8_t* header, KVGETFRAMEEX& out) {
    out = KVGETFRAMEEX{};
    if (raw::kb_layout(header))
        describe_kb(header, out);
    else
        describe_kv(header, out);
}

uint64_t described_bytes(const KVGETFRAMEEX& d) {
    return uint64_t{d.dwPitch} * d.dwLines * sizeof(uint16_t);
}

int raw_describe(KVGETFRAMEEX& out, bool kb) {
    const uint8_t* h = raw_header();
    out = KVGETFRAMEEX{};
    if (kb)
        describe_kb(h, out);
    else
        describe_kv(h, out);
    // A caller may read the whole described frame: it must lie in what the loader made of the snapshot.
    const tRawCopy copy = raw_copy();
    if (!copy.data || described_bytes(out) > copy.bytes) {
        TQ_LOG(3, "RetrieveRawFrameEx: the frame described (%u lines of %u) is not in the %llu bytes loaded\n",
               out.dwLines, out.dwPitch, static_cast<unsigned long long>(copy.bytes));
        out = KVGETFRAMEEX{};
        return KV_ERR_NO_SNAPSHOT;
    }
    // A caller cuts the region from the frame it was given: dwHorigin + dwWidth columns of lines of dwPitch samples
    // (a byte-sample frame's pitch counts bytes, a sample each), dwVorigin + dwHeight of its dwLines lines. Every
    // family's load ends here, so a header whose region words move or widen the region past its frame is refused,
    // whatever its family's own check let through.
    const RegionStart start = kb ? kb_region_start(h) : kv_region_start(h);
    if (start.column + out.dwWidth > out.dwPitch || start.line + out.dwHeight > out.dwLines) {
        TQ_LOG(3,
               "kvSetRawData: snapshot refused, its region (columns %llu + %u, lines %llu + %u) is not in its frame "
               "(%u lines of %u samples)\n",
               static_cast<unsigned long long>(start.column), out.dwWidth, static_cast<unsigned long long>(start.line),
               out.dwHeight, out.dwLines, out.dwPitch);
        out = KVGETFRAMEEX{};
        return KV_ERR_NO_SNAPSHOT;
    }
    out.pData = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(copy.data));
    return KV_SUCCESS;
}

void raw_dark_side(tFLW* frame) {
    // The loaded frame is measured again, as the live path measures before every pass, with the mode's
    // dark-border layout that the snapshot keeps; the measurement reads only the frame record (offline there is
    // no device and no camera context). A snapshot without a layout (from a writer that does not keep it) gives
    // nothing to measure with: its stored statistics stand.
    const int field = frame->currentField >= 0 && frame->currentField < 3 ? frame->currentField : 0;
    const KBMODE_DSP& dsp = frame->fields[field].mode.mode.dsp;
    const bool has_layout = dsp.LDN > 0 || dsp.LBN > 0 || dsp.RBN > 0 || dsp.RDN > 0 || dsp.BL1 > dsp.BL0;
    if (has_layout) measure_dark_side(frame);
}

int kbRetrieveRawFrameEx(KVGETFRAMEEX* out) {
    if (!out) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    return raw_describe(*out, true);
}

int kbProcessRawFrame() {
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    const uint8_t* h = raw_header();
    tFLW* frame = raw_frame();
    // A raw shading correction leaves the mark: the corrected samples carry no black level of their own.
    const bool shaded = frame->darkStats[0] == kShadedBlackMark;
    g_raw_dark_side.load()(frame);
    if (shaded) frame->darkStats[0] = 0.0;
    return process_kb_layout(stored_filter(h), get32(h, raw::kCeBlack), get32(h, raw::kCeWhite), frame, raw_processed(),
                             0);
}

int kbRetrieveBitmapAdvRaw(KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options) {
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    return then_unload([&] { return kb_bitmap_raw(*bitmap, *options, false); });
}

int kbRetrieveBitmapDnRaw(KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS*) {
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    return then_unload([&] { return kb_bitmap_raw(*bitmap, *options, true); });
}

extern "C" {

TQ_API int kvRetrieveRawFrameEx(KVGETFRAMEEX* frame) {
    if (!frame) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    return raw_describe(*frame, raw::kb_layout(raw_header()));
}

TQ_API int kvProcessRawFrame(void) {
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    const uint8_t* h = raw_header();
    if (raw::kb_layout(h)) return kbProcessRawFrame();
    return kv_convert(stored_filter(h), get32(h, raw::kCeBlack), get32(h, raw::kCeWhite), raw_kv_frame(),
                      raw_processed(), false);
}

TQ_API int kvRetrieveBitmapAdvRaw(KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options) {
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    if (raw::kb_layout(raw_header())) return kbRetrieveBitmapAdvRaw(bitmap, options);
    return then_unload([&] { return kv_bitmap_raw(*bitmap, *options); });
}

TQ_API int kvRetrieveBitmapDnRaw(KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise) {
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    if (!raw::kb_layout(raw_header())) return KV_ERR_NOT_SUPPORTED;
    return kbRetrieveBitmapDnRaw(bitmap, options, noise);
}

TQ_API int kvFreeBitmapRaw(void** buffer) {
    if (buffer && *buffer) {
        TQ_LOG(2, "GlobalFree in kvFreeBitmap\n");
        free(*buffer);
        *buffer = nullptr;
    }
    return KV_SUCCESS;
}

TQ_API int kvGetRawMeans(uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means) {
    if (!raw_loaded()) return KV_ERR_NO_SNAPSHOT;
    if (!means || height == 0 || width < 16) return KV_ERR_INVALID_ARG;
    const tRawGeometry g = raw_geometry();
    const uint64_t end = (uint64_t{width} + x + 15) & ~uint64_t{15};
    if (end >= g.pitchPixels || uint64_t{y} + height >= g.lines) return KV_ERR_INVALID_ARG;
    if (raw::kb_layout(raw_header())) return KB16MEAN(raw_frame(), x, y, width, height, means);
    return M16MEAN(raw_kv_frame(), x, y, width, height, means) ? KV_SUCCESS : KV_ERR_INVALID_ARG;
}

} // extern "C"
