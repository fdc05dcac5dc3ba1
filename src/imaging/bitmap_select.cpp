// Which writer serves a bitmap request, the completion of kb-layout bitmaps, and the whole bitmap stage.
#include "imaging/bitmap_output.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kGreyForm = 2; // bytes per processed-frame pixel
constexpr uint32_t kColourForm = 8;

// Logs the refused value and returns the error itself, so a selector can refuse a request in a
// single return statement.
int no_writer(const char* why, long long value) {
    TQ_LOG(3, "RetrieveBitmap: no writer for %s %lld\n", why, value);
    return KV_ERR_INVALID_ARG;
}

// Frame-information entries of a kb bitmap and the dark-statistics value each takes: 0 the black level,
// 1 the dark mean, 2 the dark noise, 3 the black noise.
constexpr int kCompletion[20] = {1, 0, 0, 0, 0, 0, 2, 3, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};

} // namespace

// Narrows the request step by step: frame form, sample depth, grey, format, then bitmap layout.
// `out` is written only on success. Its byte count is for a whole output pixel, so 16-bit BGR
// gives 3 * 2 = 6.
int kb_select_bitmap(const KVGETBITMAPOPT& opt, const CW* cw, int bits, uint32_t format, int32_t bitmap_format,
                     tKbBitmapChoice& out) {
    if (!cw) return KV_ERR_NO_FRAME;
    const FLD* f = current_field(*cw);
    // With no current field the form is 0, which the next check refuses.
    const uint32_t form = f ? f->dwOutBytesPerPixel : 0;
    if (form != kGreyForm && form != kColourForm) return no_writer("processed-frame form", form);
    if (bits != 8 && bits != 16) return no_writer("bits per channel", bits);
    const bool b16 = bits == 16;
    const uint32_t bytes = static_cast<uint32_t>(bits) / 8;
    // Grey output from a grey processed frame, or the raw mosaic of format 3.
    auto mono = [&]() -> int {
        if (form != kGreyForm) return no_writer("a colour processed frame as grey", format);
        out = {b16 ? KB16BWBMP16 : KB16BWBMP8, bytes};
        return 0;
    };
    // Grey is decided before `format` and `bitmap_format` are looked at, so neither can refuse a
    // grey request.
    if (opt.dwGrey) {
        if (form == kGreyForm) return mono();
        // A grey image of a colour frame is its luminance: the first sample alone is the blue channel.
        out = {b16 ? CR64Y16 : CR64Y8, bytes};
        return 0;
    }
    if (format == 3) return mono();
    // Formats 0, 1 and 2 all continue to the colour layouts below.
    if (format > 3) return no_writer("format", format);
    if (form != kColourForm) return no_writer("a grey processed frame as colour", format);
    switch (bitmap_format) {
    case 2:
        out = {b16 ? CR64BGR48PL : CR64BGR24PL, 3 * bytes};
        return 0;
    case 1:
        out = {b16 ? CR64BGR48 : CR64BGR24, 3 * bytes};
        return 0;
    case 0:
        out = {b16 ? CR64BGRA64 : CR64BGRA32, 4 * bytes};
        return 0;
    default:
        return no_writer("bitmap format", bitmap_format);
    }
}

