// kb frame retrieval and output: frame descriptions, one Bayer plane, the processing pass and the bitmaps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ccd/kb.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "imaging/bitmap_output.h"
#include "imaging/process_frame.h"

namespace {

constexpr uint32_t kRdo8Bit = 0x08;
constexpr uint64_t kPlaneSlack = 256; // alignment of the plane's first line and room after its last
constexpr uint64_t kLineAlign = 128;

void describe(const tFLW& frame, const FLD& f, KVGETFRAME& out) {
    const tXMODE& x = f.mode;
    const KBMODE& m = x.mode;
    out.pData = frame.data;
    out.dwOffsetX = x.dwRoiX;
    out.dwWidth = x.dwRoiWidth;
    out.dwOffsetY = x.dwRoiY;
    out.dwHeight = x.dwRoiHeight;
    out.dwBinX = m.dwBinX;
    out.dwBinY = m.dwBinY;
    out.dwFields = m.dwFields;
    out.dwBitDepth = x.dwBitDepth;
    out.dwMosaic = m.kvMosaic;
    out.dwRDO = m.dwRDO;
    out.dwFamilyValue = x.dwOutX;
    out.dwPitch = frame.pitch / 2;
    out.dwFirstLine = x.dwOutY;
    out.dwLines = x.dwTotalLines;
    out.dwBinX2 = m.dwBinX;
    out.dwSwBinY = m.swBinY;
    out.dwBits = x.dwEffBitDepth;
    out.dwMosaic2 = m.kvMosaic;
    out.dwFrame = static_cast<uint32_t>(frame.frameWord);
}

void put_first_part(KVGETFRAMEEX& ex, const KVGETFRAME& plain) {
    constexpr size_t kShared = offsetof(KVGETFRAME, dwFrame) + sizeof(uint32_t);
    static_assert(offsetof(KVGETFRAMEEX, dwFrame) == offsetof(KVGETFRAME, dwFrame));
    std::memcpy(&ex, &plain, kShared);
}

// Byte offset of a plane's first sample in a split-layout frame by mosaic code.
uint64_t plane_offset(uint32_t mosaic, uint32_t plane, uint64_t pitch) {
    const uint64_t rggb[4] = {0, pitch / 2, pitch, 3 * pitch / 2};
    const uint64_t bggr[4] = {3 * pitch / 2, pitch, pitch / 2, 0};
    if (mosaic == KVM_RGGB) return rggb[plane & 3];
    if (mosaic == KVM_BGGR) return bggr[plane & 3];
    return 0;
}

// Where the region starts in the frame buffer, as the bitmap's window is cut: the frame's lines hold the mode's
// whole lines, the region at its offset from the mode's origin, except on a camera driven by the sensor
// abstraction layer (`lines_hold_region`), whose lines hold the region alone.
uint32_t region_column(const tXMODE& x, bool lines_hold_region) {
    return static_cast<uint32_t>(x.mode.Horigin) + (lines_hold_region ? 0 : x.dwRoiX);
}

// The region's origin in the buffer for the frame descriptions, so that what reads a frame by its description
// (the automatic controls) reads the pixels the bitmap shows.
void put_region_origin(const _CAMERA* camera, const tXMODE& x, KVGETFRAMEEX& out) {
    out.dwHorigin = region_column(x, camera && camera->sal.handlers_set != 0);
    out.dwVorigin = static_cast<uint32_t>(x.mode.Vorigin);
}

int retrieve_bitmap(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options, bool dn,
                    KbBitmapWindow window = nullptr) {
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    const CW* cw = local ? static_cast<const CW*>(local->processed_frame) : nullptr;
    if (!cw) return KV_ERR_NO_FRAME;
    const FLD* f = current_field(*cw);
    if (!f) return KV_ERR_INVALID_ARG;
    const tXMODE& x = f->mode;
    const KBMODE& m = x.mode;

    KVGETBITMAP work = *bitmap;
    work.dwScale = 1;
    work.dwFactorX = m.swBinX;
    work.dwFactorY = m.swBinY;
    // A camera driven by the sensor abstraction layer reads its window straight from the sensor.
    const bool sal = !dn && camera->sal.handlers_set != 0;
    uint32_t width, height;
    if (options->dwFullFrame) {
        work.dwOffsetX = work.dwOffsetY = 0;
        width = sal ? x.dwOutWidth : static_cast<uint32_t>(std::max(m.Htotal, 0));
        height = sal ? x.dwOutLines : static_cast<uint32_t>(std::max(m.Vtotal, 0));
    } else {
        work.dwOffsetX = region_column(x, sal);
        work.dwOffsetY = static_cast<uint32_t>(m.Vorigin);
        if (window) window(x, work);
        width = x.dwRoiWidth;
        height = x.dwRoiHeight;
    }
    // The window above is the family's own: the stage's full-frame option is not applied again.
    KVGETBITMAPOPT stage = *options;
    stage.dwFullFrame = 0;
    // The stage works on a copy, so a refused request leaves the caller's bitmap (and its buffer) as it was. The
    // camera's settings are read here, under its lock; the stage runs without it.
    const uint32_t bits = camera->filter.bits, format = camera->filter.format;
    const int32_t bitmap_format = dn ? 0 : camera->iBitmapFormat;
    void* replaced = nullptr;
    int rc;
    {
        FrameProcessing processing(h);
        rc = kb_bitmap(work, stage, cw, bits, format, bitmap_format, width, height, &replaced, &local->bitmap_reserve);
    }
    if (rc) return rc;
    free(replaced);
    *bitmap = work;
    bitmap->dwMode = m.dwFields;
    local->bitmap_bytes_per_pixel = work.dwBytesPerPixel; // what the next mode change sizes a bitmap by
    return KV_SUCCESS;
}

} // namespace

