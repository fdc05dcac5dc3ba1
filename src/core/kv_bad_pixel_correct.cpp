// Bad-pixel correction entry points of the current frame: each family's mapping from sensor coordinates to frame
// elements (kb, kv, kf, kd).
#include <algorithm>
#include <initializer_list>

#include "core/bad_pixel_list.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/frame_processing.h"
#include "imaging/bad_pixels.h"
#include "platform/platform.h"
#include "records/family.h"
#include "records/frame.h"

namespace {

constexpr uint32_t kRdoEightBit = 0x08;
constexpr uint32_t kRdoSecondBank = 0x10;

using Target = tBadPixelTarget;

// Binning and skip factors come from timing texts, which may be outside input: 0 counts as 1, said once a
// call.
class Factors {
  public:
    explicit Factors(const char* who) : who_(who) {}
    int64_t operator()(int64_t value, const char* name) {
        if (value != 0) return value;
        if (!logged_) TQ_LOG(3, "%s: %s of 0 taken as 1\n", who_, name);
        logged_ = true;
        return 1;
    }

  private:
    const char* who_;
    bool logged_ = false;
};

// The same value with the parity of p (bit 0 of both, two's complement for negative values).
int64_t with_parity(int64_t value, int64_t p) {
    return (value & ~int64_t{1}) | (p & 1);
}

// Attachment, list and frame of one correction call.
class Correction {
  public:
    // families: the model families whose frames this correction's layout describes (the families that share
    // its table).
    Correction(void* handle, const BADPIXELSTATISTICS* list, std::initializer_list<int32_t> families)
        : guard_(handle, 1) {
        for (int32_t f : families) families_ |= 1u << f;
        if (!guard_) return;
        local_ = camera_local(static_cast<_DEVICE*>(handle));
        if (!local_) return;
        // The correction writes the frame that an image in processing on another thread still reads.
        wait_frame_path_idle(static_cast<_DEVICE*>(handle));
        records_ = bad_pixel_records(guard_.get(), local_, list);
    }
    // 0, or why nothing can be corrected.
    int status() const {
        if (!guard_ || !local_) return KV_ERR_NO_CONTEXT;
        // Each family maps list positions into its own frame record: another family's frame is not read.
        const int32_t family = camera().iModelFamily;
        if (family < 0 || family >= 32 || !(families_ & (1u << family))) {
            TQ_LOG(3, "bad-pixel correction: the camera's frames are another family's\n");
            return KV_ERR_NOT_SUPPORTED;
        }
        if (!records_.records || records_.count == 0) return KV_ERR_INVALID_ARG;
        if (!local_->current_frame || !local_->current_frame->data) return KV_ERR_INVALID_ARG;
        return KV_SUCCESS;
    }
    // status() for a kb-layout frame, which the record of its current field must describe.
    int kb_layout_status(const tXMODE*& mode) const {
        if (int rc = status()) return rc;
        const FLD* field = current_field(frame());
        if (!field) return KV_ERR_INVALID_ARG;
        mode = &field->mode;
        return KV_SUCCESS;
    }
    _CAMERA& camera() const { return *guard_.get(); }
    tFLW& frame() const { return *local_->current_frame; }

    // Every listed pixel that maps into the frame becomes the mean of its correction pixels inside it.
    template <typename Map> int run(const Target& t, Map map) const {
        correct_listed_pixels(records_.records, records_.count, t, map);
        return KV_SUCCESS;
    }

