// Readout splicing: the previous and the current mode's readout sequences, their line ends stretched
// for the AFE and the link, placed in a slot of the readout cache (reused when the words match).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ccd2/nb.h"

// Finds the last word, or the one before it if the readout closes with the end marker: ten words
// with a marker give index 8. Index 0 is refused because nb_LineEndTicks reads the word before the
// line end.
int nb_LineEndWord(const uint32_t* words, int n) {
    if (!words || n < 2) return -1;
    const int e = words[n - 1] == kNbEndWord ? n - 2 : n - 1;
    return e >= 1 ? e : -1;
}

NbLineEndTicks nb_LineEndTicks(_CAMERA* camera, const uint32_t* words, int n, const tXMODE* mode, int64_t bandwidth) {
    const int e = nb_LineEndWord(words, n);
    // -1 means there is no line end to stretch; AdjRD turns it into a refusal.
    if (e < 0) return {-1, -1};
    const KBMODE& m = mode->mode;
    NbLineEndTicks r{words[e - 1] & 0xFFF, 0};

    // AFE term: the pattern's last toggle must fit the line at the sync row's clock divider.
    int64_t h = 0;
    if (m.FSEL >= 0 && m.FSEL < kAfeRows)
        for (int i = 0; i < 4; ++i)
            h = std::max<int64_t>(h, camera->APAT[m.FSEL].HTO[i]);
    const int64_t s = (m.HSSEL >= 0 && m.HSSEL < kAfeRows) ? int64_t{camera->HST[m.HSSEL].HS[0]} + 1 : 0;
    // With a largest HTO of 50 and HS[0] of 1, the divider is 2 and (62 / 2) / 2 = 15 ticks are
    // added to the preceding word's tick. A sync row out of range leaves s at 0 and adds nothing,
    // which also avoids dividing by it.
    if (s > 0) r.afe += ((h + 12) / 2) / s;

    // Link term: one line's bytes must leave over the link within the line.
    double p = (m.CH_REV & 0x10) ? 7.0 / 8.0 : mode->dwBitDepth / 8.0;
    if (m.CH_REV & 0xA0) p *= 2.0;
    if (bandwidth > 0) {
        // A line of 2000 pixels at 12 bits is 3000 bytes; at a 40 MHz TG clock and 38016000 bytes
        // a second it needs 3156 ticks. The clamp comes before the conversion because a double too
        // large for the integer type has no defined result.
        const double ticks = m.Htotal * p * m.TG_Freq / static_cast<double>(bandwidth);
        if (std::isfinite(ticks)) r.link = static_cast<int64_t>(std::clamp(ticks, 0.0, 1e9));
    }
    return r;
}

// Takes the later of the two line ends and returns the line's length, which is one more than its
// last tick: 3156 gives 3157. 0 means refused, with the words left unchanged.
int AdjRD(_CAMERA* camera, uint32_t* words, int n, const tXMODE* mode, int64_t bandwidth) {
    const NbLineEndTicks t = nb_LineEndTicks(camera, words, n, mode, bandwidth);
    if (t.afe < 0) return 0;
    const int e = nb_LineEndWord(words, n);
    const int64_t r = std::max(t.afe, t.link);
    // The tick field has 12 bits: a later line end would wrap to an earlier tick.
    if (r > kNbTickMask) return 0;
    // Bits 12 to 19 of the word are kept and the tick below them is replaced.
    words[e] = (words[e] & 0xFF000) | static_cast<uint32_t>(r & 0xFFF);
    return static_cast<int>(std::min<int64_t>(r, 0x7FFFFFFE) + 1);
}

// Returns a pointer into the parsed area, not a copy, and sets the count to 0 when it returns
// null. The name must have 15 readable bytes, as that many are copied whatever its length.
const uint32_t* nb_ReadoutWords(_CAMERA* camera, const char* name, int* count) {
    const tnbTWORK& parsed = nb_state(camera)->work[kNbParsed];
    char rd[16] = {};
    memcpy(rd, name, sizeof rd - 1);
    const int i = parsed.getTS(rd);
    *count = 0;
    if (i < 0) return nullptr;
    const tnbSEQ& s = parsed.seq[i];
    // Addresses start at 256 and count pairs of words, so address 260 is word 8.
    const int64_t first = (int64_t{s.addr} - 256) * 2;
    if (s.wordCount < 0 || first < 0 || first + s.wordCount > kNbWords) return nullptr;
    *count = s.wordCount;
    return &parsed.words[first];
}

