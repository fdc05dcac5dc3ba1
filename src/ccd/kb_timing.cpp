// The timing-text reader: row parser (sensor keys, mode columns, AFE and temperature keys, named
// sequences and TG words), the whole-text parse, readout fitting and the TG word upload.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ccd/kb.h"
#include "core/context.h"
#include "platform/text_reader.h"

namespace {

constexpr uint32_t kEndMarker = 0xFFFFF;
constexpr int kTGBlockWords = 32;
constexpr int kRowBuffer = 256;

enum class Kind { Int, Hex, Real, Name };

union Value {
    int32_t i;
    uint32_t u;
    double d;
    char name[16];
};

// "key", optional white space, '=': the position after the '=' or null.
const char* match_key(const char* row, const char* key) {
    const size_t n = strlen(key);
    if (strncmp(row, key, n) != 0) return nullptr;
    const char* p = row + n;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '=' ? p + 1 : nullptr;
}

// Reads up to max values of one kind; stops at the first that does not fit.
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
            break;
        case Kind::Name:
            // A word that opens a comment ends the names.
            while (isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (*p == '/' || *p == ';') return n;
            got = sscanf(p, "%15s%n", out[n].name, &used);
            break;
        }
        if (got != 1) break;
        p += used;
    }
    return n;
}

// Stores one value into a field of the given kind.
void store(void* field, Kind kind, const Value& v) {
    switch (kind) {
    case Kind::Int:
        memcpy(field, &v.i, sizeof v.i);
        break;
    case Kind::Hex:
        memcpy(field, &v.u, sizeof v.u);
        break;
    case Kind::Real:
        memcpy(field, &v.d, sizeof v.d);
        break;
    case Kind::Name: {
        char name[16] = {};
        memcpy(name, v.name, strnlen(v.name, sizeof name - 1));
        memcpy(field, name, sizeof name);
        break;
    }
    }
}

struct Key {
    const char* key;
    Kind kind;
    size_t offset;
};

// Sensor-wide keys ('-' rows), offsets into the camera context.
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
    CAM("tHousingMax", Real, tHousingMax),
    CAM("AFE", Int, AFE),
    CAM("kVsub", Real, kVsub),
    CAM("CTM", Real, CTM),
    CAM("GainCnt", Int, GainCnt),
    CAM("dwIsoChunkSel", Int, dwIsoChunkSel),
    CAM("Frequency", Int, Frequency),
    CAM("VactvStart", Int, VactvStart),
    CAM("RR", Real, defaultMatrix[0][0]),
    CAM("RG", Real, defaultMatrix[0][1]),
    CAM("RB", Real, defaultMatrix[0][2]),
    CAM("GR", Real, defaultMatrix[1][0]),
    CAM("GG", Real, defaultMatrix[1][1]),
    CAM("GB", Real, defaultMatrix[1][2]),
    CAM("BR", Real, defaultMatrix[2][0]),
    CAM("BG", Real, defaultMatrix[2][1]),
    CAM("BB", Real, defaultMatrix[2][2]),
    CAM("WBR", Real, defaultWB[0]),
    CAM("WBG", Real, defaultWB[1]),
    CAM("WBB", Real, defaultWB[2]),
};

// AFE scalar and temperature keys (':' rows, one value each), offsets into the camera context.
const Key kAfeScalarKeys[] = {
    CAM("HCLKMODE", Hex, HCLKMODE), CAM("HBLKMASK", Hex, HBLKMASK), CAM("HL_HBLKE", Hex, HL_HBLKE),
    CAM("PX0pos", Int, PX0pos),     CAM("LVDel", Int, LVDel),
};
const Key kTemperatureKeys[] = {
    CAM("TADJ_H", Real, TADJ_H), CAM("TADJ_C", Real, TADJ_C), CAM("TADJ_N", Real, TADJ_N), CAM("TADJ_K", Real, TADJ_K),
    CAM("TADJ_T", Real, TADJ_T), CAM("TADJ_G", Real, TADJ_G), CAM("PTD000", Real, PTD000), CAM("PTD255", Real, PTD255),
};
#undef CAM

