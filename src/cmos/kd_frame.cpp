// kd frame assembly: grouped data unpacked, fields merged into 16-bit split frames (plain or shaded) with the
// gap rows and the column repair at the image edges, and the raw frame that keeps its pixels in the field.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cmos/kd.h"
#include "cmos/kd_stream.h"
#include "core/context.h"
#include "imaging/line_copy.h"
#include "platform/bit_lock.h"
#include "tqcam/kernels.h"

namespace {

constexpr int kFrameLockBit = 2;
constexpr uint32_t kFrameLockMs = 100;
constexpr uint64_t kFrameSlack = 256;
constexpr uint64_t kLineAlign = 128;
constexpr uint64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint64_t kHeaderOnly = sizeof(tFLW) + kFrameSlack;
constexpr int64_t kNoGap = INT64_MAX / 4;

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

bool eight_bit(const FLD& f) {
    return (f.mode.mode.dwRDO & kKdRdo8Bit) != 0;
}

// The frame header from a field: index, pitch, number, flags, packets and the field's copy; lost packets add
// up over the fields of one frame.
uint32_t take_field(tFLW* frame, FLD* field, uint32_t pitch) {
    const uint32_t number = static_cast<uint32_t>(field->frameNumber) % one_if_zero(field->mode.mode.dwFields);
    if (number == 0)
        frame->lostPackets = static_cast<uint32_t>(field->lostPackets);
    else
        frame->lostPackets += static_cast<uint32_t>(field->lostPackets);
    const uint32_t index = std::min<uint32_t>(number, 2);
    frame->currentField = static_cast<int32_t>(index);
    frame->pitch = pitch;
    frame->frameWord = field->frameNumber;
    frame->flags = field->flags;
    frame->packets = field->packets;
    frame->fields[index] = *field;
    return index;
}

struct Rows {
    _CAMERA* camera;
    tFLW* frame;
    bool eight;
    const int16_t* offsets; // shading planes, or null
    const int16_t* gains;
    uint64_t width; // W
    uint64_t pitch; // L
    uint64_t lines; // rows the record holds: H + 2
    int64_t left;   // repair pairs (0: none)
    int64_t right;
};

// Copies column pair `from` over pair `to` in the split layout; a sample outside its half-row is left alone, so
// a repair never reaches column 0 or 1 or the next row.
void copy_pair(const Rows& r, uint16_t* row, int64_t to, int64_t from) {
    const int64_t half = static_cast<int64_t>(r.pitch / 4);
    const int64_t t = to / 2, f = from / 2;
    if (to < 0 || from < 0 || t >= half || f >= half) return;
    row[t] = row[f];
    row[half + t] = row[half + f];
}

// A source line (or zeros) into row `to`, then shading and the column repair; rows outside the record are
// skipped.
void put_row(const Rows& r, int64_t to, const uint8_t* source) {
    if (to < 0 || static_cast<uint64_t>(to) >= r.lines) return;
    uint8_t* line = reinterpret_cast<uint8_t*>(r.frame->data) + static_cast<uint64_t>(to) * r.pitch;
    const int length = static_cast<int>(2 * r.width);
    if (!source)
        std::memset(line, 0, r.pitch);
    else if (r.eight)
        xmmcpyColor8to16(line, source, static_cast<int>(r.pitch), length);
    else
        xmmcpyColor(line, source, static_cast<int>(r.pitch), length);
    if (r.offsets)
        xmmcpyColorShading(line, r.offsets + static_cast<uint64_t>(to) * r.pitch / 2,
                           r.gains + static_cast<uint64_t>(to) * r.pitch / 2, static_cast<int>(r.pitch));
    auto* row = reinterpret_cast<uint16_t*>(line);
    if (r.left != 0) copy_pair(r, row, 2 * r.left - 2, 2 * r.left);
    if (r.right != 0) copy_pair(r, row, 2 * r.right, 2 * r.right - 2);
}

// The field's H lines placed with MinGap rows after the top black rows and after the image: those rows take
// the neighbouring line while edge repair is on, else zeros.
void place_rows(const Rows& r, const FLD& f, const uint8_t* source, uint64_t height) {
    const KBMODE& m = f.mode.mode;
    const int64_t gap = std::max(r.camera->MinGap, 0);
    const int64_t top = m.VgapT == 0 ? int64_t{m.VblackT} : kNoGap;
    const int64_t bottom = m.VgapB == 0 ? int64_t{m.Vorigin} + static_cast<int64_t>(height) : kNoGap;
    const int64_t origin = m.Vorigin;
    const bool repair = r.camera->bEdgeRepair != 0;
    const uint64_t step = r.width * (r.eight ? 1 : 2);
    const auto h = static_cast<int64_t>(height);
    int64_t row = 0, previous = -1;
    for (uint64_t s = 0; s < height && row < h; ++s, source += step) {
        if (row >= top && previous < top) row += gap;
        if (row >= bottom && previous < bottom) row += gap;
        if (row >= top && row - gap < origin) put_row(r, row - gap, repair ? source : nullptr);
        if (row + gap >= bottom && bottom > row) put_row(r, row + gap, repair ? source : nullptr);
        put_row(r, row, source);
        previous = row;
        ++row;
    }
}

// The pixels a merge reads: the unpack buffer of a grouped field, else its place in the transfer buffers.
const uint8_t* source_of(const FLD& f) {
    return (f.flags & kKdGrouped) ? kd_extra(f).unpack : static_cast<const uint8_t*>(f.altData);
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

int merge(_CAMERA* camera, tFLW*& frame, FLD* field, const int16_t* offsets, const int16_t* gains) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (int rc = check_field(camera, field)) return rc;
    const uint64_t width = field->mode.dwOutWidth, height = field->mode.dwOutLines;
    const uint64_t pitch = (2 * width + kLineAlign - 1) / kLineAlign * kLineAlign;
    const uint64_t lines = height + 2;
    const uint64_t need = sizeof(tFLW) + kFrameSlack + pitch * lines;
    uint32_t index;
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            TQ_LOG(5, "UpdateFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (field->mode.mode.dwRDO & kKdRdoAlternate) return KV_ERR_RAW_FRAME;
        if (field->flags & kKdGrouped) {
            if (int rc = UnpackDataGrouped(field)) return rc;
        }
        if (!grow_aligned_record(frame, need, kLineAlign, nullptr)) {
            TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n",
                   static_cast<unsigned long long>(need));
            return KV_ERR_NO_MEMORY;
        }
        index = take_field(frame, field, static_cast<uint32_t>(pitch));
    }
    const FLD& f = frame->fields[index];
    const KBMODE& m = f.mode.mode;
    int64_t left = 0, right = 0;
    if (camera->bEdgeRepair) {
        if (m.HgapL == 0) left = m.Horigin / 2;
        if (m.HgapR == 0) right = (int64_t{m.Horigin} + m.dwCx) / 2;
    }
    const Rows r{camera, frame, eight_bit(f), offsets, gains, width, pitch, lines, left, right};
    place_rows(r, f, source_of(f), height);
    camera->bLinearLayout = 0;
    return merged_or_lost(camera, frame, f);
}

} // namespace

