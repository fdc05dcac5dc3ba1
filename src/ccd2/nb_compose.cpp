// nb TG program composition: the two-pass free-run program with its exposure fillers, the triggered
// idle and exposure programs, and the double-exposure (PIV) program with its marker steps.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd2/nb.h"

namespace {

// Combined with step flags by addition, not OR, so the flags it is added to must have these bits
// clear or a carry would change higher ones.
constexpr uint32_t kActiveLines = 0x31000;

// Request fields of the nb driver: keep word (trigger phase), flip word (tag), keep flag (repeat),
// reset mark, resettle switch, phase flags A (this mode) and B (the previous frame), frame tag.
uint32_t keep_word(const tXMODE* x) {
    return x->dwTrigPhase;
}
uint32_t flip_word(const tXMODE* x) {
    return x->dwTrigTag;
}

// Saturating count for a step repeat; negative and NaN give 0.
uint32_t repeats(double x) {
    // The negated test lets NaN through to 0, and the cap is applied before the cast so that the
    // conversion stays defined. Callers that cannot accept a silently shortened time check the
    // range themselves.
    if (!(x > 0.0)) return 0;
    if (x >= kNbCountMask) return kNbCountMask;
    return static_cast<uint32_t>(x);
}
uint32_t repeats(int64_t x) {
    return static_cast<uint32_t>(std::clamp<int64_t>(x, 0, kNbCountMask));
}

// Either of the bits 0x80 and 0x20 is enough for two channels. The result divides line counts, so
// it must never be 0.
int64_t channels(const tXMODE* x) {
    return (x->mode.CH_REV & 0xA0) ? 2 : 1;
}

// Lines of one transfer: packets x payload bytes over the bytes of a line.
int64_t lines_per_transfer(_CAMERA* c, const tXMODE* x, int32_t pptb) {
    const int64_t bits = static_cast<int64_t>(x->mode.Htotal) * x->dwBitDepth;
    if (bits <= 0) return 0;
    const int64_t num = static_cast<int64_t>(pptb) * c->iPayload * 8;
    return num <= 0 ? 0 : (num + bits - 1) / bits;
}

struct FreeRunCounts {
    int64_t n, vStart, vRest;
};
// The division drops a remainder and the added line makes up for it: 1001 lines on two channels
// give 501. vRest is what the field has left after the start and the binned lines, and stops at 0
// when the window reaches past the field.
FreeRunCounts free_run_counts(_CAMERA* c, const tXMODE* x) {
    const int64_t ch = channels(x);
    FreeRunCounts r{};
    r.n = x->dwOutLines / ch + 1;
    r.vStart = x->mode.Vskip + static_cast<int64_t>(x->mode.HW_BinY) * x->dwOutY;
    r.vRest = std::max<int64_t>(0, c->Vfield / ch - r.vStart - static_cast<int64_t>(x->mode.HW_BinY) * r.n);
    return r;
}

struct TrigCounts {
    int64_t nV, vStartT, vRestT;
};
// Here the gap, blank and dummy lines count towards nV, and the total is split over fields before
// channels. The transfer lines also come off the rest, which keeps at least one pass where the
// free-run version may have none.
TrigCounts trig_counts(_CAMERA* c, const tXMODE* x, int64_t lines) {
    const KBMODE& m = x->mode;
    const int64_t ch = channels(x);
    const int64_t fields = std::max<int64_t>(1, m.dwFields);
    TrigCounts r{};
    r.nV = (static_cast<int64_t>(m.VgapT) + x->dwOutLines + m.VgapB + m.VblackB + m.VdummyB) / fields / ch + 1;
    r.vStartT = m.Vskip + static_cast<int64_t>(m.HW_BinY) * (x->dwOutY / fields);
    r.vRestT = std::max<int64_t>(1, c->Vfield / ch - r.vStartT - static_cast<int64_t>(m.HW_BinY) * r.nV - lines);
    return r;
}

// Seconds of the log from step `last` back to step `first`.
double span(const tnbTWORK* w, int first, int last) {
    double f = 0.0;
    for (int j = std::min(last, kNbLogEntries - 1); j >= std::max(first, 0); --j)
        f += w->log[j].seqTime * w->log[j].repeat;
    return f;
}

// The camera's frame-time table is what kvGetModeTiming reads on the caller's thread:
// only the request's own (trial) composition writes it, never the status thread's upload.
void store_timing(_CAMERA* c, tnbTWORK* w, float f0, float f1, int build) {
    const float t[4] = {f0, f1, f0, f1};
    memcpy(w->frameTime, t, sizeof t);
    if (build) return;
    memcpy(c->modeTiming, t, sizeof t);
    memcpy(c->modeTimingMax, t, sizeof t);
}

bool has_sequence(const tnbTWORK* w, const char* name) {
    return w->getTS(name) >= 0;
}

// Counts back from the end of the sequence table, so it is meaningful only after CopyRD has added
// the readouts. The pointer leads into that table, which is why callers copy the name out.
const char* rd_name(const tnbTWORK* w, int back) {
    return w->seq[w->seqCount - back].name;
}

} // namespace

