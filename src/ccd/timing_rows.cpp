// Key-table rows of the CCD timing texts (kb, nb): key matching, value scanning, the shared key tables and
// the sensor, mode-column, AFE-table and description rows both readers take.
#include "ccd/timing_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace timing_rows {

namespace {

// A NUL is no gap under either syntax, so the loop in match_key stops at the end of the row. The
// cast keeps bytes above 127 from reaching isspace as negative values.
bool is_gap(char c, const Syntax& syntax) {
    return syntax.blanks_before_equals ? c == ' ' : isspace(static_cast<unsigned char>(c)) != 0;
}

// The kind must fit the field's size, because store copies 4 bytes for Int and Hex, 8 for Real and
// 16 for Name without knowing the field's type.
#define CAM(key, kind, field)                                                                                          \
    { key, Kind::kind, offsetof(_CAMERA, field) }
const Key kSensor[] = {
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
// HCLKMODE, HBLKMASK and HL_HBLKE are read as hexadecimal, so "HBLKMASK = 10" stores 16, while
// "PX0pos = 10" stores 10.
const Key kAfeScalar[] = {
    CAM("HCLKMODE", Hex, HCLKMODE), CAM("HBLKMASK", Hex, HBLKMASK), CAM("HL_HBLKE", Hex, HL_HBLKE),
    CAM("PX0pos", Int, PX0pos),     CAM("LVDel", Int, LVDel),
};
const Key kTemperature[] = {
    CAM("TADJ_H", Real, TADJ_H), CAM("TADJ_C", Real, TADJ_C), CAM("TADJ_N", Real, TADJ_N), CAM("TADJ_K", Real, TADJ_K),
    CAM("TADJ_T", Real, TADJ_T), CAM("PTD000", Real, PTD000), CAM("PTD255", Real, PTD255),
};
#undef CAM

#define MODE(key, kind, field)                                                                                         \
    { key, Kind::kind, offsetof(KBMODE, field) }
// Several fields answer to two keys: DefVsub and Vsub[0], DefGain and Gain[0], OBclamp and
// Clamp[0], HW_MB and MULT[0]. Offsets count from the start of one KBMODE, so the record handed to
// store has to be the one of the wanted mode.
const Key kMode[] = {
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
    MODE("HW_MB", Int, MULT[0]),
    MODE("MULT[0]", Int, MULT[0]),
    MODE("MULT[1]", Int, MULT[1]),
    MODE("MULT[2]", Int, MULT[2]),
    MODE("MULT[3]", Int, MULT[3]),
    MODE("HW_Aux", Hex, HW_Aux),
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
};
#undef MODE

// Keys that fill the selected row of an AFE table: field offset within the row and its length.
struct RowKey {
    const char* key;
    size_t offset;
    // Length in int32_t elements, not bytes. It must stay within the nine values table_row has
    // room for.
    int count;
};
// The field's name is also the key looked for in the text, so renaming a field changes which rows
// are accepted. The length follows from the declaration: a 16-byte field takes up to 4 values.
#define ROW(type, field)                                                                                               \
    { #field, offsetof(type, field), static_cast < int>(sizeof(type::field) / sizeof(int32_t)) }
const RowKey kApatKeys[] = {ROW(KBAPAT, HTO), ROW(KBAPAT, HTE), ROW(KBAPAT, CT), ROW(KBAPAT, PT)};
const RowKey kAfldKeys[] = {ROW(KBAFLD, SCP), ROW(KBAFLD, SEL), ROW(KBAFLD, PBM), ROW(KBAFLD, HSyn0)};
const RowKey kHstKeys[] = {ROW(KBHST, H1LOC), ROW(KBHST, H2LOC), ROW(KBHST, HLLOC), ROW(KBHST, RGLOC),
                           ROW(KBHST, SHLOC), ROW(KBHST, HDS),   ROW(KBHST, HS)};
#undef ROW

// A selector row value: 0 to 31 name a row, 32 the next free row after a full table.
bool selector_row(const char* row, const char* key, int32_t* selector, const Syntax& syntax) {
    const char* p = match_key(row, key, syntax);
    if (!p) return false;
    Value v{};
    // A key without a readable number leaves the row unclaimed, so afe_row goes on to its other
    // matchers.
    if (scan_values(p, Kind::Int, &v, 1, syntax) != 1) return false;
    // The upper bound is inclusive: the value equal to kAfeRows is stored, and table_row then
    // ignores row keys until a lower selector arrives. A value out of range counts as handled but
    // leaves the earlier selection in force.
    if (v.i < 0 || v.i > kAfeRows) {
        TQ_LOG(2, "Timing text: %s = %d ignored\n", key, v.i);
        return true;
    }
    *selector = v.i;
    return true;
}

// Row keys of one AFE table: fill the selected row (ignored while no row is selected).
template <typename Row, size_t N>
bool table_row(const char* row, const RowKey (&keys)[N], Row* rows, int32_t selector, const char* table,
               const Syntax& syntax) {
    for (const RowKey& k : keys) {
        const char* p = match_key(row, k.key, syntax);
        if (!p) continue;
        // Sized for the longest field in the RowKey tables; a longer field needs this array
        // enlarged as well.
        Value v[9] = {};
        const int n = scan_values(p, Kind::Int, v, k.count, syntax);
        if (n < 1) continue;
        // This check has to come before the address is formed, since the selector may hold a
        // negative value or the closing value one past the last row.
        if (selector < 0 || selector >= kAfeRows) {
            TQ_LOG(2, "Timing text: %s row without a selected %s row ignored\n", k.key, table);
            return true;
        }
        auto* field = reinterpret_cast<int32_t*>(field_at(&rows[selector], k.offset));
        // Only the values that were read are written; with two values in the row, the elements
        // from the third on keep what they held.
        for (int i = 0; i < n; ++i)
            field[i] = v[i].i;
        return true;
    }
    return false;
}

} // namespace

// Only ' ' separates words here, so tabs must already have been turned into blanks by row_body. On
// a return of 0 both out and *used are left untouched.
int scan_whole_name(const char* p, char* out, int* used) {
    const char* start = p;
    while (*p == ' ')
        ++p;
    const char* word = p;
    while (*p && *p != ' ')
        ++p;
    const size_t length = static_cast<size_t>(p - word);
    // Fifteen characters plus the terminating zero fill the 16 bytes of a name, so a 16-character
    // word is turned down rather than cut.
    if (length == 0 || length > 15) return 0;
    memset(out, 0, 16);
    memcpy(out, word, length);
    *used = static_cast<int>(p - start);
    return 1;
}

// The extern declarations in the header give these const spans external linkage; the arrays they
// view stay private to this source.
const std::span<const Key> kSensorKeys{kSensor};
const std::span<const Key> kTemperatureKeys{kTemperature};
const std::span<const Key> kModeKeys{kMode};

// The row must hold at least its type character, because scanning starts at row + 1. each_row
// guarantees this by passing over empty lines. The buffer is changed in place, so a caller that
// wants the original text copies it first.
const char* row_body(char* row, const Syntax& syntax) {
    for (char* p = row + 1; *p; ++p) {
        if (!syntax.tabs_past_high_bit && (static_cast<unsigned char>(*p) & 0x80)) break;
        if (*p == '\t') *p = ' ';
    }
    const char* body = row + 1;
    // Stops at the terminating zero and also at bytes with bit 7 set, whether char is signed or
    // not.
    while (*body >= 1 && *body <= 32)
        ++body;
    return body;
}

// The '=' test is what makes keys match whole: for the key "Vsub[1]" the row "Vsub[1] = 2" yields
// the position of " 2", while "Vsub[1]x = 2" yields null. Case matters, and the key must stand at
// the very start of row.
const char* match_key(const char* row, const char* key, const Syntax& syntax) {
    const size_t n = strlen(key);
    if (strncmp(row, key, n) != 0) return nullptr;
    const char* p = row + n;
    while (is_gap(*p, syntax))
        ++p;
    return *p == '=' ? p + 1 : nullptr;
}

// Each pass moves p on by the characters sscanf consumed. "12 34 x" read as Int with max 8 gives
// 12 and 34, fails at "x" and returns 2. Trailing text is therefore no error, and a comment after
// the numbers simply ends them.
int scan_values(const char* p, Kind kind, Value* out, int max, const Syntax& syntax) {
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
            // The slot has been written by now but is not counted, so callers must look only at
            // the first n values.
            if (got == 1 && syntax.finite_reals && !std::isfinite(out[n].d)) got = 0;
            break;
        case Kind::Name:
            if (syntax.whole_names) {
                got = scan_whole_name(p, out[n].name, &used);
                break;
            }
            // A word that opens a comment ends the names.
            while (isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (*p == '/' || *p == ';') return n;
            got = sscanf(p, "%15s%n", out[n].name, &used);
            break;
        }
        // %n does not add to sscanf's result, so one converted value gives exactly 1; the end of
        // the row gives EOF and ends the loop too.
        if (got != 1) break;
        p += used;
    }
    return n;
}

// The copies go through memcpy because the target is known only as a byte address, worked out from
// an offset.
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
        // Writing all 16 bytes from a zeroed buffer wipes the rest of a longer earlier name and
        // keeps the field terminated.
        char name[16] = {};
        memcpy(name, v.name, strnlen(v.name, sizeof name - 1));
        memcpy(field, name, sizeof name);
        break;
    }
    }
}