namespace {

// nb's line-end stretch of the readout words of one mode of the pair.
struct NbPair {
    _CAMERA* camera;
    const tXMODE* modes[2]; // [0] current, [1] previous
    int64_t bandwidth;
};
int nb_line_end(void* state, uint32_t* words, int n, int which) {
    auto* p = static_cast<NbPair*>(state);
    return AdjRD(p->camera, words, n, p->modes[which], p->bandwidth);
}

} // namespace

int CopyRD(_CAMERA* camera, const tXMODE* previous, const tXMODE* current, tnbTWORK* work) {
    // The order here is current, then previous, the reverse of the parameters; it must match the 1
    // and 0 that nb_SpliceReadouts passes to the callback.
    NbPair pair{camera, {current, previous}, nb_state(camera)->linkBandwidth};
    return nb_SpliceReadouts(camera, previous->mode.RD, current->mode.RD, work, nb_line_end, &pair);
}

// Stretches both readouts in a local buffer, so the parsed words stay as the text gave them for
// later splices. The result goes into a cache slot of the work area and its last two sequence
// entries; sending it to the camera is left to nb_LoadTG.
int nb_SpliceReadouts(_CAMERA* camera, const char* previous, const char* current, tnbTWORK* work, NbLineEnd adjust,
                      void* state) {
    NbState* nb = nb_state(camera);
    const tnbTWORK& parsed = nb->work[kNbParsed];
    char names[2][16] = {};
    memcpy(names[0], previous, sizeof names[0] - 1);
    memcpy(names[1], current, sizeof names[1] - 1);
    const int ip = parsed.getTS(names[0]), ic = parsed.getTS(names[1]);
    if (ip < 0 || ic < 0) {
        TQ_LOG(2, "Readout splice: %s or %s not in the timing text\n", names[0], names[1]);
        return KV_ERR_INVALID_ARG;
    }
    const tnbSEQ& P = parsed.seq[ip];
    const tnbSEQ& C = parsed.seq[ic];
    const int cp = P.wordCount, cc = C.wordCount;
    if (cp < 0 || cc < 0 || cp > kNbMaxRdWords || cc > kNbMaxRdWords) return KV_ERR_INVALID_ARG;
    if (work->rdSlots < 1 || work->rdSlotWords < cp + cc || work->seqCount < 2 || work->seqCount > kNbSequences) {
        TQ_LOG(2, "Readout splice: no readout cache in the work area\n");
        return kNbErrText;
    }
    uint32_t buffer[2 * kNbMaxRdWords];
    memcpy(buffer, &parsed.words[(P.addr - 256) * 2], sizeof(uint32_t) * cp);
    memcpy(buffer + cp, &parsed.words[(C.addr - 256) * 2], sizeof(uint32_t) * cc);

    tnbSEQ first = P, second = C;
    // The added digit keeps the two entries apart even when both modes use the same readout.
    snprintf(first.name, sizeof first.name, "%.14s0", P.name);
    snprintf(second.name, sizeof second.name, "%.14s1", C.name);
    work->rdDirty = 1;
    first.ticks = adjust(state, buffer, cp, 1);
    second.ticks = adjust(state, buffer + cp, cc, 0);
    if (first.ticks <= 0 || second.ticks <= 0) {
        TQ_LOG(2, "Readout splice: the line end of %s or %s does not fit the 12-bit tick\n", names[0], names[1]);
        return KV_ERR_INVALID_ARG;
    }

    const size_t bytes = sizeof(uint32_t) * (cp + cc);
    for (int s = 0; s < work->rdSlots; ++s) {
        // Compared after stretching, so a slot matches only if it holds exactly the words this
        // pair needs. A match clears rdDirty and saves the upload; without one, rdSlot stays where
        // nb_LoadTG moved it.
        if (memcmp(&work->words[work->seqWords + s * work->rdSlotWords], buffer, bytes) == 0) {
            work->rdSlot = s;
            work->rdDirty = 0;
            break;
        }
    }
    if (work->rdSlot < 0 || work->rdSlot >= work->rdSlots) work->rdSlot = 0;
    const int b = work->seqWords + work->rdSlot * work->rdSlotWords;
    // Two words share one address, so b and cp must be even for exact addresses: b = 1000 and cp =
    // 20 give 756 and 766.
    first.addr = 256 + b / 2;
    second.addr = 256 + (b + cp) / 2;
    work->seq[work->seqCount - 2] = first;
    work->seq[work->seqCount - 1] = second;
    memcpy(&work->words[b], buffer, bytes);
    work->rdWords = cp + cc;
    return KV_SUCCESS;
}
