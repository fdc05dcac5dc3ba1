// The nb timing-text reader: reset of the description, the one-pass row reader with nb's key tables,
// the reorganisation of named sequences and pattern words, the derived mode geometry and the checks
// that decide which modes can be composed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "ccd/timing_rows.h"
#include "ccd2/nb.h"
#include "core/field_ring.h"
#include "core/identify.h"

namespace {

constexpr int kRowBuffer = 256;
constexpr int kModeColumns = 8;
constexpr int kLastModeBase = kModeRecords - kModeColumns; // a column base above this reaches past the records
constexpr int64_t kNbMaxLine = 1 << 20;                    // pixels a frame line, lines a frame, the merge takes
constexpr uint64_t kNbFieldSlack = 1024;                   // a field buffer's header and alignment

using timing_rows::Key;
using timing_rows::Kind;
using timing_rows::Value;

// nb texts: only blanks before '=', a name longer than 15 characters does not read, no "nan" or "inf",
// tabs read as blanks in the whole row.
constexpr timing_rows::Syntax kSyntax{
    .blanks_before_equals = true, .whole_names = true, .finite_reals = true, .tabs_past_high_bit = true};

// Per-mode keys only nb reads (its channel layout is hexadecimal), offsets into a KBMODE record.
#define MODE(key, kind, field)                                                                                         \
    { key, Kind::kind, offsetof(KBMODE, field) }
const Key kNbModeKeys[] = {
    MODE("CH_REV", Hex, CH_REV),
    MODE("SWP", Name, SWP),
};
#undef MODE

// What the reader keeps between rows besides the description itself.
struct Reader {
    _CAMERA* camera;
    NbState* nb;
    int words = 0;             // pattern words read
    int start[kNbSequences]{}; // word index of each sequence's first word
    int status = KV_SUCCESS;
    int line = 0;              // the row being read, as an editor counts lines
    char row[kRowBuffer] = {}; // its text as read
};

// A text the reader cannot take: the log line names the row being read, the code is 22.
void refuse_row(Reader& r, const std::string& what) {
    timing_rows::log_refusal(r.line, r.row, what.c_str());
    r.status = kNbErrText;
}

void sensor_row(Reader& r, const char* row) {
    if (timing_rows::one_value_row(row, {timing_rows::kSensorKeys}, r.camera, kSyntax)) return;
    timing_rows::array_row(row, "dwBusSpeed", Kind::Int, &r.nb->dwBusSpeed, 0, 1, kSyntax);
}

bool mode_row(Reader& r, const char* row) {
    Value v[kModeColumns] = {};
    int n = 0;
    const Key* k = timing_rows::find_key(row, {timing_rows::kModeKeys, kNbModeKeys}, v, kModeColumns, &n, kSyntax);
    if (!k) return false;
    const int32_t base = r.camera->ModeCnt;
    if (base < 0 || base > kLastModeBase) {
        TQ_LOG(2, "Timing text: %s row for modes from %d refused\n", k->key, base);
        return true;
    }
    for (int i = 0; i < n; ++i)
        timing_rows::store(timing_rows::field_at(&r.camera->modes[base + i], k->offset), k->kind, v[i]);
    return true;
}

void colon_row(Reader& r, const char* row) {
    _CAMERA* c = r.camera;
    if (timing_rows::array_row(row, "ModeCnt", Kind::Int, &c->ModeCnt, 0, 1, kSyntax)) return;
    char text[63];
    if (timing_rows::description_row(row, text, kSyntax)) {
        if (c->ModeCnt >= 0 && c->ModeCnt < kModeRecords) timing_rows::set_description(c->modes[c->ModeCnt], text);
        return;
    }
    if (mode_row(r, row)) return;
    if (timing_rows::afe_row(c, row, kSyntax)) return;
    timing_rows::one_value_row(row, {timing_rows::kTemperatureKeys}, c, kSyntax);
}

// Pattern words into the upload area; more than the TG RAM holds is an error.
void word_row(Reader& r, const char* row) {
    Value v[8] = {};
    const int n = timing_rows::scan_values(row, Kind::Hex, v, 8, kSyntax);
    tnbTWORK& up = r.nb->work[kNbUpload];
    for (int i = 0; i < n; ++i) {
        if (r.words >= kNbWords) {
            refuse_row(r, timing_rows::printed("more than the %d pattern words of the TG", kNbWords));
            return;
        }
        up.words[r.words++] = v[i].u;
    }
}

// A sequence header: name, word count, ticks.
void header_row(Reader& r, const char* row) {
    char name[16] = {};
    int used = 0;
    int32_t count = 0, ticks = 0;
    const int got =
        timing_rows::scan_whole_name(row, name, &used) ? 1 + sscanf(row + used, "%d %d", &count, &ticks) : 0;
    if (got < 2) {
        refuse_row(r, "a sequence header without its name and word count");
        return;
    }
    if (count < 0 || (count & 1)) {
        refuse_row(r, timing_rows::printed("sequence %s has %d words (a positive even count expected)", name, count));
        return;
    }
    tnbTWORK& up = r.nb->work[kNbUpload];
    if (up.seqCount >= kNbSequences) {
        refuse_row(r, timing_rows::printed("more than %d sequences", kNbSequences));
        return;
    }
    tnbSEQ& s = up.seq[up.seqCount];
    memcpy(s.name, name, sizeof s.name);
    s.wordCount = count;
    s.ticks = got == 3 ? ticks : 0;
    s.addr = 256 + r.words / 2;
    r.start[up.seqCount] = r.words;
    ++up.seqCount;
}

bool is_readout(const char* name) {
    return (name[0] == 'R' || name[0] == 'r') && (name[1] == 'D' || name[1] == 'd');
}

// Readout sequences last, words packed in table order; the upload area keeps the others and room for
// the readout cache.
int reorganise(Reader& r) {
    tnbTWORK& parsed = r.nb->work[kNbParsed];
    tnbTWORK& up = r.nb->work[kNbUpload];
    int order[kNbSequences];
    int n = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < up.seqCount; ++i)
            if (is_readout(up.seq[i].name) == (pass == 1)) order[n++] = i;