int kb_RetrieveFrame(_DEVICE* h, _CAMERA*, KVGETFRAME* out) {
    if (!out) return KV_ERR_INVALID_ARG;
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    describe(*frame, *f, *out);
    return KV_SUCCESS;
}

int kb_RetrieveFrameEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* out) {
    if (!out) return KV_ERR_INVALID_ARG;
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    int result = KV_SUCCESS;
    CameraFtbl* table = family_table(h);
    if (table && table->RetrieveFrame) {
        KVGETFRAME plain{};
        std::memcpy(&plain, out, offsetof(KVGETFRAME, dwFrame) + sizeof(uint32_t));
        result = table->RetrieveFrame(h, camera, &plain);
        put_first_part(*out, plain);
    }
    put_region_origin(camera, f->mode, *out);
    return result;
}

int kb_RetrieveFrameBayerEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* out) {
    if (!out) return KV_ERR_INVALID_ARG;
    const tFLW* frame = frame_of(h);
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    KVGETFRAME plain;
    describe(*frame, *f, plain);
    // 8-bit samples: the pitch is counted in bytes.
    if (f->mode.mode.dwRDO & kRdo8Bit) plain.dwPitch = frame->pitch;
    put_first_part(*out, plain);
    put_region_origin(camera, f->mode, *out);
    return KV_SUCCESS;
}

int kb_RetrieveFramePlaneEx(_DEVICE* h, _CAMERA*, KVGETFRAMEEX* out, uint32_t plane) {
    if (!out || plane > 3) return KV_ERR_INVALID_ARG;
    CameraLocal* local = camera_local(h);
    const tFLW* frame = local ? local->current_frame : nullptr;
    const FLD* f = frame ? current_field(*frame) : nullptr;
    if (!f) return KV_ERR_NO_FRAME;
    const uint64_t pitch = frame->pitch;
    const uint64_t lines = f->mode.dwTotalLines;
    const uint64_t held = std::max<uint64_t>(f->mode.mode.Vtotal > 0 ? f->mode.mode.Vtotal : 0, lines);
    const uint64_t need = sizeof(tFLW) + kPlaneSlack + pitch * (held + 2) / 4;
    tFLW*& buffer = local->plane_buffer;
    if (!grow_aligned_record(buffer, need, kLineAlign, nullptr)) {
        TQ_LOG(5, "RetrieveFramePlaneEx: no memory for a plane of %llu bytes\n", static_cast<unsigned long long>(need));
        return KV_ERR_NO_MEMORY;
    }
    KVGETFRAME plain;
    describe(*frame, *f, plain);
    plain.pData = buffer->data;
    plain.dwOffsetX = plain.dwOffsetY = 0;
    plain.dwWidth = plain.dwPitch = static_cast<uint32_t>(pitch / 4);
    plain.dwHeight = plain.dwLines = static_cast<uint32_t>(lines / 2);
    put_first_part(*out, plain);

    const auto* source =
        reinterpret_cast<const uint8_t*>(frame->data) + plane_offset(f->mode.mode.kvMosaic, plane, pitch);
    auto* dest = reinterpret_cast<uint8_t*>(buffer->data);
    for (uint64_t i = 0; i < lines / 2; ++i)
        std::memcpy(dest + i * (pitch / 2), source + i * 2 * pitch, pitch / 2);
    return KV_SUCCESS;
}

int kb_ProcessFrame(_DEVICE* h, _CAMERA* camera) {
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    tFLW* frame = local->current_frame;
    if (!frame) return KV_ERR_NO_FRAME;
    if (camera->bLinearLayout) return KV_ERR_RAW_FRAME;
    // Measured again: bad-pixel correction and averaging change the frame after the merge measured it.
    kb_DarkSideInfo(h, camera, frame);
    // The settings are read under the camera's lock; the pass runs without it, and a write meanwhile applies to the
    // next frame.
    const KVFILTER filter = camera->filter;
    const uint32_t black = camera->ceBlack, white = camera->ceWhite;
    int rc;
    {
        FrameProcessing processing(h);
        rc = process_kb_layout(filter, black, white, frame, local->processed_frame, 0, &local->frame_reserve);
    }
    if (rc == KV_SUCCESS && local->processed_frame) {
        const CW* cw = static_cast<const CW*>(local->processed_frame);
        local->processed_width = static_cast<uint32_t>(std::max(cw->width, 0));
        local->processed_lines = static_cast<uint32_t>(std::max(cw->lines, 0));
    }
    return rc;
}

int kb_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options) {
    return retrieve_bitmap(h, camera, bitmap, options, false);
}

int kb_RetrieveBitmapWindow(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options,
                            KbBitmapWindow window) {
    return retrieve_bitmap(h, camera, bitmap, options, false, window);
}

int kb_RetrieveBitmapDn(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS*) {
    return retrieve_bitmap(h, camera, bitmap, options, true);
}
