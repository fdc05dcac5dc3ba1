// kb frame assembly: the kb merges (interleaved fields, kb's edge-repair rule) over the shared line placement,
// the frame-complete test, and the readers of the frame and of the consumed field.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "core/context.h"
#include "core/line_placement.h"
#include "imaging/means.h"
#include "tqcam/kernels.h"

namespace {

constexpr uint32_t kRdoAlternate = 0x10;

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

// The left pair is repaired when the image starts inside the left gap columns, the right one when the image
// and its right gap reach past the sensor's active columns.
EdgePairs kb_edges(const _CAMERA& camera, const KBMODE& m) {
    EdgePairs e;
    if (int64_t{m.Hshift} < int64_t{m.HW_BinX} * m.HgapL) e.left = m.Horigin / 2;
    const uint32_t reach =
        static_cast<uint32_t>(m.HW_BinX) * (m.dwCx + static_cast<uint32_t>(std::min(m.HgapR, camera.MinGap))) +
        static_cast<uint32_t>(m.Hshift);
    if (reach > static_cast<uint32_t>(camera.Hactive))
        e.right = static_cast<uint32_t>(m.Horigin + static_cast<int32_t>(m.dwCx)) / 2;
    return e;
}

// kb fields interleave into the frame by their index.
int kb_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge_field(camera, frame, field, {.layout = LineLayout::Split, .interleave = true, .edges = kb_edges});
}

int kb_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field) {
    return merge_field(camera, frame, field, {.layout = LineLayout::Linear, .interleave = true, .edges = kb_edges});
}

int kb_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains) {
    return merge_field(
        camera, frame, field,
        {.layout = LineLayout::SplitShaded, .offsets = offsets, .gains = gains, .interleave = true, .edges = kb_edges});
}

int kb_IsFrameComplete(_DEVICE* h, _CAMERA*) {
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return 0;
    const uint32_t fields = fields_per_frame(f->mode.mode);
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