const Key* find_key(const char* row, std::initializer_list<std::span<const Key>> tables, Value* v, int max, int* n,
                    const Syntax& syntax) {
    for (std::span<const Key> table : tables) {
        for (const Key& k : table) {
            const char* p = match_key(row, k.key, syntax);
            if (!p) continue;
            *n = scan_values(p, k.kind, v, max, syntax);
            // A key that matches but has no readable value does not end the search. When null is
            // returned *n may be 0 or unset, so callers test the pointer first.
            if (*n >= 1) return &k;
        }
    }
    return nullptr;
}

// Further values in the row are ignored: "Fields = 2 4" stores 2. The record must be of the type
// the tables' offsets were taken from, which the void pointer cannot check.
bool one_value_row(const char* row, std::initializer_list<std::span<const Key>> tables, void* record,
                   const Syntax& syntax) {
    Value v{};
    int n = 0;
    const Key* k = find_key(row, tables, &v, 1, &n, syntax);
    if (!k) return false;
    store(field_at(record, k->offset), k->kind, v);
    return true;
}

bool array_row(const char* row, const char* key, Kind kind, void* array, size_t stride, int count,
               const Syntax& syntax) {
    const char* p = match_key(row, key, syntax);
    if (!p) return false;
    // Limits count to 8; a caller asking for more would make scan_values write past the array.
    Value v[8] = {};
    const int n = scan_values(p, kind, v, count, syntax);
    if (n < 1) return false;
    for (int i = 0; i < n; ++i)
        store(static_cast<char*>(array) + stride * i, kind, v[i]);
    return true;
}

