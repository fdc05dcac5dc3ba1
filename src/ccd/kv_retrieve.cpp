// kv frame retrieval: the frame descriptions, the quarter-size plane, single samples and means, the processing
// pass and the bitmap of a kv frame record.
#include <algorithm>
#include <cstring>

#include "ccd/kv.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "imaging/kv_pass.h"
#include "imaging/means.h"

namespace {

constexpr uint32_t kModeMutexWaitMs = 1000;
constexpr uint64_t kPlaneAlign = 128;
constexpr uint32_t kBitmapBits = 8; // kv bitmaps always have 8 bits per channel

// The mode block a description reads, with the frame's line count.
struct Described {
    tKVBLOCK block;
    uint32_t lines;
    uint16_t* data;
};

// The frame record's geometry when a frame exists; else the block of the program that runs (a composed program
// that waits for its upload leaves the other half running), read under the mode mutex.
bool describe(_DEVICE* h, _CAMERA* camera, Described& out) {
    if (const tFLWKV* f = kv_frame(frame_of(h))) {
        out.block = f->geometry;
        out.lines = f->geometry.fieldLines;
        out.data = f->data;
        return true;
    }
    CameraLocal* local = camera_local(h);
    if (!local) return false;
    MutexGuard mode(local->mode_mutex, kModeMutexWaitMs);
    if (!mode.held()) return false;
    const tKVPROGRAM& p = camera->kv;
    const int half = p.bProgramReady ? 1 - (p.iNewHalf & 1) : std::atomic_ref<int32_t>(camera->kv.iRunHalf).load() & 1;
    out.block = p.KvBlock[half];
    out.lines = out.block.fieldLines * out.block.fieldCount;
    out.data = nullptr;
    return true;
}

void fill(KVGETFRAME* f, const Described& d) {
    f->pData = d.data;
    // Positions 1 to 19 are the block's words from its region offset on, in order.
    static_assert(offsetof(KVGETFRAME, dwFrame) - offsetof(KVGETFRAME, dwOffsetX) + 4 == 19 * 4);
    static_assert(offsetof(tKVBLOCK, fieldNumber) - offsetof(tKVBLOCK, roiX) + 4 == 19 * 4);
    std::memcpy(&f->dwOffsetX, &d.block.roiX, 19 * 4);
    f->dwLines = d.lines;
}

void extend(const _CAMERA* camera, KVGETFRAMEEX* f, const tKVBLOCK& b) {
    f->dwHorigin = static_cast<uint32_t>(camera->Horigin) + static_cast<uint32_t>(camera->Hdummy) +
                   static_cast<uint32_t>(camera->HblackRight) + b.roiX;
    // A block no mode request filled has no vertical binning: the origin reads 0.
    const uint32_t vertical = static_cast<uint32_t>(camera->Vorigin) * static_cast<uint32_t>(camera->Fields);
    f->dwVorigin = b.binY ? vertical / b.binY : 0;
}

// The sample at an index of the frame, when it lies in it: 0, or 11.
int sample(const tFLWKV& f, uint64_t index, uint16_t* out) {
    if (index >= uint64_t{f.geometry.lineLength} * f.geometry.fieldLines) return KV_ERR_INVALID_ARG;
    *out = f.data[index];
    return KV_SUCCESS;
}

} // namespace

int kv_RetrieveFrame(_DEVICE* h, _CAMERA* camera, KVGETFRAME* f) {
    if (!camera || !f) return KV_ERR_INVALID_ARG;
    Described d;
    if (!describe(h, camera, d)) return KV_ERR_TIMEOUT;
    fill(f, d);
    return KV_SUCCESS;
}

int kv_RetrieveFrameEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f) {
    if (!camera || !f) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    int rc = KV_SUCCESS;
    if (local && local->table.RetrieveFrame)
        rc = local->table.RetrieveFrame(h, camera, reinterpret_cast<KVGETFRAME*>(f));
    Described d;
    if (!describe(h, camera, d)) return KV_ERR_TIMEOUT;
    extend(camera, f, d.block);
    return rc;
}

int kv_RetrieveFrameBayerEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f) {
    if (!camera || !f) return KV_ERR_INVALID_ARG;
    Described d;
    if (!describe(h, camera, d)) return KV_ERR_TIMEOUT;
    fill(reinterpret_cast<KVGETFRAME*>(f), d);
    extend(camera, f, d.block);
    return KV_SUCCESS;
}

int kv_RetrieveFramePlaneEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* f, uint32_t) {
    if (!camera || !f) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    const tFLWKV* frame = kv_frame(frame_of(h));
    if (!local || !frame || !frame->data) return KV_ERR_NO_FRAME;
    const tKVBLOCK& g = frame->geometry;
    const uint64_t half = g.lineLength / 2, plane_lines = g.fieldLines / 2;
    const uint64_t needed = sizeof(tFLW) + kPlaneAlign - 1 + uint64_t{g.lineLength} * g.fieldLines / 2;
    if (!grow_aligned_record(local->plane_buffer, needed, kPlaneAlign, nullptr)) {
        TQ_LOG(5, "RetrieveFramePlaneEx: no memory for a plane of %llu bytes\n",
               static_cast<unsigned long long>(needed));
        return KV_ERR_NO_MEMORY;
    }
    uint16_t* plane = local->plane_buffer->data;
    // Every plane holds the even columns of the even lines: the kv frame's output mosaic is 0.
    for (uint64_t i = 0; i < plane_lines; ++i)
        std::memcpy(plane + i * half, frame->data + 2 * i * g.lineLength, static_cast<size_t>(half * 2));
    Described d{g, g.fieldLines, plane};
    fill(reinterpret_cast<KVGETFRAME*>(f), d);
    f->dwOffsetX = 0;
    f->dwWidth = g.roiWidth / 2;
    f->dwOffsetY = 0;
    f->dwHeight = g.fieldLines / 2;
    f->dwFamilyValue = 0;
    f->dwPitch = g.lineLength / 2;
    f->dwFirstLine = 0;
    f->dwLines = g.fieldLines / 2;
    return KV_SUCCESS;
}

