// Damaged copies of G814.TM brought up on the simulated link-board camera, a few of each kind of value the reader
// takes: each is refused by the hardware initialisation with 11 and a log line naming the row (or the key), the
// camera not brought up, or it opens and mode 0's first block gives a frame whose image lines are the camera's,
// processed into bitmaps of the mode's size.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/damaged_text.h"
#include "ccd2/families.h"
#include "ccd2/kg_family.h"
#include "ccd2/kg_fixture.h"
#include "ccd2/kg_stream.h"
#include "sim/parts/kg_block_source.h"
#include "support/capture_stderr.h"

namespace kgtest {
namespace {

using Case = tqtest::DamagedText;

// A row gives the test name, the text to find, its replacement (null for the truncation), the
// expected return code, the expected log text and, in one row, a mode that must fail to set. A row
// with a nonzero code must have a log text, because the test builds a string from it. The tick
// counts follow from two bytes a pixel: 1672 pixels x 2 x 40 MHz over 2 Mbit/s (250000 bytes/s) is
// 535040 ticks, far past 4095.
const Case kCases[] = {
    // Divisors and field counts.
    {"FieldsZero", ":dwFields = 1 1 1 1", ":dwFields = 0 1 1 1", 11, "row 37 \":dwFields = 0 1 1 1\": fields below 1"},
    {"TwoFields", ":dwFields = 1 1 1 1", ":dwFields = 2 1 1 1", 11,
     "row 37 \":dwFields = 2 1 1 1\": a frame in more than one field (the programs read a frame whole)"},
    {"CameraBinningZero", ":HW_BinX = 1 1 1 2", ":HW_BinX = 0 1 1 2", 11,
     "row 50 \":HW_BinX = 0 1 1 2\": binning below 1"},
    // Sizes past the sensor, the field buffer or the link's line time.
    {"ColumnsPastTheSensor", ":dwCx = 1600 1600 1600 800", ":dwCx = 99999 1600 1600 800", 11,
     "row 34 \":dwCx = 99999 1600 1600 800\": image columns past the sensor's active ones (dwCx x HW_BinX + Hshift "
     "against Hactive)"},
    {"SensorNarrowerThanEveryMode", "-Hactive = 1648", "-Hactive = 2", 11,
     "row 10 \"-Hactive = 2\": image columns past the sensor's active ones (dwCx x HW_BinX + Hshift against "
     "Hactive)"},
    {"LinesPastTheFieldBuffer", ":dwCy = 1200 1200 1200 600", ":dwCy = 99999 1200 1200 600", 11,
     "row 35 \":dwCy = 99999 1200 1200 600\": a field past the 256 MiB of a field buffer"},
    {"BorderTooLongForTheLink", ":HblackL = 24 24 24 12", ":HblackL = 99999 24 24 12", 11,
     "row 43 \":HblackL = 99999 24 24 12\": a line of 101648 pixels at a TG clock of 40000000 Hz leaves over a link of "
     "3600 Mbit/s in 18070 ticks, past the 4095 of a line end"},
    // Borders and gaps.
    {"NegativeGap", ":VgapT = 2 2 2 1", ":VgapT = -1 2 2 1", 11,
     "row 54 \":VgapT = -1 2 2 1\": a negative border, gap or skip"},
    {"NoTopGap", ":VgapT = 2 2 2 1", ":VgapT = 0 2 2 1", 0, nullptr},
    // Reals of the composition and the link.
    {"ClockTooFastForTheLink", ":TG_Freq = 40000000 40000000 40000000 40000000",
     ":TG_Freq = 4294967295 40000000 40000000 40000000", 11,
     "row 41 \":TG_Freq = 4294967295 40000000 40000000 40000000\": a line of 1672 pixels at a TG clock of 4294967295 "
     "Hz leaves over a link of 3600 Mbit/s in 31916 ticks, past the 4095 of a line end"},
    {"ReadoutOffsetPastTheCounts", ":RP_offs = 0.000002 0.000002 0.000002 0.000002",
     ":RP_offs = 99999 0.000002 0.000002 0.000002", 11,
     "row 42 \":RP_offs = 99999 0.000002 0.000002 0.000002\": the readout pulse offset takes the exposure's step "
     "counts past 24 bits"},
    {"NegativeReadoutOffset", ":RP_offs = 0.000002 0.000002 0.000002 0.000002",
     ":RP_offs = -1 0.000002 0.000002 0.000002", 11,
     "row 42 \":RP_offs = -1 0.000002 0.000002 0.000002\": a negative readout pulse offset"},
    {"LinkTooSlow", "-dwBusSpeed = 3600", "-dwBusSpeed = 2", 11,
     "row 22 \"-dwBusSpeed = 2\": a line of 1672 pixels at a TG clock of 40000000 Hz leaves over a link of 2 Mbit/s "
     "in 535040 ticks, past the 4095 of a line end"},
    // Selectors and the AFE pattern rows.
    {"SyncRowPastTheTable", ":HSSEL = 0 0 0 1", ":HSSEL = 5 0 0 1", 11,
     "row 44 \":HSSEL = 5 0 0 1\": HSSEL names no loaded sync row"},
    {"FieldRowOfAnotherModePastTheTable", ":FSEL = 0 0 0 1", ":FSEL = 0 0 0 9", 0, nullptr, 0, 3},
    {"PatternPastTheLineEnd", ":HTO = 24 1650 0 0 0 0", ":HTO = 99999 1650 0 0 0 0", 11,
     "row 103 \":HTO = 99999 1650 0 0 0 0\": the readout's line end with the AFE pattern at 26791 ticks passes the "
     "4095 of a tick"},
    // Sequence names and truncations.
    {"ReadoutNotInTheText", ":RD = RD1 RD2T RD4 RDB", ":RD = RD9 RD2T RD4 RDB", 11,
     "row 47 \":RD = RD9 RD2T RD4 RDB\": readout sequence not in the text"},
    {"TruncatedBeforeTheReadouts", "/RD1 12 1800", nullptr, 22, "sequences: no readout sequence (a name from RD)"},
    // Values the family takes as they are.
    {"GainOutOfItsRange", ":DefGain = 6.0 6.0 6.0 6.0", ":DefGain = 99999 6.0 6.0 6.0", 0, nullptr},
};

// Runs one damaged text per case on the simulated camera; the fixture adds only the stop of an
// acquisition the test body may have left running.
class KgDamagedText : public KgSimTest, public ::testing::WithParamInterface<Case> {
  protected:
    void TearDown() override {
        // A failed ASSERT returns from the test body at once, so the stop has to sit here, ahead
        // of the base teardown. The handle can still be null, since TearDown also runs after a
        // skip that comes before plug().
        if (h_) kvStopAcquisition(h_);
        KgSimTest::TearDown();
    }
};

// A refused text ends the test after the log check. One that opens goes on through mode setting,
// one streamed block, the pixel comparison and the bitmaps.
TEST_P(KgDamagedText, IsRefusedAtBringUpOrGivesAFrameOfMode0) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "what one thread's bring-up and frame give: the plain and ASan passes check it";
#endif
    const Case& c = GetParam();
    // Not const, because the bring-up is handed the writable buffer from data().
    std::string text = tqtest::damaged(g814(), c.from, c.to);
    ASSERT_FALSE(text.empty()) << "the case's row is not in the project's text";
    plug();
    // A fatal failure inside a helper returns only from that helper, so it is checked here before
    // the handle is used.
    ASSERT_FALSE(HasFatalFailure());
    int rc;
    std::string log;
    {
        // The capture covers just the bring-up call, and its text is copied out before the object
        // goes away; rc and log are declared outside for the checks below.
        tqtest::CaptureStderr err;
        rc = kg_InitHardware(h_, camera(), text.data());
        log = err.text();
    }
    ASSERT_EQ(rc, c.code) << log;
    if (c.code != 0) {
        EXPECT_EQ(camera()->bHardwareInitialised, 0);
        // A substring search: the row number, the row's text and the reason must follow the prefix
        // exactly, while anything after them is ignored.
        EXPECT_NE(log.find(std::string("Timing text refused: ") + c.log), std::string::npos) << "log: " << log;
        return;
    }
    EXPECT_EQ(log.find("Timing text refused"), std::string::npos) << log;
    // Here the bad selector belongs to mode 3 alone, so the text opens and only setting that mode
    // fails. Mode 0 must still work afterwards.
    if (c.refused_mode >= 0) {
        tqtest::CaptureStderr quiet;
        EXPECT_NE(set_mode(static_cast<uint32_t>(c.refused_mode)), 0);
    }

