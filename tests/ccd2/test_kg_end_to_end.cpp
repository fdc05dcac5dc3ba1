// The kg road on the simulated link-board camera through the real transport and SAL: table and hardware
// initialisation from G814.TM, acquisition of link blocks in each tap mode of the text, frames equal to the
// camera's image, and bitmaps at 8 and 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ccd2/families.h"
#include "ccd2/kg_family.h"
#include "ccd2/kg_fixture.h"
#include "ccd2/kg_stream.h"
#include "sim/parts/kg_block_source.h"

namespace kgtest {
namespace {

class KgEndToEnd : public KgSimTest {
  protected:
    void TearDown() override {
        if (h_) kvStopAcquisition(h_);
        KgSimTest::TearDown();
    }
    // The frame holds the camera's image (the block source's pattern) line for line: with one or two taps
    // frame line y is image line y, for every line the mode's total holds; four taps send a top and a bottom
    // line together, so the frame's first half (dwOutLines / 2 lines) holds the image's first lines and its
    // second half the image's last lines. Columns in the split layout: even ones in the line's first half.
    ::testing::AssertionResult frame_is_image(const tqsim::KgBlockGeometry& g, uint64_t number, const tXMODE& x) {
        const tFLW* f = camera_local(h_)->current_frame;
        if (!f) return ::testing::AssertionFailure() << "no frame";
        const uint32_t half = x.dwOutLines / 2;
        const uint32_t rows = g.taps == 4 ? 2 * half : std::min(g.lines, x.dwTotalLines);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t y = g.taps == 4 && r >= half ? g.lines - 2 * half + r : r;
            const uint16_t* row = f->data + static_cast<size_t>(r) * f->pitch / 2;
            for (uint32_t c = 0; c < g.htotal; ++c) {
                const uint16_t got = c % 2 == 0 ? row[c / 2] : row[f->pitch / 4 + c / 2];
                const uint16_t want = tqsim::KgBlockSource::pattern(number, c, y);
                if (got != want)
                    return ::testing::AssertionFailure() << "frame line " << r << " column " << c << " is " << got
                                                         << ", image line " << y << " holds " << want;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(KgEndToEnd, EachTapModeOfTheTextDeliversItsBlocks) {
    plug();
    ASSERT_FALSE(HasFatalFailure());
    std::string text = g814();
    ASSERT_EQ(kg_InitHardware(h_, camera(), text.data()), 0);
    auto source = std::make_shared<tqsim::KgBlockSource>();
    kg_->usb().set_image_source(source);
    int tap_modes = 0;
    for (int32_t m = 0; m < camera()->ModeCnt && m < 8; ++m) {
        const int32_t ch = camera()->modes[m].CH_REV;
        SCOPED_TRACE(testing::Message() << "mode " << m << " CH_REV " << ch);
        if (kd_SetMode(h_, camera(), 10000, static_cast<uint32_t>(m), nullptr, 0, 0, 0, 0) != 0) continue;
        const tXMODE& x = camera()->XModeCurrent;
        const int taps = (ch & kKgFourTap) ? 4 : (ch & kKgTwoTap) ? 2 : 1;
        const auto slot = static_cast<uint8_t>((camera()->iXModeRing + 255) % 256);
        const tqsim::KgBlockGeometry g{static_cast<uint32_t>(x.mode.Htotal), x.dwFieldLines, taps, slot, 0};
        source->set_geometry(g);
        // One block a mode: a second one could take the first one's transfers back before a slow reader
        // merged it (the update then answers 36, as it should).
        source->limit_blocks(source->blocks_started() + 1);
        camera()->iPPTB = 64;
        ASSERT_EQ(kvStartAcquisition(h_), 0);
        FLD* f = next_field();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(kvUpdateFrame(h_, f), 0);
        EXPECT_TRUE(frame_is_image(g, static_cast<uint64_t>(f->frameNumber), x));
        camera()->filter.format = 3;
        camera()->ceBlack = 0;
        camera()->ceWhite = 4095;
        ASSERT_EQ(kvProcessFrame(h_), 0);
        for (int bits : {8, 16}) {
            camera()->filter.bits = bits;
            KVGETBITMAP bitmap{};
            KVGETBITMAPOPT options{};
            ASSERT_EQ(kvRetrieveBitmapAdv(h_, &bitmap, &options), 0);
            EXPECT_EQ(bitmap.dwBytesPerPixel, static_cast<uint32_t>(bits / 8));
            kvFreeBitmap(h_, &bitmap.pData);
        }
        ASSERT_EQ(kvStopAcquisition(h_), 0);
        ++tap_modes;
    }
    EXPECT_GE(tap_modes, 3);
}

} // namespace
} // namespace kgtest
