// kv modes and the timing program: the ten mode descriptors, the mode request kv_SetMode and the
// two-pass composer (PT, SetMode2Device) with the exposure fitted into the step counts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ccd/kb_mode.h"
#include "ccd/kv.h"
#include "core/context.h"
#include "core/timing_text.h"
#include "imaging/raw_snapshot.h"

namespace {

constexpr uint32_t kModeWaitMs = 5000;
constexpr uint32_t kEndCountLimit = 1u << 24; // end counts have 24 bits
constexpr int kLoopLimit = 1 << 14;           // loop counts have 14 bits
constexpr uint32_t kLineAlign = 64;           // Htotal must be a multiple of it
constexpr uint32_t kMinFieldLines = 32;
constexpr int kPPTBMin = 5, kPPTBMax = 100, kPPTBDefault = 100;
constexpr double kPlacementSlack = 0.0002; // seconds
constexpr double kFirstRepeatTime = 0.000018;
constexpr int kTriggerWaitLoop = 333;

// Step flags.
constexpr uint32_t kCountReset = 0x8000;
constexpr uint32_t kChargeTransfer = 0xC400;
constexpr uint32_t kBlockEnd = 0xC000;
constexpr uint32_t kSecondField = 0x2000;
constexpr uint32_t kSecondReadout = 0x1000;
constexpr uint32_t kSignal = 0x800;

// Mode table: dwCx and dwCy from Hrecord, Vrecord; fields, binning, mosaic, readout scheme.
struct ModeRow {
    uint32_t cx_div, cx_add, cy_mul, cy_div, fields, bin, mosaic, rdo;
};
constexpr ModeRow kModes[kKvModes] = {
    {2, 0, 1, 1, 1, 2, 1, 0}, {1, 0, 2, 1, 2, 1, 1, 2}, {1, 0, 2, 1, 2, 1, 1, 3}, {2, 0, 1, 1, 2, 2, 1, 2},
    {3, 2, 2, 3, 2, 3, 1, 2}, {4, 0, 1, 2, 2, 4, 1, 2}, {2, 0, 1, 1, 1, 2, 0, 1}, {4, 0, 1, 2, 1, 4, 0, 1},
    {6, 0, 1, 3, 1, 6, 0, 1}, {6, 0, 1, 3, 1, 6, 3, 0},
};

const char* const kFirstTransfer[4] = {"RP2P", "RP2M", "RP1F0", "RP2F1"};
const char* const kSecondTransfer[4] = {"RP2P", "RP2M", "RP1F1", "RP2F0"};
const char* const kReadout[4] = {"RD1", "RD2", "RD3", "RD4"};

const KBSEQ* find_sequence(const _CAMERA* camera, const char* name) {
    const int n = std::clamp(camera->nSeq, 0, kNamedSequences);
    for (int i = 0; i < n; ++i)
        if (strncmp(camera->Seq[i].name, name, sizeof camera->Seq[i].name) == 0) return &camera->Seq[i];
    return nullptr;
}

bool triggered_mode(int trigger_mode) {
    return trigger_mode == 1 || trigger_mode == 2 || trigger_mode == 4;
}

int pptb_of(const _CAMERA* camera) {
    return camera->iPPTB < kPPTBMin || camera->iPPTB > kPPTBMax ? kPPTBDefault : camera->iPPTB;
}

uint32_t ceil_div(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

} // namespace

int kv_GetModeDescriptor(_DEVICE*, _CAMERA* camera, uint32_t mode, KVMODE* out) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (mode >= static_cast<uint32_t>(kKvModes) || !out) return KV_ERR_INVALID_ARG;
    const ModeRow& r = kModes[mode];
    const uint32_t h = static_cast<uint32_t>(camera->Hrecord), v = static_cast<uint32_t>(camera->Vrecord);
    out->dwCx = (h + r.cx_add) / r.cx_div;
    out->dwCy = r.cy_mul * v / r.cy_div;
    out->dwFields = r.fields;
    out->dwBinX = r.bin;
    out->dwBinY = r.bin;
    out->kvMosaic = r.mosaic;
    out->dwRDO = r.rdo;
    return KV_SUCCESS;
}

