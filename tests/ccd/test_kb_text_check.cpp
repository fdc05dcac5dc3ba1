// The check of a kb-syntax timing text against what its family can run: every embedded text passes its family's
// bounds, and a value outside them is refused with the row that gave it named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "ccd/families.h"
#include "cmos/families.h"
#include "cmos/kd.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace {

std::string resource_text(int id) {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, id));
    return blob ? std::string(blob, SizeofResource(module, id)) : std::string();
}

// A text read into a context of no camera, completed as a camera completes it, and checked.
struct Checked {
    Checked(const std::string& text, const KbTextBounds& bounds) {
        kb_ParseModes(c, text.c_str());
        tqtest::CaptureStderr err;
        status = kb_CheckTimingText(c, text.c_str(), kKbTextRowBuffer, bounds);
        log = err.text();
    }
    ~Checked() { free(c); }
    _CAMERA* c = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    int status = -1;
    std::string log;
};

// The bounds of the family that reads a catalogue row's text with the kb reader, or null.
const KbTextBounds* bounds_of(const CameraModel& row) {
    if (row.filler == kb_InitFtbl || row.filler == kl_InitFtbl) return &kKbCcdBounds;
    if (row.filler == kf_InitFtbl || row.filler == kh_InitFtbl) return &kKbCmosBounds;
    if (row.filler == kd_InitFtbl) return &kKdTextBounds;
    return nullptr;
}

TEST(KbTextCheck, EveryEmbeddedTextPassesItsFamilysBounds) {
    int checked = 0;
    for (const CameraModel& row : own_camera_catalogue().models) {
        const KbTextBounds* bounds = bounds_of(row);
        if (!bounds || row.resource == 0) continue;
        SCOPED_TRACE(row.timing_file ? row.timing_file : "?");
        const std::string text = resource_text(row.resource);
        ASSERT_FALSE(text.empty());
        Checked c(text, *bounds);
        // A placeholder of a model whose timing is not written yet has no mode: the bring-up refuses it first.
        if (c.c->ModeCnt == 0) continue;
        EXPECT_EQ(c.status, 0) << c.log;
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

} // namespace

// One damaged row of an embedded text: the first row starting with `row` becomes `replacement` (empty: the row is
// deleted), and the check refuses it naming `named` (a line number of the damaged text, or 0 for the key alone).
struct Damage {
    int resource;
    const char* family;
    const char* row; // the start of the row edited (the first row that starts so; "$...": the last)
    const char* replacement;
    int named;          // the line the log names; -1: the edited row's own line, 0: any (a key deleted)
    const char* saying; // a part of what the log says
};

std::string damaged(const std::string& text, const char* row, const char* replacement, int* line) {
    // A row written "$..." is the last row that starts so, the others the first.
    const bool last = row[0] == '$';
    const std::string start = std::string("\n") + (last ? row + 1 : row);
    size_t at = last ? text.rfind(start) : text.find(start);
    if (at == std::string::npos) return {};
    ++at;
    *line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const size_t end = text.find('\n', at);
    std::string out = text.substr(0, at) + replacement;
    if (*replacement == '\0') ++*line; // the row after the deleted one moved up: nothing names this line
    return out + (*replacement ? text.substr(end) : text.substr(end + 1));
}

const KbTextBounds& bounds_named(const char* family) {
    if (!strcmp(family, "kd")) return kKdTextBounds;
    return strcmp(family, "kb") ? kKbCmosBounds : kKbCcdBounds;
}

class KbDamagedText : public ::testing::TestWithParam<Damage> {};

TEST_P(KbDamagedText, IsRefusedNamingItsRow) {
    const Damage& d = GetParam();
    int line = 0;
    const std::string text = damaged(resource_text(d.resource), d.row, d.replacement, &line);
    ASSERT_FALSE(text.empty()) << "no row " << d.row;
    Checked c(text, bounds_named(d.family));
    EXPECT_EQ(c.status, KV_ERR_INVALID_ARG) << c.log;
    const int named = d.named < 0 ? line : d.named;
    if (named > 0) {
        EXPECT_NE(c.log.find("Timing text refused: row " + std::to_string(named) + " \""), std::string::npos) << c.log;
    }
    EXPECT_NE(c.log.find(d.saying), std::string::npos) << c.log;
}

// KF9P.TM (101, kf), KD_EV76C560.TM (127, kd), B274.TM (109, kb). A value is named by its row; a deleted key, whose
// default or derived value is then out of bounds, by the row of a key the value depends on, or by the mode alone.
INSTANTIATE_TEST_SUITE_P(
    EachKindOfValue, KbDamagedText,
    ::testing::Values(
        Damage{101, "kf", "-MinGap", "-MinGap = 2", -1, "MinGap 2"}, // a gap a CMOS frame has not
        Damage{101, "kf", ":dwFields", ":dwFields = 1 99999 1", -1, "mode 1: dwFields 99999"}, // fields per frame
        Damage{101, "kf", ":dwSkpX", ":dwSkpX = 2 2 4 2 4 6 7", -1, "sensor columns"},         // a step past the sensor
        Damage{101, "kf", ":HW_BinY", ":HW_BinY = 1 1 99999", -1, "HW_BinY 99999"},            // a divisor
        Damage{101, "kf", ":Htotal", "", 0, "Htotal 2596"},                                    // derived, not the image
        Damage{101, "kf", ":dwRDO", ":dwRDO = -1", -1, "dwRDO 0xFFFFFFFF"},                    // unknown flags
        Damage{101, "kf", ":VdummyB", ":VdummyB = 99999", -1, "VdummyB 99999"},                // lines past the record
        Damage{101, "kf", ":dwCx", ":dwCx = 2", -1, "in fours"},                 // the sensor's window step
        Damage{101, "kf", ":ModeCnt = 7", ":ModeCnt = 9", -1, "mode 7: dwCx 0"}, // past the mode table
        Damage{101, "kf", "-WBR", "-WBR = 99999", -1, "WBR 99999"},              // a white balance
        Damage{101, "kf", ":DefGain", ":DefGain = 99999", -1, "gain 99999"},     // past MaxGain
        Damage{127, "kd", "-MinGap", "-MinGap = 99999", -1, "MinGap 99999"},
        Damage{127, "kd", ":Vorigin", ":Vorigin = 99999", -1, "starts at line 99999"},   // a border
        Damage{127, "kd", ":dwBinX", "", 0, "binning 0 x 1"},                            // the sensor layer divides
        Damage{127, "kd", ":HactvStart", ":HactvStart = 99999", -1, "HactvStart 99999"}, // outside the sensor
        Damage{127, "kd", ":VdummyB", ":VdummyB = 2", -1, "VdummyB 2"}, // past the window's frame record
        Damage{127, "kd", "$:ModeCnt = 3", ":ModeCnt = 2", -1, "its companion, record 2, is 640 x 512"},
        Damage{127, "kd", ":ModeCnt = 0\n:dwCx", ":ModeCnt = -1", 52, "raw readout record"}, // columns moved
        Damage{109, "kb", ":dwFields", ":dwFields = 99999", -1, "dwFields 99999"},
        Damage{109, "kb", ":HSSEL", ":HSSEL = 0 0 32", -1, "mode 2: HSSEL 32"}, // an AFE row selector
        Damage{109, "kb", ":HblackL", ":HblackL = 9999", -1, "HblackL 9999"},   // a border past the line
        Damage{109, "kb", ":TG_Freq", ":TG_Freq = 0", -1, "TG_Freq 0"},
        Damage{109, "kb", "-RR", "-RR = nan", -1, "RR nan"})); // a matrix entry
