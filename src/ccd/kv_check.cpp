// kv timing-text check: every value the reader and the pattern load took, held to what the ten kv modes, their
// frames and bitmaps and the timing generator can carry, before bring-up answers 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ccd/kv.h"
#include "ccd/timing_rows.h"
#include "core/context.h"
#include "imaging/processed_frame.h"

namespace {

constexpr int kCheckRowBuffer = 256;                     // rows as the kv readers read them
constexpr uint32_t kUnpackGroup = 64;                    // the field unpack fills lines in groups of 64 pixels
constexpr uint64_t kMaxFrameSamples = uint64_t{1} << 24; // a frame a raw snapshot of it can carry
constexpr int32_t kMaxFields = 2;                        // a program transfers one field or two a frame
constexpr int32_t kMaxGainCode = 1023;                   // the AFE gain register's 1024 steps
constexpr int32_t kMaxSequenceTicks = 4096;              // a pattern word's tick has 12 bits
constexpr unsigned long kPatternWordMask = 0xFFFFF;      // the TG takes 20-bit pattern words
constexpr uint32_t kTrialExposureUs = 1000;              // a short exposure: the counts every mode must carry
constexpr uint32_t kOutputBytes[] = {8, 2};              // processed pixels: BGRA and grey

// One refusal's log line: the row that gave `key` its value, else the key (or mode) named in front of `what`.
int refuse_key(const char* text, const char* key, const std::string& what) {
    char row[kCheckRowBuffer] = {};
    const int line = kv_key_row(text, key, row, sizeof row);
    timing_rows::log_refusal(line, row, line ? what.c_str() : (std::string(key) + ": " + what).c_str());
    return KV_ERR_INVALID_ARG;
}

int refuse_sequence(const char* text, const char* name, const std::string& what) {
    char row[kCheckRowBuffer] = {};
    const int line = kv_sequence_row(text, name, row, sizeof row);
    timing_rows::log_refusal(line, row, line ? what.c_str() : ("sequence " + std::string(name) + ": " + what).c_str());
    return KV_ERR_INVALID_ARG;
}

int refuse(const std::string& what) {
    timing_rows::log_refusal(0, nullptr, what.c_str());
    return KV_ERR_INVALID_ARG;
}

// The keys one at a time, each against the range its consumers can take.
int check_keys(const _CAMERA& c, const char* text) {
    if (c.Htotal < static_cast<int32_t>(kUnpackGroup) || c.Htotal % kUnpackGroup != 0)
        return refuse_key(text, "Htotal", "the line length must be a positive multiple of 64 pixels");
    if (c.Vtotal < 1) return refuse_key(text, "Vtotal", "a field has no lines");
    if (c.Fields < 1 || c.Fields > kMaxFields)
        return refuse_key(text, "Fields", "a frame is read in one or two fields");
    const uint64_t samples = uint64_t(c.Htotal) * uint64_t(c.Vtotal) * uint64_t(c.Fields);
    if (samples > kMaxFrameSamples)
        return refuse_key(
            text, c.Htotal >= c.Vtotal ? "Htotal" : "Vtotal",
            timing_rows::printed("a frame of %d x %d lines x %d fields passes the %llu samples a frame holds", c.Htotal,
                                 c.Vtotal, c.Fields, static_cast<unsigned long long>(kMaxFrameSamples)));
    if (c.Hrecord < 1 || c.Hrecord > c.Htotal)
        return refuse_key(text, "Hrecord",
                          timing_rows::printed("the active width must be 1 to Htotal (%d) pixels", c.Htotal));
    if (c.Vrecord < 1 || c.Vrecord > c.Vtotal)
        return refuse_key(text, "Vrecord", timing_rows::printed("the active lines must be 1 to Vtotal (%d)", c.Vtotal));
    struct Offset {
        const char* key;
        int32_t value, limit;
    };
    const Offset offsets[] = {{"Horigin", c.Horigin, c.Htotal},
                              {"Hdummy", c.Hdummy, c.Htotal},
                              {"HblackLeft", c.HblackLeft, c.Htotal},
                              {"HblackRight", c.HblackRight, c.Htotal},
                              {"Vorigin", c.Vorigin, c.Vtotal}};
    for (const Offset& o : offsets)
        if (o.value < 0 || o.value > o.limit)
            return refuse_key(text, o.key, timing_rows::printed("an offset of 0 to %d expected", o.limit));
    if (c.iDefGain < 0 || c.iDefGain > kMaxGainCode)
        return refuse_key(text, "DefGain", timing_rows::printed("an AFE gain code of 0 to %d expected", kMaxGainCode));
    return KV_SUCCESS;
}

// The whole region of each mode, as a mode request places it, against the frame its fields make and the
// processed frame its bitmap is cut from.
int check_windows(const _CAMERA& c) {
    const uint32_t border = uint32_t(c.Horigin) + uint32_t(c.Hdummy) + uint32_t(c.HblackRight);
    const uint32_t vertical = uint32_t(c.Vorigin) * uint32_t(c.Fields);
    for (uint32_t mode = 0; mode < kKvModes; ++mode) {
        KVMODE d{};
        kv_GetModeDescriptor(nullptr, const_cast<_CAMERA*>(&c), mode, &d);
        if (d.dwCx == 0 || d.dwCy == 0)
            return refuse(timing_rows::printed("mode %u: a region of %u x %u pixels (Hrecord %d, Vrecord %d)", mode,
                                               d.dwCx, d.dwCy, c.Hrecord, c.Vrecord));
        tKVBLOCK b{};
        b.roiWidth = d.dwCx;
        b.roiHeight = d.dwCy;
        kv_fill_block(c, d, mode, kTrialExposureUs, b);
        const uint64_t lines = uint64_t{b.fieldLines} * d.dwFields;
        const uint64_t top = vertical / d.dwBinY;
        if (b.fieldLines == 0 || top + d.dwCy > lines)
            return refuse(
                timing_rows::printed("mode %u: %u lines from line %llu pass the %llu lines of its frame (Vorigin %d, "
                                     "Vrecord %d, Vtotal %d, Fields %d)",
                                     mode, d.dwCy, static_cast<unsigned long long>(top),
                                     static_cast<unsigned long long>(lines), c.Vorigin, c.Vrecord, c.Vtotal, c.Fields));
        const uint32_t left = border / d.dwBinX;
        for (uint32_t bytes : kOutputBytes) {
            const uint32_t width = kv_output_width(uint32_t(c.Htotal), d.dwBinX, bytes);
            if (uint64_t{left} + d.dwCx > width)
                return refuse(timing_rows::printed(
                    "mode %u: %u columns from column %u pass the %u columns of its processed frame "
                    "(Horigin + Hdummy + HblackRight = %u, Hrecord %d, Htotal %d)",
                    mode, d.dwCx, left, width, border, c.Hrecord, c.Htotal));
        }
    }
    return KV_SUCCESS;
}

// The sequences the programs run and the pattern words, then a trial composition of every mode whose sequences the
// text has.
int check_program(const _CAMERA& c, const char* text) {
    for (const char* name : kv::kProgramSequences) {
        const KBSEQ* seq = nullptr;
        for (int i = 0; i < std::clamp(c.nSeq, 0, kNamedSequences) && !seq; ++i)
            if (strncmp(c.Seq[i].name, name, sizeof c.Seq[i].name) == 0) seq = &c.Seq[i];
        if (seq && (seq->ticks < 1 || seq->ticks > kMaxSequenceTicks))
            return refuse_sequence(
                text, name,
                timing_rows::printed("a sequence of 1 to %d ticks expected (a pattern word's tick has 12 bits)",
                                     kMaxSequenceTicks));
    }
    int bad_word_row = 0;
    char row[kCheckRowBuffer] = {};
    timing_rows::each_row(text, kCheckRowBuffer, [&](int line, char* r) {
        if (r[0] != '.') return true;
        const char* p = r + 1;
        for (int k = 0; k < 8; ++k) {
            char* end = nullptr;
            const unsigned long v = strtoul(p, &end, 16);
            if (end == p) break;
            p = end;
            if (v > kPatternWordMask) {
                bad_word_row = line;
                snprintf(row, sizeof row, "%s", r);
                return false;
            }
        }
        return true;
    });
    if (bad_word_row) {
        timing_rows::log_refusal(bad_word_row, row, "a pattern word of more than 20 bits");
        return KV_ERR_INVALID_ARG;
    }

    auto composed = std::make_unique<kv::Composed>();
    int composable = 0;
    for (uint32_t mode = 0; mode < kKvModes; ++mode) {
        KVMODE d{};
        kv_GetModeDescriptor(nullptr, const_cast<_CAMERA*>(&c), mode, &d);
        const int K = static_cast<int>(d.dwBinY * d.dwFields / 2);
        bool every_mode = false;
        if (const char* name = kv::missing_sequence(&c, static_cast<int>(d.dwRDO), K, &every_mode)) {
            if (every_mode) return refuse_sequence(text, name, "missing, and every mode's program runs it");
            // A mode whose own sequences the text leaves out is not offered: its requests answer 11.
            TQ_LOG(2, "kv timing text: mode %u cannot be set: no sequence %s\r\n", mode, name);
            continue;
        }
        tKVBLOCK b{};
        b.roiWidth = d.dwCx;
        b.roiHeight = d.dwCy;
        kv_fill_block(c, d, mode, kTrialExposureUs, b);
        if (kv::compose_quietly(&c, b, static_cast<int>(d.dwFields), static_cast<int>(d.dwRDO),
                                static_cast<int>(d.dwBinY), *composed))
            return refuse(timing_rows::printed("mode %u: no program: %s", mode, composed->why ? composed->why : ""));
        ++composable;
    }
    return composable > 0 ? KV_SUCCESS : refuse("no mode can be set");
}

} // namespace

int kv_CheckCCDparams(_CAMERA* camera, const char* text) {
    if (!camera || !text) return KV_ERR_INVALID_ARG;
    if (int rc = check_keys(*camera, text)) return rc;
    if (int rc = check_windows(*camera)) return rc;
    return check_program(*camera, text);
}