// Every kv mode bins in the sensor: the delivered frame is never a skipped one.
int kv_GetModeSkipping(_DEVICE*, _CAMERA*, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* differs) {
    if (mode >= static_cast<uint32_t>(kKvModes)) return KV_ERR_INVALID_ARG;
    if (skip_x) *skip_x = 1;
    if (skip_y) *skip_y = 1;
    if (differs) *differs = 0;
    return KV_SUCCESS;
}

namespace kv {

int PT(Work& w, int& index, int& count, uint32_t repeats, const char* name, uint32_t flags, int next, int loop) {
    if (repeats == 0) return index;
    const int i = index;
    if (i < 0 || i >= kKvHalfSteps) {
        w.refused = true;
        return i;
    }
    const KBSEQ* seq = find_sequence(w.camera, name);
    const uint32_t start = seq ? static_cast<uint32_t>(seq->start) : 0;
    const double ticks = seq ? seq->ticks : 0;
    w.info[i] = {static_cast<int32_t>(repeats), 0, ticks / kKvTickHz};
    if (flags & kCountReset) count = 0;
    const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(count)) + repeats;
    if (end >= kEndCountLimit || loop >= kLoopLimit) w.refused = true;
    uint32_t* s = w.steps[i];
    s[0] = static_cast<uint32_t>(end & 0xFFF);
    s[1] = static_cast<uint32_t>((end >> 12) & 0xFFF);
    s[2] = next >= 0 ? static_cast<uint32_t>(next) : static_cast<uint32_t>(i + 1);
    s[3] = loop >= 0 ? static_cast<uint32_t>(loop) + 0x8000 : 0;
    // The previous step carries this step's pattern address and flags, unless it jumps elsewhere: a jump
    // keeps its target's (OR-ing this step's in as well would make an address of neither). So step 0 of a
    // triggered program's second pass, which jumps to the trigger wait, carries the wait's RP2P address and
    // flags for the 2 ms after a full reload until the upload replaces it with the first pass's step 0.
    if (i > 0 && !w.jumps[i - 1]) {
        uint32_t* prev = w.steps[i - 1];
        prev[0] |= (start & 0xF) << 12;
        prev[1] |= ((start >> 4) & 0xF) << 12;
        prev[2] |= flags & 0xFF00;
    }
    // A jump carries the pattern address and flags of its target, which the target's predecessor holds.
    if (next > 0 && next <= kKvHalfSteps) {
        const uint32_t* target = w.steps[next - 1];
        s[0] |= target[0] & 0xF000;
        s[1] |= target[1] & 0xF000;
        s[2] |= target[2] & 0xFF00;
    }
    w.jumps[i] = next >= 0 && next != i + 1;
    index = i + 1;
    count = static_cast<int>(end);
    return i;
}

const char* const kProgramSequences[17] = {"H1US", "SWP1",  "SWP2",  "SWP4",  "SWP8",  "HSWP", "RD1", "H7US", "RP2P",
                                           "RP2M", "RP1F0", "RP1F1", "RP2F0", "RP2F1", "RD2",  "RD3", "RD4"};

const char* missing_sequence(const _CAMERA* camera, int readout, int K, bool* every_mode) {
    if (readout < 0 || readout > 3 || K < 1 || K > 4) return "mode geometry";
    // The first nine run in every mode's program.
    const char* used[] = {"H1US",
                          "SWP1",
                          "SWP2",
                          "SWP4",
                          "SWP8",
                          "HSWP",
                          "RD1",
                          "H7US",
                          "RP2P",
                          kFirstTransfer[readout],
                          kSecondTransfer[readout],
                          kReadout[K - 1]};
    for (size_t i = 0; i < std::size(used); ++i) {
        const KBSEQ* seq = find_sequence(camera, used[i]);
        if (!seq || seq->ticks <= 0) {
            if (every_mode) *every_mode = i < 9;
            return used[i];
        }
    }
    return nullptr;
}

