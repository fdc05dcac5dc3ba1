// The check of a kb-syntax timing text against what its family can run: every embedded text passes its family's
// bounds, and a value outside them is refused with the row that gave it named.
#include <gtest/gtest.h>

#include <cstdlib>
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
