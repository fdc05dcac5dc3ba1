// The timing-text reader: row parser (sensor keys, mode columns, AFE and temperature keys, named
// sequences and TG words), the whole-text parse, readout fitting and the TG word upload.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "ccd/timing_rows.h"
#include "core/context.h"
#include "platform/text_reader.h"

namespace {

// Turns a timing text into sensor settings, mode records, named sequences and TG words in the
// camera context, and sends the words to the device. The first character of a row picks its
// handler in kb_ParseLine; a null row resets the state the handlers then fill, with nTGWords and
// nSeq as write positions carried from row to row. kb_ParseCCDparams runs the whole path in a
// fixed order: parse, chunk selector, payload size, readout fitting, upload. Fitting needs the
// payload, and the upload must send the fitted words. kb_ParseModes ends after parsing and
// checking and passes no device.
constexpr uint32_t kEndMarker = 0xFFFFF;
constexpr int kTGBlockWords = 32;

using timing_rows::Key;
using timing_rows::Kind;
using timing_rows::Value;

// kb texts: any white space before '=', names cut to 15 characters, tabs read as blanks up to the first
// byte with bit 7 set.
constexpr timing_rows::Syntax kSyntax{
    .blanks_before_equals = false, .whole_names = false, .finite_reals = false, .tabs_past_high_bit = false};

// Sensor-wide keys ('-' rows) only kb reads, offsets into the camera context.
#define CAM(key, kind, field)                                                                                          \
    { key, Kind::kind, offsetof(_CAMERA, field) }
// The kind must match the type of the field: values are stored through a bare byte offset, so the
// compiler cannot catch a mismatch.
const Key kKbSensorKeys[] = {
    CAM("tHousingMax", Real, tHousingMax), CAM("CTM", Real, CTM),
    CAM("Frequency", Int, Frequency),      CAM("VactvStart", Int, VactvStart),
    CAM("RR", Real, defaultMatrix[0][0]),  CAM("RG", Real, defaultMatrix[0][1]),
    CAM("RB", Real, defaultMatrix[0][2]),  CAM("GR", Real, defaultMatrix[1][0]),
    CAM("GG", Real, defaultMatrix[1][1]),  CAM("GB", Real, defaultMatrix[1][2]),
    CAM("BR", Real, defaultMatrix[2][0]),  CAM("BG", Real, defaultMatrix[2][1]),
    CAM("BB", Real, defaultMatrix[2][2]),  CAM("WBR", Real, defaultWB[0]),
    CAM("WBG", Real, defaultWB[1]),        CAM("WBB", Real, defaultWB[2]),
};
// Looked up on ':' rows although the field belongs to the camera and not to a mode record; such a
// row carries one value.
const Key kKbTemperatureKeys[] = {CAM("TADJ_G", Real, TADJ_G)};
#undef CAM

// Per-mode keys (':' rows, up to eight columns) only kb reads, offsets into a KBMODE record.
#define MODE(key, kind, field)                                                                                         \
    { key, Kind::kind, offsetof(KBMODE, field) }
// Frequency and VactvStart are also sensor keys. The first character of the row decides the
// target: '-' fills the camera context, ':' the mode records.
const Key kKbModeKeys[] = {
    MODE("DefGainOffs", Real, DefGainOffs),
    MODE("DOTune", Int, DOTune),
    MODE("CH_REV", Int, CH_REV),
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

// The mode record of column ModeCnt + k, or null (with a trace) when it lies outside the table.
KBMODE* mode_column(_CAMERA* camera, int k, const char* key) {
    // Summed in 64 bits because ModeCnt comes straight from the text and may lie near the int
    // limit. With ModeCnt 8 the third column (k = 2) is record 10.
    const int64_t column = static_cast<int64_t>(camera->ModeCnt) + k;
    if (column < 0 || column >= kModeRecords) {
        TQ_LOG(2, "Timing text: %s value for mode %lld ignored\n", key, static_cast<long long>(column));
        return nullptr;
    }
    return &camera->modes[column];
}

// Stores the values of one mode row into consecutive records starting at ModeCnt. A known key
// returns true even when its columns fall outside the table, so the row is not offered to the
// other ':' handlers.
bool parse_mode_key(_CAMERA* camera, const char* row) {
    Value v[8] = {};
    int n = 0;
    const Key* k = timing_rows::find_key(row, {timing_rows::kModeKeys, kKbModeKeys}, v, 8, &n, kSyntax);
    if (!k) return false;
    for (int i = 0; i < n; ++i)
        if (KBMODE* m = mode_column(camera, i, k->key))
            timing_rows::store(timing_rows::field_at(m, k->offset), k->kind, v[i]);
    return true;
}

// Tries the ':' row forms in turn and stops at the first that accepts the row. A ModeCnt row moves
// the base column for the mode rows after it, so its place in the text matters.
void parse_colon_row(_CAMERA* camera, const char* row) {
    if (timing_rows::array_row(row, "ModeCnt", Kind::Int, &camera->ModeCnt, 0, 1, kSyntax)) return;
    char text[63];
    if (timing_rows::description_row(row, text, kSyntax)) {
        if (KBMODE* m = mode_column(camera, 0, "description")) timing_rows::set_description(*m, text);
        return;
    }
    if (parse_mode_key(camera, row)) return;
    if (timing_rows::afe_row(camera, row, kSyntax)) return;
    if (timing_rows::one_value_row(row, {timing_rows::kTemperatureKeys, kKbTemperatureKeys}, camera, kSyntax)) return;
    if (timing_rows::array_row(row, "PTBL_V", Kind::Real, camera->PTBL_V, sizeof(double), 6, kSyntax)) return;
    timing_rows::array_row(row, "PTBL_T", Kind::Real, camera->PTBL_T, sizeof(double), 6, kSyntax);
}

// Up to eight TG words at the write position; words beyond the buffer are dropped.
void parse_words(_CAMERA* camera, const char* row) {
    Value v[8] = {};
    const int n = timing_rows::scan_values(row, Kind::Hex, v, 8, kSyntax);
    for (int i = 0; i < n; ++i) {
        // The position is read again for each word and advanced only after a store, so nTGWords
        // equals the number of words held even when a row is cut short by the buffer limit.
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
    // A row with nothing after its marker has no name and is an error.
    if (length == 0) return kKbErrHeader;
    int32_t words = 0, ticks = 0;
    // sscanf gives -1 when nothing follows the name and 0 when the next field is not a number;
    // both count as a missing word count.
    const int numbers = sscanf(p, "%d%d", &words, &ticks);
    if (numbers < 1) return kKbErrHeader;
    if (camera->nSeq < 0 || camera->nSeq >= kNamedSequences) {
        TQ_LOG(2, "Timing text: sequence %.*s beyond %d sequences ignored\n",
               static_cast<int>(std::min<size_t>(length, 64)), name, kNamedSequences);
        // A full table is traced but is not an error, so a text with too many sequences still
        // loads the ones that fit.
        return KV_SUCCESS;
    }
    KBSEQ& s = camera->Seq[camera->nSeq];
    if (length > sizeof s.name - 1)
        TQ_LOG(2, "Timing text: sequence name %.*s cut to %zu characters\n",
               static_cast<int>(std::min<size_t>(length, 64)), name, sizeof s.name - 1);
    // The whole field is zeroed first, so a name cut to the field size less one still ends in a
    // zero byte.
    memset(s.name, 0, sizeof s.name);
    memcpy(s.name, name, std::min(length, sizeof s.name - 1));
    s.words = words;
    // Without a tick field the entry keeps its ticks, which are 0 after kbInitCCDparams.
    // kb::check_request refuses a mode that needs a sequence with 0 ticks.
    if (numbers == 2) s.ticks = ticks;
    const int32_t pos = std::clamp(camera->nTGWords, 0, kTGWordBuffer);
    // A start unit covers two words, counted from 256. Position 32 gives start 272, and
    // fit_readouts turns it back with (272 - 256) * 2 = 32. The two formulas must change together.
    s.start = 256 + pos / 2;
    ++camera->nSeq;
    return KV_SUCCESS;
}

// RD sequence fitting: lengthens each readout sequence whose last tick is too early for its line
// to leave over the link at one chunk per 125 us.
void fit_readouts(_CAMERA* camera) {
    const double tg_freq = camera->modes[0].TG_Freq;
    // One payload each 125 us is 8000 a second: a payload of 4080 bytes gives 32640000 bytes per
    // second. The caller refuses a payload of 0 or less, so the division below has a positive
    // divisor.
    const double bytes_per_second = camera->iPayload / 0.000125;
    double b = 14.0; // bits per pixel, carried from one RD sequence to the next
    const int count = std::clamp(camera->nSeq, 0, kNamedSequences);
    for (int e = 0; e < count; ++e) {
        KBSEQ& s = camera->Seq[e];
        char name[16] = {};
        memcpy(name, s.name, sizeof name - 1);
        double x = 0.0, bits = 0.0;
        char c = 0;
        // Names that do not start with RD and a number give less than 1 and are skipped. RD2
        // resets b to 14, RD2_12 sets it to 12, and RD2_ with no second number keeps the value of
        // the RD sequence before it.
        const int got = sscanf(name, "RD%lf%c%lf", &x, &c, &bits);
        if (got < 1) continue;
        if (got == 1) b = 14.0;
        if (got == 3) b = bits;
        // Written as a negated comparison so that a NaN is refused along with zero and negative
        // values.
        if (!(x > 0.0) || !std::isfinite(x) || !std::isfinite(b)) {
            TQ_LOG(2, "Timing text: readout %s has no usable binning\n", name);
            continue;
        }
        // The last word of the sequence that is not an end marker.
        const int64_t base = (static_cast<int64_t>(s.start) - 256) * 2;
        const int64_t stored = std::clamp(camera->nTGWords, 0, kTGWordBuffer);
        // The range ends at the last word really stored, so a header that announces more words
        // than the text supplied cannot lead past them.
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
        // Line bytes divided by link speed, times the clock. With Hactive 1568, x 2, b 14, TG_Freq
        // 10000000 and a payload of 1000: (784 + 32) * 14 / 8 = 1428 bytes, at 8000000 bytes per
        // second 178.5 us, or 1785 ticks.
        const double needed_d = tg_freq * (b / 8.0) * (camera->Hactive / x + 32.0) / bytes_per_second;
        if (!std::isfinite(needed_d)) continue;
        // Clamped first because converting a double outside the int range is undefined.
        const int needed = static_cast<int>(std::clamp(needed_d, -2e9, 2e9));
        if (needed > last_tick) {
            // The tick has 12 bits, so 4095 is the largest that fits. A larger need is traced and
            // leaves the sequence as the text gave it.
            if (needed > 0xFFF) {
                TQ_LOG(2, "Timing text: readout %s needs tick %d beyond the tick field\n", name, needed);
            } else {
                s.ticks = needed + 1;
                // Replaces the low 12 bits and keeps bits 12 to 19. Word 0x3A3E8 (tick 1000) with
                // 1785 needed becomes 0x3A6F9, and the sequence's ticks become 1786, one past the
                // last tick.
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
        // The last block may be short: 70 words go out as 32, 32 and 6, the last one with 24
        // bytes.
        const int n = std::min(kTGBlockWords, total - i);
        uint8_t block[kTGBlockWords * 4];
        for (int k = 0; k < n; ++k) {
            const uint32_t w = camera->TGWords[i + k];
            // Low byte first whatever the byte order of the host: 0x3A6F9 is sent as F9 A6 03 00.
            block[4 * k] = static_cast<uint8_t>(w);
            block[4 * k + 1] = static_cast<uint8_t>(w >> 8);
            block[4 * k + 2] = static_cast<uint8_t>(w >> 16);
            block[4 * k + 3] = static_cast<uint8_t>(w >> 24);
        }
        // The address advances by 2 for a word of four bytes, so a full block of 128 bytes moves
        // it by 64.
        const uint32_t address = kKbTGRam | static_cast<uint32_t>(0x400 + 2 * i);
        if (int rc = kb_write_block(h, address, static_cast<uint32_t>(4 * n), block)) return rc;
    }
    kb_control(h, kLineTGLoad);
    return KV_SUCCESS;
}

// The chunk selector: from the text or the configuration, else from the bus information.
int write_chunk_selector(_DEVICE* h, _CAMERA* camera) {
    // On entry dwIsoChunkSel holds the plain selector, with 0 meaning none was given. On return it
    // holds the selector times 8, the form kb_GetModeEx divides back.
    if (camera->dwIsoChunkSel == 0) {
        uint8_t info[4];
        if (kb_read_block(h, kKbBusInfo, sizeof info, info) == KV_SUCCESS) {
            int v = info[0] & 0x3F;
            if (v < 7) v = 7;
            // Gives 29 for v = 7 and 24 for v = 63, the ends of the range. A failed read leaves 0,
            // which becomes 24 below.
            camera->dwIsoChunkSel = 29 - (v + 2) / 12;
        }
    }
    if (camera->dwIsoChunkSel == 0) camera->dwIsoChunkSel = 24;
    // Multiplied as unsigned so that a huge value from the text wraps instead of overflowing a
    // signed int. Selector 24 is written as 192.
    camera->dwIsoChunkSel = static_cast<int32_t>(static_cast<uint32_t>(camera->dwIsoChunkSel) * 8u);
    uint8_t byte = static_cast<uint8_t>(camera->dwIsoChunkSel);
    return kb_write_block(h, kKbChunkSelector, 1, &byte);
}

} // namespace

// Sets defaults for what a text may leave out; mode fields not named here keep their contents. The
// row counters hold the index of the last row, so -1 means none and kb_ParseCCDparams adds 1 to
// get a count.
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

// Dispatches one row; a null row instead clears the words, sequences and defaults, and must come
// before the first row of a text. Rows with an unknown first character are ignored, and only a '/'
// row can report a parse error.
int kb_ParseLine(_CAMERA* camera, char* row) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!row) {
        memset(camera->TGWords, 0, sizeof camera->TGWords);
        camera->nTGWords = 0;
        return kbInitCCDparams(camera);
    }
    if (row[0] == '\0') return KV_SUCCESS;
    const char* body = timing_rows::row_body(row, kSyntax);
    switch (row[0]) {
    case '-':
        timing_rows::one_value_row(body, {timing_rows::kSensorKeys, kKbSensorKeys}, camera, kSyntax);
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

// Parses without a device, so the chunk size, readout fitting and upload are left out. ModeCnt is
// limited only after the last row, because mode_column needs the raw value while parsing.
int kb_ParseModes(_CAMERA* camera, const char* text) {
    if (!camera || !text) return KV_ERR_NO_CONTEXT;
    kb_ParseLine(camera, nullptr);
    char row[kKbTextRowBuffer];
    for (const char* p = GetRow(text, row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) kb_ParseLine(camera, row);
    camera->ModeCnt = std::clamp(camera->ModeCnt, 0, kModeRecords);
    return kb_CheckCCDparams(nullptr, camera, false);
}

int kb_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    CameraFtbl* table = h ? family_table(h) : nullptr;
    // A family may supply its own row parser. It gets the same calls as kb_ParseLine, the null row
    // first.
    int (*parse)(_CAMERA*, char*) = table && table->ParseLine ? table->ParseLine : kb_ParseLine;

    camera->nSeq = 0;
    camera->AFldCnt = camera->APatCnt = -1;
    parse(camera, nullptr);
    char row[kKbTextRowBuffer];
    for (const char* p = GetRow(text, row, sizeof row); p; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) parse(camera, row);
    // From last index to count: -1 becomes 0, and the result is capped at the rows the tables
    // hold.
    camera->APatCnt = std::min(camera->APatCnt + 1, kAfeRows);
    camera->AFldCnt = std::min(camera->AFldCnt + 1, kAfeRows);
    camera->ModeCnt = std::clamp(camera->ModeCnt, 0, kModeRecords);
    // parse_words limits the words to the buffer; this is the separate limit of the camera's RAM.
    // Refusing here means nothing has been written to the device yet.
    if (camera->nTGWords > kTGWordRam) {
        TQ_LOG(5, "Timing text holds %d TG words, the camera takes %d\n", camera->nTGWords, kTGWordRam);
        return kKbErrTGWords;
    }

    // The selector is written before the streaming chunk size is asked for, so that the payload
    // follows from the new setting.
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

// Finds the row of the text that gives a key its value, using the key tables of the parser so that
// both agree on which row counts. A negative mode searches the sensor rows.
int kb_TextRow(const char* text, int row_buffer, const char* key, int mode, char* row, int size) {
    if (!row || size <= 0) return 0;
    const size_t n = static_cast<size_t>(size);
    if (mode == timing_rows::kAnyColumnRow)
        return timing_rows::value_row(text, row_buffer, kSyntax, {}, key, mode, row, n);
    if (mode < 0)
        return timing_rows::value_row(text, row_buffer, kSyntax, {timing_rows::kSensorKeys, kKbSensorKeys}, key,
                                      timing_rows::kSensorRow, row, n);
    // A mode key names only a row whose values reach the mode; another ':' key (a temperature or AFE key) its row.
    for (std::span<const Key> table : {timing_rows::kModeKeys, std::span<const Key>(kKbModeKeys)})
        for (const Key& k : table)
            if (strcmp(k.key, key) == 0)
                return timing_rows::value_row(text, row_buffer, kSyntax, {timing_rows::kModeKeys, kKbModeKeys}, key,
                                              mode, row, n);
    return timing_rows::value_row(text, row_buffer, kSyntax, {}, key, timing_rows::kAnyColumnRow, row, n);
}
