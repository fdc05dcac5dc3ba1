// The kf and kh frame merges: fields of the ring placed as whole frames (split, linear, shaded and kh 8-bit
// lines), the column repair at the image edges, and the kh raw frame that keeps its pixels in the ring.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ccd/kb_stream.h"
#include "cmos/kf.h"
#include "core/context.h"
#include "imaging/line_copy.h"
#include "imaging/shading_fit.h"
#include "platform/bit_lock.h"

namespace {

constexpr int kFrameLockBit = 2;
constexpr uint32_t kFrameLockMs = 100;
constexpr uint64_t kFrameSlack = 256; // alignment of line 0 and room the converters may read past the lines
constexpr uint64_t kLineAlign = 128;
constexpr int64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint32_t kRdoAlternate = 0x10;
constexpr int64_t kNoGap = INT64_MAX;
constexpr uint64_t kHeaderOnly = sizeof(tFLW) + kFrameSlack;

enum class Layout { Split, Linear, SplitShaded, Split8 };

uint32_t one_if_zero(uint32_t v) {
    return v ? v : 1;
}

bool alternate(const KBMODE& m) {
    return (m.dwRDO & kRdoAlternate) != 0;
}

bool eight_bit(const KBMODE& m) {
    return (m.dwRDO & kRdo8Bit) != 0;
}

struct Placement {
    _CAMERA* camera;
    tFLW* frame;
    const FLD* field;
    Layout layout;
    const int16_t* offsets;
    const int16_t* gains;
    int64_t htotal;
    uint64_t pitch;
    uint64_t lines; // lines the frame record holds
    int64_t left;   // repair pair at the left edge (0: none)
    int64_t right;  // and at the right edge
};

// Copies column pair `from` over column pair `to`; a sample that would fall outside its half-line (split) or
// line (linear) is left alone, so a repair never reaches column 0 or 1 or the next line.
void copy_pair(const Placement& p, uint8_t* line, int64_t to, int64_t from) {
    auto* w = reinterpret_cast<uint16_t*>(line);
    if (p.layout == Layout::Linear) {
        const int64_t samples = static_cast<int64_t>(p.pitch / 2);
        for (int64_t k = 0; k < 2; ++k)
            if (to + k >= 0 && to + k < samples && from + k >= 0 && from + k < samples) w[to + k] = w[from + k];
        return;
    }
    const int64_t half = static_cast<int64_t>(p.pitch / 4);
    uint16_t* odd = w + half;
    const int64_t t = to / 2, f = from / 2;
    if (to < 0 || from < 0 || t >= half || f >= half) return;
    w[t] = w[f];
    odd[t] = odd[f];
}

void repair_columns(const Placement& p, uint8_t* line) {
    if (p.left != 0) copy_pair(p, line, 2 * p.left - 2, 2 * p.left);
    if (p.right != 0) copy_pair(p, line, 2 * p.right, 2 * p.right - 2);
}

// One source line into frame line `to` (a gap fill of zeros when source is null); lines the record does not
// hold are skipped.
void put_line(const Placement& p, int64_t to, const uint8_t* source) {
    if (to < 0 || static_cast<uint64_t>(to) >= p.lines) return;
    uint8_t* line = reinterpret_cast<uint8_t*>(p.frame->data) + static_cast<uint64_t>(to) * p.pitch;
    if (!source) {
        std::memset(line, 0, p.pitch);
        return;
    }
    const int bytes = static_cast<int>(p.htotal * 2);
    switch (p.layout) {
    case Layout::Linear:
        std::memcpy(line, source, static_cast<size_t>(bytes));
        break;
    case Layout::Split8:
        xmmcpyColor8to16(line, source, static_cast<int>(p.pitch), bytes);
        break;
    case Layout::Split:
    case Layout::SplitShaded:
        xmmcpyColor(line, source, static_cast<int>(p.pitch), bytes);
        if (p.layout == Layout::SplitShaded)
            xmmcpyColorShading(line, p.offsets + static_cast<uint64_t>(to) * p.pitch / 2,
                               p.gains + static_cast<uint64_t>(to) * p.pitch / 2, static_cast<int>(p.pitch));
        break;
    }
    if (p.camera->bEdgeRepair) repair_columns(p, line);
}

// Every field is placed as a whole frame from line 0 with step 1; the camera sends no gap rows, so MinGap
// rows stay free after the top black rows and after the image (filled from the neighbouring line while edge
// repair is on, else zero). `first` source lines of the field are not part of the image.
void place_lines(const Placement& p, uint64_t first) {
    const tXMODE& x = p.field->mode;
    const KBMODE& m = x.mode;
    const int64_t gap = std::max(p.camera->MinGap, 0);
    const int64_t top = m.VgapT == 0 ? int64_t{m.VblackT} : kNoGap;
    const int64_t bottom = m.VgapB == 0 ? int64_t{m.Vorigin} + x.dwOutLines : kNoGap;
    const int64_t origin = m.Vorigin;
    const bool repair = p.camera->bEdgeRepair != 0;
    const uint64_t source_bytes = static_cast<uint64_t>(p.htotal) * (p.layout == Layout::Split8 ? 1 : 2);
    // Source lines the field buffer has room for, whatever its mode says.
    const uint64_t held = field_pixel_room(*p.field) / source_bytes;
    const uint64_t count = std::min<uint64_t>(x.dwFieldLines, held);
    const auto* source = reinterpret_cast<const uint8_t*>(p.field->data) + first * source_bytes;
    const int64_t total = std::min<int64_t>(x.dwTotalLines, static_cast<int64_t>(p.lines));
    int64_t e = 0, previous = -1;
    for (uint64_t s = first; s < count && e < total; ++s, source += source_bytes) {
        if (e >= top && previous < top) e += gap;
        if (e >= bottom && previous < bottom) e += gap;
        if (e >= top && e - gap < origin) put_line(p, e - gap, repair ? source : nullptr);
        if (e + gap >= bottom && e < bottom) put_line(p, e + gap, repair ? source : nullptr);
        put_line(p, e, source);
        previous = e;
        ++e;
    }
}

// Lines the record holds: the mode's line total or its readout's, whichever is larger, and two more.
uint64_t held_lines(const tXMODE& x) {
    return std::max<uint64_t>(x.mode.Vtotal > 0 ? static_cast<uint64_t>(x.mode.Vtotal) : 0, x.dwTotalLines) + 2;
}

// The frame header from a field: index, pitch, number, flags, packets, lost packets and the field's copy.
uint32_t take_field(tFLW* frame, FLD* field, uint32_t pitch) {
    const KBMODE& m = field->mode.mode;
    const uint32_t number = static_cast<uint32_t>(field->frameNumber) % one_if_zero(m.dwFields);
    // Lost packets count into the frame so that kvIsBufferOK reports them.
    if (number == 0)
        frame->lostPackets = static_cast<uint32_t>(field->lostPackets);
    else
        frame->lostPackets += static_cast<uint32_t>(field->lostPackets);
    field->lostPackets = 0;
    const uint32_t index = std::min<uint32_t>(number, 2);
    frame->currentField = static_cast<int32_t>(index);
    frame->pitch = pitch;
    frame->frameWord = field->frameNumber;
    frame->flags = field->flags;
    frame->packets = field->packets;
    frame->fields[index] = *field;
    return index;
}

int merge(_CAMERA* camera, tFLW*& frame, FLD* field, Layout layout, const int16_t* offsets, const int16_t* gains,
          bool refuse_alternate, uint64_t first_line) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    // A field whose buffer has been released (the acquisition ended) names no pixels.
    if (!field || !field->data) return KV_ERR_NO_FRAME;
    if (layout == Layout::SplitShaded && (!offsets || !gains)) return KV_ERR_INVALID_ARG;
    const tXMODE& x = field->mode;
    const KBMODE& m = x.mode;
    if (m.Htotal <= 0 || m.Htotal > kMaxLine) {
        TQ_LOG(3, "UpdateFrameBuffer: field with a line of %d pixels refused\n", static_cast<int>(m.Htotal));
        return KV_ERR_INVALID_ARG;
    }
    if (layout == Layout::Split && eight_bit(m) && first_line == 0) layout = Layout::Split8;
    const uint64_t pitch = frame_line_pitch(m.Htotal);
    const uint64_t lines = held_lines(x);
    const uint64_t need = sizeof(tFLW) + kFrameSlack + pitch * lines;

