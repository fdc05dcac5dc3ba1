// kb exposure placement and mode timing: field and frame durations of a composed program, the
// shutter positions and extra reads that fit the exposure, and the AFE line positions.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ccd/kb_mode.h"
#include "core/camera.h"

namespace kb {

namespace {

constexpr double kMinExposureAboveOffset = 1e-6; // seconds
constexpr uint64_t kLiteralPasses = 4096;

double seconds_of(const tTWORK& tw, int x) {
    return x >= 0 && x < tw.pc && x < kTGMaxSteps ? tw.StepInfo[x].seconds : 0.0;
}
uint32_t repeats_of(const tTWORK& tw, int x) {
    return x >= 0 && x < tw.pc && x < kTGMaxSteps ? tw.StepInfo[x].repeats : 0;
}

// Adds `passes` passes of `d` seconds to acc, one at a time: a pass that still ends before the
// exposure E moves `best` there, every other pass counts in `over`. Long runs skip ahead where
// the outcome of each pass is certain.
void walk(double d, uint32_t passes, double E, double& acc, double& best, int64_t& over) {
    uint64_t left = passes;
    while (left > 0) {
        if (d == 0.0 && acc < E) {
            best = acc; // passes of no length all end where the last one did
            return;
        }
        if (std::isnan(d) || (d >= 0.0 && !(acc < E))) {
            // From here every pass ends at or beyond the exposure.
            over += static_cast<int64_t>(left);
            acc += d * static_cast<double>(left);
            return;
        }
        if (d > 0.0 && left > kLiteralPasses) {
            const double room = (E - acc) / d; // passes until E is reached
            if (room > 4.0) {
                const uint64_t jump = std::min<uint64_t>(left - 1, static_cast<uint64_t>(std::min(room, 1e18)) - 2);
                acc += d * static_cast<double>(jump);
                best = acc;
                left -= jump;
                continue;
            }
        }
        acc += d;
        if (acc < E)
            best = acc;
        else
            ++over;
        --left;
    }
}

// Whole passes of `unit` seconds in `span`, truncated; none when the unit has no length.
int64_t whole(double span, double unit) {
    if (!(unit > 0.0)) return 0;
    const double v = std::trunc(span / unit);
    if (!(v > 0.0)) return 0;
    return static_cast<int64_t>(std::min(v, 2147483647.0));
}

// Passes of `unit` seconds in `span`, rounded, at least 0; none when the unit has no length.
int64_t rounded(double span, double unit) {
    if (!(unit > 0.0)) return 0;
    const double v = std::trunc(span / unit + 0.5);
    if (!(v > 0.0)) return 0;
    return static_cast<int64_t>(std::min(v, 2147483647.0));
}

} // namespace

double dur(const tTWORK& tw, int a, int b) {
    a = std::max(a, 0);
    b = std::min({b, tw.pc - 1, kTGMaxSteps - 1});
    double sum = 0.0;
    for (int x = a; x <= b; ++x)
        sum += tw.StepInfo[x].repeats * tw.StepInfo[x].seconds;
    return sum;
}

void pass_timing(const tTWORK& tw, const tXMODE& old_request, const tXMODE& new_request, Composition& c, int pass) {
    c.Tfield[pass] = dur(tw, c.r1, c.h1);
    c.Tframe[pass] = dur(tw, c.start, c.h1);
    // Right after an armed pre-load the frame starts at the old readout's extra read.
    if (old_request.dwTrigPhase == kPhaseArmed) {
        if (new_request.mode.dwFields == 3) {
            c.Tfield[1] = dur(tw, c.oData, c.s3);
            c.Tframe[1] = dur(tw, c.oData, c.s1);
        } else if (new_request.mode.dwFields == 2) {
            c.Tfield[1] = dur(tw, c.oData, c.s2);
            c.Tframe[1] = dur(tw, c.oData, c.s1);
        }
    }
}

void place_exposure(const tTWORK& tw, const tXMODE& n, Composition& c) {
    const double RPo = n.mode.RP_offs;
    const double fields = n.mode.dwFields;
    auto d = [&](int x) { return seconds_of(tw, x); };

    // The new frame's shutter: passes of the RP0 block, from its end, that the exposure spans.
    double E = n.dwFlashMode ? 0.0 : n.dExposure;
    if (!(E > RPo + kMinExposureAboveOffset)) E = RPo + kMinExposureAboveOffset;
    double acc = RPo, best = RPo;
    int64_t N = 0;
    for (int x = c.h1; x >= c.r1 && x >= 0; --x)
        walk(x == c.r1 ? d(x) - RPo : d(x), repeats_of(tw, x), E, acc, best, N);
    if (N == 0 && (n.mode.dwFields == 1 || E < fields * best)) {
        N = 1;
        best -= d(c.r1);
    }
    if (N == 0) c.afe_change = true; // the exposure outlasts the fields: only the RP0 block is lengthened
    double rest = E - (N != 0 ? 1.0 : fields) * best;
    if (E > RPo + d(c.h10) + d(c.h1)) {
        const int64_t reads = whole(rest, d(c.s1));
        if (reads >= c.Lnew) c.Z1[2] = c.Lnew;
        c.Z2[2] = reads - c.Z1[2];
        rest -= static_cast<double>(reads) * d(c.s1);
        c.W[2] = rounded(rest, d(c.h1)) + 1;
    }
    for (int i = 0; i < 2; ++i) {
        c.Z1[i] = N != 0 ? c.Z1[2] : 0;
        c.Z2[i] = N != 0 ? c.Z2[2] : 0;
        c.W[i] = N != 0 ? c.W[2] : 0;
    }

    // The old frame's readout: its passes from the end that the exposure spans.
    double E2 = n.dExposure;
    if (!(E2 > RPo + kMinExposureAboveOffset)) E2 = RPo + kMinExposureAboveOffset;
    double acc2 = RPo, best2 = RPo;
    int64_t M = 1;
    for (int x = c.oEnd; x > c.o2 && x >= 0; --x)
        walk(d(x), repeats_of(tw, x), E2, acc2, best2, M);
    if (n.dwFlashMode) {
        M = 3;
        N = 0;
    }
    double rest2 = E2 - best2;
    if (E2 > RPo + d(c.h1)) {
        const int64_t reads2 = whole(rest2, d(c.close));
        if (reads2 >= c.Lold) c.X1 = c.Lold;
        if (!c.afe_change) {
            c.X2 = reads2 - c.X1;
            rest2 -= static_cast<double>(reads2) * d(c.close);
            c.Y1 = rounded(rest2, d(c.h1)) + 1;
        }
    }
    c.hNew = N;
    c.hOld = M;
}

void line_positions(const _CAMERA* camera, tXMODE& n, const Composition& c) {
    uint32_t* lp = n.dwLinePos;
    for (int i = 0; i < 6; ++i)
        lp[i] = 0;
    // The third clamp toggle of the pattern row that the field row's first selector names.
    int32_t cT = 0;
    const int32_t field_row = n.mode.FSEL;
    if (field_row >= 0 && field_row < kAfeRows) {
        const int32_t pattern_row = camera->AFLD[field_row].SEL[0];
        if (pattern_row >= 0 && pattern_row < kAfeRows) cT = camera->APAT[pattern_row].CT[2];
    }
    const int64_t data_lines = c.NB + c.Z1[2] + c.Z2[2];
    lp[1] = 3;
    if (n.mode.VblackT != 0) {
        lp[2] = static_cast<uint32_t>(3 + int64_t{n.mode.VblackT});
        if (cT == 0) {
            lp[3] = lp[2] + 2;
            lp[4] = static_cast<uint32_t>(lp[3] + data_lines - 2);
        }
    } else {
        lp[2] = static_cast<uint32_t>(3 + data_lines);
    }
}

} // namespace kb