namespace {

// Why a mode cannot be composed (its geometry, the context's frame numbers, the line length, a sequence it
// needs), or null.
const char* refusal(const _CAMERA* camera, const tKVBLOCK& block, int F, int D, int Y, int K) {
    if (F < 1 || F > 2 || Y < 1 || K < 1 || K > 4 || D < 0 || D > 3) return "mode geometry";
    if (camera->Fields <= 0 || camera->Vtotal <= 0 || camera->Vrecord <= 0) return "Fields, Vtotal or Vrecord";
    if (block.lineLength == 0 || block.lineLength % kLineAlign) return "Htotal";
    if (missing_sequence(camera, D, K, nullptr)) return "a sequence it uses";
    return nullptr;
}

// What both passes of one composition write from: the sequences, the signal bits and the line counts.
struct Layout {
    int F;                 // fields
    const char* X;         // the first field's charge transfer
    const char* Yn;        // the second field's
    const char* RD;        // the readout sequence
    uint32_t A, B, C;      // signal bits of every step, of the trigger wait and of the readout
    bool flash, triggered; // flash: no exposure of its own, the first transfer is a plain RP2P
    uint32_t s2, s4, s8;   // skips of 2, 4 and 8 lines to the first line
    uint32_t D8;           // skips of 8 lines after the readout, to the frame's end
    uint32_t FL;           // lines the trigger wait flushes
};

// The signal bits by trigger mode: mode 3 (and the other triggered modes) drive A, B and C by the polarity.
void set_signals(const _CAMERA* camera, Layout& l) {
    const bool inverted = camera->iTriggerFlag != 0;
    l.A = l.B = l.C = 0;
    if (camera->iTriggerMode == 3) {
        l.A = inverted ? 0 : kSignal;
        l.B = inverted ? 0 : kSignal;
        l.C = inverted ? kSignal : 0;
    } else if (l.triggered) {
        l.A = inverted ? 0 : kSignal;
        l.B = inverted ? kSignal : 0;
        l.C = inverted ? 0 : kSignal;
    }
}

// The counts the exposure fit changes, per pass: readout repeats (R1 before the second transfer, R2 after it),
// the closing waits (W1, W2), and the loop count of the skip steps.
struct Counts {
    uint32_t R1[2], R2[2];
    uint32_t W1[2] = {1, 1}, W2[2] = {1, 1};
    int N = 1;
};

// Step indices of one pass: its first transfer, the second transfer (or the first), the last readout, the
// last step of the readout block, and the number of steps.
struct Marks {
    int E = 0, Ystep = 0, RO = 0, LAST = 0, steps = 0;
};

// Writes pass `j` (0 the exposure pass, 1 the steady pass) from step 0. A triggered program's second pass starts
// with a jump to the trigger wait `TW`, whose step the first pass wrote; the first pass's step 0 is kept in
// out.firstStep for the upload.
Marks write_pass(Work& w, const Layout& l, const Counts& k, int j, int& TW, Composed& out) {
    Marks m;
    int i = 0, c = 0;
    const uint32_t A = l.A;
    const int N = l.flash ? 0 : k.N;
    if (l.triggered && j == 1) {
        memcpy(out.firstStep, w.steps[0], sizeof out.firstStep);
        PT(w, i, c, 1, "H1US", A, TW, -1);
    } else {
        PT(w, i, c, 1, "H1US", A, -1, -1);
    }
    PT(w, i, c, 1, "SWP1", A, -1, -1);
    for (int b = 0; b < 2; ++b) {
        const uint32_t second = b == 1 ? kSecondField : 0;
        const uint32_t readout = b == 1 ? kSecondReadout : 0;
        m.E = PT(w, i, c, 1, l.flash && b == 0 ? "RP2P" : l.X, A | kChargeTransfer | second, -1, -1);
        m.Ystep = m.E;
        auto readout_block = [&](uint32_t R, uint32_t W, int next) {
            PT(w, i, c, 2, "HSWP", A | kCountReset, -1, N);
            PT(w, i, c, 3, "RD1", A, -1, -1);
            PT(w, i, c, l.s2, "SWP2", A, -1, -1);
            PT(w, i, c, l.s4, "SWP4", A, -1, -1);
            PT(w, i, c, l.s8, "SWP8", A, -1, -1);
            PT(w, i, c, 2, "HSWP", A, -1, -1);
            m.RO = PT(w, i, c, R, l.RD, l.C | readout, -1, -1);
            PT(w, i, c, l.D8, "SWP8", A, -1, -1);
            PT(w, i, c, 12, "SWP1", A, -1, -1);
            PT(w, i, c, 1, "H7US", A, -1, -1);
            m.LAST = PT(w, i, c, W, "H1US", A | kBlockEnd, next, -1);
        };
        if (l.F == 2 && (!l.flash || b == 1)) {
            readout_block(k.R1[b], k.W1[b], -1);
            m.Ystep = PT(w, i, c, 1, l.Yn, A | kBlockEnd | second, -1, -1);
        }
        readout_block(k.R2[b], k.W2[b], !l.triggered && b == 1 ? m.E : -1);
    }
    if (l.triggered) {
        PT(w, i, c, l.FL, "RD1", l.B | kSecondReadout, -1, -1);
        TW = PT(w, i, c, 1, "RP2P", l.B | kBlockEnd, -1, -1);
        PT(w, i, c, 2, "HSWP", l.B | kCountReset, -1, kTriggerWaitLoop);
        PT(w, i, c, 33, "RD1", l.B, -1, -1);
        PT(w, i, c, 1, "SWP1", l.B, TW, -1);
    }
    m.steps = i;
    return m;
}

// Seconds of the steps from `from` to `to` with their repeats.
double seconds_of(const Work& w, int from, int to) {
    double t = 0;
    for (int k = from; k <= to; ++k)
        t += w.info[k].repeats * w.info[k].seconds;
    return t;
}

// Fits the exposure `T` into the first pass's counts: an exposure shorter than two tails (or any exposure of a
// one-field mode) is counted back from the readout block's end into the loop count, the rest filled with readout
// repeats and closing waits. The second pass takes the counts over (a triggered one keeps its own R2 and W2).
// False, with the work refused, when a count would pass its 24 bits.
bool fit_exposure(Work& w, const Layout& l, const Marks& m, double T, double tail, Counts& k) {
    const double ro = w.info[m.RO].seconds, last = w.info[m.LAST].seconds;
    // What is left of T after the time `I` already placed: whole readout repeats, then the closing waits
    // rounded, added to one block's counts.
    auto fill = [&](double I, uint32_t& R, uint32_t& W) {
        const double q = std::trunc(std::max(0.0, T - I) / ro);
        I += q * ro;
        const double u = std::trunc(std::max(0.0, T - I) / last + 0.5);
        if (q + R >= kEndCountLimit || u + W >= kEndCountLimit) {
            w.refused = true;
            return false;
        }
        R += static_cast<uint32_t>(q);
        W += static_cast<uint32_t>(u);
        return true;
    };
    if (T < 2 * tail + kPlacementSlack || l.F == 1) {
        int64_t reps = 0;
        for (int s = m.Ystep; s <= m.LAST; ++s)
            reps += w.info[s].repeats;
        double I = kFirstRepeatTime;
        bool stop = false;
        for (int s = m.LAST; s >= m.Ystep && !stop; --s)
            for (int r = 0; r < w.info[s].repeats; ++r) {
                if (I + w.info[s].seconds > T) {
                    stop = true;
                    break;
                }
                --reps;
                I += w.info[s].seconds;
            }
        k.N = static_cast<int>(std::clamp<int64_t>(reps, 1, kLoopLimit));
        if (!fill(I, k.R1[0], k.W1[0])) return false;
        k.W2[0] = k.W1[0];
        k.R2[0] = k.R1[0];
    } else {
        k.N = 0;
        if (!fill(2 * tail, k.R2[0], k.W2[0])) return false;
    }
    k.W1[1] = k.W1[0];
    k.R1[1] = k.R1[0];
    if (!l.triggered) {
        k.W2[1] = k.W2[0];
        k.R2[1] = k.R2[0];
    }
    return true;
}

} // namespace