void each_row(const char* text, int row_buffer, const std::function<bool(int line, char* row)>& visit) {
    if (!text || row_buffer < 2) return;
    std::vector<char> buffer(static_cast<size_t>(row_buffer));
    int line = 1;
    const char* p = text;
    while (*p) {
        // A row ends at CR or LF; a CR LF pair is one line break.
        if (*p == '\n' || *p == '\r') {
            // A CR directly before an LF is not counted, since the LF will be. In "a\r\n\r\nb" the
            // row "b" gets number 3; in "a\rb" it gets 2.
            if (*p == '\n' || p[1] != '\n') ++line;
            ++p;
            continue;
        }
        const size_t length = strcspn(p, "\r\n");
        // An overlong row is cut, yet p later moves by the full length, so the tail is dropped and
        // does not come back as a row of its own.
        const size_t kept = std::min(length, buffer.size() - 1);
        memcpy(buffer.data(), p, kept);
        buffer[kept] = '\0';
        p += length;
        if (!visit(line, buffer.data())) return;
    }
}

std::string printed(const char* format, ...) {
    char text[256];
    va_list a;
    va_start(a, format);
    vsnprintf(text, sizeof text, format, a);
    va_end(a);
    return text;
}

void log_refusal(int row_number, const char* row, const char* what, const char* kind) {
    if (row_number > 0)
        TQ_LOG(5, "%s refused: row %d \"%s\": %s\n", kind, row_number, row ? row : "", what ? what : "");
    else
        TQ_LOG(5, "%s refused: %s\n", kind, what ? what : "");
}