    int w = 0;
    up.seqWords = 0;
    up.rdSlotWords = 0;
    int ordinary = 0;
    for (int k = 0; k < n; ++k) {
        const tnbSEQ& src = up.seq[order[k]];
        const int from = r.start[order[k]];
        if (src.wordCount > r.words - from || src.wordCount > kNbWords - w) {
            timing_rows::log_refusal(
                0, nullptr,
                timing_rows::printed("sequence %s: %d words, past the words that follow it", src.name, src.wordCount)
                    .c_str());
            return kNbErrText;
        }
        parsed.seq[k] = src;
        memcpy(&parsed.words[w], &up.words[from], sizeof(uint32_t) * src.wordCount);
        parsed.seq[k].addr = 256 + w / 2;
        w += src.wordCount;
        if (!is_readout(src.name)) {
            ordinary = k + 1;
            up.seqWords = w;
        } else {
            up.rdSlotWords = std::max(up.rdSlotWords, src.wordCount);
        }
    }
    parsed.seqCount = n;
    parsed.seqWords = w;

    memset(up.words, 0, sizeof up.words);
    memset(up.seq, 0, sizeof up.seq);
    memcpy(up.words, parsed.words, sizeof(uint32_t) * up.seqWords);
    memcpy(up.seq, parsed.seq, sizeof(tnbSEQ) * ordinary);
    up.seqCount = ordinary + 2;
    if (up.seqCount > kNbSequences) {
        timing_rows::log_refusal(0, nullptr, "sequences: no room for the readout pair in the sequence table");
        return kNbErrText;
    }
    if (up.rdSlotWords <= 0) {
        timing_rows::log_refusal(0, nullptr, "sequences: no readout sequence (a name from RD)");
        return kNbErrText;
    }
    up.rdSlotWords *= 2;
    up.rdSlots = (kNbWords - up.seqWords) / up.rdSlotWords;
    if (up.rdSlots < 1) {
        timing_rows::log_refusal(0, nullptr, "sequences: no room for a readout cache slot in the TG");
        return kNbErrText;
    }
    return KV_SUCCESS;
}