    uint32_t index;
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            // The record belongs to another merge: left alone.
            TQ_LOG(5, "UpdateFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (refuse_alternate && alternate(m)) return KV_ERR_RAW_FRAME;
        if (!grow_aligned_record(frame, need, kLineAlign, nullptr)) {
            TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n",
                   static_cast<unsigned long long>(need));
            return KV_ERR_NO_MEMORY;
        }
        index = take_field(frame, field, static_cast<uint32_t>(pitch));
    }
    const FLD* f = &frame->fields[index];
    const KBMODE& fm = f->mode.mode;
    int64_t left = 0, right = 0;
    if (camera->bEdgeRepair) {
        if (fm.HgapL == 0) left = fm.Horigin / 2;
        if (fm.HgapR == 0) right = static_cast<uint32_t>(fm.Horigin + static_cast<int32_t>(fm.dwCx)) / 2;
    }
    const Placement p{camera, frame, f, layout, offsets, gains, fm.Htotal, pitch, lines, left, right};
    place_lines(p, first_line);
    camera->bLinearLayout = layout == Layout::Linear ? 1 : 0;
    return KV_SUCCESS;
}

} // namespace

// kf fields carry a line ahead of the image: their merges start at the field's second line.
int kf_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Layout::Split, nullptr, nullptr, false, 1);
}