// Per-mode keys (':' rows, up to eight columns), offsets into a KBMODE record, in test order.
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
    MODE("RP_offs", Real, RP_offs),
    MODE("TG_Freq", Real, TG_Freq),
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
    MODE("RP0", Name, RP0),
    MODE("RP1", Name, RP1),
    MODE("RP2", Name, RP2),
    MODE("RPF", Name, RPF),
    MODE("RD", Name, RD),
    MODE("HSWP", Name, HSWP),
    MODE("HW_BinX", Int, HW_BinX),
    MODE("HW_BinY", Int, HW_BinY),
    MODE("RD_BinY", Int, RD_BinY),
    MODE("VblackT", Int, VblackT),
    MODE("Vskip", Int, Vskip),
    MODE("VgapT", Int, VgapT),
    MODE("VgapB", Int, VgapB),
    MODE("VblackB", Int, VblackB),
    MODE("VdummyB", Int, VdummyB),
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
    MODE("DefGainOffs", Real, DefGainOffs),
    MODE("DOTune", Int, DOTune),
    MODE("HW_MB", Int, MULT[0]),
    MODE("MULT[0]", Int, MULT[0]),
    MODE("MULT[1]", Int, MULT[1]),
    MODE("MULT[2]", Int, MULT[2]),
    MODE("MULT[3]", Int, MULT[3]),
    MODE("HW_Aux", Hex, HW_Aux),
    MODE("CH_REV", Int, CH_REV),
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
    MODE("dsp.QTH", Real, dsp.QTH),
    MODE("dsp.black_src", Real, dsp.black_src),
    MODE("dsp.black_mux", Real, dsp.black_mux),
    MODE("dwSkpX", Int, dwSkpX),
    MODE("dwSkpY", Int, dwSkpY),
    MODE("Hactive", Int, Hactive),
    MODE("Vactive", Int, Vactive),
    MODE("Frequency", Int, Frequency),
    MODE("VactvStart", Int, VactvStart),
    MODE("HactvStart", Int, HactvStart),
    MODE("defBL", Int, defBL),
    MODE("BusyDelay", Int, BusyDelay),
};
#undef MODE

// Keys that fill the selected row of an AFE table: field offset within the row and its length.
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

// A sensor-wide key row: the first key whose format yields exactly one value.
void parse_sensor_key(_CAMERA* camera, const char* row) {
    for (const Key& k : kSensorKeys) {
        const char* p = match_key(row, k.key);
        if (!p) continue;
        Value v{};
        if (scan_values(p, k.kind, &v, 1) != 1) continue;
        store(field_at(camera, k.offset), k.kind, v);
        return;
    }
}

// The mode record of column ModeCnt + k, or null (with a trace) when it lies outside the table.
KBMODE* mode_column(_CAMERA* camera, int k, const char* key) {
    const int64_t column = static_cast<int64_t>(camera->ModeCnt) + k;
    if (column < 0 || column >= kModeRecords) {
        TQ_LOG(2, "Timing text: %s value for mode %lld ignored\n", key, static_cast<long long>(column));
        return nullptr;
    }
    return &camera->modes[column];
}

bool parse_mode_key(_CAMERA* camera, const char* row) {
    for (const Key& k : kModeKeys) {
        const char* p = match_key(row, k.key);
        if (!p) continue;
        Value v[8] = {};
        const int n = scan_values(p, k.kind, v, 8);
        if (n < 1) continue;
        for (int i = 0; i < n; ++i)
            if (KBMODE* m = mode_column(camera, i, k.key)) store(field_at(m, k.offset), k.kind, v[i]);
        return true;
    }
    return false;
}

// A selector row value: 0 to 31 name a row, 32 the next free row after a full table.
bool selector_row(const char* row, const char* key, int32_t* selector) {
    const char* p = match_key(row, key);
    if (!p) return false;
    Value v{};
    if (scan_values(p, Kind::Int, &v, 1) != 1) return false;
    if (v.i < 0 || v.i > kAfeRows) {
        TQ_LOG(2, "Timing text: %s = %d ignored\n", key, v.i);
        return true;
    }
    *selector = v.i;
    return true;
}