// Saturates a wide intermediate to the 32-bit field it is stored in.
int32_t sat(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
int64_t ceil_div(int64_t a, int64_t b) {
    return a >= 0 ? (a + b - 1) / b : a / b;
}
const KBHST* sync_row(_CAMERA* c, int32_t i) {
    return i >= 0 && i < kAfeRows ? &c->HST[i] : nullptr;
}
const KBAFLD* field_row(_CAMERA* c, int32_t i) {
    return i >= 0 && i < kAfeRows ? &c->AFLD[i] : nullptr;
}

void derive_geometry(_CAMERA* c, KBMODE& m, bool colour) {
    const int64_t min_gap = c->MinGap;
    const int64_t hw_bin_x = m.HW_BinX;
    if (!colour) m.kvMosaic = 0;
    if (m.HW_BinX != 0) m.swBinX = m.dwBinX / static_cast<uint32_t>(m.HW_BinX);
    const int64_t bin_y = static_cast<int64_t>(m.HW_BinY) * m.RD_BinY;
    if (bin_y != 0) m.swBinY = static_cast<uint32_t>(static_cast<int64_t>(m.dwBinY) / bin_y);
    if ((m.HW_Aux & 4) == 0 && m.kvMosaic != 0) m.HW_Aux |= 2;
    if (const KBHST* s = sync_row(c, m.HSSEL)) m.HW_Aux |= static_cast<uint32_t>(s->HS[0]);
    if (m.Hshift < 0) m.Hshift = sat(min_gap * hw_bin_x);
    if (m.HgapL <= 0) m.HgapL = c->MinGap;
    if (m.Horigin <= 0) m.Horigin = sat(static_cast<int64_t>(m.HgapL) + m.HblackL);
    m.HgapL = sat(static_cast<int64_t>(m.Horigin) - m.HblackL);
    if (m.SynPos == 0) {
        const int64_t d = (m.HW_Aux & 2) ? 4 : 3;
        const KBAFLD* f = field_row(c, m.FSEL);
        const int64_t hsyn = f ? f->HSyn0[0] : 0;
        m.SynPos = sat(hsyn + m.Hshift + d - hw_bin_x * (d + m.Horigin));
    }
    if (m.HgapR < 0 && m.HW_BinX != 0) {
        int64_t g = (static_cast<int64_t>(c->Hactive) - m.Hshift) / hw_bin_x - static_cast<int64_t>(m.dwCx);
        g = std::max(g, min_gap);
        m.HgapR = sat((g + 1) & ~int64_t{1});
    }
    const int64_t l = static_cast<int64_t>(m.Horigin) + m.dwCx + std::max(m.HblackR, m.HgapR);
    if (m.Htotal <= 0) m.Htotal = sat((l + 3) & ~int64_t{3});
    if (m.HblackR <= 0) m.HblackR = sat(m.Htotal - l);
    if (m.dsp.RBO < 0) m.dsp.RBO = sat(l);
    if (m.dsp.RBN < 0) m.dsp.RBN = m.HblackR <= 3 ? m.HblackR : 4;
    if (m.Vorigin <= 0) m.Vorigin = sat(m.VblackT + std::max<int64_t>(min_gap, m.VgapT));
    const int64_t total =
        static_cast<int64_t>(m.Vorigin) + m.dwCy + std::max<int64_t>(min_gap, m.VgapB) + m.VblackB + m.VdummyB;
    m.Vtotal = sat(total);
}

// The field buffers are sized by the largest field of the modes that can stream.
void count_field(_CAMERA* c, const KBMODE& m) {
    c->Hfield = std::max(c->Hfield, m.Htotal);
    if (m.dwFields != 0) c->Vfield = std::max<int32_t>(c->Vfield, sat(ceil_div(m.Vtotal, m.dwFields)));
}

// A sequence of positive duration in the table.
bool timed(const tnbTWORK& w, const char* name) {
    const int i = w.getTS(name);
    return i >= 0 && w.seq[i].ticks > 0;
}

// The sensor columns a mode's image reaches: its columns at the camera's binning after the shift.
int64_t image_reach(const KBMODE& m) {
    return int64_t{m.HW_BinX} * m.dwCx + m.Hshift;
}

bool any_mode_fits(_CAMERA* c) {
    for (int i = 0; i < std::clamp(c->ModeCnt, 0, kModeRecords); ++i)
        if (image_reach(c->modes[i]) <= c->Hactive) return true;
    return false;
}

// The key of the largest part of a mode's line (columns) or of its lines, the value at fault when the line or the
// field is too long. A right gap derived from the sensor's active columns is theirs.
const char* largest_part(_CAMERA* c, const KBMODE& m, bool lines) {
    std::pair<int64_t, const char*> best{-1, nullptr};
    auto part = [&](int64_t v, const char* key) {
        if (v > best.first) best = {v, key};
    };
    if (lines) {
        const int64_t gap = std::max<int64_t>(c->MinGap, 0);
        part(m.dwCy, "dwCy");
        // An origin the text set, not the one derived from the top border and gap.
        if (m.Vorigin != int64_t{m.VblackT} + std::max<int64_t>(gap, m.VgapT)) part(m.Vorigin, "Vorigin");
        part(m.VblackT, "VblackT");
        part(std::max<int64_t>(gap, m.VgapT), m.VgapT >= gap ? "VgapT" : "MinGap");
        part(std::max<int64_t>(gap, m.VgapB), m.VgapB >= gap ? "VgapB" : "MinGap");
        part(m.VblackB, "VblackB");
        part(m.VdummyB, "VdummyB");
        return best.second;
    }
    int64_t derived = m.HW_BinX > 0 ? (int64_t{c->Hactive} - m.Hshift) / m.HW_BinX - int64_t{m.dwCx} : 0;
    derived = (std::max<int64_t>(derived, c->MinGap) + 1) & ~int64_t{1};
    part(int64_t{m.dwCx} * std::max<uint32_t>(m.swBinX, 1), "dwCx");
    part(m.HblackL, "HblackL");
    part(m.HgapL, "HgapL");
    part(m.HgapR, m.HgapR == derived ? "Hactive" : "HgapR");
    part(m.HblackR, "HblackR");
    return best.second;
}

// Why a mode cannot be set: what is wrong and the key (a mode key, else a sensor key or a sequence's name) that
// gave the value; `what` null when nothing is.
struct Why {
    const char* what = nullptr;
    const char* key = nullptr;
};

// Why mode m cannot be composed, or streamed into frames of its geometry.
Why unusable(_CAMERA* c, const KBMODE& m, bool afe_layouts) {
    NbState* nb = nb_state(c);
    const tnbTWORK& parsed = nb->work[kNbParsed];
    if (m.dwFields < 1) return {"fields below 1", "dwFields"};
    // The programs read a frame's lines in one run, and a kg request counts the frame's lines as one field.
    if (m.dwFields > 1) return {"a frame in more than one field (the programs read a frame whole)", "dwFields"};
    if (m.HW_BinX < 1) return {"binning below 1", "HW_BinX"};
    if (m.HW_BinY < 1) return {"binning below 1", "HW_BinY"};
    if (m.RD_BinY < 1) return {"binning below 1", "RD_BinY"};
    if (m.Htotal <= 0) return {"no line length", "Htotal"};
    if (!(m.TG_Freq > 0.0) || !std::isfinite(m.TG_Freq)) return {"no TG clock", "TG_Freq"};
    // The offset ends the exposure before the readout pulse; a negative one would lengthen every exposure.
    if (!(m.RP_offs >= 0.0) || !std::isfinite(m.RP_offs)) return {"a negative readout pulse offset", "RP_offs"};
    if (m.HSSEL < 0 || m.HSSEL >= std::min(c->HScnt, kAfeRows)) return {"HSSEL names no loaded sync row", "HSSEL"};
    if (m.FSEL < 0 || m.FSEL >= std::min(c->AFldCnt, kAfeRows)) return {"FSEL names no loaded field row", "FSEL"};
    const int32_t sel = c->AFLD[m.FSEL].SEL[0];
    if (sel < 0 || sel >= std::min(c->APatCnt, kAfeRows)) return {"SEL[0] names no loaded pattern row", "FSEL"};
    if (afe_layouts && (m.CH_REV & 0xF) > 2) return {"readout layout other than 0, 1, 2", "CH_REV"};
    char rd[16] = {};
    memcpy(rd, m.RD, sizeof rd - 1);
    if (strlen(rd) > static_cast<size_t>(kNbMaxRdName)) return {"readout name longer than 14 characters", "RD"};
    const int r = parsed.getTS(rd);
    if (r < 0) return {"readout sequence not in the text", "RD"};
    const tnbSEQ& s = parsed.seq[r];
    if (s.wordCount > kNbMaxRdWords) return {"readout sequence longer than 128 words", "RD"};
    if (nb_LineEndWord(&parsed.words[(s.addr - 256) * 2], s.wordCount) < 0)
        return {"readout sequence without two words before its end word", "RD"};
    char name[16] = {};
    for (const char* seq : {"H1US", "H10US"})
        if (!timed(parsed, seq)) return {"missing or without ticks", seq};
    const std::pair<const char*, const char*> fields[] = {{m.SWP, "SWP"}, {m.HSWP, "HSWP"}, {m.RP0, "RP0"}};
    for (const auto& [field, key] : fields) {
        memcpy(name, field, sizeof name - 1);
        if (!timed(parsed, name)) return {"names a sequence missing or without ticks", key};
    }
    // The frame the mode's fields make: whole, of its region, and within what field and frame buffers hold.
    if (m.dwCx < 1) return {"a mode of no columns", "dwCx"};
    if (m.dwCy < 1) return {"a mode of no lines", "dwCy"};
    if (m.dwRDO > 3) return {"readout flags no nb program sends (0 to 3 expected)", "dwRDO"};
    if (m.dwBinX < 1 || m.dwBinX % static_cast<uint32_t>(m.HW_BinX) != 0)
        return {"binning that is no multiple of the camera's (HW_BinX)", "dwBinX"};
    const int64_t bin_y = int64_t{m.HW_BinY} * m.RD_BinY;
    if (m.dwBinY < 1 || m.dwBinY % bin_y != 0)
        return {"binning that is no multiple of the camera's (HW_BinY x RD_BinY)", "dwBinY"};
    if (m.Horigin < 0 || int64_t{m.Horigin} + int64_t{m.dwCx} * std::max<uint32_t>(m.swBinX, 1) > m.Htotal)
        return {"a region that passes the line (Horigin + dwCx against Htotal)", "dwCx"};
    if (m.Vorigin < 0 || int64_t{m.Vorigin} + m.dwCy > m.Vtotal)
        return {"image lines past the lines sent (Vorigin + dwCy against the field's rows)", "Vorigin"};
    // Borders and gaps are lines and columns sent: a negative one would shorten the request's line and line counts.
    const std::pair<int32_t, const char*> borders[] = {
        {m.HblackL, "HblackL"}, {m.HgapL, "HgapL"}, {m.HgapR, "HgapR"}, {m.HblackR, "HblackR"},
        {m.VblackT, "VblackT"}, {m.VgapT, "VgapT"}, {m.VgapB, "VgapB"}, {m.VblackB, "VblackB"},
        {m.VdummyB, "VdummyB"}, {m.Vskip, "Vskip"}};
    for (const auto& [value, key] : borders)
        if (value < 0) return {"a negative border, gap or skip", key};
    // The image's columns lie in the sensor's active ones (they place the repair of its edge columns); a sensor
    // narrower than every mode's image is the value at fault.
    if (image_reach(m) > c->Hactive)
        return {"image columns past the sensor's active ones (dwCx x HW_BinX + Hshift against Hactive)",
                any_mode_fits(c) ? "dwCx" : "Hactive"};
    const uint64_t field_lines = static_cast<uint64_t>(ceil_div(m.Vtotal, m.dwFields));
    if (m.Htotal > kNbMaxLine || static_cast<uint64_t>(m.Vtotal) > kNbMaxLine ||
        uint64_t(m.Htotal) * field_lines * 2 + kNbFieldSlack > kMaxBufferBytes)
        return {"a field past the 256 MiB of a field buffer", largest_part(c, m, uint64_t(m.Htotal) <= field_lines)};
    return {};
}
} // namespace

