// Mode-record completion after a timing text or a camera profile: derived layout, hardware flags,
// the sensor-wide line and field sizes, the default gain and the effective skipping.
#include <algorithm>
#include <cstdint>

#include "ccd/kb.h"
#include "core/camera.h"
#include "core/identify.h"

namespace {

// Fills in what a mode record leaves open and widens the camera's Hfield and Vfield to fit the
// largest mode. kb_CheckCCDparams passes each listed record through complete(), then updates only
// the effective skipping of its companion. The pass without after_profile must come first, because
// it saves the gain and Vsub that the later pass may restore.
constexpr uint32_t kHwaHS = 1;
constexpr uint32_t kHwaCB = 2;
constexpr uint32_t kHwaSkip = 4;
constexpr uint32_t kRdoNoBorders = 0x10;
constexpr uint32_t kRdoCompanion = 0x20;

// Results are stored back into 32-bit fields; arithmetic runs wide so that no text value overflows.
int32_t narrow(int64_t v) {
    // A result outside 32 bits is cut to its low 32 bits, not held at a limit.
    return static_cast<int32_t>(v);
}

void derive_skipping(KBMODE& r) {
    r.effSkpX = std::max(r.dwBinX, r.dwSkpX);
    r.effSkpY = std::max(r.dwBinY, r.dwSkpY);
}

// The order matters, as each default builds on earlier ones: Hshift, HgapL, Horigin, SynPos,
// HgapR, Htotal, HblackR. A negative, or for some fields zero, value means "derive it"; others are
// kept.
void complete(_CAMERA* camera, KBMODE& r, bool colour, bool after_profile) {
    const int64_t min_gap = camera->MinGap;
    // A selector that names no row reads as a zero row.
    const bool hst_ok = r.HSSEL >= 0 && r.HSSEL < kAfeRows;
    const bool afld_ok = r.FSEL >= 0 && r.FSEL < kAfeRows;
    const int32_t hs0 = hst_ok ? camera->HST[r.HSSEL].HS[0] : 0;
    const int32_t hsyn0 = afld_ok ? camera->AFLD[r.FSEL].HSyn0[0] : 0;
    // Divisors of 0 count as 1.
    const int64_t bin_x_div = r.HW_BinX != 0 ? r.HW_BinX : 1;
    const int64_t fields_div = r.dwFields != 0 ? r.dwFields : 1;

    // Must precede the kHwaCB test, which reads kvMosaic.
    if (!colour) r.kvMosaic = 0;
    r.swBinX = r.swBinY = 1;
    if (!(r.HW_Aux & kHwaSkip) && r.kvMosaic != 0) r.HW_Aux |= kHwaCB;
    r.HW_Aux |= static_cast<uint32_t>(hs0);
    if (r.Hshift < 0) r.Hshift = narrow(min_gap * r.HW_BinX);
    if (r.HgapL <= 0) r.HgapL = narrow(min_gap);
    if (r.Horigin <= 0) r.Horigin = narrow(static_cast<int64_t>(r.HgapL) + r.HblackL);
    // Horigin wins over a given gap: 20 with HblackL 12 makes HgapL 8.
    r.HgapL = narrow(static_cast<int64_t>(r.Horigin) - r.HblackL);
    if (r.SynPos == 0) {
        const int64_t e = (r.HW_Aux & kHwaCB) ? 4 : 3;
        r.SynPos = narrow(hsyn0 + r.Hshift + e - static_cast<int64_t>(r.HW_BinX) * (e + r.Horigin));
    }
    const int64_t t = (static_cast<int64_t>(camera->Hactive) - r.Hshift) / bin_x_div + 1 - r.dwCx;
    // Rounds up to an even number: 7 becomes 8, and 8 stays.
    if (r.HgapR < 0) r.HgapR = narrow((std::max(t, min_gap) + 1) & ~int64_t{1});
    const int64_t end = static_cast<int64_t>(r.Horigin) + r.dwCx + r.HgapR;
    // A multiple of 4 that lies 2 to 5 past the end: 1001 gives 1004.
    if (r.Htotal <= 0) r.Htotal = narrow((end + 5) & ~int64_t{3});
    if (r.HblackR <= 0) r.HblackR = narrow(r.Htotal - end);
    if (r.dsp.RBO < 0) r.dsp.RBO = narrow(end);
    if (r.dsp.RBN < 0) r.dsp.RBN = std::min(r.HblackR, 4);
    if (r.Vorigin <= 0) r.Vorigin = narrow(r.VblackT + std::max<int64_t>(r.VgapT, min_gap));
    r.Vtotal = narrow(static_cast<int64_t>(r.Vorigin) + r.dwCy + std::max<int64_t>(r.VgapB, min_gap) + r.VblackB +
                      r.VdummyB + kKbModeSpareLines);
    // Comes after the layout, which it overrides, and before the maxima, which should see the
    // reduced totals.
    if (r.dwRDO & kRdoNoBorders) {
        r.Vorigin = r.Horigin = r.HblackL = r.HblackR = r.VblackT = r.VblackB = 0;
        r.HgapL = r.HgapR = r.VgapT = r.VgapB = 0;
        r.Htotal = static_cast<int32_t>(r.dwCx);
        r.Vtotal = static_cast<int32_t>(r.dwCy);
    }
    camera->Hfield = std::max(camera->Hfield, r.Htotal);
    // Lines per field, rounded up, plus one: 1001 lines in 2 fields give 502.
    camera->Vfield =
        narrow(std::max<int64_t>(camera->Vfield, (static_cast<int64_t>(r.Vtotal) + r.dwFields - 1) / fields_div + 1));
    if (after_profile && r.DOTune != 0) {
        // Adds in place, so another after-profile pass would add the offset again.
        r.Gain[0] += r.DefGainOffs;
    } else if (after_profile) {
        r.Gain[0] = r.savedGain;
        r.Vsub[0] = r.savedVsub;
    } else {
        r.savedGain = r.Gain[0];
        r.savedVsub = r.Vsub[0];
    }
    derive_skipping(r);
}

} // namespace

int kb_CheckCCDparams(_DEVICE*, _CAMERA* camera, bool after_profile) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    const bool colour = IsColor(camera) != 0;
    const int count = std::clamp(camera->ModeCnt, 0, kModeRecords);
    for (int i = 0; i < count; ++i) {
        KBMODE& r = camera->modes[i];
        complete(camera, r, colour, after_profile);
        if (r.dwRDO & kRdoCompanion) {
            // Companions follow the listed modes: with 10 modes, that of mode 3 is record 13. One
            // beyond the table is logged and skipped, and the call still succeeds.
            if (i + count < kModeRecords)
                derive_skipping(camera->modes[i + count]);
            else
                TQ_LOG(2, "Timing text: companion of mode %d lies beyond the mode table\n", i);
        }
    }
    return KV_SUCCESS;
}
