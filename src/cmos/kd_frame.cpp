// kd frame assembly: grouped data unpacked, fields merged into 16-bit split frames (plain or shaded) by the shared
// line placement, and the raw frame, copied out of the transfer buffers or left in the unpack buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cmos/kd.h"
#include "cmos/kd_stream.h"
#include "cmos/kf.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "core/line_placement.h"
#include "platform/bit_lock.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint64_t kRawAlign = 128;    // a raw frame's samples start on a line boundary, as a merged frame's rows do

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

bool eight_bit(const FLD& f) {
    return (f.mode.mode.dwRDO & kKdRdo8Bit) != 0;
}

// The pixels a merge reads: the unpack buffer of a grouped field, else its place in the transfer buffers (or
// the worker's block, for a field copy kept out of them).
const uint8_t* source_of(const _CAMERA* camera, const FLD& f) {
    return (f.flags & kKdGrouped) ? kd_extra(f).unpack : kd_field_pixels(camera, f);
}

// Grouped data from `packed` into the field's unpack buffer: 0, or 11 (no buffer, no data, or a depth the
// kernels lack).
int unpack_grouped(const FLD& field, const uint8_t* packed) {
    const KdFieldExtra& extra = kd_extra(field);
    const uint64_t bytes = kd_unpacked_bytes(field);
    if (!extra.unpack || !packed || extra.unpack_bytes < bytes + kKdFieldSpare) return KV_ERR_INVALID_ARG;
    void (*kernel)(const void*, void*, void*) = nullptr;
    switch (field.flags & kIHDepthMask) {
    case 8:
        kernel = U8_16_x64;
        break;
    case 10:
        kernel = U10_16_x64;
        break;
    case 12:
        kernel = U12_16_x64;
        break;
    case 14:
        kernel = U14_16_x64;
        break;
    default:
        // Nothing to unpack with: the merge would read stale bytes.
        TQ_LOG(3, "UnpackDataGrouped: %u bits per pixel cannot be unpacked\n", field.flags & kIHDepthMask);
        return KV_ERR_INVALID_ARG;
    }
    kernel(packed, extra.unpack, extra.unpack + bytes);
    return KV_SUCCESS;
}

// Bytes readable there: the unpacked image, or the payload the worker made sure the transfer buffers hold.
uint64_t source_bytes(const FLD& f) {
    return (f.flags & kKdGrouped) ? kd_unpacked_bytes(f) : kd_capacity(f);
}

// A field the merges can read: of the running worker, its transfers unused, with a sane geometry.
int check_field(const _CAMERA* camera, const FLD* field) {
    if (!field) return KV_ERR_INVALID_ARG;
    if (!field->altData || !kd_field_intact(camera, *field)) return KV_ERR_NO_FRAME;
    const uint64_t w = field->mode.dwOutWidth, h = field->mode.dwOutLines;
    if (w == 0 || h == 0 || w > kMaxLine || h > kMaxLine) {
        TQ_LOG(3, "UpdateFrameBuffer: field of %llu x %llu pixels refused\n", static_cast<unsigned long long>(w),
               static_cast<unsigned long long>(h));
        return KV_ERR_INVALID_ARG;
    }
    return KV_SUCCESS;
}

// The frame lost what the transport overwrote while it was read: it answers 36 and counts as damaged.
int merged_or_lost(const _CAMERA* camera, tFLW* frame, const FLD& field) {
    if (kd_field_intact(camera, field)) return KV_SUCCESS;
    TQ_LOG(3, "UpdateFrameBuffer: frame %d overwritten while merged\n", static_cast<int>(field.frameNumber));
    if (frame) frame->lostPackets += 1;
    return KV_ERR_NO_FRAME;
}

// The request's W x H image into a split frame of H + 2 lines with MinGap rows after the top black rows and
// after the image; shading, when asked, corrects every row written, the gap rows too.
int merge(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (int rc = check_field(camera, field)) return rc;
    // A depth the unpack kernels lack leaves the record alone.
    if (!(field->mode.mode.dwRDO & kKdRdoAlternate) && (field->flags & kKdGrouped)) {
        if (int rc = unpack_grouped(*field, kd_field_pixels(camera, *field))) return rc;
    }
    FieldMerge how;
    how.layout = eight_bit(*field) ? LineLayout::Split8 : offsets ? LineLayout::SplitShaded : LineLayout::Split;
    how.offsets = offsets;
    how.gains = gains;
    how.refuse_alternate = true;
    how.edges = kf_edges;
    how.pixels = source_of(camera, *field);
    how.pixel_bytes = source_bytes(*field);
    how.line_width = field->mode.dwOutWidth;
    how.line_count = field->mode.dwOutLines;
    how.shade_gap_rows = true;
    if (int rc = merge_field(camera, frame, field, how)) return rc;
    return merged_or_lost(camera, frame, *field);
}

} // namespace

int UnpackDataGrouped(FLD* field) {
    if (!field) return KV_ERR_INVALID_ARG;
    return unpack_grouped(*field, static_cast<const uint8_t*>(field->altData));
}

int kd_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, nullptr, nullptr);
}

int kd_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    if (!offsets || !gains) return KV_ERR_INVALID_ARG;
    return merge(camera, frame, field, offsets, gains);
}

int kd_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (int rc = check_field(camera, field)) return rc;
    const bool grouped = (field->flags & kKdGrouped) != 0;
    uint64_t line = field->mode.dwKfColCount / one_if_zero(field->mode.mode.effSkpX);
    if (!eight_bit(*field)) line *= 2;
    // Samples in the transfer buffers are copied into the record: the transport writes those buffers again as the
    // stream goes on, while the frame is read until the next merge. Unpacked ones stay in the slot's unpack
    // buffer, which only a merge writes.
    const uint64_t payload = grouped ? 0 : kd_capacity(*field);
    const uint64_t held = grouped ? 0 : std::max(payload, line * field->mode.dwTotalLines);
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            TQ_LOG(5, "UpdateBayerFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (grouped) {
            if (int rc = unpack_grouped(*field, kd_field_pixels(camera, *field))) return rc;
            // The record holds no pixels.
            if (int rc = kf_HeaderOnlyFrame(frame)) return rc;
            frame->data = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(source_of(camera, *field)));
        } else {
            if (!grow_aligned_record(frame, kFrameHeaderOnly + held, kRawAlign, nullptr)) {
                TQ_LOG(5, "UpdateBayerFrameBuffer: no memory for a frame of %llu bytes\n",
                       static_cast<unsigned long long>(held));
                return KV_ERR_NO_MEMORY;
            }
            std::memcpy(frame->data, kd_field_pixels(camera, *field), static_cast<size_t>(payload));
        }
        const uint32_t index = take_field(frame, field, static_cast<uint32_t>(std::min<uint64_t>(line, UINT32_MAX)));
        // The field holds the request's window alone: the record's copy of the mode gives its line length and
        // line count, so that what reads the record by them (raw pixels, a raw-data snapshot) stays in the field.
        const uint64_t pixels = field->mode.dwKfColCount / one_if_zero(field->mode.mode.effSkpX);
        KBMODE& held_mode = frame->fields[index].mode.mode;
        held_mode.Htotal = static_cast<int32_t>(std::min<uint64_t>(pixels, INT32_MAX));
        held_mode.Vtotal = static_cast<int32_t>(field->mode.dwOutLines);
        frame->fields[index].dwPixelFormat |= kUnpaddedLines;
    }
    camera->bLinearLayout = 1;
    return grouped ? KV_SUCCESS : merged_or_lost(camera, frame, *field);
}