int kv_GetRawPixel(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* out) {
    const tFLWKV* f = kv_frame(frame_of(h));
    if (!camera || !out || !f || !f->data) return KV_ERR_INVALID_ARG;
    const tKVBLOCK& g = f->geometry;
    if (x >= g.roiWidth || y >= g.roiHeight || g.hDivisor == 0) return KV_ERR_INVALID_ARG;
    const uint64_t X = uint64_t{x} + static_cast<uint32_t>(camera->Horigin) + static_cast<uint32_t>(camera->Hdummy) +
                       static_cast<uint32_t>(camera->HblackRight) + g.roiX;
    const uint64_t index = (X % 2) * (g.lineLength / 2) + X * g.binX / g.hDivisor / 2 + uint64_t{y} * g.lineLength;
    // With horizontal binning the region's last samples can lie past the frame.
    return sample(*f, index, out);
}

int kv_GetRawPixelEx(_DEVICE* h, _CAMERA*, uint32_t x, uint32_t y, uint16_t* out) {
    const tFLWKV* f = kv_frame(frame_of(h));
    if (!out || !f || !f->data) return KV_ERR_INVALID_ARG;
    const tKVBLOCK& g = f->geometry;
    if (g.binX == 0 || g.hDivisor == 0) return KV_ERR_INVALID_ARG;
    if (x >= g.lineLength / g.binX || y >= g.fieldLines) return KV_ERR_INVALID_ARG;
    const uint64_t index =
        (x % 2 ? g.lineLength / 2 : 0) + uint64_t{x} * g.binX / g.hDivisor / 2 + uint64_t{y} * g.lineLength;
    return sample(*f, index, out);
}

int kv_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* out) {
    CameraLocal* local = camera ? camera_local_of(camera) : nullptr;
    const tFLWKV* f = local ? kv_frame(local->current_frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    return M16MEAN(f, x, y, width, height, out) ? KV_SUCCESS : KV_ERR_INVALID_ARG;
}

int kv_ProcessFrame(_DEVICE* h, _CAMERA* camera) {
    CameraLocal* local = camera_local(h);
    tFLWKV* f = kv_frame(frame_of(h));
    if (!camera || !local || !f) return KV_ERR_NO_FRAME;
    if (camera->bLinearLayout) return KV_ERR_RAW_FRAME; // merged by the Bayer update: raw mosaic data
    const KVFILTER filter = camera->filter;             // read once: an update lands in the next pass
    // Measured again before every pass, as the merge did: a shading pass or a refresh may have changed the frame.
    kv_measure_border(f);
    if (f->geometry.hDivisor == 0) {
        TQ_LOG(3, "ProcessFrame: frame without horizontal divisor\n");
        return KV_ERR_INVALID_ARG;
    }
    const uint32_t black = camera->ceBlack, white = camera->ceWhite;
    FrameProcessing processing(h); // the pass runs without the camera's lock
    return kv_convert(filter, black, white, f, local->processed_frame, true);
}

int kv_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bm, KVGETBITMAPOPT* opt) {
    if (!camera || !bm || !opt) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    const CWKV* cw = local ? static_cast<const CWKV*>(local->processed_frame) : nullptr;
    if (!cw) return KV_ERR_NO_FRAME;
    camera->filter.bits = kBitmapBits;
    const tKVBLOCK& g = cw->geometry;
    // A block no mode request filled: no window can be placed.
    if (g.hDivisor == 0 || g.binY == 0 || g.binYOut == 0) return KV_ERR_INVALID_ARG;
    const tKvOrigin origin{static_cast<uint32_t>(camera->Horigin) + static_cast<uint32_t>(camera->Hdummy) +
                               static_cast<uint32_t>(camera->HblackRight),
                           static_cast<uint32_t>(camera->Vorigin) * static_cast<uint32_t>(camera->Fields)};
    FrameProcessing processing(h); // the stage runs without the camera's lock
    return kv_window_bitmap(*bm, *opt, cw, origin, static_cast<int>(kBitmapBits), opt->dwScale, 1);
}

int kv_RetrieveBitmapDn(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bm, KVGETBITMAPOPT* opt, NOISE_PARAMS*) {
    return kv_RetrieveBitmapAdv(h, camera, bm, opt);
}

int kv_GetCurrentModeDescriptorEx(_DEVICE*, _CAMERA*, KVMODEX*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kv_GetTimestamp(_DEVICE*, _CAMERA*, uint32_t*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