// Row keys of one AFE table: fill the selected row (ignored while no row is selected).
template <typename Row, size_t N>
bool table_row(const char* row, const RowKey (&keys)[N], Row* rows, int32_t selector, const char* table) {
    for (const RowKey& k : keys) {
        const char* p = match_key(row, k.key);
        if (!p) continue;
        Value v[9] = {};
        const int n = scan_values(p, Kind::Int, v, k.count);
        if (n < 1) continue;
        if (selector < 0 || selector >= kAfeRows) {
            TQ_LOG(2, "Timing text: %s row without a selected %s row ignored\n", k.key, table);
            return true;
        }
        auto* field = reinterpret_cast<int32_t*>(field_at(&rows[selector], k.offset));
        for (int i = 0; i < n; ++i)
            field[i] = v[i].i;
        return true;
    }
    return false;
}

// Up to `count` values of one kind into an array of the camera context.
bool array_key(const char* row, const char* key, Kind kind, void* array, size_t stride, int count) {
    const char* p = match_key(row, key);
    if (!p) return false;
    Value v[8] = {};
    const int n = scan_values(p, kind, v, count);
    if (n < 1) return false;
    for (int i = 0; i < n; ++i)
        store(static_cast<char*>(array) + stride * i, kind, v[i]);
    return true;
}

void parse_colon_row(_CAMERA* camera, const char* row) {
    if (const char* p = match_key(row, "ModeCnt")) {
        Value v{};
        if (scan_values(p, Kind::Int, &v, 1) == 1) {
            camera->ModeCnt = v.i;
            return;
        }
    }
    if (const char* p = match_key(row, "description")) {
        char text[63] = {};
        if (sscanf(p, "%62[^/;]", text) == 1) {
            if (KBMODE* m = mode_column(camera, 0, "description")) {
                memset(m->description, 0, sizeof m->description);
                memcpy(m->description, text, strlen(text));
            }
            return;
        }
    }
    if (parse_mode_key(camera, row)) return;
    for (const Key& k : kAfeScalarKeys) {
        if (array_key(row, k.key, k.kind, field_at(camera, k.offset), 0, 1)) return;
    }
    if (selector_row(row, "APatCnt", &camera->APatCnt)) return;
    if (table_row(row, kApatKeys, camera->APAT, camera->APatCnt, "APAT")) return;
    if (selector_row(row, "AFldCnt", &camera->AFldCnt)) return;
    if (table_row(row, kAfldKeys, camera->AFLD, camera->AFldCnt, "AFLD")) return;
    if (selector_row(row, "HScnt", &camera->HScnt)) return;
    if (table_row(row, kHstKeys, camera->HST, camera->HScnt, "HST")) return;
    if (array_key(row, "DOutPhase", Kind::Int, camera->DOutPhase, sizeof(int32_t), 3)) return;
    for (const Key& k : kTemperatureKeys) {
        if (array_key(row, k.key, k.kind, field_at(camera, k.offset), 0, 1)) return;
    }
    if (array_key(row, "PTBL_V", Kind::Real, camera->PTBL_V, sizeof(double), 6)) return;
    array_key(row, "PTBL_T", Kind::Real, camera->PTBL_T, sizeof(double), 6);
}

// Up to eight TG words at the write position; words beyond the buffer are dropped.
void parse_words(_CAMERA* camera, const char* row) {
    Value v[8] = {};
    const int n = scan_values(row, Kind::Hex, v, 8);
    for (int i = 0; i < n; ++i) {
        const int32_t pos = camera->nTGWords;
        if (pos < 0 || pos >= kTGWordBuffer) {
            TQ_LOG(2, "Timing text: TG words beyond %d ignored\n", kTGWordBuffer);
            return;
        }
        camera->TGWords[pos] = v[i].u;
        camera->nTGWords = pos + 1;
    }
}