int compose_quietly(const _CAMERA* camera, const tKVBLOCK& block, int F, int D, int Y, Composed& out) {
    out.why = nullptr;
    const int K = Y * F / 2;
    if (const char* reason = refusal(camera, block, F, D, Y, K)) {
        out.why = reason;
        return KV_ERR_INVALID_ARG;
    }

    Layout l{};
    l.F = F;
    l.X = kFirstTransfer[D];
    l.Yn = kSecondTransfer[D];
    l.RD = kReadout[K - 1];
    l.flash = camera->iFlashMode != 0;
    l.triggered = triggered_mode(camera->iTriggerMode);
    set_signals(camera, l);
    const uint32_t PPP = (kKvPacketStride - kKvPacketHeader) * 8 / block.pixelBits;
    const uint32_t first = block.firstLine;
    l.s8 = first / 8;
    l.s4 = (first % 8) / 4;
    l.s2 = (first % 4) / 2;
    const uint64_t L = block.lineLength;
    const uint64_t R0 = ((uint64_t{block.fieldLines} * L / PPP + 1) * PPP + L - 1) / L;
    const int64_t d8 =
        (static_cast<int64_t>(camera->Vtotal) - 4 - 2 * l.s2 - 4 * l.s4 - 8 * l.s8 - static_cast<int64_t>(R0) * K) / 8;
    l.D8 = d8 < 0 ? 0 : static_cast<uint32_t>(d8);
    l.FL = static_cast<uint32_t>((static_cast<uint64_t>(pptb_of(camera)) * PPP + 1 + L) / L);
    if (R0 >= kEndCountLimit) {
        out.why = "field lines";
        return KV_ERR_INVALID_ARG;
    }

    Counts counts{{uint32_t(R0), uint32_t(R0)}, {uint32_t(R0), uint32_t(R0)}};
    int TW = -1;
    double Tail[2] = {}, Cycle[2] = {};
    const double T = l.flash ? 0 : block.exposure;
    Work& w = out.work;
    w = Work{};
    w.camera = camera;
    for (int j = 0; j < 2; ++j) {
        const Marks m = write_pass(w, l, counts, j, TW, out);
        if (w.refused) break;
        Tail[j] = seconds_of(w, m.Ystep, m.LAST);
        Cycle[j] = seconds_of(w, m.E, m.LAST);
        out.nSteps = static_cast<uint32_t>(m.steps);
        if (j == 1 || !fit_exposure(w, l, m, T, Tail[0], counts)) break;
    }
    if (w.refused) {
        out.why = "the program does not fit the step RAM or its counts";
        return KV_ERR_INVALID_ARG;
    }
    out.timing[0] = static_cast<float>(Tail[0]);
    out.timing[1] = static_cast<float>(Tail[1]);
    out.timing[2] = static_cast<float>(Cycle[0]);
    out.timing[3] = static_cast<float>(Cycle[1]);
    out.triggered = l.triggered;
    return KV_SUCCESS;
}