int UnpackDataGrouped(FLD* field) {
    if (!field) return KV_ERR_INVALID_ARG;
    const KdFieldExtra& extra = kd_extra(*field);
    const uint64_t bytes = kd_unpacked_bytes(*field);
    if (!extra.unpack || !field->altData || extra.unpack_bytes < bytes + kKdFieldSpare) return KV_ERR_INVALID_ARG;
    void (*kernel)(const void*, void*, void*) = nullptr;
    switch (field->flags & kIHDepthMask) {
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
        TQ_LOG(3, "UnpackDataGrouped: %u bits per pixel cannot be unpacked\n", field->flags & kIHDepthMask);
        return KV_ERR_INVALID_ARG;
    }
    kernel(field->altData, extra.unpack, extra.unpack + bytes);
    return KV_SUCCESS;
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
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            TQ_LOG(5, "UpdateBayerFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (field->flags & kKdGrouped) {
            if (int rc = UnpackDataGrouped(field)) return rc;
        }
        // The record holds no pixels: they stay in the field.
        if (!frame || frame->capacity != static_cast<int32_t>(kHeaderOnly)) {
            free(frame);
            frame = static_cast<tFLW*>(GlobalAlloc(GMEM_ZEROINIT, kHeaderOnly));
            if (!frame) {
                TQ_LOG(5, "UpdateBayerFrameBuffer: no memory for a frame record\n");
                return KV_ERR_NO_MEMORY;
            }
            frame->capacity = static_cast<int32_t>(kHeaderOnly);
        }
        frame->data = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(source_of(*field)));
        uint64_t line = field->mode.dwKfColCount / one_if_zero(field->mode.mode.effSkpX);
        if (!eight_bit(*field)) line *= 2;
        take_field(frame, field, static_cast<uint32_t>(std::min<uint64_t>(line, UINT32_MAX)));
    }
    camera->bLinearLayout = 1;
    return KV_SUCCESS;
}