// A sequence header: name, words, ticks. Fewer than two fields is an error.
int parse_header(_CAMERA* camera, const char* row) {
    const char* p = row;
    while (*p && isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* name = p;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        ++p;
    const size_t length = static_cast<size_t>(p - name);
    if (length == 0) return kKbErrHeader;
    int32_t words = 0, ticks = 0;
    const int numbers = sscanf(p, "%d%d", &words, &ticks);
    if (numbers < 1) return kKbErrHeader;
    if (camera->nSeq < 0 || camera->nSeq >= kNamedSequences) {
        TQ_LOG(2, "Timing text: sequence %.*s beyond %d sequences ignored\n",
               static_cast<int>(std::min<size_t>(length, 64)), name, kNamedSequences);
        return KV_SUCCESS;
    }
    KBSEQ& s = camera->Seq[camera->nSeq];
    if (length > sizeof s.name - 1)
        TQ_LOG(2, "Timing text: sequence name %.*s cut to %zu characters\n",
               static_cast<int>(std::min<size_t>(length, 64)), name, sizeof s.name - 1);
    memset(s.name, 0, sizeof s.name);
    memcpy(s.name, name, std::min(length, sizeof s.name - 1));
    s.words = words;
    if (numbers == 2) s.ticks = ticks;
    const int32_t pos = std::clamp(camera->nTGWords, 0, kTGWordBuffer);
    s.start = 256 + pos / 2;
    ++camera->nSeq;
    return KV_SUCCESS;
}

// RD sequence fitting: lengthens each readout sequence whose last tick is too early for its line
// to leave over the link at one chunk per 125 us.
void fit_readouts(_CAMERA* camera) {
    const double tg_freq = camera->modes[0].TG_Freq;
    const double bytes_per_second = camera->iPayload / 0.000125;
    double b = 14.0; // bits per pixel, carried from one RD sequence to the next
    const int count = std::clamp(camera->nSeq, 0, kNamedSequences);
    for (int e = 0; e < count; ++e) {
        KBSEQ& s = camera->Seq[e];
        char name[16] = {};
        memcpy(name, s.name, sizeof name - 1);
        double x = 0.0, bits = 0.0;
        char c = 0;
        const int got = sscanf(name, "RD%lf%c%lf", &x, &c, &bits);
        if (got < 1) continue;
        if (got == 1) b = 14.0;
        if (got == 3) b = bits;
        if (!(x > 0.0) || !std::isfinite(x) || !std::isfinite(b)) {
            TQ_LOG(2, "Timing text: readout %s has no usable binning\n", name);
            continue;
        }
        // The last word of the sequence that is not an end marker.
        const int64_t base = (static_cast<int64_t>(s.start) - 256) * 2;
        const int64_t stored = std::clamp(camera->nTGWords, 0, kTGWordBuffer);
        int64_t last = std::min<int64_t>(base + s.words - 1, stored - 1);
        if (base < 0 || s.words <= 0) last = -1;
        while (last >= base && last >= 0 && camera->TGWords[last] == kEndMarker)
            --last;
        if (last < base || last < 0) {
            TQ_LOG(2, "Timing text: readout %s has no timing word\n", name);
            continue;
        }
        uint32_t& word = camera->TGWords[last];
        const int last_tick = static_cast<int>(word & 0xFFF);
        const double needed_d = tg_freq * (b / 8.0) * (camera->Hactive / x + 32.0) / bytes_per_second;
        if (!std::isfinite(needed_d)) continue;
        const int needed = static_cast<int>(std::clamp(needed_d, -2e9, 2e9));
        if (needed > last_tick) {
            if (needed > 0xFFF) {
                TQ_LOG(2, "Timing text: readout %s needs tick %d beyond the tick field\n", name, needed);
            } else {
                s.ticks = needed + 1;
                word = (word & 0xFF000) + static_cast<uint32_t>(needed);
            }
        }
        fprintf(stderr, "%s n0=%4d n1=%4d\n", name, last_tick, needed);
    }
}

// TG words to the camera's TG word RAM, 32 words a block, with control line 7 raised meanwhile.
int upload_words(_DEVICE* h, _CAMERA* camera) {
    kb_control(h, kLineTGLoad | kLineHigh);
    const int total = std::clamp(camera->nTGWords, 0, kTGWordRam);
    for (int i = 0; i < total; i += kTGBlockWords) {
        const int n = std::min(kTGBlockWords, total - i);
        uint8_t block[kTGBlockWords * 4];
        for (int k = 0; k < n; ++k) {
            const uint32_t w = camera->TGWords[i + k];
            block[4 * k] = static_cast<uint8_t>(w);
            block[4 * k + 1] = static_cast<uint8_t>(w >> 8);
            block[4 * k + 2] = static_cast<uint8_t>(w >> 16);
            block[4 * k + 3] = static_cast<uint8_t>(w >> 24);
        }
        const uint32_t address = kKbTGRam | static_cast<uint32_t>(0x400 + 2 * i);
        if (int rc = kb_write_block(h, address, static_cast<uint32_t>(4 * n), block)) return rc;
    }
    kb_control(h, kLineTGLoad);
    return KV_SUCCESS;
}

// The chunk selector: from the text or the configuration, else from the bus information.
int write_chunk_selector(_DEVICE* h, _CAMERA* camera) {
    if (camera->dwIsoChunkSel == 0) {
        uint8_t info[4];
        if (kb_read_block(h, kKbBusInfo, sizeof info, info) == KV_SUCCESS) {
            int v = info[0] & 0x3F;
            if (v < 7) v = 7;
            camera->dwIsoChunkSel = 29 - (v + 2) / 12;
        }
    }
    if (camera->dwIsoChunkSel == 0) camera->dwIsoChunkSel = 24;
    camera->dwIsoChunkSel = static_cast<int32_t>(static_cast<uint32_t>(camera->dwIsoChunkSel) * 8u);
    uint8_t byte = static_cast<uint8_t>(camera->dwIsoChunkSel);
    return kb_write_block(h, kKbChunkSelector, 1, &byte);
}

} // namespace