int compose(const _CAMERA* camera, const tKVBLOCK& block, int F, int D, int Y, Composed& out) {
    const int rc = compose_quietly(camera, block, F, D, Y, out);
    if (rc) TQ_LOG(5, "kv SetMode refused: %s\r\n", out.why ? out.why : "");
    return rc;
}

namespace {

// Takes a composed program into the context (the caller holds the mode mutex).
void commit(_CAMERA* camera, const Composed& composed) {
    tKVPROGRAM& p = camera->kv;
    p.bProgramReady = 0;
    memcpy(p.KvSteps, composed.work.steps, sizeof p.KvSteps);
    memcpy(p.KvStepInfo, composed.work.info, sizeof p.KvStepInfo);
    if (composed.triggered) memcpy(p.KvFirstStep, composed.firstStep, sizeof p.KvFirstStep);
    p.nKvSteps = composed.nSteps;
    for (int k = 0; k < 4; ++k)
        camera->modeTiming[k] = camera->modeTimingMax[k] = composed.timing[k];
    if (composed.triggered) p.bModeChanged = 1;
    p.bProgramReady = 1;
}

} // namespace

int SetMode2Device(_DEVICE*, _CAMERA* camera, int fields, int readout, int binY) {
    const tKVBLOCK& block = camera->kv.KvBlock[1 - (camera->kv.iNewHalf & 1)];
    auto composed = std::make_unique<Composed>();
    if (int rc = compose(camera, block, fields, readout, binY, *composed)) return rc;
    commit(camera, *composed);
    return KV_SUCCESS;
}

} // namespace kv

