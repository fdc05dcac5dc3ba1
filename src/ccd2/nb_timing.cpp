// The nb timing-text reader: reset of the description, the one-pass row reader with nb's key tables,
// the reorganisation of named sequences and pattern words, the derived mode geometry and the checks
// that decide which modes can be composed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ccd2/nb.h"
#include "core/identify.h"
#include "platform/text_reader.h"

namespace {

constexpr int kRowBuffer = 256;
constexpr int kModeColumns = 8;
constexpr int kLastModeBase = kModeRecords - kModeColumns; // a column base above this reaches past the records

enum class Kind { Int, Hex, Real, Name };

union Value {
    int32_t i;
    uint32_t u;
    double d;
    char name[16];
};

// "key", optional blanks, '=': the position after the '=' or null.
const char* match_key(const char* row, const char* key) {
    const size_t n = strlen(key);
    if (strncmp(row, key, n) != 0) return nullptr;
    const char* p = row + n;
    while (*p == ' ')
        ++p;
    return *p == '=' ? p + 1 : nullptr;
}

// One name token of at most 15 characters; longer tokens do not read.
int scan_name(const char* p, char* out, int* used) {
    const char* start = p;
    while (*p == ' ')
        ++p;
    const char* word = p;
    while (*p && *p != ' ')
        ++p;
    const size_t length = static_cast<size_t>(p - word);
    if (length == 0 || length > 15) return 0;
    memset(out, 0, 16);
    memcpy(out, word, length);
    *used = static_cast<int>(p - start);
    return 1;
}

// Up to `max` values of one kind; stops at the first that does not read. Reals must be finite.
int scan_values(const char* p, Kind kind, Value* out, int max) {
    int n = 0;
    for (; n < max; ++n) {
        int used = 0, got = 0;
        switch (kind) {
        case Kind::Int:
            got = sscanf(p, "%d%n", &out[n].i, &used);
            break;
        case Kind::Hex:
            got = sscanf(p, "%X%n", &out[n].u, &used);
            break;
        case Kind::Real:
            got = sscanf(p, "%lf%n", &out[n].d, &used);
            if (got == 1 && !std::isfinite(out[n].d)) got = 0;
            break;
        case Kind::Name:
            got = scan_name(p, out[n].name, &used);
            break;
        }
        if (got != 1) break;
        p += used;
    }
    return n;
}

void store(void* field, Kind kind, const Value& v) {
    switch (kind) {
    case Kind::Int:
    case Kind::Hex:
        memcpy(field, &v.u, sizeof v.u);
        break;
    case Kind::Real:
        memcpy(field, &v.d, sizeof v.d);
        break;
    case Kind::Name:
        memcpy(field, v.name, sizeof v.name);
        break;
    }
}

struct Key {
    const char* key;
    Kind kind;
    size_t offset;
};

#define CAM(key, kind, field)                                                                                          \
    { key, Kind::kind, offsetof(_CAMERA, field) }
const Key kSensorKeys[] = {
    CAM("Sensor", Name, Sensor),
    CAM("Mosaic", Name, MosaicName),
    CAM("Fields", Int, Fields),
    CAM("Vfield", Int, Vfield),
    CAM("Hfield", Int, Hfield),
    CAM("Hactive", Int, Hactive),
    CAM("Vactive", Int, Vactive),
    CAM("MinGap", Int, MinGap),
    CAM("NCR", Int, NCR),
    CAM("MinVsub", Real, MinVsub),
    CAM("MaxVsub", Real, MaxVsub),
    CAM("MinGain", Real, MinGain),
    CAM("MaxGain", Real, MaxGain),
    CAM("AFE", Int, AFE),
    CAM("kVsub", Real, kVsub),
    CAM("GainCnt", Int, GainCnt),
    CAM("dwIsoChunkSel", Int, dwIsoChunkSel),
};
const Key kAfeScalarKeys[] = {
    CAM("HCLKMODE", Hex, HCLKMODE), CAM("HBLKMASK", Hex, HBLKMASK), CAM("HL_HBLKE", Hex, HL_HBLKE),
    CAM("PX0pos", Int, PX0pos),     CAM("LVDel", Int, LVDel),
};
const Key kTemperatureKeys[] = {
    CAM("TADJ_H", Real, TADJ_H), CAM("TADJ_C", Real, TADJ_C), CAM("TADJ_N", Real, TADJ_N), CAM("TADJ_K", Real, TADJ_K),
    CAM("TADJ_T", Real, TADJ_T), CAM("PTD000", Real, PTD000), CAM("PTD255", Real, PTD255),
};
#undef CAM

#define MODE(key, kind, field)                                                                                         \
    { key, Kind::kind, offsetof(KBMODE, field) }
const Key kModeKeys[] = {
    MODE("dwCy", Int, dwCy),
    MODE("minCy", Int, minCy),
    MODE("dwFields", Int, dwFields),
    MODE("dwBinX", Int, dwBinX),
    MODE("dwBinY", Int, dwBinY),
    MODE("swBinX", Int, swBinX),
    MODE("swBinY", Int, swBinY),
    MODE("kvMosaic", Int, kvMosaic),
    MODE("dwRDO", Int, dwRDO),
    MODE("Hshift", Int, Hshift),
    MODE("SynPos", Int, SynPos),
    MODE("HblackL", Int, HblackL),
    MODE("HgapL", Int, HgapL),
    MODE("Horigin", Int, Horigin),
    MODE("dwCx", Int, dwCx),
    MODE("HgapR", Int, HgapR),
    MODE("HblackR", Int, HblackR),
    MODE("Htotal", Int, Htotal),
    MODE("Vorigin", Int, Vorigin),
    MODE("HSSEL", Int, HSSEL),
    MODE("FSEL", Int, FSEL),
    MODE("HW_BinX", Int, HW_BinX),
    MODE("HW_BinY", Int, HW_BinY),
    MODE("RD_BinY", Int, RD_BinY),
    MODE("VblackT", Int, VblackT),
    MODE("Vskip", Int, Vskip),
    MODE("VgapT", Int, VgapT),
    MODE("VgapB", Int, VgapB),
    MODE("VblackB", Int, VblackB),
    MODE("VdummyB", Int, VdummyB),
    MODE("HW_MB", Int, MULT[0]),
    MODE("MULT[0]", Int, MULT[0]),
    MODE("MULT[1]", Int, MULT[1]),
    MODE("MULT[2]", Int, MULT[2]),
    MODE("MULT[3]", Int, MULT[3]),
    MODE("Dac0", Int, Dac0),
    MODE("Dac1", Int, Dac1),
    MODE("Dac2", Int, Dac2),
    MODE("Dac3", Int, Dac3),
    MODE("dsp.LDO", Int, dsp.LDO),
    MODE("dsp.LDN", Int, dsp.LDN),
    MODE("dsp.LBO", Int, dsp.LBO),
    MODE("dsp.LBN", Int, dsp.LBN),
    MODE("dsp.RBO", Int, dsp.RBO),
    MODE("dsp.RBN", Int, dsp.RBN),
    MODE("dsp.RDO", Int, dsp.RDO),
    MODE("dsp.RDN", Int, dsp.RDN),
    MODE("dsp.BL0", Int, dsp.BL0),
    MODE("dsp.BL1", Int, dsp.BL1),
    MODE("dsp.BC0", Int, dsp.BC0),
    MODE("dsp.BC1", Int, dsp.BC1),
    MODE("RP_offs", Real, RP_offs),
    MODE("TG_Freq", Real, TG_Freq),
    MODE("DefVsub", Real, Vsub[0]),
    MODE("Vsub[0]", Real, Vsub[0]),
    MODE("Vsub[1]", Real, Vsub[1]),
    MODE("Vsub[2]", Real, Vsub[2]),
    MODE("Vsub[3]", Real, Vsub[3]),
    MODE("DefGain", Real, Gain[0]),
    MODE("Gain[0]", Real, Gain[0]),
    MODE("Gain[1]", Real, Gain[1]),
    MODE("Gain[2]", Real, Gain[2]),
    MODE("Gain[3]", Real, Gain[3]),
    MODE("OBclamp", Real, Clamp[0]),
    MODE("Clamp[0]", Real, Clamp[0]),
    MODE("Clamp[1]", Real, Clamp[1]),
    MODE("Clamp[2]", Real, Clamp[2]),
    MODE("Clamp[3]", Real, Clamp[3]),
    MODE("dsp.QTH", Real, dsp.QTH),
    MODE("dsp.black_src", Real, dsp.black_src),
    MODE("dsp.black_mux", Real, dsp.black_mux),
    MODE("HW_Aux", Hex, HW_Aux),
    MODE("CH_REV", Hex, CH_REV),
    MODE("RP0", Name, RP0),
    MODE("RP1", Name, RP1),
    MODE("RP2", Name, RP2),
    MODE("RPF", Name, RPF),
    MODE("RD", Name, RD),
    MODE("HSWP", Name, HSWP),
    MODE("SWP", Name, SWP),
};
#undef MODE

struct RowKey {
    const char* key;
    size_t offset;
    int count;
};
#define ROW(type, field)                                                                                               \
    { #field, offsetof(type, field), static_cast < int>(sizeof(type::field) / sizeof(int32_t)) }
const RowKey kApatKeys[] = {ROW(KBAPAT, HTO), ROW(KBAPAT, HTE), ROW(KBAPAT, CT), ROW(KBAPAT, PT)};
const RowKey kAfldKeys[] = {ROW(KBAFLD, SCP), ROW(KBAFLD, SEL), ROW(KBAFLD, PBM), ROW(KBAFLD, HSyn0)};
const RowKey kHstKeys[] = {ROW(KBHST, H1LOC), ROW(KBHST, H2LOC), ROW(KBHST, HLLOC), ROW(KBHST, RGLOC),
                           ROW(KBHST, SHLOC), ROW(KBHST, HDS),   ROW(KBHST, HS)};
#undef ROW

char* field_at(void* base, size_t offset) {
    return static_cast<char*>(base) + offset;
}

// What the reader keeps between rows besides the description itself.
struct Reader {
    _CAMERA* camera;
    NbState* nb;
    int words = 0;             // pattern words read
    int start[kNbSequences]{}; // word index of each sequence's first word
    int status = KV_SUCCESS;
};

bool one_value(const char* row, const char* key, Kind kind, void* field) {
    const char* p = match_key(row, key);
    if (!p) return false;
    Value v{};
    if (scan_values(p, kind, &v, 1) != 1) return false;
    store(field, kind, v);
    return true;
}

void sensor_row(Reader& r, const char* row) {
    for (const Key& k : kSensorKeys)
        if (one_value(row, k.key, k.kind, field_at(r.camera, k.offset))) return;
    one_value(row, "dwBusSpeed", Kind::Int, &r.nb->dwBusSpeed);
}

bool mode_row(Reader& r, const char* row) {
    for (const Key& k : kModeKeys) {
        const char* p = match_key(row, k.key);
        if (!p) continue;
        Value v[kModeColumns] = {};
        const int n = scan_values(p, k.kind, v, kModeColumns);
        if (n < 1) continue;
        const int32_t base = r.camera->ModeCnt;
        if (base < 0 || base > kLastModeBase) {
            TQ_LOG(2, "Timing text: %s row for modes from %d refused\n", k.key, base);
            return true;
        }
        for (int i = 0; i < n; ++i)
            store(field_at(&r.camera->modes[base + i], k.offset), k.kind, v[i]);
        return true;
    }
    return false;
}

// A row selector: 0 to 31 select a row, 32 closes a full table.
bool selector_row(const char* row, const char* key, int32_t* selector) {
    const char* p = match_key(row, key);
    if (!p) return false;
    Value v{};
    if (scan_values(p, Kind::Int, &v, 1) != 1) return false;
    if (v.i < 0 || v.i > kAfeRows) {
        TQ_LOG(2, "Timing text: %s = %d refused\n", key, v.i);
        return true;
    }
    *selector = v.i;
    return true;
}

template <typename Row, size_t N>
bool table_row(const char* row, const RowKey (&keys)[N], Row* rows, int32_t selector) {
    for (const RowKey& k : keys) {
        const char* p = match_key(row, k.key);
        if (!p) continue;
        Value v[9] = {};
        const int n = scan_values(p, Kind::Int, v, k.count);
        if (n < 1) continue;
        if (selector < 0 || selector >= kAfeRows) {
            TQ_LOG(2, "Timing text: %s row without a selected row refused\n", k.key);
            return true;
        }
        auto* field = reinterpret_cast<int32_t*>(field_at(&rows[selector], k.offset));
        for (int i = 0; i < n; ++i)
            field[i] = v[i].i;
        return true;
    }
    return false;
}

bool array_row(const char* row, const char* key, Kind kind, void* array, size_t stride, int count) {
    const char* p = match_key(row, key);
    if (!p) return false;
    Value v[8] = {};
    const int n = scan_values(p, kind, v, count);
    if (n < 1) return false;
    for (int i = 0; i < n; ++i)
        store(static_cast<char*>(array) + stride * i, kind, v[i]);
    return true;
}

void colon_row(Reader& r, const char* row) {
    _CAMERA* c = r.camera;
    if (one_value(row, "ModeCnt", Kind::Int, &c->ModeCnt)) return;
    if (const char* p = match_key(row, "description")) {
        char text[63] = {};
        if (sscanf(p, "%62[^/;]", text) == 1) {
            if (c->ModeCnt >= 0 && c->ModeCnt < kModeRecords) {
                KBMODE& m = c->modes[c->ModeCnt];
                memset(m.description, 0, sizeof m.description);
                memcpy(m.description, text, strlen(text));
            }
            return;
        }
    }
    if (mode_row(r, row)) return;
    for (const Key& k : kAfeScalarKeys)
        if (one_value(row, k.key, k.kind, field_at(c, k.offset))) return;
    if (selector_row(row, "APatCnt", &c->APatCnt)) return;
    if (table_row(row, kApatKeys, c->APAT, c->APatCnt)) return;
    if (selector_row(row, "AFldCnt", &c->AFldCnt)) return;
    if (table_row(row, kAfldKeys, c->AFLD, c->AFldCnt)) return;
    if (selector_row(row, "HScnt", &c->HScnt)) return;
    if (table_row(row, kHstKeys, c->HST, c->HScnt)) return;
    if (array_row(row, "DOutPhase", Kind::Int, c->DOutPhase, sizeof(int32_t), 3)) return;
    for (const Key& k : kTemperatureKeys)
        if (one_value(row, k.key, k.kind, field_at(c, k.offset))) return;
}

// Pattern words into the upload area; more than the TG RAM holds is an error.
void word_row(Reader& r, const char* row) {
    Value v[8] = {};
    const int n = scan_values(row, Kind::Hex, v, 8);
    tnbTWORK& up = r.nb->work[kNbUpload];
    for (int i = 0; i < n; ++i) {
        if (r.words >= kNbWords) {
            TQ_LOG(2, "Timing text: more than %d pattern words\n", kNbWords);
            r.status = kNbErrText;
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
    const int got = scan_name(row, name, &used) ? 1 + sscanf(row + used, "%d %d", &count, &ticks) : 0;
    if (got < 2) {
        TQ_LOG(2, "Timing text: sequence header \"%.40s\" unreadable\n", row);
        r.status = kNbErrText;
        return;
    }
    if (count < 0 || (count & 1)) {
        TQ_LOG(2, "Timing text: sequence %s has %d words (a positive even count expected)\n", name, count);
        r.status = kNbErrText;
        return;
    }
    tnbTWORK& up = r.nb->work[kNbUpload];
    if (up.seqCount >= kNbSequences) {
        TQ_LOG(2, "Timing text: more than %d sequences\n", kNbSequences);
        r.status = kNbErrText;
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
            TQ_LOG(2, "Timing text: sequence %s wants %d words past the words that follow it\n", src.name,
                   src.wordCount);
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
        TQ_LOG(2, "Timing text: no room for the readout pair in the sequence table\n");
        return kNbErrText;
    }
    if (up.rdSlotWords <= 0) {
        TQ_LOG(2, "Timing text: no readout sequence\n");
        return kNbErrText;
    }
    up.rdSlotWords *= 2;
    up.rdSlots = (kNbWords - up.seqWords) / up.rdSlotWords;
    if (up.rdSlots < 1) {
        TQ_LOG(2, "Timing text: no room for a readout cache slot\n");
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
    c->Hfield = std::max(c->Hfield, m.Htotal);
    if (m.dwFields != 0) c->Vfield = std::max<int32_t>(c->Vfield, sat(ceil_div(total, m.dwFields)));
}

// A sequence of positive duration in the table.
bool timed(const tnbTWORK& w, const char* name) {
    const int i = w.getTS(name);
    return i >= 0 && w.seq[i].ticks > 0;
}

// Why mode m cannot be composed, or null.
const char* unusable(_CAMERA* c, const KBMODE& m) {
    NbState* nb = nb_state(c);
    const tnbTWORK& parsed = nb->work[kNbParsed];
    if (m.dwFields < 1 || m.HW_BinX < 1 || static_cast<int64_t>(m.HW_BinY) * m.RD_BinY < 1)
        return "fields or binning below 1";
    if (m.Htotal <= 0) return "no line length";
    if (!(m.TG_Freq > 0.0) || !std::isfinite(m.TG_Freq)) return "no TG clock";
    if (m.HSSEL < 0 || m.HSSEL >= std::min(c->HScnt, kAfeRows)) return "HSSEL names no loaded sync row";
    if (m.FSEL < 0 || m.FSEL >= std::min(c->AFldCnt, kAfeRows)) return "FSEL names no loaded field row";
    const int32_t sel = c->AFLD[m.FSEL].SEL[0];
    if (sel < 0 || sel >= std::min(c->APatCnt, kAfeRows)) return "SEL[0] names no loaded pattern row";
    if ((m.CH_REV & 0xF) > 2) return "readout layout other than 0, 1, 2";
    char rd[16] = {};
    memcpy(rd, m.RD, sizeof rd - 1);
    if (strlen(rd) > static_cast<size_t>(kNbMaxRdName)) return "readout name longer than 14 characters";
    const int r = parsed.getTS(rd);
    if (r < 0) return "readout sequence not in the text";
    const tnbSEQ& s = parsed.seq[r];
    if (s.wordCount > kNbMaxRdWords) return "readout sequence longer than 128 words";
    const int first = (s.addr - 256) * 2;
    const bool closed = s.wordCount > 0 && parsed.words[first + s.wordCount - 1] == kNbEndWord;
    if (s.wordCount - (closed ? 1 : 0) < 2) return "readout sequence without two words before its end";
    char name[16] = {};
    for (const char* seq : {"H1US", "H10US"})
        if (!timed(parsed, seq)) return "H1US or H10US missing or without ticks";
    for (const char* field : {m.SWP, m.HSWP, m.RP0}) {
        memcpy(name, field, sizeof name - 1);
        if (!timed(parsed, name)) return "SWP, HSWP or RP0 missing or without ticks";
    }
    return nullptr;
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
    char row[kRowBuffer];
    for (const char* p = GetRow(text, row, sizeof row); p && r.status == KV_SUCCESS; p = GetRow(p, row, sizeof row)) {
        for (char* q = row + 1; *q; ++q)
            if (*q == '\t') *q = ' ';
        const char* body = row + 1;
        while (*body >= 1 && *body <= 32)
            ++body;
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
    }
    if (r.status != KV_SUCCESS) return r.status;
    camera->APatCnt = std::min(camera->APatCnt + 1, kAfeRows);
    camera->AFldCnt = std::min(camera->AFldCnt + 1, kAfeRows);
    camera->ModeCnt = std::clamp(camera->ModeCnt, 0, kModeRecords);
    return reorganise(r);
}

int nb_CheckCCDparams(_DEVICE*, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    NbState* nb = nb_state(camera);
    const bool colour = IsColor(camera) != 0;
    const int count = std::clamp(camera->ModeCnt, 0, kModeRecords);
    for (int i = 0; i < count; ++i) {
        KBMODE& m = camera->modes[i];
        derive_geometry(camera, m, colour);
        const char* why = unusable(camera, m);
        nb->usable[i] = why == nullptr;
        if (why) TQ_LOG(2, "Timing text: mode %d cannot be set: %s\n", i, why);
    }
    nb->validated = 1;
    return KV_SUCCESS;
}

bool nb_ModeUsable(_CAMERA* camera, uint32_t index) {
    if (!camera || index >= static_cast<uint32_t>(std::clamp(camera->ModeCnt, 0, kModeRecords))) return false;
    NbState* nb = nb_state(camera);
    return nb->validated && nb->usable[index];
}