int kf_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Layout::Linear, nullptr, nullptr, false, 1);
}

int kf_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    return merge(camera, frame, field, Layout::SplitShaded, offsets, gains, true, 1);
}

int kh_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Layout::Split, nullptr, nullptr, true, 0);
}

int kh_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!field || !field->data) return KV_ERR_NO_FRAME;
    BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
    if (!lock.held()) {
        TQ_LOG(5, "UpdateBayerFrameBuffer: frame lock not had\n");
        return KV_ERR_TIMEOUT;
    }
    if (!frame || frame->capacity != static_cast<int32_t>(kHeaderOnly)) {
        free(frame);
        frame = static_cast<tFLW*>(GlobalAlloc(GMEM_ZEROINIT, kHeaderOnly));
        if (!frame) {
            TQ_LOG(5, "UpdateBayerFrameBuffer: no memory for a frame record\n");
            return KV_ERR_NO_MEMORY;
        }
        frame->capacity = static_cast<int32_t>(kHeaderOnly);
    }
    // The pixels stay in the field's ring slot.
    frame->data = field->data;
    const KBMODE& m = field->mode.mode;
    const uint32_t index = std::min<uint32_t>(static_cast<uint32_t>(field->frameNumber) % one_if_zero(m.dwFields), 2);
    frame->currentField = static_cast<int32_t>(index);
    uint64_t line;
    if (alternate(m))
        line = field->mode.dwKfColCount / one_if_zero(m.dwSkpX);
    else
        line = m.Htotal > 0 ? static_cast<uint64_t>(m.Htotal) : 0;
    if (!eight_bit(m)) line *= 2;
    frame->pitch = static_cast<uint32_t>(line);
    frame->frameWord = field->frameNumber;
    frame->flags = field->flags;
    frame->packets = field->packets;
    frame->fields[index] = *field;
    camera->bLinearLayout = 1;
    return KV_SUCCESS;
}