  private:
    ContextGuard guard_;
    uint32_t families_ = 0; // bit per family
    CameraLocal* local_ = nullptr;
    tBadPixelRecords records_;
};

// A frame of the kb layout: lines of the mode's whole width, the image from the mode's origin. The kb and kf
// frames hold the request's output lines of the mode's width; a kd frame (through the sensor abstraction layer)
// holds the region alone. Below the image lie the gap, black and dummy lines and the frame's spare lines.
Target kb_layout_target(const Correction& k, const tXMODE& xm, bool eight_bit, bool region_lines) {
    Target t;
    t.data = k.frame().data;
    t.width = eight_bit ? k.frame().pitch : k.frame().pitch / 2;
    t.height = xm.dwTotalLines;
    t.linear = k.camera().bLinearLayout != 0;
    t.eight_bit = eight_bit;
    t.image_column = xm.mode.Horigin;
    t.image_row = xm.mode.Vorigin;
    t.image_columns = region_lines ? xm.dwRoiWidth : xm.dwOutWidth;
    t.image_rows = region_lines ? xm.dwRoiHeight : xm.dwOutLines;
    // A sensor that flips (kf, kd on the EV76C5x0) mirrors the frame: the list's pixels lie at their mirrored places.
    t.mirror_columns = xm.wMirrorColumns;
    t.mirror_rows = xm.wMirrorLines;
    return t;
}

} // namespace

int correct_merged_frame(KvAttach& a) {
    const tBadPixelRecords own = bad_pixel_records(a.cam(), &a.local(), nullptr);
    if (own.records && own.count > 0) return call_entry(a.table().CorrectBadPixels, a.dev(), nullptr);
    if (!a.local().said_no_list_to_correct) {
        a.local().said_no_list_to_correct = true;
        TQ_LOG(4, "Bad-pixel correction is on, but the camera has no bad-pixel list: images are not corrected\n");
    }
    return KV_SUCCESS;
}

extern "C" {

// kf: the mode's binning, rows counted from the window's first row.
TQ_API int kf_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    Correction k(handle, list, {kFamilyKF, kFamilyKH});
    const tXMODE* xm = nullptr;
    if (int rc = k.kb_layout_status(xm)) return rc;
    Factors factor("kf_CorrectBadPixels");
    const int64_t bin_x = factor(xm->mode.dwBinX, "horizontal binning");
    const int64_t bin_y = factor(xm->mode.dwBinY, "vertical binning");
    const int64_t first_row = xm->dwOutY;
    return k.run(kb_layout_target(k, *xm, false, false), [&](int64_t x, int64_t y, int64_t& c, int64_t& r) {
        c = x / bin_x;
        r = y / bin_y - first_row;
    });
}

// kb: hardware binning with the sync position of the bank mode, dark and gap rows of the field, and the
// Bayer parity of the sensor position.
TQ_API int kb_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    Correction k(handle, list, {kFamilyKB, kFamilyKG});
    const tXMODE* xm = nullptr;
    if (int rc = k.kb_layout_status(xm)) return rc;
    const _CAMERA& cam = k.camera();
    const KBMODE& f = xm->mode;
    // A few kb models' list positions refer to mode record 0; all others refer to mode record 1.
    const bool bank_zero = model_has(cam.dwModelCode, kBadPixelsOnModeZero);
    const KBMODE& bank = cam.modes[bank_zero ? 0 : 1];
    Factors factor("kb_CorrectBadPixels");
    const int64_t bin_x = factor(f.HW_BinX, "HW_BinX");
    const int64_t bin_y = factor(f.HW_BinY, "HW_BinY");
    const int64_t e = (f.HW_Aux & 2) ? 4 : 3;
    const bool colour = f.kvMosaic != 0;
    const int64_t fields = colour ? f.dwFields : 1;
    const int64_t dark_rows = std::max<int64_t>(cam.MinGap, f.VgapT) + f.VblackT;
    const bool window = xm->dwOutX != 0 || xm->dwOutY != 0 || xm->dwOutWidth != f.dwCx || xm->dwOutLines != f.dwCy;
    const int64_t window_row = window ? xm->dwOutY : 0;
    const int64_t ox = cam.bActiveArea ? cam.Horigin : 0;
    const int64_t oy = cam.bActiveArea ? cam.Vorigin : 0;
    return k.run(kb_layout_target(k, *xm, false, false), [&](int64_t x, int64_t y, int64_t& c, int64_t& r) {
        const int64_t X = x + ox, Y = y + oy;
        c = (X + bank.SynPos - f.SynPos - e * (bin_x - 1)) / bin_x;
        r = f.Vorigin + (Y + fields * (int64_t{bank.Vskip} - f.Vskip)) / bin_y - dark_rows;
        if (colour) {
            c = with_parity(c, X);
            r = with_parity(r, Y);
        }
        r -= window_row;
    });
}

