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
#include "support/damaged_text.h"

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

// One damage of an embedded text: its first `from` replaced by `to`; the check refuses it, naming row `row` (0: any
// row, for a key deleted) and saying `saying`.
struct Damage {
    int resource;
    const char* family;
    const char* from;
    const char* to;
    int row;
    const char* saying;
};

const KbTextBounds& bounds_named(const char* family) {
    if (!strcmp(family, "kd")) return kKdTextBounds;
    return strcmp(family, "kb") ? kKbCmosBounds : kKbCcdBounds;
}

class KbDamagedText : public ::testing::TestWithParam<Damage> {};

TEST_P(KbDamagedText, IsRefusedNamingItsRow) {
    const Damage& d = GetParam();
    const std::string text = tqtest::damaged(resource_text(d.resource), d.from, d.to);
    ASSERT_FALSE(text.empty()) << "no " << d.from;
    Checked c(text, bounds_named(d.family));
    EXPECT_EQ(c.status, KV_ERR_INVALID_ARG) << c.log;
    if (d.row > 0) {
        EXPECT_NE(c.log.find("Timing text refused: row " + std::to_string(d.row) + " \""), std::string::npos) << c.log;
    }
    EXPECT_NE(c.log.find(d.saying), std::string::npos) << c.log;
}

// KF9P.TM (101, kf), KD_EV76C560.TM (127, kd), B274.TM (109, kb). A value is named by its row; a deleted key, whose
// default or derived value is then out of bounds, by the row of a key the value depends on, or by the mode alone.
INSTANTIATE_TEST_SUITE_P(
    EachKindOfValue, KbDamagedText,
    ::testing::Values(
        Damage{101, "kf", "-MinGap = 0", "-MinGap = 2", 15, "MinGap 2"}, // a gap a CMOS frame has not
        Damage{101, "kf", ":dwFields = 1 1", ":dwFields = 1 99999", 49, "mode 1: dwFields 99999"}, // fields a frame
        Damage{101, "kf", ":dwSkpX = 1 2", ":dwSkpX = 2 2", 52, "sensor columns"},             // a step past the sensor
        Damage{101, "kf", ":HW_BinY = 1 1 1", ":HW_BinY = 1 1 99999", 67, "HW_BinY 99999"},    // a divisor
        Damage{101, "kf", ":Htotal = 2592 1296 648 1296 648 432 372\n", "", 0, "Htotal 2596"}, // derived, not the image
        Damage{101, "kf", ":dwRDO = 0 0 0 0 0 0 0", ":dwRDO = -1", 55, "dwRDO 0xFFFFFFFF"},    // unknown flags
        Damage{101, "kf", ":VdummyB = 1 1 1 1 1 1 1", ":VdummyB = 99999", 65, "VdummyB 99999"}, // lines past the frame
        Damage{101, "kf", ":dwCx = 2592", ":dwCx = 2", 46, "in fours"},            // the sensor's window step
        Damage{101, "kf", ":ModeCnt = 7", ":ModeCnt = 9", 73, "mode 7: dwCx 0"},   // modes without rows
        Damage{101, "kf", "-WBR = 1.38", "-WBR = 99999", 28, "WBR 99999"},         // a white balance
        Damage{101, "kf", ":DefGain = 0.0", ":DefGain = 99999", 72, "gain 99999"}, // past MaxGain
        Damage{127, "kd", "-MinGap = 0", "-MinGap = 99999", 13, "MinGap 99999"},
        Damage{127, "kd", ":Vorigin = 0", ":Vorigin = 99999", 61, "starts at line 99999"}, // a border
        Damage{127, "kd", ":dwBinX = 1 1 1 1 1 1\n", "", 0, "binning 0 x 1"}, // the sensor layer takes it as it is
        Damage{127, "kd", ":HactvStart = 16", ":HactvStart = 99999", 69, "HactvStart 99999"}, // outside the sensor
        Damage{127, "kd", ":VdummyB = 0", ":VdummyB = 2", 64, "VdummyB 2"}, // past the window's frame record
        Damage{127, "kd", "0.0\n:ModeCnt = 3", "0.0\n:ModeCnt = 2", 73, "its companion, record 2, is 640 x 512"},
        Damage{127, "kd", ":ModeCnt = 0\n:dwCx", ":ModeCnt = -1\n:dwCx", 52, "raw readout record"}, // columns moved
        Damage{109, "kb", ":dwFields = 1", ":dwFields = 99999", 46, "dwFields 99999"},
        Damage{109, "kb", ":HSSEL = 0 0 1", ":HSSEL = 0 0 32", 54, "mode 2: HSSEL 32"}, // an AFE row selector
        Damage{109, "kb", ":HblackL = 12", ":HblackL = 9999", 53, "HblackL 9999"},      // a border past the sensor
        Damage{109, "kb", ":TG_Freq = 12288000", ":TG_Freq = 0", 51, "TG_Freq 0"},
        Damage{109, "kb", "-RR = 1.62", "-RR = nan", 23, "RR nan"})); // a matrix entry
                                                                      // a matrix entry