KvLineTiming kv_line_timing(const _CAMERA& camera) {
    return {camera.Vtotal, camera.Vorigin, camera.Vrecord, camera.Fields};
}

uint32_t kv_field_lines(const KvLineTiming& t, uint32_t roi_height, uint32_t fields, uint32_t bin_y) {
    if (t.Fields <= 0 || t.Vtotal <= 0 || t.Vrecord <= 0 || fields == 0 || bin_y == 0) return 0;
    const uint32_t Vtotal = static_cast<uint32_t>(t.Vtotal), Vorigin = static_cast<uint32_t>(t.Vorigin);
    const uint32_t Vrecord = static_cast<uint32_t>(t.Vrecord), Fields = static_cast<uint32_t>(t.Fields);
    const uint32_t L = (ceil_div(Vorigin + Vtotal - Vrecord, fields) + ceil_div(roi_height, fields)) & ~1u;
    return std::min(Vtotal * Fields / bin_y / fields, std::max(kMinFieldLines, L));
}

namespace {

// The values of a kv timing text that a raw-data snapshot is checked against.
struct KvTextTiming {
    bool usable = false;
    int32_t Htotal = 0, Horigin = 0, Hdummy = 0, HblackRight = 0;
    KvLineTiming lines{};
};

// The values of the text last read, parsed again only when the text changes: every kv snapshot load asks.
std::mutex g_text_mutex;
std::string g_text;
KvTextTiming g_text_timing;

KvTextTiming text_timing(const char* timing_file, int resource) {
    char* text = nullptr;
    size_t length = 0;
    if (look_up_timing_text(timing_file, resource, &text, &length) != KV_SUCCESS) return {};
    std::lock_guard hold(g_text_mutex);
    if (g_text.size() != length || std::memcmp(g_text.data(), text, length) != 0) {
        g_text.assign(text, length);
        const auto camera = std::make_unique<_CAMERA>();
        g_text_timing = {};
        if (kv_ParseCCDparams(nullptr, camera.get(), text) == KV_SUCCESS) {
            const _CAMERA& c = *camera;
            g_text_timing = {true, c.Htotal, c.Horigin, c.Hdummy, c.HblackRight, kv_line_timing(c)};
        }
    }
    free(text);
    return g_text_timing;
}

} // namespace

bool kv_timing_frame_lines(const char* timing_file, int resource, const raw::tKvTiming& timing, uint32_t& line_length,
                           uint32_t& lines) {
    const KvTextTiming t = text_timing(timing_file, resource);
    if (!t.usable) return false;
    const auto same = [](int32_t value, uint32_t stored) { return static_cast<uint32_t>(value) == stored; };
    if (!same(t.Horigin, timing.Horigin) || !same(t.lines.Vorigin, timing.Vorigin) || !same(t.Hdummy, timing.Hdummy) ||
        !same(t.HblackRight, timing.HblackRight) || !same(t.lines.Fields, timing.Fields))
        return false;
    // The kv modes read one field or two; a frame holds each field's lines.
    if (timing.fieldCount < 1 || timing.fieldCount > 2 || t.Htotal <= 0) return false;
    const uint32_t per_field = kv_field_lines(t.lines, timing.roiHeight, timing.fieldCount, timing.binY);
    if (per_field == 0) return false;
    line_length = static_cast<uint32_t>(t.Htotal);
    lines = per_field * timing.fieldCount;
    return true;
}