// Walks backwards from the end of the program. `before` becomes the latest run end that is still
// below e, and `after` counts the runs that end at or beyond it. With one 1 us run last, five 10
// us runs ahead of it and e = 35 us, the ends are 1, 11, 21, 31, 41 and 51, so before is 31 us and
// after is 2.
NbWalk nb_WalkRuns(const tnbTWORK* w, int first, int last, double e, double rp_offs) {
    NbWalk r{0.0, 0};
    double s = 0.0;
    for (int j = std::min(last, kNbLogEntries - 1); j >= std::max(first, 0); --j) {
        // The offset shortens the first step alone, and may leave it at zero or less, which the
        // else branch handles without dividing.
        const double t = w->log[j].seqTime - (j == first ? rp_offs : 0.0);
        const int64_t runs = w->log[j].repeat;
        if (runs <= 0) continue;
        // Runs m = 1..runs end at s + m t; those below E add to `before`, the others count after.
        int64_t below;
        if (t > 0.0) {
            double q = std::floor((e - s) / t);
            // Once s has passed e the quotient is negative, and no run of this step counts as
            // below.
            if (!(q >= 0.0)) q = 0.0;
            below = static_cast<int64_t>(std::min<double>(q, static_cast<double>(runs)));
            // The quotient can land on a run that ends exactly at e or, by rounding, just past it.
            // Such a run belongs to `after`, so step back until the end is strictly below.
            while (below > 0 && s + below * t >= e)
                --below;
        } else {
            below = s + t < e ? runs : 0;
        }
        if (below > 0) r.before = s + below * t;
        r.after += runs - below;
        s += runs * t;
    }
    return r;
}