int nb_InitCCDparams(_DEVICE*, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    NbState* nb = nb_state(camera);
    camera->ModeCnt = 0;
    memset(camera->modes, 0, sizeof camera->modes);
    memset(nb->work, 0, sizeof nb->work);
    nb->dwBusSpeed = 0;
    nb->validated = 0;
    memset(nb->usable, 0, sizeof nb->usable);
    memset(camera->XModeRing, 0, sizeof camera->XModeRing);
    for (tXMODE& slot : camera->XModeRing)
        slot.iSeq = -1;
    camera->iXModeRing = 0;
    for (KBMODE& m : camera->modes) {
        m.swBinX = m.swBinY = 1;
        m.minCy = 32;
        m.CH_REV = 2;
        m.HblackR = m.HgapR = m.Hshift = -1;
        strcpy(m.SWP, "SWP1");
        strcpy(m.HSWP, "HSWP");
    }
    // A text brought up again in the same context starts from what a fresh one has: no sensor bounds of the last.
    camera->Fields = camera->Hfield = camera->Vfield = 0;
    camera->Hactive = camera->Vactive = 0;
    camera->AFE = 0;
    camera->MinGap = 0;
    camera->NCR = 0;
    camera->MinVsub = 5.0;
    camera->MaxVsub = 15.0;
    camera->MinGain = 3.05;
    camera->MaxGain = 47.3;
    camera->kVsub = 17.0;
    camera->GainCnt = 0;
    camera->dwIsoChunkSel = 0;
    camera->APatCnt = camera->AFldCnt = camera->HScnt = -1;
    memset(camera->APAT, 0, sizeof camera->APAT);
    memset(camera->AFLD, 0, sizeof camera->AFLD);
    memset(camera->HST, 0, sizeof camera->HST);
    camera->HCLKMODE = camera->HBLKMASK = camera->HL_HBLKE = 0;
    camera->PX0pos = camera->LVDel = 0;
    memset(camera->DOutPhase, 0, sizeof camera->DOutPhase);
    camera->TADJ_H = camera->TADJ_C = camera->TADJ_N = camera->TADJ_K = camera->TADJ_T = 0.0;
    camera->PTD000 = camera->PTD255 = 0.0;
    return KV_SUCCESS;
}

