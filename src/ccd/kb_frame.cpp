// kb frame assembly: the merges of fields into the frame record (split and linear layouts, shading), the
// shading line, the frame-complete test, and the readers of the frame and of the consumed field.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "core/context.h"
#include "platform/bit_lock.h"
#include "imaging/frame_stores.h"
#include "imaging/means.h"
#include "imaging/line_copy.h"
#include "imaging/shading_fit.h"
#include "tqcam/kernels.h"

namespace {

constexpr int kFrameLockBit = 2;
constexpr uint32_t kFrameLockMs = 100;
constexpr uint64_t kFrameSlack = 256; // alignment of line 0 and room the converters may read past the lines
constexpr uint64_t kLineAlign = 128;
constexpr int64_t kMaxLine = 1 << 20; // pixels per line
constexpr uint32_t kRdoIl2Line = 3;
constexpr uint32_t kRdoAlternate = 0x10;
constexpr int64_t kNoGap = INT64_MAX;

enum class Layout { Split, Linear, SplitShaded };

// Fields per frame; a mode of 0 fields is taken as one.
uint32_t fields_of(const KBMODE& m) {
    return m.dwFields ? m.dwFields : 1;
}

// Lines of the frame buffer: the mode's line total or its readout's line count, whichever is larger.
uint64_t held_lines(const tXMODE& x) {
    return std::max<uint64_t>(x.mode.Vtotal > 0 ? static_cast<uint64_t>(x.mode.Vtotal) : 0, x.dwTotalLines);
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
    uint64_t lines; // dwTotalLines: lines the frame holds
};

void repair_columns(const Placement& p, uint8_t* line) {
    const KBMODE& m = p.field->mode.mode;
    const int64_t width = p.htotal;
    // Copies column `from` and the one after it over column `to` and the one after it.
    auto copy_pair = [&](int64_t to, int64_t from) {
        if (to < 0 || from < 0 || to + 1 >= width || from + 1 >= width) return;
        auto* w = reinterpret_cast<uint16_t*>(line);
        if (p.layout == Layout::Linear) {
            w[to] = w[from];
            w[to + 1] = w[from + 1];
        } else {
            uint16_t* odd = w + p.pitch / 4;
            w[to / 2] = w[from / 2];
            odd[to / 2] = odd[from / 2];
        }
    };
    const int64_t left = m.Horigin / 2;
    if (int64_t{m.Hshift} < int64_t{m.HW_BinX} * m.HgapL) copy_pair(2 * left - 2, 2 * left);
    const uint32_t right = static_cast<uint32_t>(m.Horigin + static_cast<int32_t>(m.dwCx)) / 2;
    const uint32_t reach =
        static_cast<uint32_t>(m.HW_BinX) * (m.dwCx + static_cast<uint32_t>(std::min(m.HgapR, p.camera->MinGap))) +
        static_cast<uint32_t>(m.Hshift);
    if (reach > static_cast<uint32_t>(p.camera->Hactive)) copy_pair(2 * int64_t{right}, 2 * int64_t{right} - 2);
}

// One source line into frame line `to` (a gap fill of zeros when source is null).
void put_line(const Placement& p, int64_t to, const uint8_t* source) {
    if (to < 0 || static_cast<uint64_t>(to) >= p.lines) return;
    uint8_t* line = reinterpret_cast<uint8_t*>(p.frame->data) + static_cast<uint64_t>(to) * p.pitch;
    if (!source) {
        std::memset(line, 0, p.pitch);
        return;
    }
    const int bytes = static_cast<int>(p.htotal * 2);
    if (p.layout == Layout::Linear) {
        std::memcpy(line, source, static_cast<size_t>(bytes));
    } else {
        xmmcpyColor(line, source, static_cast<int>(p.pitch), bytes);
        if (p.layout == Layout::SplitShaded)
            xmmcpyColorShading(line, p.offsets + static_cast<uint64_t>(to) * p.pitch / 2,
                               p.gains + static_cast<uint64_t>(to) * p.pitch / 2, static_cast<int>(p.pitch));
    }
    if (p.camera->bEdgeRepair) repair_columns(p, line);
}

void place_lines(const Placement& p, uint32_t index) {
    const tXMODE& x = p.field->mode;
    const KBMODE& m = x.mode;
    const int64_t fields = fields_of(m);
    const int64_t gap = std::max(p.camera->MinGap, 0);
    const int64_t top = m.VgapT == 0 ? int64_t{m.VblackT} : kNoGap;
    const int64_t bottom = m.VgapB == 0 ? int64_t{m.Vorigin} + x.dwOutLines : kNoGap;
    const int64_t origin = m.Vorigin;
    const bool repair = p.camera->bEdgeRepair != 0;
    int64_t o = (m.dwRDO & 3) == kRdoIl2Line ? 1 : 0;
    int64_t e = int64_t{index} * (o + 1);
    int64_t previous = -1;
    // Source lines the field holds: its line count, cut to what its buffer has room for.
    const uint64_t source_bytes = static_cast<uint64_t>(p.htotal) * 2;
    const uint64_t count = std::min<uint64_t>(x.dwFieldLines, field_pixel_room(*p.field) / source_bytes);
    const auto* source = reinterpret_cast<const uint8_t*>(p.field->data);
    const int64_t total = static_cast<int64_t>(p.lines);
    for (uint64_t s = 0; s < count && e < total; ++s, source += source_bytes) {
        // The camera sends no gap rows: MinGap rows stay free after the top black rows and the image.
        if (e >= top && previous < top) e += gap;
        if (e >= bottom && previous < bottom) e += gap;
        if (e >= top && e - gap < origin) put_line(p, e - gap, repair ? source : nullptr);
        if (e + gap >= bottom && e < bottom) put_line(p, e + gap, repair ? source : nullptr);
        put_line(p, e, source);
        previous = e;
        e += fields - o;
        o = -o;
    }
}

int merge(_CAMERA* camera, tFLW*& frame, FLD* field, Layout layout, const int16_t* offsets, const int16_t* gains) {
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
    const uint64_t pitch = frame_line_pitch(m.Htotal);
    const uint64_t need = sizeof(tFLW) + kFrameSlack + pitch * (held_lines(x) + 2);

    uint32_t index;
    {
        BitLockGuard lock(camera->dwFrameLock, kFrameLockBit, kFrameLockMs);
        if (!lock.held()) {
            TQ_LOG(5, "UpdateFrameBuffer: frame lock not had\n");
            return KV_ERR_TIMEOUT;
        }
        if (!grow_aligned_record(frame, need, kLineAlign, nullptr)) {
            TQ_LOG(5, "UpdateFrameBuffer: no memory for a frame of %llu bytes\n",
                   static_cast<unsigned long long>(need));
            return KV_ERR_NO_MEMORY;
        }
        const uint32_t number = static_cast<uint32_t>(field->frameNumber) % fields_of(m);
        if (number == 0)
            frame->lostPackets = static_cast<uint32_t>(field->lostPackets);
        else
            frame->lostPackets += static_cast<uint32_t>(field->lostPackets);
        field->lostPackets = 0;
        index = std::min<uint32_t>(number, 2);
        frame->currentField = static_cast<int32_t>(index);
        frame->pitch = static_cast<uint32_t>(pitch);
        frame->frameWord = field->frameNumber;
        frame->flags = field->flags;
        frame->packets = field->packets;
        frame->fields[index] = *field;
    }

    const Placement p{camera, frame, &frame->fields[index], layout, offsets, gains, m.Htotal, pitch, x.dwTotalLines};
    {
        FrameStores stores(pitch * x.dwTotalLines); // the line copies decide and fence as one frame
        place_lines(p, index);
    }
    camera->bLinearLayout = layout == Layout::Linear ? 1 : 0;
    return KV_SUCCESS;
}

uint16_t sample_at(const tFLW& frame, bool linear, uint64_t column, uint64_t line) {
    const auto* base = reinterpret_cast<const uint8_t*>(frame.data) + line * frame.pitch;
    const uint64_t byte = linear ? 2 * column : (column & 1) * (frame.pitch / 2) + 2 * (column / 2);
    uint16_t v;
    std::memcpy(&v, base + byte, 2);
    return v;
}

// A raw sample of the frame at a column and line of the whole readout: 0, or 11 outside it.
int read_raw(const _DEVICE* h, _CAMERA* camera, uint64_t column, uint64_t line, uint16_t* value) {
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!value || !f || !frame->data) return KV_ERR_INVALID_ARG;
    const KBMODE& m = f->mode.mode;
    if (m.Htotal <= 0 || column >= static_cast<uint64_t>(m.Htotal) || line >= f->mode.dwTotalLines ||
        2 * column + 2 > 2 * uint64_t{frame->pitch})
        return KV_ERR_INVALID_ARG;
    *value = sample_at(*frame, camera->bLinearLayout != 0, column, line);
    return KV_SUCCESS;
}

} // namespace

