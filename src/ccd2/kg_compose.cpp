// kg TG program composition: the step emitters with kg's step rules, the readout splice with kg's line-end
// stretch, the triggered and free-run programs with their frame times, and bring-up's trial of mode 0's program.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ccd2/kg.h"
#include "core/camera.h"
#include "core/device.h"
#include "sal/sal_access.h"

namespace {

// Turns the two mode copies into a TG program in a work area. Either composer sets the clock,
// clears the steps, splices the previous and the current readout into the sequence table and emits
// the steps in two passes, because some values are known only after the first. The triggered
// program waits in a loop and then exposes and reads one frame. The free-run program finishes the
// previous frame and then repeats the current one. Both write the line mask into copy 0 and fail
// on counts or steps that do not fit. The last function composes on trial to name the text value
// at fault.
constexpr double kBytesPerMbit = 125000.0;

NbClock kg_clock(const tkgTWORK* w) {
    // The clock is taken from the work area, so tgFreq must be set before the first step is
    // emitted.
    return NbClock{w->tgFreq, true, 0x800};
}

_CAMERA* cam(SAL_ctx_t* ctx) {
    return ctx->camera;
}

// A repeat count; past the 24-bit step time the program cannot be composed.
struct Counts {
    // The flag stays set once raised, so a composer can convert many counts and test it once
    // afterwards.
    bool bad = false;
    uint32_t operator()(int64_t v) {
        if (v <= 0) return 0;
        if (v > kNbCountMask) {
            bad = true;
            return kNbCountMask;
        }
        return static_cast<uint32_t>(v);
    }
    uint32_t operator()(double v) {
        if (!(v > 0.0)) return 0; // also NaN
        if (v > kNbCountMask) {
            bad = true;
            return kNbCountMask;
        }
        return static_cast<uint32_t>(v);
    }
};

// Seconds of the log from step `first` to step `last`.
double span(const tkgTWORK* w, int first, int last) {
    double f = 0.0;
    // Both ends are included and cut to the log's size. A step of 10 us repeated 4 times adds 40
    // us; a range with last before first gives 0.
    for (int j = std::max(first, 0); j <= std::min(last, kNbLogEntries - 1); ++j)
        f += w->log[j].seqTime * w->log[j].repeat;
    return f;
}

void set_mask(uint32_t* mask, int64_t line) {
    // Only the third value varies. SAL_KG_LoadAR later packs the six in pairs, so their order is
    // fixed.
    const int64_t v[6] = {0, 3, line, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        mask[i] = static_cast<uint32_t>(std::clamp<int64_t>(v[i], 0, UINT32_MAX));
}

// Carries the context through the untyped state pointer of nb_SpliceReadouts to the line-end
// callback.
struct LineEnd {
    SAL_ctx_t* ctx;
};
int kg_line_end(void* state, uint32_t* words, int n, int which) {
    return SAL_KG_AdjRD(static_cast<LineEnd*>(state)->ctx, words, n, which);
}

} // namespace

KgLines kg_Lines(SAL_ctx_t* ctx, int which) {
    KgLines q{};
    q.chans = (SAL_KG_GetCH_REV(ctx, which) & 0xA0) ? 2 : 1;
    q.lines = static_cast<uint32_t>(SAL_KG_GetreadCY(ctx, which)) / static_cast<uint32_t>(q.chans);
    q.skip = int64_t{SAL_KG_GetBinY(ctx, which)} * static_cast<uint32_t>(SAL_KG_GetreadY0(ctx, which)) +
             SAL_KG_GetrVskip(ctx, which);
    // The full height is copy 0's even when copy 1 is asked for, so both frames are measured
    // against the same height.
    const KBMODE& m = cam(ctx)->XModeCurrent.mode;
    const int64_t full = int64_t{m.VblackT} + m.VgapT + m.dwCy + m.VgapB + m.VblackB;
    // A window that reaches past the frame gives 0 here, not a negative count.
    q.rest = std::max<int64_t>(0, full / q.chans - q.skip - q.lines * SAL_KG_GetBinY(ctx, which));
    return q;
}

int SAL_KG_PT1(tkgTWORK* w, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value) {
    return PT1(w, kg_clock(w), repeat, name, flags, next, value);
}

int SAL_KG_PT(tkgTWORK* w, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value) {
    return PT(w, kg_clock(w), repeat, name, flags, next, value);
}

NbLineEndTicks kg_LineEndTicks(SAL_ctx_t* ctx, const uint32_t* words, int n, int which) {
    // Without a usable line-end word both terms are -1, which SAL_KG_AdjRD reads as a failure.
    const int e = nb_LineEndWord(words, n);
    if (e < 0) return {-1, -1};
    _CAMERA* c = cam(ctx);
    // The AFE term starts from the tick of the word just before the line end and adds a quarter of
    // the pattern's largest HTO position: tick 1000 and position 1200 give 1300. A field number
    // outside the table adds nothing.
    const int64_t t = words[e - 1] & kNbTickMask;
    int64_t g = 0;
    const int fsel = SAL_KG_GetFSEL(ctx, which);
    if (fsel >= 0 && fsel < kAfeRows)
        for (int i = 0; i < 4; ++i)
            g = std::max<int64_t>(g, c->APAT[fsel].HTO[i]);
    // Bytes sent per column of width: two, or four when two channels are read at once.
    const int k = (SAL_KG_GetCH_REV(ctx, which) & 0xA0) ? 4 : 2;
    // Link term: one line's bytes must leave over the link within the line; a bandwidth of 0 or less
    // is no limit.
    int64_t x = 0;
    const int bw = SAL_KG_GetBandWidthMb(ctx);
    if (bw > 0) {
        // Bytes of a line times the clock over the link's bytes per second: 4096 columns at 2
        // bytes, 30 MHz and 3600 Mbit/s need 546 ticks.
        const double ticks = static_cast<uint32_t>(SAL_KG_GetreadCX(ctx, which)) * static_cast<double>(k) *
                             SAL_KG_GetTG_Freq(ctx, which) / (bw * kBytesPerMbit);
        // Clamped before the cast so that it always fits; a result that is not finite sets no
        // limit.
        if (std::isfinite(ticks)) x = static_cast<int64_t>(std::clamp(ticks, 0.0, 1e9));
    }
    return {t + g / 4, x};
}

// Moves the line end to the later of the two terms. The tick already in the word is not compared,
// so the line may get shorter as well as longer.
int SAL_KG_AdjRD(SAL_ctx_t* ctx, uint32_t* words, int n, int which) {
    const NbLineEndTicks ticks = kg_LineEndTicks(ctx, words, n, which);
    if (ticks.afe < 0) return 0;
    const int e = nb_LineEndWord(words, n);
    const int64_t v = std::max(ticks.link, ticks.afe);
    if (v > kNbTickMask) {
        TQ_LOG(2, "kg readout splice: line end %lld passes the 12-bit tick\n", static_cast<long long>(v));
        return 0;
    }
    // Only the 12 tick bits are replaced; the upper bits of the word stay. Ticks count from 0, so
    // a line end at 1299 makes a line of 1300 ticks, hence the 1 added on return.
    words[e] = (words[e] & 0xFF000) | static_cast<uint32_t>(v);
    return static_cast<int>(v + 1);
}

int SAL_KG_CopyRD(SAL_ctx_t* ctx, tkgTWORK* work) {
    LineEnd state{ctx};
    // Previous readout first, current one second. The composers rely on this order when they take
    // the last two sequences of the area as rd0 and rd1.
    const int rc = nb_SpliceReadouts(cam(ctx), SAL_KG_GetRD(ctx, 1), SAL_KG_GetRD(ctx, 0), work, kg_line_end, &state);
    return rc == KV_SUCCESS ? 0 : 1;
}

// The program prepares the sensor, waits in a loop, exposes for whole readout lines plus 1 us
// units, reads the frame and returns to the preparation. Only copy 0 shapes its exposure and
// readout.
int SAL_KG_CalculateTG_Trig(SAL_ctx_t* ctx, tkgTWORK* W) {
    // The splice and the step emitters come after this, as the emitters take their clock from the
    // area.
    W->tgFreq = SAL_KG_GetTG_Freq(ctx, 0);
    W->splitAt = 0;
    W->splitOn = 0;
    nb_ClearSteps(W);
    if (SAL_KG_CopyRD(ctx, W) != 0) return 1;
    char rd1[16];
    memcpy(rd1, W->seq[W->seqCount - 1].name, sizeof rd1);
    const KgLines q = kg_Lines(ctx, 0);
    set_mask(SAL_KG_GetCPmask(ctx, 0), 3 + q.lines);

    const double e = std::max(0.0, SAL_KG_GetExposure(ctx, 0) - SAL_KG_GetRP_offs(ctx, 0));
    const double L = getTWORK_Time(W, rd1), u = getTWORK_Time(W, "H1US");
    Counts n;
    // One whole line less than fits is used, and the 1 us steps make up the rest. 1.05 ms with 100
    // us lines gives 9 lines and 150 units. A line time of 0 gives no lines instead of a division
    // by zero.
    const double full = L > 0.0 ? std::max(0.0, std::trunc(e / L) - 1.0) : 0.0;
    const double part = u > 0.0 ? std::max(0.0, std::trunc((e - full * L) / u + 0.5)) : 0.0;
    const uint32_t nFull = n(full), nPart = n(part);
    const uint32_t skip = n(q.skip), lines = n(q.lines), rest = n(q.rest);
    // Tested before any step is emitted, so a capped count never gets into a program.
    if (n.bad) {
        TQ_LOG(2, "kg triggered program: a step count passes 24 bits\n");
        return 1;
    }
    const char* rp0 = SAL_KG_GetRP0(ctx, 0);
    const char* swp = SAL_KG_GetSWP(ctx, 0);
    const char* hswp = SAL_KG_GetHSWP(ctx, 0);
    const uint32_t afe = 0x8000 | (static_cast<uint32_t>(W->afeSlot) & 0x1F);

    int step10 = 0, c = 0, d = 0;
    // An early step carries the number of a later one, s10, which only the first pass finds out.
    // The second pass starts from zero and emits the same steps with the number filled in.
    for (int pass = 0; pass < 2; ++pass) {
        W->count = 0;
        W->stepCount = 0;
        W->elapsed = 0.0;
        SAL_KG_PT(W, 1, "H1US", 0x8000, -1, 0);
        SAL_KG_PT(W, 1, "H10US", 0x8000, -1, afe);
        const int a = SAL_KG_PT(W, 1, "H1US", 0x8000, -1, 0);
        SAL_KG_PT(W, 1, "H10US", 0x8000, -1, 0x6000 | (static_cast<uint32_t>(step10) & 0xFF));
        const int b = SAL_KG_PT(W, 1, "H10US", 0x8000, -1, 0);
        SAL_KG_PT(W, 1, "H10US", 0xC000, -1, 0xC005);
        SAL_KG_PT(W, 1, "SHT", 0, -1, 0);
        SAL_KG_PT(W, 10, rd1, 0, -1, 0);
        // Names step b as its next, which closes the waiting loop.
        SAL_KG_PT(W, 1, "H10US", 0, b, 0);
        const int s10 = SAL_KG_PT(W, 1, "H1US", 0x8000, -1, 0);
        c = SAL_KG_PT(W, 1, "SHT", 0x8000, -1, 0xC005);
        SAL_KG_PT(W, nFull, rd1, 0x800, -1, 0);
        SAL_KG_PT(W, nPart, "H1US", 0x800, -1, 0);
        SAL_KG_PT(W, 1, rp0, 0xC400, -1, 0);
        SAL_KG_PT(W, skip, swp, 0, -1, 0);
        SAL_KG_PT(W, 1, hswp, 0, -1, 0);
        SAL_KG_PT(W, lines, rd1, 0x1000, -1, 0);
        SAL_KG_PT(W, rest, swp, 0, -1, 0);
        // Goes back to step a, not to the start, so the first two steps run only once.
        d = SAL_KG_PT(W, 1, "H10US", 0x8000, a, 0x4000);
        SAL_KG_PT(W, 1, "H1US", 0x8000, -1, 0);
        step10 = s10;
    }
    if (W->refused) {
        TQ_LOG(2, "kg triggered program: more than %d steps\n", kNbMaxSteps);
        return 1;
    }
    // From step c to step d: the exposure and the readout count, the waiting loop does not.
    const float T = static_cast<float>(span(W, c, d));
    for (float& f : W->frameTime)
        f = T;
    return 0;
}

// Emits a provisional program, measures it, places the exposure in it and emits it again with the
// final counts. The previous frame's part comes first so that its readout can end while the new
// exposure is already running.
int SAL_KG_CalculateTG(SAL_ctx_t* ctx, tkgTWORK* W) {
    W->tgFreq = SAL_KG_GetTG_Freq(ctx, 0);
    W->splitAt = 0;
    // The split needs both a nonzero NCR and an SHT sequence in the area; otherwise the positions
    // go straight into the step words.
    W->splitOn = (SAL_KG_GetNCR(ctx) != 0 && W->getTS("SHT") >= 0) ? 1 : 0;
    nb_ClearSteps(W);
    if (SAL_KG_CopyRD(ctx, W) != 0) return 1;
    char rd0[16], rd1[16];
    memcpy(rd0, W->seq[W->seqCount - 2].name, sizeof rd0);
    memcpy(rd1, W->seq[W->seqCount - 1].name, sizeof rd1);

    const bool vchg = SAL_KG_isVsubChanged(ctx) != 0;
    const bool reset = SAL_KG_isReset(ctx) != 0;
    const bool any = vchg || reset;
    const KgLines q1 = kg_Lines(ctx, 1), q0 = kg_Lines(ctx, 0);
    const double e = SAL_KG_GetExposure(ctx, 0), rp = SAL_KG_GetRP_offs(ctx, 0);
    Counts n;
    const uint32_t skip1 = n(q1.skip), lines1 = n(q1.lines), rest1 = n(q1.rest);
    const uint32_t skip0 = n(q0.skip), lines0 = n(q0.lines), rest0 = n(q0.rest);
    const char* swp1 = SAL_KG_GetSWP(ctx, 1);
    const char* hswp1 = SAL_KG_GetHSWP(ctx, 1);
    const char* swp0 = SAL_KG_GetSWP(ctx, 0);
    const char* hswp0 = SAL_KG_GetHSWP(ctx, 0);
    const char* rp0 = SAL_KG_GetRP0(ctx, 0);
    const uint32_t afe = 0x8000 | (static_cast<uint32_t>(W->afeSlot) & 0x1F);

    // Nonzero starting positions for the first pass, because a position of 0 changes the flags of
    // the steps after it.
    int64_t A = W->splitOn ? 4095 : 1, B = A;
    uint32_t extraPrev = 0, extraCur = 0, fillPrev = 1, fillCur = 1, aux = 0;
    double F[2] = {0.0, 0.0};
    for (int pass = 0; pass < 2; ++pass) {
        W->count = 0;
        W->stepCount = 0;
        W->elapsed = 0.0;
        SAL_KG_PT(W, 1, "H1US", 0x8800, -1, 0);
        W->splitAt = static_cast<int32_t>(std::min<int64_t>(A, INT32_MAX));
        const uint32_t s = W->splitOn ? 0xFFF : static_cast<uint32_t>(A & 0xFFF);
        // With position 0 the steps up to the readout carry flag 0x800, which they lack otherwise.
        // fB does the same for the current frame.
        const uint32_t fA = A != 0 ? 0 : 0x800;
        const int p2 = SAL_KG_PT(W, 1, "H1US", 0x8800, -1, 0xC000 | s);
        SAL_KG_PT(W, skip1, swp1, fA, -1, 0);
        SAL_KG_PT(W, 1, hswp1, fA, -1, 0);
        // On a reset the lines of the previous frame go without flag 0x1000.
        SAL_KG_PT(W, lines1, rd0, reset ? 0x800 : 0x1800, -1, 0);
        SAL_KG_PT(W, extraPrev, rd0, 0x800, -1, 0);
        SAL_KG_PT(W, rest1, swp1, 0x800, -1, 0);
        const int p8 = SAL_KG_PT(W, fillPrev, "H1US", 0x800, -1, 0);

        int c1 = 0, c9 = 0;
        // After a reset or a Vsub change the current frame is emitted twice. Only the second
        // round, j = 1, gets flag 0x1000 on its lines and is the one that repeats.
        for (int j = any ? 0 : 1; j <= 1; ++j) {
            W->elapsed = 0.0;
            W->splitAt = static_cast<int32_t>(std::min<int64_t>(B, INT32_MAX));
            const uint32_t s2 = W->splitOn ? 0xFFF : static_cast<uint32_t>(B & 0xFFF);
            const uint32_t fB = B != 0 ? 0 : 0x800;
            c1 = SAL_KG_PT(W, 1, "H1US", 0x8800, -1, 0xC000 | s2);
            SAL_KG_PT(W, 1, rp0, 0x4400, -1, afe);
            SAL_KG_PT(W, 4, "H10US", fB, -1, 0x4000 | aux);
            SAL_KG_PT(W, skip0, swp0, fB, -1, 0);
            SAL_KG_PT(W, 1, hswp0, fB, -1, 0);
            SAL_KG_PT(W, lines0, rd1, 0x800 + static_cast<uint32_t>(j) * 0x1000, -1, 0);
            SAL_KG_PT(W, extraCur, rd1, 0x800, -1, 0);
            SAL_KG_PT(W, rest0, swp0, 0x800, -1, 0);
            // The last step of the second round names that round's own first step as its next, so
            // the frame repeats by itself.
            c9 = SAL_KG_PT(W, fillCur, "H1US", 0x800, j == 1 ? c1 : -1, 0);
        }
        if (W->refused) {
            TQ_LOG(2, "kg free-run program: more than %d steps\n", kNbMaxSteps);
            return 1;
        }
        // c1 and c9 belong to the last round, so neither the previous frame nor an extra round
        // counts towards the frame time.
        F[pass] = span(W, c1, c9);
        if (pass == 1) break;

        // Place the exposure: the runs at the end of the frame that fit in it, then readout lines and
        // 1 us units for the rest.
        const double tc1 = getTWORK_Time(W, "H1US");
        // One 1 us unit is held back here and returned by the + 1.0 in the filler count.
        const double w = std::max(0.0, e - rp - tc1);
        const NbWalk cur = nb_WalkRuns(W, c1, c9, w, rp);
        // A position of 0 or 1 becomes 0, which switches the flags through fB in the second pass.
        B = cur.after <= 1 ? 0 : cur.after;
        double r = w - cur.before;
        const double t6 = getTWORK_Time(W, rd1);
        // Whole lines first, then units rounded to the nearest. With 250.4 us left and 100 us
        // lines this gives 2 extra lines, then 50 units and the one held back: fillCur = 51.
        extraCur = n(t6 > 0.0 ? std::trunc(r / t6) : 0.0);
        r -= extraCur * t6;
        fillCur = n(tc1 > 0.0 ? std::max(0.0, std::trunc(r / tc1 + 0.5)) + 1.0 : 1.0);

        const NbWalk prev = nb_WalkRuns(W, p2, p8, w, 0.0);
        A = prev.after;
        r = w - prev.before;
        const double t5 = getTWORK_Time(W, rd0);
        const uint32_t k = n(t5 > 0.0 ? std::trunc(r / t5) : 0.0);
        // The previous frame is stretched only when the program runs on without a change.
        // Otherwise it keeps no extra lines and a filler of 1.
        if (!any) {
            extraPrev = k;
            r -= k * t5;
            fillPrev = n(tc1 > 0.0 ? std::max(0.0, std::trunc(r / tc1 + 0.5)) + 1.0 : 1.0);
        }
        if (n.bad) {
            TQ_LOG(2, "kg free-run program: the exposure needs a step count past 24 bits\n");
            return 1;
        }
        // The mask must cover the lines added for the exposure, so it is set only now: 1000 lines
        // and 2 extra give 1005.
        set_mask(SAL_KG_GetCPmask(ctx, 0), 3 + int64_t{lines0} + extraCur);
        // Takes effect in the second pass, where it is merged into the word of the 10 us step.
        aux = any ? 1 : 0;
    }
    const float t[4] = {static_cast<float>(F[0]), static_cast<float>(F[1]), static_cast<float>(F[0]),
                        static_cast<float>(F[1])};
    memcpy(W->frameTime, t, sizeof t);
    return 0;
}

namespace {

// The request in force (copy 0 after copy 1) composed on trial on a copy of the upload area, as the camera update
// composes it: true when it composes.
bool composes(SAL_ctx_t* ctx) {
    // A copy keeps the trial's steps and spliced readouts out of the real upload area. The line
    // mask is still written to copy 0 of the context.
    auto scratch = std::make_unique<tkgTWORK>(*SAL_KG_GetTWORK(ctx, kNbUpload));
    const uint32_t m = SAL_GetActualTriggerMode(ctx);
    const bool triggered = m == 1 || m == 3;
    return (triggered ? SAL_KG_CalculateTG_Trig(ctx, scratch.get()) : SAL_KG_CalculateTG(ctx, scratch.get())) == 0;
}

} // namespace

int kg_RefuseUncomposable(_DEVICE* h, _CAMERA* camera, const char* text) {
    if (!h || !camera) return KV_ERR_INVALID_HANDLE;
    SAL_ctx_t* ctx = &h->sal;
    // A reference, not a copy: the trial further down changes the offset through it, and the
    // composers see the change.
    tXMODE& x = camera->XModeCurrent;
    // Only mode 0's request as bring-up built it is composed: one refused before it was built leaves nothing to try.
    if (x.dwModeIndex != 0 || x.dwOutWidth == 0 || x.mode.dwCx != camera->modes[0].dwCx) return KV_SUCCESS;
    if (composes(ctx)) return KV_SUCCESS;
    int n = 0;
    const uint32_t* words = nb_ReadoutWords(camera, x.mode.RD, &n);
    // A readout missing from the text leaves both terms 0, so the line end is not given as the
    // cause.
    const NbLineEndTicks t = words ? kg_LineEndTicks(ctx, words, n, 0) : NbLineEndTicks{0, 0};
    char line[160];
    snprintf(line, sizeof line, "a line of %u pixels at a TG clock of %.0f Hz leaves over a link of %d Mbit/s",
             x.dwOutWidth, x.mode.TG_Freq, camera->iBusSpeed);
    return nb_RefuseComposition(camera, text, x.mode.FSEL, t, line,
                                camera->iBusSpeed < kKgBusSpeed ? "dwBusSpeed" : nullptr, [&] {
                                    // Tries once more with no readout pulse offset, to learn
                                    // whether the offset is what fails. The old value is put back
                                    // before the answer is returned, so the request stays as it
                                    // was.
                                    const double offset = x.mode.RP_offs;
                                    x.mode.RP_offs = 0.0;
                                    const bool without_offset = composes(ctx);
                                    x.mode.RP_offs = offset;
                                    return without_offset;
                                });
}