int kbInitCCDparams(_CAMERA* camera) {
    memset(camera->Seq, 0, sizeof camera->Seq);
    camera->nSeq = 0;
    camera->HScnt = camera->APatCnt = camera->AFldCnt = -1;
    for (KBMODE& m : camera->modes) {
        m.swBinX = m.swBinY = 1;
        m.minCy = 32;
        m.CH_REV = 2;
        m.Hshift = m.HgapR = m.HblackR = -1;
    }
    return KV_SUCCESS;
}

int kb_ParseLine(_CAMERA* camera, char* row) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!row) {
        memset(camera->TGWords, 0, sizeof camera->TGWords);
        camera->nTGWords = 0;
        return kbInitCCDparams(camera);
    }
    if (row[0] == '\0') return KV_SUCCESS;
    // Tabs read as blanks, up to the first byte with the high bit set.
    for (char* p = row + 1; *p && !(static_cast<unsigned char>(*p) & 0x80); ++p)
        if (*p == '\t') *p = ' ';
    const char* body = row + 1;
    while (*body >= 1 && *body <= 32)
        ++body;
    switch (row[0]) {
    case '-':
        parse_sensor_key(camera, body);
        break;
    case ':':
        parse_colon_row(camera, body);
        break;
    case '.':
        parse_words(camera, body);
        break;
    case '/':
        return parse_header(camera, body);
    default:
        break;
    }
    return KV_SUCCESS;
}

int kb_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    CameraFtbl* table = h ? family_table(h) : nullptr;
    int (*parse)(_CAMERA*, char*) = table && table->ParseLine ? table->ParseLine : kb_ParseLine;

    camera->nSeq = 0;
    camera->AFldCnt = camera->APatCnt = -1;
    parse(camera, nullptr);
    char row[kRowBuffer];
    for (const char* p = GetRow(text, row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) parse(camera, row);
    camera->APatCnt = std::min(camera->APatCnt + 1, kAfeRows);
    camera->AFldCnt = std::min(camera->AFldCnt + 1, kAfeRows);
    camera->ModeCnt = std::clamp(camera->ModeCnt, 0, kModeRecords);
    if (camera->nTGWords > kTGWordRam) {
        TQ_LOG(5, "Timing text holds %d TG words, the camera takes %d\n", camera->nTGWords, kTGWordRam);
        return kKbErrTGWords;
    }

    if (int rc = write_chunk_selector(h, camera)) return rc;
    uint32_t chunk = 0;
    if (int rc = kvGetStreamingChunkSize(h, &chunk)) return rc;
    camera->iChunk = static_cast<int32_t>(chunk);
    camera->iHeaderSize = 16;
    camera->iPayload = camera->iChunk - camera->iHeaderSize;
    if (camera->iPayload <= 0) {
        TQ_LOG(5, "Streaming chunk size %u leaves no payload\n", chunk);
        return KV_ERR_READ;
    }
    fit_readouts(camera);
    if (int rc = upload_words(h, camera)) return rc;
    return kb_CheckCCDparams(h, camera, false);
}
