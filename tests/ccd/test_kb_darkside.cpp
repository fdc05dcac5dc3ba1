// kb dark-border statistics over hand-made split-layout frames whose pixel buffers hold exactly the lines
// read, so that AddressSanitizer sees any read past them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "ccd/kb.h"
#include "records/frame.h"

namespace {

constexpr uint32_t kPitch = 128; // 64 columns
constexpr int kColumns = 64;

struct DarkFrame {
    // value(column, line) for every sample of `lines` lines.
    DarkFrame(uint32_t lines, const std::function<uint16_t(int, int)>& value)
        : pixels(static_cast<size_t>(lines) * kPitch / 2) {
        frame.data = pixels.data();
        frame.pitch = kPitch;
        frame.currentField = 0;
        FLD& f = frame.fields[0];
        f.mode.mode.Htotal = kColumns;
        f.mode.mode.Vtotal = static_cast<int32_t>(lines);
        f.mode.dwTotalLines = lines;
        f.mode.dwOutLines = lines;
        for (uint32_t y = 0; y < lines; ++y)
            for (int c = 0; c < kColumns; ++c)
                pixels[y * kPitch / 2 + (c & 1) * kPitch / 4 + c / 2] = value(c, static_cast<int>(y));
    }
    KBMODE_DSP& dsp() { return frame.fields[0].mode.mode.dsp; }
    const tDarkStats& stats() {
        std::memcpy(&copy, frame.darkStats, sizeof copy);
        return copy;
    }
    std::vector<uint16_t> pixels;
    tFLW frame{};
    tDarkStats copy{};
};

// Left black columns 2 to 5, everything else left out: the shipped timing texts' setting.
void left_black_only(KBMODE_DSP& d, double threshold) {
    d = KBMODE_DSP{};
    d.LBO = 2;
    d.LBN = 4;
    d.RBO = 20;
    d.RBN = -1; // several timing texts leave the right black group out so
    d.QTH = threshold;
    d.black_src = 1;
    d.black_mux = 0;
}

TEST(KbDarkSide, LeftBlackColumnsAloneGiveTheBlackLevel) {
    // Columns 2 to 5 read 60 + line, except column 5 which jumps by 100 between lines.
    DarkFrame f(16, [](int c, int y) { return static_cast<uint16_t>(c == 5 ? 60 + 100 * (y % 2) : 60 + y); });
    left_black_only(f.dsp(), 500);          // a step of 1 passes (1 < 500), a step of 100 does not
    f.frame.fields[0].mode.dwOutLines = 16; // k = 5: lines 0 to 15
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    const tDarkStats& s = f.stats();
    // Columns 2 to 4: 15 pairs each, u + v = 121 + 2n over n = 0..14; column 5: no pair, but counts 1.
    const double sum = 3 * (15 * 121.0 + 2 * 105.0);
    const double count = 3 * 30.0 + 3 * 1.0; // 2 per pair, and at least 1 per column and pass
    EXPECT_NEAR(s.blackLevel, (sum + 0.000128) / count, 1e-9);
    EXPECT_DOUBLE_EQ(f.frame.blackLevel, s.blackLevel);
    EXPECT_NEAR(s.blackNoise, std::sqrt(45.0 / count), 1e-9);
    EXPECT_EQ(s.darkMean, 0.0);
    EXPECT_EQ(s.darkNoise, 0.0);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(s.groups[1].counts[pass][3], 1.0f) << "a column without accepted pairs still counts once";
        EXPECT_EQ(s.groups[1].sums[pass][3], 0.0f);
        EXPECT_EQ(s.groups[1].counts[pass][0], 10.0f);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(s.groups[2].counts[pass][c], 0.0f) << "a group of -1 columns contributes nothing";
    }
}

