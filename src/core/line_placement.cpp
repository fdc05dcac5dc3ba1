// Field-to-frame merging shared by the kb and kf families: record, header, line placement and edge repair.
#include "core/line_placement.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "imaging/frame_stores.h"
#include "imaging/line_copy.h"
#include "imaging/shading_fit.h"
#include "platform/bit_lock.h"

namespace {

constexpr uint64_t kFrameSlack = 256; // alignment of line 0 and room the converters may read past the lines
constexpr uint64_t kLineAlign = 128;
constexpr int64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint32_t kRdoIl2Line = 3;
constexpr uint32_t kRdoAlternate = 0x10;
constexpr int64_t kNoGap = INT64_MAX;

// The device of the open MergePlacement scope of this thread; null without one.
thread_local const _DEVICE* t_placing = nullptr;

// Everything the placement reads, taken under the state lock: it runs without it.
struct Placement {
    tFLW* frame;
    const FLD* field;
    const FieldMerge& how;
    EdgePairs edges;
    bool repair; // gap rows take the neighbouring line's samples, else zeros
    int64_t gap; // the camera's gap rows (MinGap), at least 0
    int64_t htotal;
    uint64_t pitch;
    uint64_t lines; // lines the record holds
};

// Lines the record holds: the mode's line total or its readout's, whichever is larger, and two more.
uint64_t record_lines(const tXMODE& x) {
    return std::max<uint64_t>(x.mode.Vtotal > 0 ? static_cast<uint64_t>(x.mode.Vtotal) : 0, x.dwTotalLines) + 2;
}

// Copies column pair `from` over column pair `to`; a sample that would fall outside its half-line (split) or
// line (linear) is left alone, so a repair never reaches column 0 or 1 or the next line.
void copy_pair(const Placement& p, uint8_t* line, int64_t to, int64_t from) {
    auto* w = reinterpret_cast<uint16_t*>(line);
    if (p.how.layout == LineLayout::Linear) {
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

// One source line into frame line `to` (a gap fill of zeros when source is null); lines the record does not
// hold are skipped.
void put_line(const Placement& p, int64_t to, const uint8_t* source) {
    if (to < 0 || static_cast<uint64_t>(to) >= p.lines) return;
    uint8_t* line = reinterpret_cast<uint8_t*>(p.frame->data) + static_cast<uint64_t>(to) * p.pitch;
    if (!source) {
        std::memset(line, 0, p.pitch);
        if (!p.how.shade_gap_rows) return;
    } else {
        const int bytes = static_cast<int>(p.htotal * 2);
        switch (p.how.layout) {
        case LineLayout::Linear:
            std::memcpy(line, source, static_cast<size_t>(bytes));
            break;
        case LineLayout::Split8:
            xmmcpyColor8to16(line, source, static_cast<int>(p.pitch), bytes);
            break;
        case LineLayout::Split:
        case LineLayout::SplitShaded:
            xmmcpyColor(line, source, static_cast<int>(p.pitch), bytes);
            break;
        }
    }
    if (p.how.layout != LineLayout::Linear && p.how.offsets && p.how.gains)
        xmmcpyColorShading(line, p.how.offsets + static_cast<uint64_t>(to) * p.pitch / 2,
                           p.how.gains + static_cast<uint64_t>(to) * p.pitch / 2, static_cast<int>(p.pitch));
    if (p.edges.left != 0) copy_pair(p, line, 2 * p.edges.left - 2, 2 * p.edges.left);
    if (p.edges.right != 0) copy_pair(p, line, 2 * p.edges.right, 2 * p.edges.right - 2);
}

// The field's lines from source line `first`: interleaved fields start at their index (two-line interlace:
// at twice it) and step by the field count (two-line interlace: one less and one more in turn); a whole-frame
// field starts at line 0 with step 1. The camera sends no gap rows, so MinGap rows stay free after the top
// black rows and after the image (filled from the neighbouring line while edge repair is on, else zero).
// put(to, s, gap) is called for every frame line written, with the source line s it takes (gap: a gap row
// beside that line), until it answers false.
template <class Put>
void walk_lines(int64_t gap, const tXMODE& x, bool interleave, uint32_t index, uint64_t first, uint64_t count,
                int64_t total, Put put) {
    const KBMODE& m = x.mode;
    const int64_t fields = interleave ? fields_per_frame(m) : 1;
    const int64_t top = m.VgapT == 0 ? int64_t{m.VblackT} : kNoGap;
    const int64_t bottom = m.VgapB == 0 ? int64_t{m.Vorigin} + x.dwOutLines : kNoGap;
    const int64_t origin = m.Vorigin;
    int64_t o = interleave && (m.dwRDO & 3) == kRdoIl2Line ? 1 : 0;
    int64_t e = interleave ? int64_t{index} * (o + 1) : 0;
    int64_t previous = -1;
    for (uint64_t s = first; s < count && e < total; ++s) {
        if (e >= top && previous < top) e += gap;
        if (e >= bottom && previous < bottom) e += gap;
        if (e >= top && e - gap < origin && !put(e - gap, s, true)) return;
        if (e + gap >= bottom && e < bottom && !put(e + gap, s, true)) return;
        if (!put(e, s, false)) return;
        previous = e;
        e += fields - o;
        o = -o;
    }
}

void place_lines(const Placement& p, uint32_t index) {
    const tXMODE& x = p.field->mode;
    // Source lines the field holds: its line count, cut to what its buffer has room for.
    const uint64_t source_bytes = static_cast<uint64_t>(p.htotal) * (p.how.layout == LineLayout::Split8 ? 1 : 2);
    const bool outside = p.how.pixels != nullptr;
    const uint64_t room = outside ? p.how.pixel_bytes : field_pixel_room(*p.field);
    const uint64_t count = std::min<uint64_t>(outside ? p.how.line_count : x.dwFieldLines, room / source_bytes);
    const auto* base = outside ? p.how.pixels : reinterpret_cast<const uint8_t*>(p.field->data);
    const int64_t total = std::min<int64_t>(outside ? static_cast<int64_t>(p.how.line_count) : x.dwTotalLines,
                                            static_cast<int64_t>(p.lines));
    walk_lines(p.gap, x, p.how.interleave, index, p.how.first_line, count, total,
               [&](int64_t to, uint64_t s, bool gap) {
                   put_line(p, to, gap && !p.repair ? nullptr : base + s * source_bytes);
                   return true;
               });
}

uint32_t field_index(const FLD& field) {
    return std::min<uint32_t>(static_cast<uint32_t>(field.frameNumber) % fields_per_frame(field.mode.mode), 2);
}

} // namespace

MergePlacement::MergePlacement(const _DEVICE* h) : outer_(t_placing) {
    t_placing = h;
}

MergePlacement::~MergePlacement() {
    t_placing = outer_;
}

uint32_t take_field(tFLW* frame, FLD* field, uint32_t pitch) {
    const uint32_t index = field_index(*field);
    // Lost packets move into the frame (its first field starts the count) so that kvIsBufferOK reports them.
    if (index == 0)
        frame->lostPackets = static_cast<uint32_t>(field->lostPackets);
    else
        frame->lostPackets += static_cast<uint32_t>(field->lostPackets);
    field->lostPackets = 0;
    frame->currentField = static_cast<int32_t>(index);
    frame->pitch = pitch;
    frame->frameWord = field->frameNumber;
    frame->flags = field->flags;
    frame->packets = field->packets;
    frame->fields[index] = *field;
    return index;
}

uint64_t frame_record_bytes(uint64_t width, uint64_t lines) {
    return sizeof(tFLW) + kFrameSlack + frame_line_pitch(static_cast<int64_t>(width)) * lines;
}

uint64_t merged_frame_bytes(const tXMODE& x, bool output_window) {
    const uint64_t width = output_window ? x.dwOutWidth : static_cast<uint64_t>(std::max(x.mode.Htotal, 0));
    const uint64_t lines = output_window ? uint64_t{x.dwOutLines} + 2 : record_lines(x);
    if (width == 0 || width > static_cast<uint64_t>(kMaxLine) || lines > static_cast<uint64_t>(kMaxLine)) return 0;
    return frame_record_bytes(width, lines);
}

uint32_t fields_per_frame(const KBMODE& m) {
    return m.dwFields ? m.dwFields : 1;
}

bool merge_within_lines(const _CAMERA& camera, const FLD& field, uint64_t lines) {
    const tXMODE& x = field.mode;
    const uint64_t held = record_lines(x);
    if (lines >= held) return true; // no merge writes past the record
    const int64_t total = std::min<int64_t>(x.dwTotalLines, static_cast<int64_t>(held));
    bool within = true;
    for (bool interleave : {true, false})
        walk_lines(std::max(camera.MinGap, 0), x, interleave, field_index(field), 0, x.dwFieldLines, total,
                   [&](int64_t to, uint64_t, bool) {
                       // Lines past the record are skipped; e only grows, so the first line out decides.
                       if (to >= 0 && static_cast<uint64_t>(to) >= lines && static_cast<uint64_t>(to) < held)
                           within = false;
                       return within;
                   });
    return within;
}

int merge_field(_CAMERA* camera, tFLW*& frame, FLD* field, const FieldMerge& how) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    // A field whose buffer has been released (the acquisition ended) names no pixels.
    if (!field || (!field->data && !how.pixels)) return KV_ERR_NO_FRAME;
    if (how.layout == LineLayout::SplitShaded && (!how.offsets || !how.gains)) return KV_ERR_INVALID_ARG;
    const tXMODE& x = field->mode;
    const KBMODE& m = x.mode;
    const bool outside = how.pixels != nullptr;
    const int64_t width = outside ? static_cast<int64_t>(std::min<uint64_t>(how.line_width, kMaxLine + 1)) : m.Htotal;
    if (width <= 0 || width > kMaxLine || (outside && how.line_count > static_cast<uint64_t>(kMaxLine))) {
        TQ_LOG(3, "UpdateFrameBuffer: field with a line of %d pixels refused\n", static_cast<int>(width));
        return KV_ERR_INVALID_ARG;
    }
    const uint64_t pitch = frame_line_pitch(width);
    const uint64_t lines = outside ? how.line_count + 2 : record_lines(x);
    const uint64_t need = frame_record_bytes(static_cast<uint64_t>(width), lines);

    uint32_t index;
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            // The record belongs to another merge: left alone.
            TQ_LOG(5, "UpdateFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (how.refuse_alternate && (m.dwRDO & kRdoAlternate)) return KV_ERR_RAW_FRAME;
        // A record made anew takes the block made ready when the acquisition started, when it fits.
        void* ready = nullptr;
        uint64_t ready_bytes = 0;
        CameraLocal* local = camera_local_of(camera);
        if (local && local->merged_reserve.block && !(frame && static_cast<uint64_t>(frame->capacity) >= need)) {
            ready_bytes = local->merged_reserve.bytes;
            ready = take_reserve(&local->merged_reserve, need);
        }
        const bool grown = grow_aligned_record(frame, need, kLineAlign, nullptr, &ready, ready_bytes);
        free(ready); // not taken
        if (!grown) {
            TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n",
                   static_cast<unsigned long long>(need));
            return KV_ERR_NO_MEMORY;
        }
        index = take_field(frame, field, static_cast<uint32_t>(pitch));
        // A window the camera cut makes lines shorter than the mode's, and fewer: the frame's copy of the record
        // gives the line length and the line count the record holds (two spare lines follow), which the
        // converters, the statistics and a raw-data snapshot of the frame read.
        if (outside) {
            KBMODE& held = frame->fields[index].mode.mode;
            held.Htotal = static_cast<int32_t>(width);
            held.Vtotal = static_cast<int32_t>(how.line_count);
        }
    }
    // The placement reads the record's copy of the field, which no other call changes while it runs, and the camera's
    // settings as they are now: a write during the placement applies to the next merge.
    const FLD* f = &frame->fields[index];
    const bool repair = camera->bEdgeRepair != 0;
    const EdgePairs edges = repair && how.edges ? how.edges(*camera, f->mode.mode) : EdgePairs{};
    const Placement p{frame, f, how, edges, repair, std::max<int64_t>(camera->MinGap, 0), width, pitch, lines};
    {
        // Pixels outside the field buffer (the transport's transfers, an unpack buffer) are the stream's, which a
        // setter may restart under the lock and so reuse: those are placed under it. The ring's field buffers go
        // only with the end of the worker, which waits for the placement.
        std::optional<FrameProcessing> placing;
        const CameraLocal* local = t_placing && !outside ? camera_local(t_placing) : nullptr;
        if (local && local == camera_local_of(camera)) placing.emplace(t_placing, FramePathUse::kMerge);
        // The line copies decide and fence as one frame, before the lock is taken back.
        FrameStores stores(pitch * (outside ? how.line_count : f->mode.dwTotalLines));
        place_lines(p, index);
    }
    camera->bLinearLayout = how.layout == LineLayout::Linear ? 1 : 0;
    return KV_SUCCESS;
}
