// Choice of correction pixels for the current mode, and its re-run after a mode change.
#include <string>
#include <utility>
#include <vector>

#include "imaging/bad_pixel_camera.h"
#include "support/capture_stderr.h"

namespace {

using bptest::Camera;
using Evaluation = Camera;
using Offsets = std::vector<std::pair<int, int>>;

// Pairs keep the record's order, so comparing them with a literal also checks the order: right,
// left, down, up. The bound of 8 limits the reads even if n is larger.
Offsets offsets(const BADPIXEL& r) {
    Offsets o;
    for (uint32_t j = 0; j < r.n && j < 8; ++j)
        o.emplace_back(r.dx[j], r.dy[j]);
    return o;
}

TEST_F(Evaluation, NeighboursOfTheSameColourThatAreNotListed) {
    // Mono looks one cell away, so (5, 5) loses its right neighbour to the listed (6, 5). In
    // colour its candidates are (7, 5), (3, 5), (5, 7) and (5, 3), none of them listed, so all
    // four stay. The column fills rows 0 to 2: the middle record has listed pixels above and
    // below, and the last gains {0, 1} because nothing is listed under it.
    const struct Case {
        const char* name;
        const char* text;
        int colour;
        std::vector<Offsets> expected; // per record, the end record left out
    } cases[] = {
        {"two adjacent mono pixels exclude each other",
         "POINTS total : 2\nDark Point at 5, 5\nDark Point at 6, 5\n",
         0,
         {{{-1, 0}, {0, 1}, {0, -1}}, {{1, 0}, {0, 1}, {0, -1}}}},
        {"colour pixels look two away",
         "POINTS total : 2\nDark Point at 5, 5\nDark Point at 6, 5\n",
         1,
         {{{2, 0}, {-2, 0}, {0, 2}, {0, -2}}, {{2, 0}, {-2, 0}, {0, 2}, {0, -2}}}},
        {"a mono pixel in the first column",
         "POINTS total : 1\nBright Point at 0, 5\n",
         0,
         {{{1, 0}, {0, 1}, {0, -1}}}},
        {"a list of columns only",
         "COLUMNS total : 1\nColumn at 4\n",
         0,
         {{{1, 0}, {-1, 0}}, {{1, 0}, {-1, 0}}, {{1, 0}, {-1, 0}, {0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parse(c.text, c.colour), 0);
        const std::vector<BADPIXEL> records = own_records();
        // The extra record is the end record. The size must match before the loop indexes records
        // by the expected count.
        ASSERT_EQ(records.size(), c.expected.size() + 1);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(offsets(records[i]), c.expected[i]) << "record " << i;
    }
}

TEST_F(Evaluation, ListsCountFromTheImageOriginUnlessActiveArea) {
    camera->Horigin = 4;
    camera->Vorigin = 2;
    // Sensor (4, 2) is mask cell (0, 0): nothing to its left or above.
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 4, 2\n"), 0);
    EXPECT_EQ(offsets(own_records()[0]), (Offsets{{1, 0}, {0, 1}}));
    // After an Active area row the origins are not subtracted, so the same point is cell (4, 2),
    // with neighbours on all four sides.
    ASSERT_EQ(parse("Active area\nPOINTS total : 1\nDark Point at 4, 2\n"), 0);
    EXPECT_EQ(offsets(own_records()[0]), (Offsets{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}));
}

TEST_F(Evaluation, PixelsWithoutCorrectionAreLoggedAtTraceLevelZeroOnly) {
    // Pixel (0, 0) has its right and lower neighbours listed and the mask edge on its other two
    // sides, which leaves it no correction pixel.
    const char* text = "POINTS total : 3\nDark Point at 0, 0\nDark Point at 1, 0\nDark Point at 0, 1\n";
    const uint8_t saved = TraceLevel.load();
    for (uint8_t level : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(level));
        TraceLevel = level;
        // A new capture in each pass keeps text logged at level 0 out of the check for level 1.
        tqtest::CaptureStderr err;
        ASSERT_EQ(parse(text), 0);
        const std::string out = err.text();
        const bool shown = level == 0;
        EXPECT_EQ(out.find("ERROR: pixel 0x0 has no correction pixel!\n") != std::string::npos, shown) << out;
        // The corner pixel and the end record beside it.
        EXPECT_EQ(out.find("ERROR: 2 pixels in list without any correction!\n") != std::string::npos, shown) << out;
    }
    TraceLevel = saved;
    EXPECT_EQ(own_records()[0].n, 0u);
}

TEST_F(Evaluation, ModeChangeReEvaluatesWithTheNewStep) {
    camera->bStatusRunning = 1; // a queued mode is applied
    // The list must match the camera's type because the expected counts swap. Mono: column 11 is
    // free unbinned, but cells 5 and 6 touch when binned. Colour: 10 + 2 hits the listed 12
    // unbinned, but cell 5 + 2 is free when binned.
    const int colour = kvIsColorCamera(h) ? 1 : 0;
    ASSERT_EQ(parse("POINTS total : 2\nDark Point at 10, 4\nDark Point at 12, 4\n", colour), 0);
    // Unbinned the two are two columns apart; binned by 2 they are neighbouring cells.
    const uint32_t apart = colour ? 3 : 4, beside = colour ? 4 : 3;
    EXPECT_EQ(own_records()[0].n, apart);
    ASSERT_EQ(kvSetMode(h, 1000, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(own_records()[0].n, beside);
    // Nothing is parsed between the mode changes, so getting the first count back shows that
    // evaluating for the binned mode left the list's positions usable.
    ASSERT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(own_records()[0].n, apart);
    camera->bStatusRunning = 0;
}

TEST_F(Evaluation, SkippingModesStepBySkipFactorAndZeroStepCountsAsOne) {
    // With binning at 1, the skip factor alone makes columns 10 and 12 the touching cells 5 and 6,
    // so the right neighbour drops out.
    camera->modes[1].dwSkpX = 2;
    camera->modes[1].dwBinX = 1;
    bptest::current_mode() = 1;
    ASSERT_EQ(parse("POINTS total : 2\nDark Point at 10, 4\nDark Point at 12, 4\n"), 0);
    EXPECT_EQ(offsets(own_records()[0]), (Offsets{{-1, 0}, {0, 1}, {0, -1}}));
    camera->modes[0].dwBinX = 0;
    bptest::current_mode() = 0;
    // Assigning the current mode evaluates nothing by itself, hence the explicit call. A null list
    // selects the camera's own.
    ASSERT_EQ(kvEvaluateCorrectionPixels(h, nullptr, 0), 0);
    EXPECT_EQ(offsets(own_records()[0]), (Offsets{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}));
}

TEST_F(Evaluation, AnswersOfTheModeQueriesAndTheMask) {
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 5, 5\n"), 0);
    local->table.GetModeSkipping = nullptr;
    EXPECT_EQ(kvEvaluateCorrectionPixels(h, nullptr, 0), 12);
    local->table.GetModeSkipping = bptest::fake_GetModeSkipping;
    bptest::current_mode() = 7;
    EXPECT_EQ(kvEvaluateCorrectionPixels(h, nullptr, 0), 11) << "the mode descriptor query refuses the mode";
    bptest::current_mode() = 0;
    // 2^20 by 2^20 is 2^40 cells, more than a 32-bit count can hold.
    camera->modes[0].Htotal = 1 << 20;
    camera->modes[0].Vtotal = 1 << 20;
    EXPECT_EQ(kvEvaluateCorrectionPixels(h, nullptr, 0), 15) << "a mask beyond any sensor is not attempted";
    // A mode without a size gives every pixel no correction pixels, and no failure.
    camera->modes[0].Htotal = 0;
    EXPECT_EQ(kvEvaluateCorrectionPixels(h, nullptr, 0), 0);
    EXPECT_EQ(own_records()[0].n, 0u);
    EXPECT_EQ(kvEvaluateCorrectionPixels(KV_NO_DEVICE, nullptr, 0), 20);
}

TEST_F(Evaluation, AlternateBankModesUseTheirBankRecord) {
    camera->bAltModeBank = 1;
    // Mode 9 less the bank start of 8 gives bank record 1, the one changed below.
    camera->iModeBankStart = 8;
    local->table.GetModeEx = [](_DEVICE*, _CAMERA*, SETMODE* r) {
        r->dwMode = 9;
        return 0;
    };
    local->table.GetModeDescriptor = [](_DEVICE*, _CAMERA* c, uint32_t, KVMODE* d) {
        memcpy(d, &c->modes[1], sizeof *d);
        return 0;
    };
    local->table.GetModeSkipping = [](_DEVICE*, _CAMERA*, uint32_t, uint32_t* x, uint32_t* y, int* s) {
        *x = *y = 1;
        *s = 0;
        return 0;
    };
    // Column 7 binned by 2 is cell 3, the last of the four, so there is no right neighbour.
    // Without the binning, column 7 would lie outside the mask.
    camera->modes[1].Htotal = 4; // bank record 1 is mode 9: its mask is 4 cells wide
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 7, 5\n"), 0);
    EXPECT_EQ(offsets(own_records()[0]), (Offsets{{-1, 0}, {0, 1}, {0, -1}})) << "cell 3 of 4, binned by 2";
}

} // namespace