// Trigger values 1, 2, 4 and 16 go to the triggered composers, with bit 0x20 choosing the PIV one;
// the rest is free-run. That program plays the previous mode P once and then the new mode C. Pass
// 0 composes it with minimal fillers to learn the step times from the log, and pass 1 composes it
// again with the counts worked out from them.
int SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* P, tXMODE* C, tnbTWORK* W, int build) {
    const uint32_t trigger = C->dwTriggerMode & 0x1F;
    if (trigger == 1 || trigger == 2 || trigger == 4 || trigger == 16)
        return (C->dwTriggerMode & 0x20) ? SetMode2Device_PIV(h, camera, P, C, W, build)
                                         : SetMode2Device_Trig(h, camera, P, C, W, build);
    if (!nb_ModeUsable(camera, C->dwModeIndex) || !nb_ModeUsable(camera, P->dwModeIndex)) return KV_ERR_INVALID_ARG;

    const NbClock clock{C->mode.TG_Freq};
    W->xmode = C;
    W->splitAt = 0;
    W->splitOn = camera->NCR != 0 && has_sequence(W, "SHT") ? 1 : 0;
    nb_ClearSteps(W);
    if (int rc = CopyRD(camera, P, C, W)) return rc;
    // rd0 serves the steps of P and rd1 those of C, so this relies on CopyRD leaving the readout
    // of C last in the table.
    char rd0[16], rd1[16];
    memcpy(rd0, rd_name(W, 2), sizeof rd0);
    memcpy(rd1, rd_name(W, 1), sizeof rd1);
    C->dwEffBitDepth = C->dwBusBitDepth = C->dwBitDepth;

    // A reset makes the loop below emit an additional frame of C, without active-line flags, ahead
    // of the real one.
    const bool reset =
        std::fabs(C->dVsub - P->dVsub) > 0.1 || (C->bAfeTrack && (C->mode.HSSEL != P->mode.HSSEL || C->bModeChanged));
    uint32_t r1 = 0, r2 = 0, c1 = 0, c2 = 0, hfill = 1, efill = 1;
    // With splitting on, the step word is the fixed 0xCFFF and the cut travels through W->splitAt;
    // otherwise the low 12 bits of the word carry it.
    int64_t cutP = W->splitOn ? 0xFFF : 1, cutC = cutP;
    uint32_t flag = 0;
    int afe = 0;
    const int64_t LP = lines_per_transfer(camera, P, camera->iPPTBInitial);
    const int64_t LC = lines_per_transfer(camera, C, camera->iPPTBInitial);
    const FreeRunCounts fp = free_run_counts(camera, P), fc = free_run_counts(camera, C);
    const uint32_t A = C->dwStepFlagsNew, B = C->dwStepFlagsOld;
    const uint32_t keep = keep_word(C), flip = flip_word(C);
    double F[2] = {0.0, 0.0};

    for (int k = 0; k < 2; ++k) {
        nb_ClearSteps(W);
        // The frame of P has its lines marked active only if the mode did not change.
        const uint32_t f5 = C->bModeChanged == 0 ? B + kActiveLines : B;
        PT(W, clock, 1, "H1US", B + kNbClockReset, -1, 0);
        W->splitAt = static_cast<int32_t>(cutP);
        const int sP = PT(W, clock, 1, "H1US", B + kNbClockReset, -1,
                          W->splitOn ? 0xCFFF : 0xC000 + static_cast<uint32_t>(cutP & 0xFFF));
        PT(W, clock, repeats(fp.vStart), P->mode.SWP, B, -1, 0);
        PT(W, clock, 1, P->mode.HSWP, B, -1, 0);
        const int p5 = PT(W, clock, repeats(fp.n), rd0, f5, -1, 0);
        PT(W, clock, r1, rd0, f5, -1, 0);
        PT(W, clock, r2, rd0, B, -1, 0);
        PT(W, clock, repeats(fp.vRest), P->mode.SWP, B, -1, 0);
        const int p9 = PT(W, clock, hfill, "H1US", B, -1, 0);

        int sC = 0, c6 = 0, last = 0;
        // sC, c6 and last are overwritten on each turn, so after the loop they describe the final
        // frame, the one that is measured and given fillers.
        for (int i = reset ? 0 : 1; i <= 1; ++i) {
            W->elapsed = 0.0;
            W->splitAt = static_cast<int32_t>(cutC);
            sC = PT(W, clock, 1, "H1US", B + kNbClockReset, -1,
                    W->splitOn ? 0xCFFF : 0xC000 + static_cast<uint32_t>(cutC & 0xFFF));
            // afe is still 0 in pass 0. The slot loaded at the end of that pass gets its reference
            // here in pass 1.
            PT(W, clock, 1, C->mode.RP0, A + 0x4400, -1, (static_cast<uint32_t>(afe) & 0x1F) + 0x8000);
            // The tag is masked after flag is added, so 0xFFF plus 1 wraps to 0 and does not carry
            // into the keep field.
            PT(W, clock, 4, "H10US", A, -1, (keep << 12) + 0x4000 + ((flip + flag) & 0xFFF));
            PT(W, clock, repeats(fc.vStart), C->mode.SWP, A, -1, 0);
            PT(W, clock, 1, C->mode.HSWP, A, -1, 0);
            const uint32_t fa = A + static_cast<uint32_t>(i) * kActiveLines;
            c6 = PT(W, clock, repeats(fc.n), rd1, fa, -1, 0);
            PT(W, clock, c1, rd1, fa, -1, 0);
            PT(W, clock, c2, rd1, A, -1, 0);
            PT(W, clock, repeats(fc.vRest), C->mode.SWP, A, -1, 0);
            // Just the final frame hands sC to its last step; the extra reset frame passes -1 and
            // runs on into it.
            last = PT(W, clock, efill, "H1US", A, i == 1 ? sC : -1, 0);
        }
        // The results of single PT calls are not tested; a refusal at any step shows up here,
        // before the log is used.
        if (W->refused) return KV_ERR_INVALID_ARG;
        F[k] = span(W, sC, last);
        if (k == 1) break;

        // Filler runs that place the exposure end.
        const double tsc = W->log[sC].seqTime;
        // The exposure is measured back from the end of the frame, less the RP offset and one H1US
        // run. A very short request becomes 0.
        const double E = std::max(0.0, C->dExposure - C->mode.RP_offs - tsc);
        NbWalk cur = nb_WalkRuns(W, sC, last, E, C->mode.RP_offs);
        // The number of runs left ahead of the exposure start is where the cut goes; fewer than
        // two is treated as none.
        cutC = cur.after < 2 ? 0 : cur.after;
        // What whole runs could not cover is made up first with readout lines, then with H1US
        // runs. If 47 us remain, with 10 us lines and 1 us H1US, n is 4 and 7 us are left, so
        // efill becomes 8.
        double rem = E - cur.before;
        const double t6 = W->log[c6].seqTime;
        const double N = t6 > 0.0 ? std::trunc(rem / t6) : 0.0;
        // Refuse here, because repeats would cap the count and the exposure would come out short
        // without an error.
        if (N > kNbCountMask) return KV_ERR_INVALID_ARG;
        const uint32_t n = repeats(N);
        // The first LC lines keep the frame's active flags and c2 takes the others without them.
        // With LC = 3 and n = 4 that is 3 and 1; below LC, c1 stays 0 and all n go to c2.
        if (n >= LC) c1 = static_cast<uint32_t>(LC);
        c2 = n - c1;
        rem -= n * t6;
        const double ef = tsc > 0.0 ? std::trunc(rem / tsc + 0.5) : 0.0;
        // Equality is refused too, since one is added to the count for the run that pass 0 already
        // contained.
        if (ef >= kNbCountMask) return KV_ERR_INVALID_ARG;
        efill = repeats(ef) + 1;

        // The same sum for the tail of the P frame, where the exposure of the next frame begins.
        // No RP offset applies to its first step.
        NbWalk prev = nb_WalkRuns(W, sP, p9, E, 0.0);
        cutP = prev.after;
        const double t5 = W->log[p5].seqTime;
        const double NP = t5 > 0.0 ? std::trunc((E - prev.before) / t5) : 0.0;
        if (NP > kNbCountMask) return KV_ERR_INVALID_ARG;
        const uint32_t np = repeats(NP);
        if (np >= LP) r1 = static_cast<uint32_t>(LP);
        // On a reset the extra frame of C comes in between, so the P frame is not stretched: r2
        // stays 0 and hfill stays 1.
        if (!reset) {
            r2 = np - r1;
            const double remP = E - prev.before - np * t5;
            const double hf = tsc > 0.0 ? std::trunc(remP / tsc + 0.5) : 0.0;
            if (hf >= kNbCountMask) return KV_ERR_INVALID_ARG;
            hfill = repeats(hf) + 1;
        }
        // The third position must include the filler lines, so it is set after c1 and c2 are known
        // and before nb_LoadAR copies it.
        const int64_t mask[6] = {0, 3, 3 + fc.n + c1 + c2, 0, 0, 0};
        for (int i = 0; i < 6; ++i)
            C->dwLinePos[i] = static_cast<uint32_t>(std::clamp<int64_t>(mask[i], 0, UINT32_MAX));
        flag = reset ? 1 : 0;
        // This is reached in pass 0 alone, because pass 1 has left the loop. One composition
        // therefore uses one ring slot, and a trial uses none.
        if (build) {
            afe = nb_LoadAR(camera, C, W, static_cast<uint32_t>(C->iNbSeq));
            if (afe < 0) return KV_ERR_INVALID_ARG;
        }
    }
    store_timing(camera, W, static_cast<float>(F[0]), static_cast<float>(F[1]), build);
    return KV_SUCCESS;
}

