// kb timing-generator programs: steps of named sequences with shutter insertion, and the
// two-pass composition of the program that reads out the old frame and loops over the new one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/camera.h"

namespace kb {

namespace {

constexpr int kShutterPasses = 2;
constexpr uint32_t kShutterValue = 0xC000;  // value word of a step that sets the shutter position
constexpr uint32_t kTriggerValue = 0x4000;  // value word that carries the trigger phase and tag
constexpr uint32_t kTransferValue = 0x8000; // value word of a charge-transfer step: its AFE slot
constexpr uint32_t kShutterOff = 0xFFF;     // shutter position of a program with an "SHT" step
constexpr uint32_t kSmallChunk = 3001;      // below: two chunks per 125 us frame of the link

int64_t sdiv(int64_t a, int64_t b) {
    return b == 0 ? 0 : a / b;
}

// Lines per transfer buffer of a request: whole lines of its bit depth in the buffer's payload.
int64_t lines_per_buffer(const _CAMERA* camera, const tXMODE& r) {
    const double bits_per_line = static_cast<double>(r.mode.Htotal) * r.dwEffBitDepth;
    if (!(bits_per_line > 0.0)) return 0;
    const double lines = std::ceil(static_cast<double>(camera->iPPTB) * 8.0 * camera->iPayload / bits_per_line);
    if (!(lines > 0.0)) return 0;
    return static_cast<int64_t>(std::min(lines, 16777215.0));
}

// Bits per pixel the link carries for the mode, from its line time.
uint32_t bus_bit_depth(const _CAMERA* camera, const tXMODE& r, double line_seconds) {
    // A line of no length (or a mode without one) leaves no time on the link: the lowest depth.
    const double link_seconds = line_seconds > 0.0 ? r.mode.Htotal * 125e-6 / line_seconds : 0.0;
    if (!(link_seconds > 0.0)) return 8;
    const double chunks = camera->iChunk < static_cast<int32_t>(kSmallChunk) ? 2.0 : 1.0;
    const double bits = chunks * 8.0 * camera->iPayload / link_seconds;
    if (!(bits >= 8.0)) return 8;
    if (bits >= 16.0) return 16;
    return static_cast<uint32_t>(bits) & ~1u;
}

// A line count split into passes of the 8-, 4-, 2- and 1-line dump sequences.
struct Dumps {
    int64_t n8 = 0, n4 = 0, n2 = 0, n1 = 0;
};
Dumps split(const tTWORK& tw, bool use_large, int64_t lines) {
    Dumps d;
    if (use_large) {
        if (getTS(tw, "SWP8") >= 0) d.n8 = lines / 8;
        if (getTS(tw, "SWP4") >= 0) d.n4 = (lines - 8 * d.n8) / 4;
        if (getTS(tw, "SWP2") >= 0) d.n2 = (lines - 8 * d.n8 - 4 * d.n4) / 2;
    }
    if (getTS(tw, "SWP1") >= 0) d.n1 = lines - 8 * d.n8 - 4 * d.n4 - 2 * d.n2;
    return d;
}

void dump(tTWORK& tw, const Dumps& d, uint32_t flags) {
    PT(tw, d.n8, "SWP8", flags, -1, 0);
    PT(tw, d.n4, "SWP4", flags, -1, 0);
    PT(tw, d.n2, "SWP2", flags, -1, 0);
    PT(tw, d.n1, "SWP1", flags, -1, 0);
}

int ticks_of(const tTWORK& tw, const char* name) {
    const int i = getTS(tw, name);
    return i < 0 ? 0 : tw.pSeq[i].ticks;
}

uint32_t shutter_value(const tTWORK& tw, int64_t position) {
    return kShutterValue | (tw.bShutter ? kShutterOff : static_cast<uint32_t>(position) & 0xFFF);
}

} // namespace

const char* overflow_reason(const tTWORK& tw) {
    return (tw.bOverflow & kTGOverflowSteps) ? "more steps than a program holds"
                                             : "a step count beyond the timing generator's 24 bits";
}

int getTS(const tTWORK& tw, const char* name) {
    if (!tw.pSeq || !name) return -1;
    const uint32_t count = std::min<uint32_t>(tw.nSeq, kNamedSequences);
    for (uint32_t i = 0; i < count; ++i)
        if (strncmp(tw.pSeq[i].name, name, sizeof tw.pSeq[i].name) == 0) return static_cast<int>(i);
    return -1;
}

int PT1(tTWORK& tw, int64_t repeats, const char* name, uint32_t flags, int next, uint32_t value) {
    if (repeats <= 0) return tw.pc;
    const int seq = getTS(tw, name);
    if (seq < 0) return tw.pc;
    if (tw.pc < 0 || tw.pc >= kTGMaxSteps) {
        tw.bOverflow |= kTGOverflowSteps; // the camera's program holds no more; the composition is refused
        return tw.pc;
    }
    const int pc = tw.pc;
    const uint32_t passes = static_cast<uint32_t>(std::min<int64_t>(repeats, UINT32_MAX));
    const KBSEQ& s = tw.pSeq[seq];
    const double freq = tw.pMode ? tw.pMode->mode.TG_Freq : 0.0;
    tw.StepInfo[pc] = {passes, freq > 0.0 && std::isfinite(freq) ? s.ticks / freq : 0.0};
    if (flags & kStepCountReset) tw.dwTime = 0;
    // The end count is 24 bits of passes since the last count reset, this step's included. A count beyond them
    // would be cut: the step, and the count period with it, would end early, and the shutter of a long exposure
    // could fire again when the cut count reaches its position. Such a program is refused.
    const uint64_t end = uint64_t{static_cast<uint32_t>(tw.dwTime)} + passes;
    if (end > kStepMaxEndCount) tw.bOverflow |= kTGOverflowCount;
    uint32_t* step = tw.Steps[pc];
    step[0] = end & 0xFFF;
    step[1] = (end >> 12) & 0xFFF;
    step[2] = next >= 0 ? static_cast<uint32_t>(next) : static_cast<uint32_t>(pc + 1);
    step[3] = value;
    // A step names the pattern and flags of the step that follows it.
    const uint32_t pattern = static_cast<uint32_t>(s.start) & 0xFF;
    if (pc > 0) {
        uint32_t* prev = tw.Steps[pc - 1];
        if ((prev[2] & 0xFF) == static_cast<uint32_t>(pc)) {
            prev[0] |= (pattern & 0xF) << 12;
            prev[1] |= (pattern >> 4) << 12;
            prev[2] |= flags;
        }
    }
    // A jump carries its target's pattern and flags, which the step before the target holds.
    if (next > 0 && next <= kTGStepSlots) {
        const uint32_t* before_target = tw.Steps[next - 1];
        step[0] |= before_target[0] & 0xF000;
        step[1] |= before_target[1] & 0xF000;
        step[2] |= before_target[2] & 0xFF00;
    }
    tw.pc = pc + 1;
    tw.dwTime = static_cast<int32_t>(std::min<uint64_t>(end, INT32_MAX));
    return pc;
}

int PT(tTWORK& tw, int64_t repeats, const char* name, uint32_t flags, int next, uint32_t value) {
    if (repeats <= 0 || getTS(tw, name) < 0) return tw.pc;
    if (flags & kStepCountReset) {
        tw.dwTime = 0;
        tw.bShutterDone = 0;
    }
    // Passes of this step before the shutter position; the shutter goes in once per count period.
    const int64_t d = int64_t{tw.dwShutterPos} - tw.dwTime - 1;
    if (!tw.bShutterDone && tw.bShutter && tw.dwShutterPos && d >= 0 && repeats > d) {
        tw.bShutterDone = 1;
        if (d == 0) {
            PT1(tw, kShutterPasses, "SHT", flags, -1, 0);
            return PT1(tw, repeats, name, flags, next, value);
        }
        PT1(tw, d, name, flags, -1, value);
        PT1(tw, kShutterPasses, "SHT", flags & ~kStepCountReset, -1, 0);
        return PT1(tw, repeats - d, name, flags & ~kStepCountReset, next, 0);
    }
    return PT1(tw, repeats, name, flags, next, value);
}

namespace {

// The line counts both passes write from (the Composition holds what the exposure placement changes).
struct Lines {
    int64_t K = 1;                // 1 while the old frame is sent, else 0
    int64_t Knew = 1;             // 0 for an armed new request: its frame loop sends nothing
    int64_t k = 1;                // 0 when the old readout is skipped
    int64_t Lnew_full = 0;        // lines per transfer buffer of the new request, armed or not
    int64_t VbOld = 0, VbNew = 0; // lines dumped below the black lines
    int64_t NA = 0;               // active lines of the old readout
    Dumps A, a, B, b;             // dumps: rest of the old frame, old skip, rest of the new frame, new skip
};

// Prepares the work for a composition and sets the new request's link bit depth from one line of its readout;
// 11 when the link cannot carry the requested depth (the program is composed all the same).
int start_work(_CAMERA* camera, tXMODE& n, tXMODE* new_request, tTWORK& tw) {
    tw.pMode = new_request;
    tw.pSeq = camera->Seq;
    tw.nSeq = static_cast<uint32_t>(std::clamp(camera->nSeq, 0, kNamedSequences));
    memset(tw.Steps, 0, sizeof tw.Steps);
    tw.pc = tw.dwTime = 0;
    tw.bOverflow = 0;
    tw.bShutterDone = 0;
    PT1(tw, 1, n.mode.RD, 0, -1, 0); // StepInfo[0]: one line of the new mode
    const double line_seconds = tw.pc > 0 ? tw.StepInfo[0].seconds : 0.0;
    n.dwBusBitDepth = bus_bit_depth(camera, n, line_seconds);
    n.dwEffBitDepth = std::min(n.dwBitDepth, n.dwBusBitDepth);
    return n.dwEffBitDepth != n.dwBitDepth ? KV_ERR_INVALID_ARG : KV_SUCCESS;
}

// The line counts of the old readout and the new frame loop, the transfer-buffer lines, the shutter and the
// line dumps.
Lines plan_lines(const _CAMERA* camera, const tXMODE& o, const tXMODE& n, tTWORK& tw, Composition& c) {
    const KBMODE& om = o.mode;
    const KBMODE& nm = n.mode;
    Lines l;
    l.K = (n.bModeChanged || o.dwTrigPhase == kPhaseArmed) ? 0 : 1; // the old frame is sent
    c.afe_change = n.bAfeTrack && (std::fabs(n.dVsub - o.dVsub) > 0.1 || nm.HSSEL != om.HSSEL || n.bModeChanged);
    l.Lnew_full = lines_per_buffer(camera, n);
    if (o.bArm) {
        c.Lold = 0;
        l.K = 0;
    } else {
        c.Lold = lines_per_buffer(camera, o);
    }
    if (n.bArm) {
        c.Lnew = 0;
        l.Knew = 0;
    } else {
        c.Lnew = l.Lnew_full;
    }

    l.VbNew = nm.Vskip + int64_t{nm.HW_BinY} * sdiv(n.dwOutY, nm.dwFields);
    l.VbOld = l.K * (om.Vskip + int64_t{om.HW_BinY} * sdiv(o.dwOutY, om.dwFields));
    auto lines_after_top = [](const tXMODE& r) {
        return int64_t{r.mode.VgapT} + r.dwOutLines + r.mode.VgapB + r.mode.VblackB + r.mode.VdummyB;
    };
    c.NB = sdiv(lines_after_top(n), nm.dwFields) + 1;
    l.NA = l.K * sdiv(lines_after_top(o), om.dwFields) + 1;
    const int64_t Vfield = camera->Vfield;
    const int64_t RestNew = std::max<int64_t>(0, Vfield - l.VbNew - int64_t{nm.HW_BinY} * c.NB);
    int64_t RestOld = std::max<int64_t>(0, Vfield - l.VbOld - int64_t{om.HW_BinY} * l.NA);
    if (n.bSkipOldReadout) {
        l.k = 0;
        l.VbOld = RestOld = 0;
        l.NA = 0;
    }

    tw.bShutter = camera->NCR != 0 && getTS(tw, "SHT") >= 0;
    tw.dwShutterPos = 0;
    c.hOld = c.hNew = tw.bShutter ? 4095 : 1;

    // Lines are dumped with the multi-line sequences only when a line readout is slower than the
    // one-line dump.
    const int swp1 = ticks_of(tw, "SWP1");
    const bool old_large = sdiv(ticks_of(tw, om.RD), om.HW_BinX) > swp1;
    const bool new_large = sdiv(ticks_of(tw, nm.RD), nm.HW_BinX) > swp1;
    l.A = split(tw, old_large, RestOld);
    l.a = split(tw, old_large, l.VbOld);
    l.B = split(tw, new_large, RestNew);
    l.b = split(tw, new_large, l.VbNew);
    return l;
}

// Readout of the frame exposed under the old request.
void write_old_readout(tTWORK& tw, const tXMODE& o, const tXMODE& n, const Lines& l, Composition& c) {
    const KBMODE& om = o.mode;
    const uint32_t F = n.dwStepFlagsOld, R = kStepCountReset;
    const int64_t k = l.k;
    PT(tw, 1, "H1US", F | R, -1, 0);
    c.o2 = PT(tw, 1, "H1US", F | R, -1, 0);
    tw.dwShutterPos = static_cast<uint32_t>(c.hOld);
    PT(tw, 1, "H10US", F | R, -1, shutter_value(tw, c.hOld));
    PT(tw, 1, "H10US", F, -1, 0);
    PT(tw, om.VblackT != 0 ? k : 0, om.HSWP, F, -1, 0);
    PT(tw, k * om.VblackT, om.RD, F | (l.K ? kStepBlackLines : 0), -1, 0);
    dump(tw, l.a, F);
    PT(tw, (l.VbOld != 0 || om.VblackT == 0) ? k : 0, om.HSWP, F, -1, 0);
    PT(tw, l.NA, om.RD, F | (l.K ? kStepActiveLines : 0), -1, 0);
    c.oData = PT(tw, c.X1, om.RD, F | (l.K ? kStepActiveLines : 0), -1, 0);
    PT(tw, c.X2, om.RD, F, -1, 0);
    PT(tw, k, "H10US", F, -1, 0);
    dump(tw, l.A, F);
    PT(tw, k, "H10US", F, -1, 0);
    c.oEnd = PT(tw, c.Y1, "H1US", F, -1, 0);
}

// Armed pre-load: one field's worth of lines is read ahead of the trigger.
void write_armed_preload(tTWORK& tw, const tXMODE& n, const Lines& l, uint32_t slot_value) {
    const KBMODE& nm = n.mode;
    const uint32_t G = n.dwStepFlagsNew, R = kStepCountReset;
    PT(tw, 1, nm.RP0, G | kStepChargeTransfer, -1, slot_value);
    tw.dwShutterPos = static_cast<uint32_t>(l.Lnew_full + 10);
    PT(tw, 1, "H10US", G | R, -1, shutter_value(tw, l.Lnew_full + 10));
    PT(tw, 1, "H10US", G, -1, kTriggerValue + (n.dwTrigPhase << 12) + (n.dwTrigTag & 0xFFF));
    PT(tw, 1, nm.HSWP, G, -1, 0);
    PT(tw, l.Lnew_full, nm.RD, G | kStepActiveLines, -1, 0);
    PT(tw, 1, nm.RD, G, -1, 0);
}

// The frame loop over the field blocks (RP2, RP1, RP0 as the mode has fields): composed twice while the AFE
// changes, the first run sending nothing; `q` is -1 for that first run's trigger tag.
void write_frame_loop(tTWORK& tw, const tXMODE& n, const Lines& l, Composition& c, uint32_t slot_value, int64_t q) {
    const KBMODE& nm = n.mode;
    const uint32_t G = n.dwStepFlagsNew, R = kStepCountReset;
    const char* block_sequence[3] = {nm.RP2, nm.RP1, nm.RP0};
    for (int it = c.afe_change ? 0 : 1; it <= 1; ++it) {
        c.start = tw.pc;
        const uint32_t sent = it != 0 && l.Knew != 0 ? 1 : 0;
        for (int i = 0; i < 3; ++i) {
            if (i == 0 && nm.dwFields != 3) continue;
            if (i == 1 && nm.dwFields < 2) continue;
            if (i == 2 && tw.bShutter) {
                tw.dwShutterPos = 123;
                PT(tw, 1, "H1US", G | R, -1, kShutterValue | kShutterOff);
            }
            const int r = PT(tw, 1, block_sequence[i], G | kStepChargeTransfer, -1, slot_value);
            tw.dwShutterPos = static_cast<uint32_t>(c.hNew);
            PT(tw, 1, "H10US", G | R, -1, shutter_value(tw, c.hNew));
            const uint32_t trigger =
                kTriggerValue + (n.dwTrigPhase << 12) + ((n.dwTrigTag - static_cast<uint32_t>(q)) & 0xFFF);
            PT(tw, 1, "H10US", G, -1, i == 2 ? trigger : 0);
            PT(tw, nm.VblackT != 0 ? 1 : 0, nm.HSWP, G, -1, 0);
            PT(tw, nm.VblackT, nm.RD, G | (sent ? kStepBlackLines : 0), -1, 0);
            dump(tw, l.b, G);
            PT(tw, (l.VbNew != 0 || nm.VblackT == 0) ? 1 : 0, nm.HSWP, G, -1, 0);
            const int data = PT(tw, c.NB, nm.RD, G | (sent ? kStepActiveLines : 0), -1, 0);
            PT(tw, c.Z1[i], nm.RD, G | (sent ? kStepActiveLines : 0), -1, 0);
            PT(tw, c.Z2[i], nm.RD, G, -1, 0);
            PT(tw, 1, "H10US", G, -1, 0);
            dump(tw, l.B, G);
            const int h10 = PT(tw, 1, "H10US", G, -1, 0);
            const int h1 = PT(tw, c.W[i], "H1US", G, i == 2 && it == 1 ? c.start : -1, 0);
            if (i == 0) c.s3 = data;
            if (i == 1) c.s2 = data;
            if (i == 2) {
                c.r1 = r;
                c.s1 = data;
                c.h10 = h10;
                c.h1 = h1;
            }
        }
    }
}

} // namespace

int SetMode2Device(_DEVICE*, _CAMERA* camera, tXMODE* old_request, tXMODE* new_request, tTWORK& tw, int upload) {
    const tXMODE& o = *old_request;
    tXMODE& n = *new_request;
    const int result = start_work(camera, n, new_request, tw);
    Composition c;
    const Lines l = plan_lines(camera, o, n, tw, c);

    int s = 0;     // AFE slot of the new request
    int64_t q = 0; // -1 while the frame loop is composed twice: the tag of the second run
    for (int pass = 0; pass < 2; ++pass) {
        tw.pc = tw.dwTime = 0;
        tw.bShutterDone = 0;
        const uint32_t slot_value = kTransferValue | (static_cast<uint32_t>(s) & 0x1F);
        write_old_readout(tw, o, n, l, c);
        if (n.bArm) write_armed_preload(tw, n, l, slot_value);
        write_frame_loop(tw, n, l, c, slot_value, q);
        c.close = PT(tw, 1, o.mode.RD, n.dwStepFlagsOld, -1, 0);

        if (tw.bOverflow) {
            TQ_LOG(2, "SetMode2Device: mode %u with exposure %u us does not fit: %s\r\n", n.dwModeIndex, n.dwExposure,
                   overflow_reason(tw));
            return KV_ERR_INVALID_ARG;
        }
        pass_timing(tw, o, n, c, pass);
        if (pass == 0) {
            place_exposure(tw, n, c);
            line_positions(camera, n, c);
            q = c.afe_change ? -1 : 0;
            if (upload) s = LoadAR(camera, new_request, tw, static_cast<int32_t>(q * n.mode.dwFields));
        }
    }

    // An armed pre-load keeps the timing of the mode it precedes.
    if (!(n.bArm && n.dwTrigPhase == kPhaseArmed)) {
        const float timing[4] = {static_cast<float>(c.Tfield[0]), static_cast<float>(c.Tfield[1]),
                                 static_cast<float>(c.Tframe[0]), static_cast<float>(c.Tframe[1])};
        for (int i = 0; i < 4; ++i) {
            tw.fTiming[i] = timing[i];
            camera->modeTiming[i] = timing[i];
            camera->modeTimingMax[i] = timing[i];
        }
    }
    return result;
}

} // namespace kb