int nb_ParseCCDparams(_DEVICE*, _CAMERA* camera, const char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!text) return kNbErrText;
    NbState* nb = nb_state(camera);
    memset(&nb->work[kNbParsed], 0, sizeof(tnbTWORK));
    memset(&nb->work[kNbUpload], 0, sizeof(tnbTWORK));
    nb->validated = 0;
    Reader r{camera, nb};
    timing_rows::each_row(text, kRowBuffer, [&](int line, char* row) {
        r.line = line;
        snprintf(r.row, sizeof r.row, "%s", row);
        const char* body = timing_rows::row_body(row, kSyntax);
        switch (row[0]) {
        case '-':
            sensor_row(r, body);
            break;
        case ':':
            colon_row(r, body);
            break;
        case '/':
            header_row(r, body);
            break;
        case '.':
            word_row(r, body);
            break;
        default:
            break;
        }
        return r.status == KV_SUCCESS;
    });
    if (r.status != KV_SUCCESS) return r.status;
    camera->APatCnt = std::min(camera->APatCnt + 1, kAfeRows);
    camera->AFldCnt = std::min(camera->AFldCnt + 1, kAfeRows);
    camera->ModeCnt = std::clamp(camera->ModeCnt, 0, kModeRecords);
    return reorganise(r);
}

