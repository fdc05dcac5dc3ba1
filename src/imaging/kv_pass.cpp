// The kv processing pass and the window of a kv bitmap, for the live and the offline paths alike.
#include "imaging/kv_pass.h"

#include "imaging/bitmap_output.h"
#include "imaging/process_frame.h"
#include "imaging/processed_frame.h"
#include "platform/platform.h"

namespace {

// A divisor of 0 (a geometry block no mode request filled) counts as 1.
uint32_t ratio(uint32_t numerator, uint32_t divisor) {
    return numerator / (divisor ? divisor : 1);
}
// A binning factor, at least 1.
uint32_t factor(uint32_t numerator, uint32_t divisor) {
    // The quotient is 0 when the numerator is the smaller one, as in 1 / 2; callers divide by the
    // factor, so it is raised to 1.
    const uint32_t f = ratio(numerator, divisor);
    return f ? f : 1;
}

} // namespace

// `processed` goes in as the frame offered to the converter and comes out as whatever the
// converter left in `cw`. An unknown format returns before that and leaves it unchanged.
int kv_convert(const KVFILTER& filter, uint32_t ce_black, uint32_t ce_white, const tFLWKV* frame, void*& processed,
               bool with_grey) {
    if (!frame) return KV_ERR_NO_FRAME;
    const uint32_t bin = ratio(frame->geometry.binX, frame->geometry.hDivisor);
    const tCCT cct = build_cct(filter, ce_black, ce_white, static_cast<int>(bin));
    CWKV* cw = static_cast<CWKV*>(processed);
    int rc;
    switch (filter.format) {
    case 0:
        rc = M16BGRA64(cw, frame, cct);
        break;
    case 1:
    case 2:
        rc = static_cast<int>(C16BGRA64(cw, frame, cct));
        break;
    case 3:
        // Without `with_grey`, format 3 is treated like an unknown format.
        if (with_grey) {
            rc = M16BW16(cw, frame, cct);
            break;
        }
        [[fallthrough]];
    default:
        TQ_LOG(3, "ProcessFrame: unknown format %u\n", filter.format);
        return KV_ERR_INVALID_ARG;
    }
    // Stored before the result is looked at, so the caller's pointer is up to date on the failure
    // paths too.
    processed = cw;
    if (rc == KV_ERR_INVALID_ARG) return rc;
    // For the converters 0 means failure, the reverse of this function's own answer, so `rc` must
    // not be returned directly.
    if (rc == 0) {
        TQ_LOG(5, "ProcessFrame: converter failed\n");
        return KV_ERR_NO_MEMORY;
    }
    return cw ? KV_SUCCESS : KV_ERR_NO_MEMORY;
}

int kv_window_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CWKV* cw, const tKvOrigin& origin, int bits,
                     uint32_t scale, uint32_t grey_bytes) {
    if (!cw) return KV_ERR_NO_FRAME;
    const tKVBLOCK& g = cw->geometry;
    const uint32_t across = factor(g.binX, g.hDivisor), down = factor(g.binY, g.binYOut);
    bm.dwFactorX = across;
    bm.dwFactorY = down;
    uint32_t width, height;
    // The full frame is given in binned pixels: a line of 4096 at factor 2 is 2048 wide. The
    // region's own width and height are used undivided.
    if (opt.dwFullFrame) {
        bm.dwOffsetX = bm.dwOffsetY = 0;
        width = g.lineLength / across;
        height = g.fieldLines / down;
    } else {
        // The region's start is scaled back up by the factor, then the border is added: roiX 100,
        // factor 2, border 32 and divisor 2 give 200 + 16 = 216.
        bm.dwOffsetX = g.roiX * across + ratio(origin.border, g.hDivisor);
        bm.dwOffsetY = ratio(origin.vertical, g.binY);
        width = g.roiWidth;
        height = g.roiHeight;
    }
    bm.dwScale = scale;
    // The size is already settled above, so the copy drops the full-frame flag and `width` and
    // `height` describe the window in both cases.
    KVGETBITMAPOPT window = opt;
    window.dwFullFrame = 0;
    const int rc = kv_bitmap(bm, window, cw, bits, width, height, grey_bytes);
    // Frame and mode are set on success only, while the factors, offsets and scale are already
    // written when the call fails.
    if (rc == KV_SUCCESS) {
        bm.dwFrame = static_cast<uint32_t>(cw->frameWord);
        bm.dwMode = g.fieldCount;
    }
    return rc;
}