    // Mode 0's first block: the frame's image lines are the camera's, whatever rows the host puts around them.
    ASSERT_EQ(set_mode(0), 0);
    const tXMODE x = camera()->XModeCurrent;
    const KBMODE& m = x.mode;
    // The ring entry just before the current index; adding 255 instead of subtracting 1 keeps the
    // wrap positive: 5 gives 4, 0 gives 255.
    const auto slot = static_cast<uint8_t>((camera()->iXModeRing + 255) % 256);
    const tqsim::KgBlockGeometry g{static_cast<uint32_t>(m.Htotal), x.dwFieldLines, 1, slot, 0};
    auto source = std::make_shared<tqsim::KgBlockSource>();
    source->set_geometry(g);
    source->limit_blocks(1);
    kg_->usb().set_image_source(source);
    camera()->iPPTB = 64;
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    FLD* f = next_field();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    const tFLW* frame = camera_local(h_)->current_frame;
    ASSERT_NE(frame, nullptr);
    // Index of the first image line among the lines the camera sends, after the top black lines
    // and the gap. With VgapT 0 instead of 2 it comes two lines earlier.
    const uint32_t sent = static_cast<uint32_t>(m.VblackT + m.VgapT);
    for (uint32_t i = 0; i < m.dwCy; ++i) {
        // The pitch is in bytes and data points to 16-bit words, hence the division by 2.
        const uint16_t* row = frame->data + static_cast<size_t>(m.Vorigin + i) * frame->pitch / 2;
        for (uint32_t col = 0; col < g.htotal; ++col) {
            // Even columns lie in the left half of a host row and odd ones in the right half,
            // which starts at pitch / 4 words: column 4 is word 2, column 5 is word pitch / 4 + 2.
            const uint16_t got = col % 2 == 0 ? row[col / 2] : row[frame->pitch / 4 + col / 2];
            // ASSERT stops at the first wrong pixel, which avoids a message for each one in the
            // frame.
            ASSERT_EQ(got, tqsim::KgBlockSource::pattern(static_cast<uint64_t>(f->frameNumber), col, sent + i))
                << "image line " << i << " column " << col;
        }
    }
    camera()->filter.format = 3;
    camera()->ceBlack = 0;
    camera()->ceWhite = 4095;
    ASSERT_EQ(kvProcessFrame(h_), 0);
    // Both depths are retrieved from the one processed frame. The size checks are EXPECTs, so the
    // bitmap is freed even when they fail.
    for (int bits : {8, 16}) {
        camera()->filter.bits = bits;
        KVGETBITMAP bitmap{};
        KVGETBITMAPOPT options{};
        ASSERT_EQ(kvRetrieveBitmapAdv(h_, &bitmap, &options), 0);
        EXPECT_EQ(bitmap.dwWidth, m.dwCx);
        EXPECT_EQ(bitmap.dwHeight, m.dwCy);
        kvFreeBitmap(h_, &bitmap.pData);
    }
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EachKindOfValue, KgDamagedText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kgtest