// kd: hardware binning inside the sensor window, plus the mode's origin for active-area lists; a second-bank
// (borderless) mode counts from the first active row and column.
TQ_API int kd_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    Correction k(handle, list, {kFamilyKD});
    const tXMODE* xm = nullptr;
    if (int rc = k.kb_layout_status(xm)) return rc;
    const _CAMERA& cam = k.camera();
    const KBMODE& f = xm->mode;
    const bool second_bank = (f.dwRDO & kRdoSecondBank) != 0;
    const bool eight_bit = (f.dwRDO & (kRdoEightBit | kRdoSecondBank)) == (kRdoEightBit | kRdoSecondBank);
    Factors factor("kd_CorrectBadPixels");
    const int64_t bin_x = factor(f.HW_BinX, "HW_BinX");
    const int64_t bin_y = factor(f.HW_BinY, "HW_BinY");
    int64_t ox = 0, oy = 0;
    if (cam.bActiveArea) {
        const KBMODE* origin = &f;
        if (alt_mode_bank(&cam)) {
            const int64_t index = int64_t{cam.dwModeIndex} - cam.iModeBankStart;
            if (index >= 0 && index < kModeRecords) origin = &cam.modes[index];
        }
        ox = origin->Horigin;
        oy = origin->Vorigin;
    }
    const int64_t column_offset = int64_t{xm->dwOutX} + (second_bank ? f.HactvStart : 0);
    const int64_t row_offset = second_bank
                                   ? int64_t{f.VactvStart} + xm->dwOutY
                                   : std::max<int64_t>(cam.MinGap, f.VgapT) + f.VblackT + xm->dwOutY - f.Vorigin;
    return k.run(kb_layout_target(k, *xm, eight_bit, true), [&](int64_t x, int64_t y, int64_t& c, int64_t& r) {
        c = x / bin_x - column_offset + ox;
        r = y / bin_y - row_offset + oy;
    });
}

// kv: columns as listed; rows by the mode's vertical factor, counted from the window's (even) first row in
// every field, keeping the row's parity.
TQ_API int kv_CorrectBadPixels(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    Correction k(handle, list, {kFamilyKV});
    if (int rc = k.status()) return rc;
    // The kv frame record shares the kb record's size and pixel pointer; the family keeps this one.
    const tFLWKV& frame = *reinterpret_cast<const tFLWKV*>(&k.frame());
    const tKVBLOCK& g = frame.geometry;
    KVMODE descriptor{};
    if (kvGetModeDescriptor(handle, g.mode, &descriptor) != KV_SUCCESS) descriptor.dwBinY = 0;
    Factors factor("kv_CorrectBadPixels");
    const int64_t v = factor(descriptor.dwBinY, "vertical factor");
    const int64_t first_row = (g.roiX != 0 || g.roiY != 0) ? int64_t{k.camera().Fields} * (g.roiY & ~1u) : 0;
    Target t;
    t.data = frame.data;
    t.width = g.lineLength;
    t.height = g.fieldLines;
    t.linear = k.camera().bLinearLayout != 0;
    return k.run(t, [&](int64_t x, int64_t y, int64_t& c, int64_t& r) {
        c = x;
        r = (y - first_row) / v;
        // The row keeps the parity of the sensor row: one row up, or down from row 0.
        if ((r & 1) != (y & 1)) r = r > 0 ? r - 1 : r + 1;
    });
}

} // extern "C"
