// The kf and kh frame merges: fields placed as whole frames by the shared line placement (split, linear,
// shaded and kh 8-bit lines, kf's edge-repair rule), and the kh raw frame that keeps its pixels in the ring.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cmos/kf.h"
#include "core/context.h"
#include "core/line_placement.h"
#include "platform/bit_lock.h"
#include "records/packet_header.h"

namespace {

constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint32_t kRdoAlternate = 0x10;

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

bool eight_bit(const KBMODE& m) {
    return (m.dwRDO & kRdo8Bit) != 0;
}

} // namespace

EdgePairs kf_edges(const _CAMERA&, const KBMODE& m) {
    EdgePairs e;
    if (m.HgapL == 0) e.left = m.Horigin / 2;
    if (m.HgapR == 0) e.right = static_cast<uint32_t>(m.Horigin + static_cast<int32_t>(m.dwCx)) / 2;
    return e;
}

// Every kf and kh field is a whole frame. kf fields carry a line ahead of the image: their merges start at
// the field's second line.
int kf_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge_field(camera, frame, field, {.layout = LineLayout::Split, .first_line = 1, .edges = kf_edges});
}

int kf_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge_field(camera, frame, field, {.layout = LineLayout::Linear, .first_line = 1, .edges = kf_edges});
}

int kf_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    return merge_field(camera, frame, field,
                       {.layout = LineLayout::SplitShaded,
                        .offsets = offsets,
                        .gains = gains,
                        .first_line = 1,
                        .refuse_alternate = true,
                        .edges = kf_edges});
}

// kh fields of an 8-bit readout hold a byte per sample.
int kh_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    const bool bytes = field && field->data && eight_bit(field->mode.mode);
    return merge_field(
        camera, frame, field,
        {.layout = bytes ? LineLayout::Split8 : LineLayout::Split, .refuse_alternate = true, .edges = kf_edges});
}

const uint64_t kFrameHeaderOnly = sizeof(tFLW) + 256;

int kf_HeaderOnlyFrame(tFLW*& frame) {
    if (frame && frame->capacity == static_cast<int32_t>(kFrameHeaderOnly)) return KV_SUCCESS;
    free(frame);
    frame = static_cast<tFLW*>(GlobalAlloc(GMEM_ZEROINIT, kFrameHeaderOnly));
    if (!frame) {
        TQ_LOG(5, "UpdateBayerFrameBuffer: no memory for a frame record\n");
        return KV_ERR_NO_MEMORY;
    }
    frame->capacity = static_cast<int32_t>(kFrameHeaderOnly);
    return KV_SUCCESS;
}

int kh_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!field || !field->data) return KV_ERR_NO_FRAME;
    BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
    if (!lock.held()) {
        TQ_LOG(5, "UpdateBayerFrameBuffer: frame lock not had\n");
        return KV_ERR_TIMEOUT;
    }
    if (int rc = kf_HeaderOnlyFrame(frame)) return rc;
    // The pixels stay in the field's ring slot.
    frame->data = field->data;
    const KBMODE& m = field->mode.mode;
    const uint32_t index = std::min<uint32_t>(static_cast<uint32_t>(field->frameNumber) % fields_per_frame(m), 2);
    frame->currentField = static_cast<int32_t>(index);
    uint64_t line;
    if (m.dwRDO & kRdoAlternate)
        line = field->mode.dwKfColCount / one_if_zero(m.dwSkpX);
    else
        line = m.Htotal > 0 ? static_cast<uint64_t>(m.Htotal) : 0;
    if (!eight_bit(m)) line *= 2;
    frame->pitch = static_cast<uint32_t>(line);
    frame->frameWord = field->frameNumber;
    frame->flags = field->flags;
    frame->packets = field->packets;
    frame->fields[index] = *field;
    frame->fields[index].dwPixelFormat |= kUnpaddedLines;
    camera->bLinearLayout = 1;
    return KV_SUCCESS;
}