int value_row(const char* text, int row_buffer, const Syntax& syntax,
              std::initializer_list<std::span<const Key>> tables, const char* key, int mode, char* row, size_t size) {
    // The buffer needs two bytes at least: one character and the terminating zero.
    if (!text || row_buffer < 2 || !row || size == 0) return 0;
    int found = 0;
    int32_t column = 0;
    each_row(text, row_buffer, [&](int line, char* buffer) {
        if (buffer[0] != (mode == kSensorRow ? '-' : ':')) return true;
        // Taken before row_body turns tabs into blanks, so the row reported is the text as
        // written.
        const std::string whole(buffer);
        const char* body = row_body(buffer, syntax);
        bool gives = false;
        // Tried first because it moves the column that later rows are measured from. A stride of 0
        // is fine as only one value is stored.
        if (array_row(body, "ModeCnt", Kind::Int, &column, 0, 1, syntax)) {
            // The last column row is the one that left the mode count.
            gives = strcmp(key, "ModeCnt") == 0;
        } else if (mode == kAnyColumnRow) {
            gives = match_key(body, key, syntax) != nullptr;
        } else {
            Value v[8] = {};
            int n = 0;
            const Key* k = find_key(body, tables, v, mode < 0 ? 1 : 8, &n, syntax);
            // A row covers the columns from the current one up to column + n - 1: after "ModeCnt =
            // 2", three values reach modes 2, 3 and 4. The 64-bit sum cannot overflow even if the
            // text gives a huge column.
            gives = k && strcmp(k->key, key) == 0 &&
                    (mode < 0 || (mode >= static_cast<int64_t>(column) && mode < static_cast<int64_t>(column) + n));
        }
        if (gives) {
            found = line;
            snprintf(row, size, "%s", whole.c_str());
        }
        // Going on after a hit lets a later row replace it, so the last one giving the value is
        // reported.
        return true;
    });
    return found;
}

bool description_row(const char* row, char (&text)[63], const Syntax& syntax) {
    const char* p = match_key(row, "description", syntax);
    // Cleared even when the key does not match, so text is an empty string whenever the result is
    // false.
    memset(text, 0, sizeof text);
    // The set conversion does not skip leading blanks: "description = 2x2 / note" yields " 2x2 "
    // with both blanks kept. A value that starts with '/' or ';' does not read.
    return p && sscanf(p, "%62[^/;]", text) == 1;
}

void set_description(KBMODE& m, const char* text) {
    memset(m.description, 0, sizeof m.description);
    // Copying at most one byte less than the field leaves the last zero in place as terminator.
    memcpy(m.description, text, std::min(strlen(text), sizeof m.description - 1));
}

// The first helper to claim the row ends the search. Selectors live in the camera context between
// calls, so row order matters: "APatCnt = 3" has to come before the HTO row meant for APAT[3].
bool afe_row(_CAMERA* c, const char* row, const Syntax& syntax) {
    if (one_value_row(row, {kAfeScalar}, c, syntax)) return true;
    if (selector_row(row, "APatCnt", &c->APatCnt, syntax)) return true;
    if (table_row(row, kApatKeys, c->APAT, c->APatCnt, "APAT", syntax)) return true;
    if (selector_row(row, "AFldCnt", &c->AFldCnt, syntax)) return true;
    if (table_row(row, kAfldKeys, c->AFLD, c->AFldCnt, "AFLD", syntax)) return true;
    if (selector_row(row, "HScnt", &c->HScnt, syntax)) return true;
    if (table_row(row, kHstKeys, c->HST, c->HScnt, "HST", syntax)) return true;
    return array_row(row, "DOutPhase", Kind::Int, c->DOutPhase, sizeof(int32_t), 3, syntax);
}

} // namespace timing_rows
