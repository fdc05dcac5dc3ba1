// The processing pass of kb-layout frames: colour state, converter by format, result by the processed frame.
#include "imaging/process_frame.h"

#include <cstring>

#include "imaging/processed_frame.h"
#include "platform/platform.h"

tCCT build_cct(const KVFILTER& filter, uint32_t ce_black, uint32_t ce_white, int bin_ratio) {
    tCCT c{};
    c.gain_r = filter.red_gain;
    c.gain_g = filter.green_gain;
    c.gain_b = filter.blue_gain;
    c.sharpness = filter.sharpness;
    std::memcpy(c.matrix, filter.matrix, sizeof c.matrix);
    c.gamma_y = filter.gamma_y;
    c.gamma_c = filter.gamma_c;
    c.bin_ratio = bin_ratio;
    c.cw_bytes_per_pixel = filter.format == 3 ? 2 : 8;
    c.ce_black = static_cast<int32_t>(ce_black);
    c.ce_white = static_cast<int32_t>(ce_white);
    c.demosaic_flag = filter.format == 2 ? 4 : 0;
    return c;
}

int process_kb_layout(KVFILTER filter, uint32_t ce_black, uint32_t ce_white, const tFLW* frame, void*& processed,
                      int startOneLineLater, tBlockReserve* reserve) {
    if (!frame) return KV_ERR_NO_FRAME;
    if (filter.format > 3) {
        TQ_LOG(3, "ProcessFrame: unknown format %u\n", filter.format);
        return KV_ERR_INVALID_ARG;
    }
    const FLD* field = current_field(*frame);
    // Without a current field the ratio is 0 in the colour state only; the converters read and
    // check the frame's own bin ratio.
    const tCCT cct = build_cct(filter, ce_black, ce_white, field ? static_cast<int>(field->mode.mode.swBinX) : 0);
    // The converters take this pointer by reference and may free the old block, so it is written
    // back below even when they fail; otherwise the caller would keep a freed block.
    CW* cw = static_cast<CW*>(processed);
    int rc = 0;
    switch (filter.format) {
    case 0:
        rc = KB16BGRA64(cw, frame, cct, reserve);
        break;
    case 3:
        rc = KB16BW16(cw, frame, cct, reserve);
        break;
    default:
        rc = CR16BGRA64(cw, frame, cct, startOneLineLater, reserve);
        break;
    }
    processed = cw;
    // The grey converters answer 1 on success and the colour one 0, so apart from a refusal the
    // outcome is read from the pointer: a failed allocation leaves it null.
    if (rc == KV_ERR_INVALID_ARG) return rc;
    return cw ? KV_SUCCESS : KV_ERR_NO_MEMORY;
}
