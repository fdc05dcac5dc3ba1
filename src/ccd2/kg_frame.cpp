// kg frame update: a field's rows from the link block into the split-layout frame record by its tap layout
// (plain, two-tap, four-tap with mirror rows), the MinGap rows after the top black rows and after the image,
// and the edge-column patch.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ccd/kb.h"
#include "ccd2/kg_stream.h"
#include "cmos/kd_stream.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "core/line_placement.h"
#include "imaging/frame_stores.h"
#include "imaging/line_copy.h"
#include "imaging/shading_fit.h"
#include "platform/bit_lock.h"

namespace {

constexpr int64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint64_t kFrameSlack = 256; // alignment of row 0 and room the converters may read past the rows
constexpr uint64_t kRowAlign = 128;
constexpr int64_t kNoGap = INT64_MAX / 4;

enum class Taps { One, Two, Four };

struct Rows {
    uint8_t* base;
    uint64_t pitch;
    int64_t count; // rows the record holds
    std::vector<uint8_t>* scratch;

    // Row r of the record, or null outside it.
    uint8_t* at(int64_t r) const { return r >= 0 && r < count ? base + static_cast<uint64_t>(r) * pitch : nullptr; }
};

// Column pair repair inside one row of the split layout: a word outside its half is left alone.
void patch_edges(const Rows& rows, uint8_t* row, const EdgePairs& edges) {
    auto* w = reinterpret_cast<uint16_t*>(row);
    const int64_t q = static_cast<int64_t>(rows.pitch / 4);
    auto copy = [&](int64_t to, int64_t from) {
        if (to < 0 || from < 0 || to >= q || from >= q) return;
        w[to] = w[from];
        w[q + to] = w[q + from];
    };
    if (edges.left != 0) copy(edges.left - 1, edges.left);
    if (edges.right != 0) copy(edges.right, edges.right - 1);
}

} // namespace

int kg_place_field(_CAMERA* camera, tFLW*& frame, FLD* field) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!field) return KV_ERR_INVALID_ARG;
    // The block in the transfers, or in the worker's own block for a field copy kept out of them.
    const auto* source = kd_field_pixels(camera, *field);
    if (!source) return KV_ERR_NO_FRAME;
    {
        const tXMODE& x = field->mode;
        const KBMODE& m = x.mode;
        if (m.dwFields == 0 || m.Htotal <= 0 || m.Htotal > kMaxLine) {
            TQ_LOG(3, "UpdateFrameBuffer: field of %d fields and %d pixels a line refused\n",
                   static_cast<int>(m.dwFields), static_cast<int>(m.Htotal));
            return KV_ERR_INVALID_ARG;
        }
    }
    const int64_t htotal = field->mode.mode.Htotal;
    const uint64_t pitch = frame_line_pitch(htotal);
    const tXMODE& fx = field->mode;
    const uint64_t rows = std::max<uint64_t>({fx.mode.Vtotal > 0 ? static_cast<uint64_t>(fx.mode.Vtotal) : 0,
                                              fx.dwTotalLines, fx.dwOutLines}) +
                          2;
    const uint64_t need = sizeof(tFLW) + kFrameSlack + pitch * rows;

    uint32_t index;
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            // The record belongs to another update: left alone.
            TQ_LOG(5, "UpdateFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (!grow_aligned_record(frame, need, kRowAlign, nullptr)) {
            TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n",
                   static_cast<unsigned long long>(need));
            return KV_ERR_NO_MEMORY;
        }
        index = take_field(frame, field, static_cast<uint32_t>(pitch));
    }
    const FLD& f = frame->fields[index];
    const tXMODE& x = f.mode;
    const KBMODE& m = x.mode;
    const Taps taps = (m.CH_REV & kKgFourTap) ? Taps::Four : (m.CH_REV & kKgTwoTap) ? Taps::Two : Taps::One;
    const uint64_t row_bytes = static_cast<uint64_t>(htotal) * (taps == Taps::Four ? 4 : 2);
    const int64_t h = taps == Taps::Four ? x.dwOutLines / 2 : x.dwTotalLines;
    const int64_t g = m.dwFields;
    const int64_t gap = std::max(camera->MinGap, 0);
    const int64_t top = m.VgapT == 0 ? int64_t{m.VblackT} : kNoGap;
    const int64_t bottom = m.VgapB == 0 ? int64_t{m.Vorigin} + x.dwOutLines : kNoGap;
    const bool fill = camera->bEdgeRepair != 0;
    const EdgePairs edges = fill ? kb_edges(*camera, m) : EdgePairs{};
    // Source rows the block holds: the payload the worker counted, never more.
    const uint64_t source_rows = kg_payload_bytes(x) / row_bytes;
    std::vector<uint8_t> scratch;
    const Rows out{reinterpret_cast<uint8_t*>(frame->data), pitch, static_cast<int64_t>(rows), &scratch};
    const int stride = static_cast<int>(pitch);
    const int length = static_cast<int>(row_bytes);

    // A gap row: the current source row split plainly and patched while gap fill is on, else zeros.
    auto fill_row = [&](int64_t r, const uint8_t* src) {
        uint8_t* row = out.at(r);
        if (!row) return;
        if (!fill) {
            std::memset(row, 0, pitch);
            return;
        }
        xmmcpyColor(row, src, stride, static_cast<int>(std::min<uint64_t>(row_bytes, pitch)));
        patch_edges(out, row, edges);
    };
    {
        FrameStores stores(pitch * rows);
        int64_t e = index;
        int64_t o = -1;
        for (uint64_t s = 0; s < source_rows && e < h; ++s, source += row_bytes) {
            if (e >= top && o < top) e += gap;
            if (e >= bottom && o < bottom) e += gap;
            if (e >= top && e - gap < m.Vorigin) fill_row(e - gap, source);
            if (e + gap >= bottom && e < bottom) fill_row(e + gap, source);
            uint8_t* row = out.at(e);
            switch (taps) {
            case Taps::One:
                if (row) xmmcpyColor(row, source, stride, length);
                break;
            case Taps::Two:
                if (row) xmmcpyColor2CH(row, source, stride, length);
                break;
            case Taps::Four: {
                uint8_t* mirror = out.at(2 * h - e - 1);
                if (!row && !mirror) break;
                // A row outside the record is written into a scratch row, so the kernel has both targets.
                if (!row || !mirror) scratch.resize(pitch);
                xmmcpyColor4CH(row ? row : scratch.data(), mirror ? mirror : scratch.data(), source, stride, length);
                break;
            }
            }
            if (row) patch_edges(out, row, edges);
            o = e;
            e += g;
        }
    }
    camera->bLinearLayout = 0;
    return KV_SUCCESS;
}

int kg_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!field) return KV_ERR_INVALID_ARG;
    // A field of a stopped acquisition, or one whose transfers the transport has reused, names no pixels.
    if (!field->altData || !kd_field_intact(camera, *field)) return KV_ERR_NO_FRAME;
    if (int rc = kg_place_field(camera, frame, field)) return rc;
    // A field other than the consumer's copy may have been read while the transport reused its transfers: then
    // the frame mixes two blocks.
    if (!kd_field_intact(camera, *field)) {
        TQ_LOG(3, "UpdateFrameBuffer: frame %d overwritten while merged\n", static_cast<int>(field->frameNumber));
        frame->lostPackets += 1;
        return KV_ERR_NO_FRAME;
    }
    return KV_SUCCESS;
}