int nb_CheckCCDparams(_DEVICE*, _CAMERA* camera) {
    return nb_CheckModes(camera, true);
}

int nb_CheckModes(_CAMERA* camera, bool afe_layouts) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    NbState* nb = nb_state(camera);
    const bool colour = IsColor(camera) != 0;
    const int count = std::clamp(camera->ModeCnt, 0, kModeRecords);
    for (int i = 0; i < count; ++i) {
        KBMODE& m = camera->modes[i];
        derive_geometry(camera, m, colour);
        const Why why = unusable(camera, m, afe_layouts);
        nb->usable[i] = why.what == nullptr;
        if (why.what)
            TQ_LOG(2, "Timing text: mode %d cannot be set: %s: %s\n", i, why.key, why.what);
        else
            count_field(camera, m);
    }
    nb->validated = 1;
    return KV_SUCCESS;
}

namespace {

// Keys of '-' rows: the shared sensor keys and the link speed nb's reader takes.
bool sensor_key(const char* key) {
    for (const Key& k : timing_rows::kSensorKeys)
        if (strcmp(k.key, key) == 0) return true;
    return strcmp(key, "dwBusSpeed") == 0;
}

// The last '-' row that names `key`, its text in `row`; 0 when none does.
int sensor_row(const char* text, const char* key, char* row, size_t size) {
    int found = 0;
    timing_rows::each_row(text, kRowBuffer, [&](int line, char* buffer) {
        if (buffer[0] != '-') return true;
        const std::string whole(buffer);
        if (timing_rows::match_key(timing_rows::row_body(buffer, kSyntax), key, kSyntax)) {
            found = line;
            snprintf(row, size, "%s", whole.c_str());
        }
        return true;
    });
    return found;
}

// The row that gave `key` its value in row `index` of the AFE table that `selector` rows select (APatCnt,
// AFldCnt, HScnt), its text in `row`; 0 when none did.
int afe_table_row(const char* text, const char* selector, int index, const char* key, char* row, size_t size) {
    int found = 0;
    int32_t current = -1;
    timing_rows::each_row(text, kRowBuffer, [&](int line, char* buffer) {
        if (buffer[0] != ':') return true;
        const std::string whole(buffer);
        const char* body = timing_rows::row_body(buffer, kSyntax);
        if (timing_rows::array_row(body, selector, Kind::Int, &current, 0, 1, kSyntax)) return true;
        if (current == index && timing_rows::match_key(body, key, kSyntax)) {
            found = line;
            snprintf(row, size, "%s", whole.c_str());
        }
        return true;
    });
    return found;
}

} // namespace