namespace {

// Steps 1 and 2 shared by the triggered and PIV composers: the splice and the counts.
struct TrigSetup {
    char rd1[16];
    int64_t L;
    TrigCounts t;
    int afe;
};
// CopyRD must run before the name is read, and the line positions must be set before nb_LoadAR.
// The callers pass different packet counts, which change L and through it vRestT.
int trig_setup(_CAMERA* camera, tXMODE* C, tnbTWORK* W, int build, int32_t pptb, TrigSetup* s) {
    if (!nb_ModeUsable(camera, C->dwModeIndex)) return KV_ERR_INVALID_ARG;
    W->xmode = C;
    W->splitAt = W->splitOn = 0;
    nb_ClearSteps(W);
    // The trial splices too (into its scratch area), so that its frame time includes the readout.
    if (int rc = CopyRD(camera, C, C, W)) return rc;
    memcpy(s->rd1, rd_name(W, 1), sizeof s->rd1);
    C->dwEffBitDepth = C->dwBusBitDepth = C->dwBitDepth;
    s->L = lines_per_transfer(camera, C, pptb);
    s->t = trig_counts(camera, C, s->L);
    const int64_t mask[6] = {0, 3, 3 + s->t.nV, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        C->dwLinePos[i] = static_cast<uint32_t>(std::clamp<int64_t>(mask[i], 0, UINT32_MAX));
    s->afe = 0;
    if (build) {
        s->afe = nb_LoadAR(camera, C, W, static_cast<uint32_t>(C->iNbSeq));
        if (s->afe < 0) return KV_ERR_INVALID_ARG;
    }
    return KV_SUCCESS;
}

// Composed while the request tag is 0. It holds no exposure timing, and its last step refers back
// to s5. For PIV the mode's flags are replaced by 0.
void idle_program(tnbTWORK* W, const NbClock& clock, const char* rd1, uint32_t A, uint32_t L, int afe, bool piv) {
    const uint32_t a = piv ? 0 : A;
    PT(W, clock, 1, "H1US", a + kNbClockReset, -1, 0);
    PT(W, clock, 1, "H10US", a + kNbClockReset, -1, (static_cast<uint32_t>(afe) & 0x1F) + 0x8000);
    PT(W, clock, 1, "H10US", a + kNbClockReset, -1, 0x7000);
    PT(W, clock, L, rd1, a + kActiveLines, -1, 0);
    const int s5 = PT(W, clock, 1, "H10US", a + kNbClockReset, -1, 0);
    PT(W, clock, 1, "H10US", a + 0xC000, -1, 0xC005);
    PT(W, clock, 1, "SHT", a, -1, 0);
    PT(W, clock, 10, rd1, a, -1, 0);
    PT(W, clock, 1, "H10US", a, s5, 0);
}

// A single-frame program has one frame time, so all four entries get the same value.
void timing_table(_CAMERA* c, float f, int build) {
    if (build) return; // see store_timing
    for (int i = 0; i < 4; ++i)
        c->modeTiming[i] = c->modeTimingMax[i] = f;
}

} // namespace

// With a non-zero tag the program opens the exposure at SHT, waits it out with kf readout lines
// and mf H1US runs, then reads the frame out. With tag 0 it composes the idle program and reports
// a frame time of 1 second.
int SetMode2Device_Trig(_DEVICE*, _CAMERA* camera, tXMODE*, tXMODE* C, tnbTWORK* W, int build) {
    TrigSetup s{};
    if (int rc = trig_setup(camera, C, W, build, camera->iPPTB, &s)) return rc;
    const NbClock clock{C->mode.TG_Freq};
    const uint32_t A = C->dwStepFlagsNew, B = C->dwStepFlagsOld;
    float F = 1.0f;
    if (flip_word(C) == 0) {
        idle_program(W, clock, s.rd1, A, repeats(s.L), s.afe, false);
    } else {
        const double t_rd = W->getT(s.rd1, clock.hz), t_h1 = W->getT("H1US", clock.hz);
        const double d = std::max(0.0, C->dExposure - C->mode.RP_offs);
        // One line fewer than fits is taken, and H1US runs fill the rest with a finer step. For
        // 105 us, 10 us lines and 1 us H1US, kf is 9 and mf is 15, which is 90 + 15 us.
        const double kf = t_rd > 0.0 ? std::max(0.0, std::trunc(d / t_rd) - 1.0) : 0.0;
        const double mf = t_h1 > 0.0 ? std::max(0.0, std::trunc((d - kf * t_rd) / t_h1 + 0.5)) : 0.0;
        // Checked on the uncapped doubles, since after repeats an excess could no longer be seen.
        if (kf > kNbCountMask || mf > kNbCountMask) return KV_ERR_INVALID_ARG;
        PT(W, clock, 1, "H1US", A + kNbClockReset, -1, 0);
        const int s2 = PT(W, clock, 1, "SHT", B + kNbClockReset, -1, 0xC005);
        PT(W, clock, repeats(kf), s.rd1, B, -1, 0);
        PT(W, clock, repeats(mf), "H1US", B, -1, 0);
        PT(W, clock, 1, C->mode.RP0, B + 0xC400, -1, (static_cast<uint32_t>(s.afe) & 0x1F) + 0x8000);
        PT(W, clock, repeats(s.t.vStartT), C->mode.SWP, B, -1, 0);
        PT(W, clock, 1, C->mode.HSWP, B, -1, 0);
        PT(W, clock, repeats(s.t.nV), s.rd1, B + kActiveLines, -1, 0);
        PT(W, clock, repeats(s.t.vRestT), C->mode.SWP, B, -1, 0);
        const int last = PT(W, clock, 1, "H10US", B, -1, 0x5001);
        // The frame time starts at the SHT step, so the H1US step in front of it is not counted.
        F = static_cast<float>(span(W, s2, last));
        for (float& f : W->frameTime)
            f = F;
    }
    if (W->refused) return KV_ERR_INVALID_ARG;
    timing_table(camera, F, build);
    return KV_SUCCESS;
}

// Two frames are read out in one program. SHT follows the wait for P1, the first readout begins at
// T4, and the second at T5. The fillers are computed from W->elapsed as the steps are added, so
// inserting or moving a step changes the counts after it.
int SetMode2Device_PIV(_DEVICE*, _CAMERA* camera, tXMODE*, tXMODE* C, tnbTWORK* W, int build) {
    TrigSetup s{};
    if (int rc = trig_setup(camera, C, W, build, camera->iPPTBInitial, &s)) return rc;
    const NbClock clock{C->mode.TG_Freq};
    float F = 1.0f;
    if (flip_word(C) == 0) {
        idle_program(W, clock, s.rd1, 0, repeats(s.L), s.afe, true);
    } else {
        const double* p = C->dNbTiming;
        const NbPivTimes times{p[kNbPiv3], p[kNbPiv4], p[kNbPiv2]};
        const double t_rd = W->getT(s.rd1, clock.hz), t_h1 = W->getT("H1US", clock.hz);
        // The exposure is added to P1, and the sum is stored back in the request.
        const double T4 = p[kNbPiv1] + C->dExposure;
        C->dNbTiming[kNbPivT4] = T4;
        // R is when the first readout ends. Taking the larger value for T5 keeps the second
        // readout from starting before that.
        const double R = T4 + W->getT(C->mode.RP0, clock.hz) + W->getT(C->mode.HSWP, clock.hz) +
                         static_cast<double>(s.t.vStartT + s.t.vRestT) * W->getT(C->mode.SWP, clock.hz) +
                         static_cast<double>(s.t.nV) * t_rd;
        const double T5 = std::max(R, p[kNbPiv2] + p[kNbPiv0]);
        // A negative remainder becomes 0 runs through repeats, and a sequence without length gives
        // 0 instead of a division by zero.
        auto per = [](double x, double t, double bias) { return t > 0.0 ? repeats(std::trunc(x / t + bias)) : 0u; };
        const uint32_t afe = (static_cast<uint32_t>(s.afe) & 0x1F) + 0x8000;
        const int s1 = PT(W, clock, 1, "H1US", kNbClockReset, -1, 0);
        PV(W, clock, times, 1, "H1US", kNbClockReset, -1, afe);
        // The readout runs before P1 can be fewer than none: then there are none.
        PV(W, clock, times, t_rd > 0.0 ? repeats(p[kNbPiv1] / t_rd - 2.0) : 0u, s.rd1, 0, -1, 0);
        PV(W, clock, times, per(p[kNbPiv1] - W->elapsed, t_h1, 0.5), "H1US", 0, -1, 0);
        PV(W, clock, times, 1, "SHT", kNbClockReset, -1, 0xC005);
        PV(W, clock, times, t_rd > 0.0 ? repeats((T4 - W->elapsed) / t_rd - 2.0) : 0u, s.rd1, 0, -1, 0);
        PV(W, clock, times, per(T4 - W->elapsed, t_h1, 0.5), "H1US", 0, -1, 0);
        PV(W, clock, times, 1, C->mode.RP0, 0x4000, -1, afe);
        PV(W, clock, times, repeats(s.t.vStartT), C->mode.SWP, 0, -1, 0);
        PV(W, clock, times, 1, C->mode.HSWP, 0, -1, 0);
        PV(W, clock, times, repeats(s.t.nV), s.rd1, kActiveLines, -1, 0);
        PV(W, clock, times, repeats(s.t.vRestT), C->mode.SWP, 0, -1, 0);
        // From here on PT is used without the marker times; the second readout repeats the counts
        // of the first.
        PT(W, clock, per(T5 - W->elapsed, t_h1, 0.5), "H1US", 0, -1, 0);
        PT(W, clock, 1, C->mode.RP0, 0x4000, -1, afe);
        PT(W, clock, repeats(s.t.vStartT), C->mode.SWP, 0, -1, 0);
        PT(W, clock, 1, C->mode.HSWP, 0, -1, 0);
        PT(W, clock, repeats(s.t.nV), s.rd1, kActiveLines, -1, 0);
        PT(W, clock, repeats(s.t.vRestT), C->mode.SWP, 0, -1, 0);
        const int last = PT(W, clock, 1, "H10US", 0, -1, 0x5001);
        // The span runs from the very first step, so both waits and both readouts are part of the
        // frame time.
        F = static_cast<float>(span(W, s1, last));
        for (float& f : W->frameTime)
            f = F;
    }
    if (W->refused) return KV_ERR_INVALID_ARG;
    timing_table(camera, F, build);
    return KV_SUCCESS;
}