// Rotation is decided first because its writers are separate: they read colour frames only and
// write 8-bit samples only.
int kv_select_bitmap(const KVGETBITMAPOPT& opt, const CWKV* cw, int bits, tKvBitmapChoice& out) {
    if (!cw) return KV_ERR_NO_FRAME;
    const uint32_t form = cw->geometry.outBits;
    if (form != kKvGreyPixelWord && form != kKvColourPixelWord) return no_writer("processed-frame form", form);
    if (bits != 8 && bits != 16) return no_writer("bits per channel", bits);
    const bool colour = form == kKvColourPixelWord;
    if (opt.dwRotate) {
        if (bits != 8) return no_writer("rotated bits per channel", bits);
        if (!colour) return no_writer("a rotated grey processed frame", form);
        // The 4 is provisional for the grey writer: kv_bitmap replaces it with the caller's
        // `grey_bytes`.
        out = {opt.dwGrey ? C64BW8_90 : C64BGRA32_90, 4, true};
        return 0;
    }
    if (opt.dwGrey) {
        if (!colour) {
            out = bits == 16 ? tKvBitmapChoice{M16BWBMP16, 2, false} : tKvBitmapChoice{M16BWBMP8, 1, false};
            return 0;
        }
        // Grey from a colour frame exists in 8 bits only; 16-bit grey needs a grey processed
        // frame.
        if (bits != 8) return no_writer("grey bits per channel", bits);
        out = {C64BW8, 4, false};
        return 0;
    }
    if (!colour) return no_writer("a grey processed frame as colour", form);
    out = bits == 16 ? tKvBitmapChoice{C64BGRA64, 8, false} : tKvBitmapChoice{C64BGRA32, 4, false};
    return 0;
}

// Must run after the writer, because it replaces the frame number and any information entries the
// writer stored. Entry 6, for example, maps to 2 and so receives darkStats[2], the dark noise.
int kb_complete_bitmap(KVGETBITMAP& bm, const CW* cw) {
    if (!cw) return KV_ERR_NO_FRAME;
    bm.dwFrame = static_cast<uint32_t>(cw->frameWord);
    for (int e = 0; e < 20; ++e)
        bm.info[e] = cw->darkStats[kCompletion[e]];
    return 0;
}

int kb_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CW* cw, int bits, uint32_t format,
              int32_t bitmap_format, uint32_t width, uint32_t height, void** replaced, tBlockReserve* reserve) {
    tKbBitmapChoice choice;
    // Selection comes first: it rejects a null `cw` before the fields below are read, it supplies
    // the pixel size for the buffer check, and a refusal leaves `bm` untouched.
    if (int rc = kb_select_bitmap(opt, cw, bits, format, bitmap_format, choice)) return rc;
    if (opt.dwFullFrame) {
        bm.dwOffsetX = bm.dwOffsetY = 0;
        width = static_cast<uint32_t>(cw->width);
        height = static_cast<uint32_t>(cw->lines);
    }
    // The writers take the buffer, stride and line count from `bm` and do nothing without a
    // buffer, so this check has to come before the call.
    if (int rc = kbchkBM(bm, cw, width, height, choice.bytesPerPixel, replaced, reserve)) return rc;
    choice.writer(&bm, cw);
    return kb_complete_bitmap(bm, cw);
}

int kv_bitmap(KVGETBITMAP& bm, const KVGETBITMAPOPT& opt, const CWKV* cw, int bits, uint32_t width, uint32_t height,
              uint32_t grey_bytes) {
    tKvBitmapChoice choice;
    if (int rc = kv_select_bitmap(opt, cw, bits, choice)) return rc;
    // Must precede the buffer check, which takes this size. The comparison covers both grey
    // writers for colour frames; M16BWBMP8 and M16BWBMP16 keep the size from the selection.
    if (choice.writer == C64BW8 || choice.writer == C64BW8_90) choice.bytesPerPixel = grey_bytes;
    if (opt.dwFullFrame) {
        bm.dwOffsetX = bm.dwOffsetY = 0;
        width = cw->geometry.lineLength;
        height = cw->geometry.fieldLines;
    }
    // For a full frame both checks receive the frame's own orientation, unswapped. The transposed
    // writers then read the bitmap's width as a number of window lines and its height as a number
    // of window columns.
    const int rc = choice.transposed ? chkBM_90Raw(bm, cw, width, height, choice.bytesPerPixel)
                                     : chkBMRaw(bm, cw, width, height, choice.bytesPerPixel);
    if (rc) return rc;
    choice.writer(&bm, cw);
    // No completion step follows as in kb_bitmap; the kv writers that fill the frame information
    // copy it from `cw` themselves.
    return 0;
}
