// Damaged copies of L814.TM in the Resources folder, a few of each kind of value the reader takes: each is refused
// at the open with its code and a log line naming the row (or the key), or opens and gives a frame of the mode it
// describes, its image lines those of the picture the camera sent, processed into a bitmap of the mode's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb_fake_device.h"
#include "ccd/kb_stream_source.h"
#include "support/damaged_text.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/status_thread_wait.h"
#include "transport/qlets.h"

namespace nbdamaged {
namespace {

using kbfake::device;

using Case = tqtest::DamagedText;

// A row names the text to find and its replacement, the code the open must give and, for a
// refusal, a piece of the log line. Rows with code 0 go on to give the mode to run and, where
// there is one more number, a mode that kvSetMode must refuse later.
// BinningOfAnotherModeNoMultiple gives mode 1 a dwBinX of 3 against its HW_BinX of 2: the open
// still passes, since mode 0 is intact, and just the request for mode 1 fails.
const Case kCases[] = {
    // Divisors.
    {"FieldsZero", ":dwFields = 1 1 1 1", ":dwFields = 0 1 1 1", 11, "row 41 \":dwFields = 0 1 1 1\": fields below 1"},
    {"CameraBinningZero", ":HW_BinX = 1 2 1 1", ":HW_BinX = 0 2 1 1", 11,
     "row 54 \":HW_BinX = 0 2 1 1\": binning below 1"},
    {"BinningZero", ":dwBinX = 1 2 1 1", ":dwBinX = 0 2 1 1", 11,
     "row 42 \":dwBinX = 0 2 1 1\": binning that is no multiple of the camera's (HW_BinX)"},
    {"BinningOfAnotherModeNoMultiple", ":dwBinX = 1 2 1 1", ":dwBinX = 1 3 1 1", 0, nullptr, 0, 1},
    {"TwoFields", ":dwFields = 1 1 1 1", ":dwFields = 2 1 1 1", 11,
     "row 41 \":dwFields = 2 1 1 1\": a frame in more than one field (the programs read a frame whole)"},
    // Sizes and origins past the line, the field buffer or the readout.
    {"NoColumns", ":dwCx = 3326 1663 3326 3326", ":dwCx = 0 1663 3326 3326", 11,
     "row 38 \":dwCx = 0 1663 3326 3326\": a mode of no columns"},
    {"ColumnsPastTheSensor", ":dwCx = 3326 1663 3326 3326", ":dwCx = 99999 1663 3326 3326", 11,
     "row 38 \":dwCx = 99999 1663 3326 3326\": image columns past the sensor's active ones (dwCx x HW_BinX + Hshift "
     "against Hactive)"},
    {"LinesPastTheFieldBuffer", ":dwCy = 2504 1252 2504 64", ":dwCy = 99999 1252 2504 64", 11,
     "row 39 \":dwCy = 99999 1252 2504 64\": a field past the 256 MiB of a field buffer"},
    {"ReadoutFlags", ":dwRDO = 0 0 0 0", ":dwRDO = 99999 0 0 0", 11,
     "row 44 \":dwRDO = 99999 0 0 0\": readout flags no nb program sends (0 to 3 expected)"},
    {"NoActiveColumns", "-Hactive = 3448", "-Hactive = 0", 11,
     "row 15 \"-Hactive = 0\": a sensor without active columns"},
    {"SensorNarrowerThanEveryMode", "-Hactive = 3448", "-Hactive = 2", 11,
     "row 15 \"-Hactive = 2\": image columns past the sensor's active ones (dwCx x HW_BinX + Hshift against "
     "Hactive)"},
    // Borders and gaps: a negative one is refused; without a top gap the frame keeps the sensor's gap rows.
    {"NegativeGap", ":VgapT = 2 1 2 2", ":VgapT = -1 1 2 2", 11,
     "row 58 \":VgapT = -1 1 2 2\": a negative border, gap or skip"},
    {"NoTopGap", ":VgapT = 2 1 2 2", ":VgapT = 0 1 2 2", 0, nullptr, 0},
    // Reals of the composition, the link and the AFE pattern: mode 0 must compose as bring-up requests it.
    {"ClockTooFastForTheLink", ":TG_Freq = 24000000 24000000 12000000 24000000",
     ":TG_Freq = 4294967295 24000000 12000000 24000000", 11,
     "row 45 \":TG_Freq = 4294967295 24000000 12000000 "
     "24000000\": a line of 3472 pixels at a TG clock of 4294967295 Hz leaves over a link of"},
    {"ReadoutOffsetPastTheCounts", ":RP_offs = 0.000002 0.000002 0.000002 0.000002",
     ":RP_offs = 99999 0.000002 0.000002 0.000002", 11,
     "row 46 \":RP_offs = 99999 0.000002 0.000002 0.000002\": the readout pulse offset takes the exposure's step "
     "counts past 24 bits"},
    {"NegativeReadoutOffset", ":RP_offs = 0.000002 0.000002 0.000002 0.000002",
     ":RP_offs = -1 0.000002 0.000002 0.000002", 11,
     "row 46 \":RP_offs = -1 0.000002 0.000002 0.000002\": a negative readout pulse offset"},
    {"LinkTooSlow", "-dwIsoChunkSel = 0", "-dwIsoChunkSel = 2", 11,
     "row 26 \"-dwIsoChunkSel = 2\": a line of 3472 pixels at a TG clock of 24000000 Hz leaves over a link of "
     "12672000 bytes a second in 9863 ticks, past the 4095 of a line end"},
    {"PatternPastTheLineEnd", ":HTO = 24 3350 0 0 0 0", ":HTO = 99999 3350 0 0 0 0", 11,
     "row 106 \":HTO = 99999 3350 0 0 0 0\": the readout's line end with the AFE pattern at"},
    {"AfeWithoutRegisterWrites", "-AFE = 9970", "-AFE = 2", 11,
     "row 24 \"-AFE = 2\": an AFE the camera has no register writes for (9970 or 29970 expected)"},
    // Selectors.
    {"SyncRowPastTheTable", ":HSSEL = 0 1 0 0", ":HSSEL = 5 1 0 0", 11,
     "row 48 \":HSSEL = 5 1 0 0\": HSSEL names no loaded sync row"},
    {"FieldRowOfAnotherModePastTheTable", ":FSEL = 0 1 0 0", ":FSEL = 0 9 0 0", 0, nullptr, 0, 1},
    // Sequence names.
    {"ReadoutNotInTheText", ":RD = RD1 RD2 RD1C RD1", ":RD = RD9 RD2 RD1C RD1", 11,
     "row 51 \":RD = RD9 RD2 RD1C RD1\": readout sequence not in the text"},
    {"SequenceEveryModeRunsRenamed", "/H1US 4 24", "/H1USX 4 24", 11, "mode 0 H1US: missing or without ticks"},
    {"SequenceWordCountOdd", "/SHT 4 48", "/SHT 5 48", 22,
     "row 140 \"/SHT 5 48\": sequence SHT has 5 words (a positive even count expected)"},
    // Counts and truncations.
    {"NoMode", ":ModeCnt = 4", ":ModeCnt = 0", 11, "ModeCnt: the text describes no mode"},
    {"TruncatedBeforeTheReadouts", "/RD1 12 3500", nullptr, 22, "sequences: no readout sequence (a name from RD)"},
    {"TruncatedInTheModes", ":HSSEL = 0 1 0 0", nullptr, 22, "sequences: no readout sequence (a name from RD)"},
    // Values the family takes as they are.
    {"ActiveLinesLeftOut", "-Vactive = 2574\n", "", 0, nullptr, 0},
    {"TemperatureRowAnything", ":TADJ_T = 0.05", ":TADJ_T = 99999", 0, nullptr, 3},
};

// Binary mode keeps the line ends as they are in the file. A file that cannot be read gives an
// empty string rather than an error.
std::string shipped() {
    std::ifstream in(TQ_L814_TEXT, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs one row of kCases per test instance, on a fake camera opened in SetUp but not brought up:
// the test does that itself through bring_up, since the damaged text differs from row to row.
class NbDamagedText : public kbfake::TextCamera, public ::testing::WithParamInterface<Case> {
  protected:
    // The camera takes every program at once.
    void SetUp() override {
        open(model_code("L814"), "L814.TM", [] { device().pending = 0; });
    }
};

TEST_P(NbDamagedText, IsRefusedAtTheOpenOrGivesAFrameOfItsMode) {
#ifdef __SANITIZE_THREAD__
    // GTEST_SKIP returns from the body at once, so a ThreadSanitizer build lists the cases as
    // skipped and opens no text in them.
    GTEST_SKIP() << "what one thread's open and frame give: the plain and ASan passes check it";
#endif
    const Case& c = GetParam();
    const std::string text = tqtest::damaged(shipped(), c.from, c.to);
    // Stops a case whose row no longer matches L814.TM, for instance after an edit of that text.
    // Without this the case would go on with no damage of its own to check.
    ASSERT_FALSE(text.empty()) << "the case's row is not in the project's text";
    std::string log;
    ASSERT_EQ(bring_up(text, &log), c.code) << log;
    // A refused text must leave the hardware marked as not initialised. There is no mode to run
    // after that, so the case ends here.
    if (c.code != 0) {
        EXPECT_EQ(camera()->bHardwareInitialised, 0);
        // A substring search, so a row of the table may hold just the start of a message and leave
        // out the computed figures after it, as ClockTooFastForTheLink does after "leaves over a
        // link of".
        EXPECT_NE(log.find(std::string("Timing text refused: ") + c.log), std::string::npos) << "log: " << log;
        return;
    }
    EXPECT_EQ(log.find("Timing text refused"), std::string::npos) << log;
    // The text was accepted although one other mode is unusable. That mode is refused when it is
    // requested, and the good mode must still run afterwards.
    if (c.refused_mode >= 0) {
        tqtest::CaptureStderr quiet;
        EXPECT_EQ(kvSetMode(handle_, 10000, static_cast<uint32_t>(c.refused_mode), 0, 0, 0, 0), KV_ERR_INVALID_ARG);
    }

    // One field of the mode in nb's packets: the frame's image lines are the camera's, whatever rows the host puts
    // around them.
    _DEVICE* h = static_cast<_DEVICE*>(handle_);
    ASSERT_EQ(kvSetMode(handle_, 10000, c.mode, 0, 0, 0, 0), 0);
    // kvSetMode returns before the mode is in the camera, so the stream may start only once
    // completion is reported.
    ASSERT_TRUE(tqtest::eventually([&] { return kvIsSetModeComplete(handle_) == 1; }));
    // iXModeRing is the slot the next request will take, so the newest request lies one before it.
    // Adding 255 modulo 256 steps back by one without going below zero: a ring index of 0 gives
    // slot 255.
    const auto slot = static_cast<uint8_t>((camera()->iXModeRing + 255) % 256);
    const tXMODE x = camera()->XModeRing[slot];
    // Proves that the slot holds this request before its sizes are used to build the field.
    ASSERT_EQ(x.dwModeIndex, c.mode);
    // W and L measure the whole field as sent, with its border and gap lines, and not just the
    // dwCx by dwCy image.
    const uint32_t W = static_cast<uint32_t>(x.mode.Htotal), L = x.dwFieldLines;
    kbfake::install_stream(h);
    ASSERT_EQ(kvStartAcquisition(handle_), 0);
    std::vector<uint16_t> image(size_t{W} * L);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint16_t>(1 + i * 7 % 4095);
    // Depth, payload and slot come from the camera and the accepted request, so the packets follow
    // whatever the damaged text led to and not constants of the undamaged one.
    kbfake::FieldShape shape;
    shape.bits = static_cast<int>(x.dwBitDepth);
    shape.payload = static_cast<uint32_t>(camera()->iPayload);
    shape.slot = slot;
    kbfake::stream().push(kbfake::cut_transfers(kbfake::field_packets(image, shape),
                                                static_cast<uint32_t>(camera()->iChunk),
                                                static_cast<uint32_t>(camera()->iPPTB)));
    // The field has to be waited for, acquired and merged in this order: current_frame, read
    // below, is checked as the result of kvUpdateFrame.
    ASSERT_EQ(kvWaitForField(handle_, 5000), 0);
    FLD* field = nullptr;
    ASSERT_EQ(kvAcquireField(handle_, &field), 0);
    ASSERT_EQ(kvUpdateFrame(handle_, field), 0);
    const tFLW* frame = camera_local(h)->current_frame;
    ASSERT_NE(frame, nullptr);
    // A mode carries dwBitDepth bits a pixel, so the expected value is cut to them. At 12 bits the
    // mask is 0xFFF and changes nothing in the pattern.
    const uint16_t mask = static_cast<uint16_t>((1u << x.dwBitDepth) - 1);
    const KBMODE& m = x.mode;
    const uint32_t sent = static_cast<uint32_t>(m.VblackT + m.VgapT);
    // Keeps the index into image below within the L lines that were built.
    ASSERT_LE(sent + m.dwCy, L);
    for (uint32_t i = 0; i < m.dwCy; ++i) {
        // The pitch counts bytes while data points to 16-bit pixels, hence the division by 2.
        const uint16_t* row = frame->data + size_t{m.Vorigin + i} * frame->pitch / 2;
        for (uint32_t col = 0; col < W; ++col) {
            // Even columns fill the first half of a row and odd ones the second, which begins
            // pitch / 4 pixels in. Column 5, for example, is read from row[pitch / 4 + 2].
            const uint16_t got = col % 2 == 0 ? row[col / 2] : row[frame->pitch / 4 + col / 2];
            ASSERT_EQ(got, image[size_t{sent + i} * W + col] & mask) << "image line " << i << " column " << col;
        }
    }
    ASSERT_EQ(kvProcessFrame(handle_), 0);
    KVGETBITMAP bm{};
    KVGETBITMAPOPT options{};
    ASSERT_EQ(kvRetrieveBitmapAdv(handle_, &bm, &options), 0);
    // The bitmap has the size of the mode's region of interest, which need not be that of the raw
    // field compared above.
    EXPECT_EQ(bm.dwWidth, x.dwRoiWidth);
    EXPECT_EQ(bm.dwHeight, x.dwRoiHeight);
    EXPECT_EQ(kvFreeBitmap(handle_, &bm.pData), 0);
}

// The row's name becomes the test's name, so a new row needs a unique one made of letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EachKindOfValue, NbDamagedText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nbdamaged