void kv_fill_block(const _CAMERA& camera, const KVMODE& d, uint32_t mode, uint32_t exposure_us, tKVBLOCK& block) {
    const uint32_t F = d.dwFields, Y = d.dwBinY;
    const uint32_t Vtotal = static_cast<uint32_t>(camera.Vtotal), Fields = static_cast<uint32_t>(camera.Fields);
    block.fieldLines = kv_field_lines(kv_line_timing(camera), block.roiHeight, F, Y);
    block.firstLine = std::min(((block.roiY & ~1u) + F - 1) * Y / Fields, Vtotal - block.fieldLines * Y * F / Fields);
    block.lineLength = static_cast<uint32_t>(camera.Htotal);
    block.word13 = 0;
    block.hDivisor = 1;
    block.binYOut = Y;
    block.outBits = kKvPixelBits;
    block.exposure = exposure_us / 1000000.0;
    block.binX = d.dwBinX;
    block.binY = Y;
    block.pixelBits = kKvPixelBits;
    block.mosaic = d.kvMosaic;
    block.mode = mode;
    block.fieldCount = F;
    block.readout = d.dwRDO;
}

int kv_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE*, uint32_t roiX, uint32_t roiY,
               uint32_t roiWidth, uint32_t roiHeight) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (int rc = kb::check_exposure(exposure_us)) return rc;
    KVMODE d{};
    if (kv_GetModeDescriptor(h, camera, mode, &d) != KV_SUCCESS) return KV_ERR_INVALID_ARG;
    // A size of 0 asks for the whole mode, whose region starts at 0.
    const bool whole = roiWidth == 0 || roiHeight == 0;
    if (!region_inside(roiX, roiY, whole ? d.dwCx : roiWidth, whole ? d.dwCy : roiHeight, d.dwCx, d.dwCy)) {
        TQ_LOG(4, "kv SetMode refused: region %u,%u %ux%u outside mode %u\r\n", roiX, roiY, roiWidth, roiHeight, mode);
        return KV_ERR_INVALID_ARG;
    }
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    tKVPROGRAM& p = camera->kv;
    const int b = 1 - (p.iNewHalf & 1);
    tKVBLOCK block = p.KvBlock[b];
    if (roiWidth && roiHeight) {
        block.roiX = roiX;
        block.roiWidth = roiWidth;
        block.roiY = roiY;
        block.roiHeight = roiHeight;
    } else {
        block.roiX = block.roiY = 0;
        block.roiWidth = d.dwCx;
        block.roiHeight = d.dwCy;
    }
    const uint32_t F = d.dwFields, Y = d.dwBinY;
    if (camera->Fields <= 0 || camera->Vtotal <= 0 || camera->Vrecord <= 0) {
        TQ_LOG(5, "kv SetMode refused: Fields, Vtotal or Vrecord\r\n");
        return KV_ERR_INVALID_ARG;
    }
    kv_fill_block(*camera, d, mode, exposure_us, block);

    auto composed = std::make_unique<kv::Composed>();
    if (int rc =
            kv::compose(camera, block, static_cast<int>(F), static_cast<int>(d.dwRDO), static_cast<int>(Y), *composed))
        return rc;
    camera->iChunk = kKvPacketStride;
    camera->iHeaderSize = kKvPacketHeader;
    camera->iPayload = kKvPacketStride - kKvPacketHeader;
    p.KvBlock[b] = block;
    std::atomic_ref<uint32_t>(camera->dwModeIndex).store(mode); // the gain range reads it unlocked
    camera->dwExposure = exposure_us;
    camera->dwRegion[0] = roiX;
    camera->dwRegion[1] = roiY;
    camera->dwRegion[2] = roiWidth;
    camera->dwRegion[3] = roiHeight;
    camera->lastSetMode = 0;
    kv::commit(camera, *composed);
    // Nothing is queued: the request counts as applied at once.
    CameraLocal* local = camera_local(h);
    if (local && local->set_mode_complete) SetEvent(local->set_mode_complete);
    return KV_SUCCESS;
}