int nb_RefuseKey(const char* text, int mode, const char* key, const char* what, int afe_pattern) {
    char row[kRowBuffer] = {};
    int line = 0;
    if (text && afe_pattern >= 0) {
        line = afe_table_row(text, "APatCnt", afe_pattern, key, row, sizeof row);
    } else if (text && sensor_key(key)) {
        line = sensor_row(text, key, row, sizeof row);
    } else if (text) {
        line = timing_rows::value_row(text, kRowBuffer, kSyntax, {timing_rows::kModeKeys, kNbModeKeys}, key, mode, row,
                                      sizeof row);
    }
    const std::string named =
        (mode >= 0 && !sensor_key(key) ? "mode " + std::to_string(mode) + " " : std::string()) + key + ": " + what;
    timing_rows::log_refusal(line, row, line ? what : named.c_str());
    return KV_ERR_INVALID_ARG;
}

const char* nb_LineAtFault(_CAMERA* camera, const KBMODE& mode) {
    const char* key = largest_part(camera, mode, false);
    return key && strcmp(key, "dwCx") != 0 ? key : nullptr;
}

int nb_RefuseText(_CAMERA* camera, const char* text, bool afe_layouts) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    NbState* nb = nb_state(camera);
    // The sensor's active columns bound every mode's right edge (its repair and right gap).
    if (camera->Hactive < 1) return nb_RefuseKey(text, -1, "Hactive", "a sensor without active columns");
    if (camera->MinGap < 0) return nb_RefuseKey(text, -1, "MinGap", "a negative gap");
    if (camera->ModeCnt < 1) return nb_RefuseKey(text, -1, "ModeCnt", "the text describes no mode");
    // Bring-up applies mode 0: a text whose mode 0 cannot be set would open to a camera that never streams.
    if (!nb->validated || !nb->usable[0]) {
        const Why why = unusable(camera, camera->modes[0], afe_layouts);
        return nb_RefuseKey(text, 0, why.key ? why.key : "ModeCnt", why.what ? why.what : "cannot be set");
    }
    // The field buffers hold the largest field of the modes, and of the sensor's own field when the text names one.
    if (field_buffer_bytes(camera) == 0)
        return nb_RefuseKey(text, -1, camera->Vfield > camera->Hfield ? "Vfield" : "Hfield",
                            timing_rows::printed("a field of %d x %d pixels, past the 256 MiB of a field buffer",
                                                 camera->Hfield, camera->Vfield)
                                .c_str());
    return KV_SUCCESS;
}

bool nb_ModeUsable(_CAMERA* camera, uint32_t index) {
    if (!camera || index >= static_cast<uint32_t>(std::clamp(camera->ModeCnt, 0, kModeRecords))) return false;
    NbState* nb = nb_state(camera);
    return nb->validated && nb->usable[index];
}