TEST(KbDarkSide, DarkGroupsAndTheLeftRightMix) {
    DarkFrame f(7, [](int c, int) { return static_cast<uint16_t>(c < 8 ? 10 : c < 40 ? 200 : 30); });
    KBMODE_DSP& d = f.dsp();
    d = KBMODE_DSP{};
    d.LDO = 0;
    d.LDN = 2; // columns 0 and 1
    d.LBO = 4;
    d.LBN = 4;
    d.RBO = 40;
    d.RBN = 4;
    d.RDO = 60;
    d.RDN = 9; // more than four columns use four
    d.QTH = 1;
    d.black_src = 0.5;
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    const tDarkStats& s = f.stats();
    EXPECT_NEAR(s.darkMean, (10.0 * 2 * 6 + 30.0 * 4 * 6) / (2 * 6 + 4 * 6), 1e-9);
    EXPECT_NEAR(s.blackLevel, (0.5 * 10 * 4 * 12 + 0.5 * 30 * 4 * 12 + 0.000128) / (0.5 * 4 * 12 + 0.5 * 4 * 12), 1e-9);
    EXPECT_EQ(s.darkNoise, 0.0);
}

TEST(KbDarkSide, TheRectangleMeanAloneWithMuxOne) {
    DarkFrame f(8, [](int c, int y) { return static_cast<uint16_t>(1000 * y + c); });
    KBMODE_DSP& d = f.dsp();
    left_black_only(d, 500);
    d.black_mux = 1;
    d.BL0 = 3;
    d.BL1 = 4;
    d.BC0 = 7;
    d.BC1 = 8;
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    EXPECT_DOUBLE_EQ(f.stats().blackLevel, 3007.0);
    d.BL1 = 100; // clipped to the frame: lines 3 to 7 of column 7
    d.BC1 = 200;
    d.BC0 = 63;
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    EXPECT_DOUBLE_EQ(f.stats().blackLevel, 5063.0);
}

TEST(KbDarkSide, FourToSixLinesGiveOnePairPerPass) {
    for (uint32_t lines : {4u, 5u, 6u}) {
        DarkFrame f(lines, [](int, int y) { return static_cast<uint16_t>(100 + y); });
        left_black_only(f.dsp(), 500);
        kb_DarkSideInfo(nullptr, nullptr, &f.frame);
        const tDarkStats& s = f.stats();
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(s.groups[1].counts[pass][0], 2.0f) << lines;
            EXPECT_EQ(s.groups[1].sums[pass][0], static_cast<float>(201 + 2 * pass)) << "lines pass, pass + 1";
        }
    }
}

TEST(KbDarkSide, FewerThanFourLinesReadNothingAndStayFinite) {
    for (uint32_t lines : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(lines);
        DarkFrame f(lines, [](int, int) { return uint16_t{50}; });
        left_black_only(f.dsp(), 500);
        uint16_t never_read[1] = {0};
        if (lines == 0) f.frame.data = never_read;
        kb_DarkSideInfo(nullptr, nullptr, &f.frame);
        const tDarkStats& s = f.stats();
        EXPECT_TRUE(std::isfinite(s.blackLevel));
        EXPECT_TRUE(std::isfinite(s.blackNoise));
        EXPECT_NEAR(s.blackLevel, 0.000128 / 12, 1e-12) << "no pairs: twelve counts of one";
    }
    // A readout count that claims more lines than the frame holds reads only what is there.
    DarkFrame f(5, [](int, int) { return uint16_t{50}; });
    left_black_only(f.dsp(), 500);
    f.frame.fields[0].mode.dwOutLines = 1000;
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    EXPECT_NEAR(f.stats().blackLevel, 50.0, 1e-4);
}

TEST(KbDarkSide, GroupsOutsideTheLineAreLeftOut) {
    DarkFrame f(8, [](int, int) { return uint16_t{70}; });
    KBMODE_DSP& d = f.dsp();
    left_black_only(d, 500);
    d.RDO = 62; // columns 62 to 65: past the 64-column line
    d.RDN = 4;
    d.LDO = 3; // an odd first column
    d.LDN = 2;
    kb_DarkSideInfo(nullptr, nullptr, &f.frame);
    EXPECT_EQ(f.stats().darkMean, 0.0);
    EXPECT_NEAR(f.stats().blackLevel, 70.0, 1e-4);
}

} // namespace