int kb_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Layout::Split, nullptr, nullptr);
}

int kb_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge(camera, frame, field, Layout::Linear, nullptr, nullptr);
}

int kb_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    return merge(camera, frame, field, Layout::SplitShaded, offsets, gains);
}

int kb_IsFrameComplete(_DEVICE* h, _CAMERA*) {
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return 0;
    const uint32_t fields = fields_of(f->mode.mode);
    return static_cast<uint32_t>(frame->currentField) % fields == fields - 1 ? 1 : 0;
}

int kb_GetFieldInfo(_DEVICE*, _CAMERA* camera, FIELDINFO* info) {
    if (!info) return KV_ERR_INVALID_ARG;
    FLD f;
    std::memcpy(&f, camera->fieldCopy, sizeof f);
    const tXMODE& x = f.mode;
    info->dwField = static_cast<uint32_t>(f.frameNumber);
    if (info->wVersion >= 1 && info->wSize >= 12) {
        uint32_t mode = x.dwModeIndex;
        const int32_t count = std::clamp(camera->ModeCnt, 0, kModeRecords);
        if (mode < static_cast<uint32_t>(kModeRecords) && (camera->modes[mode].dwRDO & kRdoAlternate))
            mode -= static_cast<uint32_t>(count);
        info->dwMode = mode;
    }
    if (info->wVersion >= 2 && info->wSize >= 20) {
        info->wOffsetX = static_cast<uint16_t>(x.dwRoiX);
        info->wOffsetY = static_cast<uint16_t>(x.dwRoiY);
        info->wWidth = static_cast<uint16_t>(x.dwRoiWidth);
        info->wHeight = static_cast<uint16_t>(x.dwRoiHeight);
    }
    if (info->wVersion >= 3 && info->wSize >= 28) {
        info->dwExposure = x.dwExposure;
        const uint32_t column = std::min<uint32_t>(camera->dwGainColumn, 3);
        info->fGain = static_cast<float>(x.dGain - x.mode.Gain[column]);
    }
    if (info->wVersion >= 4 && info->wSize >= 32) info->dwDirectUpdate = x.bDirectUpdate;
    return KV_SUCCESS;
}

int kb_GetRawPixel(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* value) {
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!value || !f) return KV_ERR_INVALID_ARG;
    const tXMODE& m = f->mode;
    if (x >= m.dwOutWidth || y >= m.dwOutLines) return KV_ERR_INVALID_ARG;
    // The frame's lines start at the region; its columns are whole sensor lines.
    const int64_t column = int64_t{x} + m.mode.Horigin + m.dwRoiX;
    const int64_t line = int64_t{y} + m.mode.Vorigin;
    if (column < 0 || line < 0) return KV_ERR_INVALID_ARG;
    return read_raw(h, camera, static_cast<uint64_t>(column), static_cast<uint64_t>(line), value);
}

int kb_GetRawPixelEx(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* value) {
    return read_raw(h, camera, x, y, value);
}

int kb_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means) {
    CameraLocal* local = camera_local_of(camera);
    const tFLW* frame = local ? local->current_frame : nullptr;
    if (!frame) return KV_ERR_NO_FRAME;
    return KB16MEAN(frame, x, y, width, height, means);
}
