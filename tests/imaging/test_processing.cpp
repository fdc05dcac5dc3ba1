// The frame-processing stage: processed-frame layout and reuse, the converters' plans and pixels, the refused
// frames, the spare-line clamp, kf_ProcessFrame and kvProcessFrame.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "cmos/kf_process.h"
#include "core/context.h"
#include "frame_fixture.h"
#include "imaging/colour_matrix.h"
#include "imaging/imaging_alloc.h"
#include "imaging/process_frame.h"
#include "imaging/processed_frame.h"
#include "tqcam/kv.h"

namespace {

using tq::test::CwHolder;
using tq::test::default_cct;
using tq::test::FrameShape;
using tq::test::TestFrame;

// The number of lines used and the number of lines the frame holds are separate on purpose:
// several tests below set them apart. Fields not set here, such as spare and rdo, keep their
// defaults for the caller to change.
FrameShape shape(uint32_t line_length, uint32_t lines, int32_t line_total, int bits = 12, uint32_t bin = 1) {
    FrameShape s;
    s.lineLength = line_length;
    s.lines = lines;
    s.lineTotal = line_total;
    s.bits = bits;
    s.bin = bin;
    return s;
}

// The CW header lies at the start of the allocation, so offsets of the pixel data are measured
// from the record's own address.
const uint8_t* block_of(const CW* cw) {
    return reinterpret_cast<const uint8_t*>(cw);
}

// ---- Processed-frame layout ----------------------------------------------------------------------------

TEST(ProcessedFrame, RowsStartOnTheFirst128ByteBoundaryAfterTheHeaderAndStridesAreAligned) {
    // The lengths include a single sample and others that are no multiple of 16, where the stride
    // has to be rounded up, beside 64, which fits exactly.
    std::mt19937 rng(7);
    for (uint32_t length : {1u, 17u, 64u, 100u, 333u}) {
        SCOPED_TRACE(length);
        TestFrame f(shape(length, 8, 8));
        f.randomize(rng, 4095);
        struct Conv {
            int (*run)(CW*&, const tFLW*, const tCCT&);
            int align;
            int bytes;
        } convs[] = {{KB16BGRA64, 64, 8}, {KB16BW16, 64, 2}};
        for (const auto& c : convs) {
            // A new holder per conversion, so the layout checked comes from a fresh block and not
            // from one that an earlier converter sized.
            CwHolder h;
            // The grey converters answer 1 for success and CR16BGRA64 answers 0, so the two can't
            // share one check.
            ASSERT_EQ(c.run(h.cw, f.get(), default_cct()), 1);
            const ptrdiff_t offset = reinterpret_cast<const uint8_t*>(h.cw->data) - block_of(h.cw);
            // The range of 128 bytes and the alignment check together leave just one possible
            // address. The offset itself isn't constant, because it depends on where the allocator
            // puts the block.
            EXPECT_GE(offset, 5184);
            EXPECT_LT(offset, 5184 + 128);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(h.cw->data) % 128, 0u);
            EXPECT_EQ(h.cw->stride % c.align, 0);
            EXPECT_GE(h.cw->stride, h.cw->width * c.bytes);
            EXPECT_EQ(h.cw->fields[0].dwOutBytesPerPixel, static_cast<uint32_t>(c.bytes));
            // 8 rows plus 5440 bytes, which is 256 more than the 5184 where the rows may begin at
            // the earliest, so moving them up to a boundary never eats into the last row.
            EXPECT_GE(h.cw->allocated, h.cw->stride * 8 + 5440);
        }
        CwHolder h;
        ASSERT_EQ(CR16BGRA64(h.cw, f.get(), default_cct(), 0), 0);
        const ptrdiff_t offset = reinterpret_cast<const uint8_t*>(h.cw->data) - block_of(h.cw);
        EXPECT_GE(offset, 5184);
        EXPECT_LT(offset, 5184 + 128);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h.cw->data) % 128, 0u);
        EXPECT_EQ(h.cw->stride % 128, 0);
        EXPECT_EQ(h.cw->width, static_cast<int>(length));
        EXPECT_EQ(h.cw->fields[0].dwOutBytesPerPixel, 8u);
    }
}

TEST(ProcessedFrame, HeaderCopiesTheFrameRecord) {
    TestFrame f(shape(64, 8, 8));
    f.rec().frameWord = 77;
    // With field 1 current, the pixel size must be written to fields[1], and fields[0] must stay
    // at 0; field 0 would hide a converter that ignores the index.
    f.rec().currentField = 1;
    f.rec().darkStats[0] = 12.5;
    f.rec().darkStats[3] = 4.0;
    tCCT cct = default_cct();
    cct.sharpness = 1.5;
    CwHolder h;
    ASSERT_EQ(KB16BGRA64(h.cw, f.get(), cct), 1);
    EXPECT_EQ(h.cw->frameWord, 77);
    EXPECT_EQ(h.cw->currentField, 1);
    EXPECT_EQ(h.cw->fields[1].dwOutBytesPerPixel, 8u);
    EXPECT_EQ(h.cw->fields[0].dwOutBytesPerPixel, 0u);
    EXPECT_EQ(h.cw->darkStats[0], 12.5);
    EXPECT_EQ(h.cw->darkStats[3], 4.0);
    EXPECT_EQ(h.cw->cct.sharpness, 1.5);
    EXPECT_EQ(h.cw->lines, 8);
    EXPECT_EQ(std::memcmp(h.cw->info, f.rec().info, 160), 0);

    // The colour conversion leaves the information block as it was.
    std::memset(h.cw->info, 0xEE, 160);
    ASSERT_EQ(CR16BGRA64(h.cw, f.get(), cct, 0), 0);
    EXPECT_EQ(h.cw->info[5], 0xEE);
}

TEST(ProcessedFrame, SmallerFrameReusesTheBlockAndUnwrittenRowsKeepTheirContent) {
    std::mt19937 rng(3);
    TestFrame big(shape(64, 20, 20));
    big.randomize(rng, 4095);
    CwHolder h;
    // The grey conversion fills every row with known content first, so that rows the demosaic
    // skips can be recognised afterwards.
    ASSERT_EQ(KB16BGRA64(h.cw, big.get(), default_cct()), 1); // writes every row; stride 512 as in colour
    std::vector<std::vector<uint8_t>> before;
    for (int r = 0; r < 20; ++r)
        before.push_back(h.bytes(r));
    CW* const first = h.cw;

    TestFrame small(shape(64, 10, 10));
    small.randomize(rng, 4095);
    // Counted after the first conversion, so that the difference below covers only the second and
    // third.
    const unsigned allocations = imaging_allocation_count();
    ASSERT_EQ(CR16BGRA64(h.cw, small.get(), default_cct(), 0), 0);
    EXPECT_EQ(h.cw, first);
    EXPECT_EQ(imaging_allocation_count(), allocations);
    // 64 pixels of 8 bytes. Equal strides put row r at the same address in both passes; without
    // that the comparison with the saved rows would mean nothing.
    ASSERT_EQ(h.cw->stride, 512);
    // The demosaic writes rows 2 to 7 of a 10-line frame; rows 0, 1, 8, 9 and the old rows beyond stay.
    for (int r : {0, 1, 8, 9, 10, 19})
        EXPECT_EQ(h.bytes(r), before[static_cast<size_t>(r)]) << "row " << r;
    // Both frames are random, so a row that still equals its old content was not written.
    for (int r = 2; r < 8; ++r)
        EXPECT_NE(h.bytes(r), before[static_cast<size_t>(r)]) << "row " << r;

    // A larger frame than the block holds gets a new block.
    TestFrame larger(shape(64, 40, 40));
    ASSERT_EQ(KB16BGRA64(h.cw, larger.get(), default_cct()), 1);
    EXPECT_EQ(imaging_allocation_count(), allocations + 1);
}

TEST(ProcessedFrame, LineCountAboveTheLineTotalIsSizedByTheLineCount) {
    std::mt19937 rng(5);
    // 30 lines in use against a line total of 20: a block sized by the line total would be 10 rows
    // short.
    FrameShape s = shape(96, 30, 20);
    TestFrame f(s);
    f.randomize(rng, 4095);
    for (int shift : {0, 1}) {
        CwHolder colour;
        ASSERT_EQ(CR16BGRA64(colour.cw, f.get(), default_cct(), shift), 0);
        EXPECT_GE(colour.cw->allocated, colour.cw->stride * 30 + 5440);
    }
    CwHolder grey;
    ASSERT_EQ(KB16BW16(grey.cw, f.get(), default_cct()), 1);
    EXPECT_GE(grey.cw->allocated, grey.cw->stride * 30 + 5440);
    // The last row is written too (black 0, white 4095: the level of a 12-bit sample is itself).
    EXPECT_EQ(grey.row(29)[5], f.at(5, 29));
}

// ---- Grey conversions ----------------------------------------------------------------------------------

TEST(GreyConversion, KernelFollowsBinRatioAndReadout) {
    struct Case {
        // In these cases bin 1 selects kernel 0 whatever the readout is; with binning, readouts 1
        // and 5 select kernel 2 and readout 0 selects kernel 1.
        uint32_t bin, rdo;
        int kernel;
    } cases[] = {
        {1, 1, 0}, // mono readout without binning: no binning kernel
        {1, 0, 0}, {1, 3, 0}, {2, 0, 1}, {2, 1, 2}, {4, 0, 1}, {3, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bin " << c.bin << " rdo " << c.rdo);
        FrameShape s = shape(200, 4, 4, 12, c.bin);
        s.rdo = c.rdo;
        TestFrame f(s);
        tGreyPass bgra, grey;
        ASSERT_EQ(plan_grey_pass(f.rec(), default_cct(), 8, bgra), 0);
        ASSERT_EQ(plan_grey_pass(f.rec(), default_cct(), 2, grey), 0);
        EXPECT_EQ(bgra.kernel, c.kernel);
        EXPECT_EQ(bgra.width, static_cast<int>(200 / c.bin));
        // A count of the BGRA64 kernels is 8 pixels of 8 bytes, hence 64 bytes of the stride.
        EXPECT_EQ(bgra.count, bgra.stride / 64);
        EXPECT_EQ(bgra.lineOffset, static_cast<int>(f.pitch()));
        // Kernel 0 writes 16 grey pixels per count, 32 bytes, and the two binning kernels 8
        // pixels, 16 bytes. A wrong divisor would write twice the row or half of it.
        EXPECT_EQ(grey.count, c.kernel == 0 ? grey.stride / 32 : grey.stride / 16);
        // The grey kernels take the distance to the odd samples, half a pitch, where the BGRA64
        // ones take the whole pitch.
        EXPECT_EQ(grey.lineOffset, static_cast<int>(f.pitch() / 2));
    }
}

TEST(GreyConversion, LevelsFollowTheCePair) {
    // The multiplier is 2^bits * 256 / (white - black), cut to an integer: at 8 bits 65536 / 255
    // is 257.004, so 257. Equal levels would divide by zero and get the largest value, a white
    // below the black gets 0.
    struct Case {
        int32_t black, white;
        int bits;
        int32_t multiplier;
    } cases[] = {
        {0, 4095, 12, 256},    // 2^12 * 256 / 4095
        {100, 100, 12, 32512}, // equal levels: the largest multiplier
        {200, 100, 12, 0},     // white below black
        {0, 255, 8, 257},      //
        {0, 0x10000, 14, 256}, // white clamped to 0x3FFF: 2^14 * 256 / 16383
        {-1, 4095, 12, 0},     // black clamped to 0x3FFF, above white
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.black << ".." << c.white);
        TestFrame f(shape(48, 4, 4, c.bits));
        // Samples go up to 16383 even where white is lower, so values above white are covered too.
        f.randomize(rng, 16383);
        tCCT cct = default_cct();
        cct.ce_black = c.black;
        cct.ce_white = c.white;
        tGreyPass p;
        ASSERT_EQ(plan_grey_pass(f.rec(), cct, 8, p), 0);
        EXPECT_EQ(p.multiplier, c.multiplier);
        CwHolder bgra, grey;
        ASSERT_EQ(KB16BGRA64(bgra.cw, f.get(), cct), 1);
        ASSERT_EQ(KB16BW16(grey.cw, f.get(), cct), 1);
        // The cast comes before the min: -1 turns into the largest unsigned value and is cut to
        // 0x3FFF, as the plan treats it. A signed min would leave -1.
        const uint32_t black = std::min<uint32_t>(static_cast<uint32_t>(c.black), 0x3FFF);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 48; ++x) {
                const uint32_t v = f.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                // Samples at or below the black give 0 instead of wrapping. With multiplier 32512
                // the gain is 127: a difference of 258 gives 32766, and 259 is already held at
                // 32767.
                const uint32_t d = v > black ? v - black : 0;
                const uint16_t want =
                    static_cast<uint16_t>(std::min<uint64_t>(uint64_t{d} * c.multiplier / 256, 32767));
                ASSERT_EQ(grey.row(y)[x], want) << x << "," << y;
                for (int k = 0; k < 4; ++k) // alpha carries the grey value too
                    ASSERT_EQ(bgra.row(y)[4 * x + k], want) << x << "," << y;
            }
    }
}

// ---- Colour conversion ---------------------------------------------------------------------------------

TEST(ColourConversion, PlanFollowsBinRatioDepthAndFlag) {
    // The bin ratio is step * sub, for example 6 = 2 * 3. A group covers 16 columns at step 1 and
    // 32 at step 2, so 200 columns need 13 or 7 groups; with sub 3 that is divided by 3 and
    // rounded down, to 4 or 2. The flag adds 1 to the demosaic mode at step 1 and has no effect at
    // step 2.
    struct Case {
        uint32_t bin;
        int bits, flag;
        int step, sub, demosaic, output;
        bool thirds;
        int groups;
    } cases[] = {
        {1, 12, 0, 1, 1, 0, 0, false, 13}, {1, 12, 4, 1, 1, 1, 0, false, 13},
        {2, 12, 0, 2, 1, 2, 0, false, 7},  {4, 12, 0, 2, 2, 2, 1, false, 7}, // binning by 2 twice
        {3, 12, 0, 1, 3, 0, 2, true, 4},   {6, 12, 4, 2, 3, 2, 2, true, 2},  // a third of the groups
        {1, 14, 0, 1, 1, 4, 6, false, 13}, {1, 14, 4, 1, 1, 5, 6, false, 13},
        {2, 14, 0, 2, 1, 2, 6, false, 7},  {3, 14, 4, 1, 3, 5, 2, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bin " << c.bin << " bits " << c.bits << " flag " << c.flag);
        TestFrame f(shape(200, 8, 8, c.bits, c.bin));
        // The colour settings are built for the same bin ratio as the frame.
        tCCT cct = default_cct(static_cast<int>(c.bin));
        cct.demosaic_flag = c.flag;
        tColourPass p;
        ASSERT_EQ(plan_colour_pass(f.rec(), cct, p), 0);
        EXPECT_EQ(p.step, c.step);
        EXPECT_EQ(p.subBin, c.sub);
        EXPECT_EQ(p.demosaicMode, c.demosaic);
        EXPECT_EQ(p.outputMode, c.output);
        EXPECT_EQ(p.thirds, c.thirds);
        EXPECT_EQ(p.groups, c.groups);
        EXPECT_EQ(p.width, static_cast<int>(200 / c.bin));
        // The pad is the stride less what one group puts out: 16 pixels of 8 bytes are 128, and
        // sub 2 halves that to 64. In the thirds case the full 128 is taken off.
        EXPECT_EQ(p.pad, c.thirds ? p.stride - 128 : p.stride - 128 / c.sub);
    }
}

TEST(ColourConversion, GroupsPastTheRowAreLeftOut) {
    // 33 columns binned by 2: two source groups, but a 16-pixel row holds only the first group's output.
    TestFrame f(shape(33, 8, 8, 12, 2));
    tColourPass p;
    ASSERT_EQ(plan_colour_pass(f.rec(), default_cct(2), p), 0);
    // 33 / 2 rounds down to 16 pixels, or 128 bytes, which one group fills completely. Running the
    // second source group would write past the row.
    EXPECT_EQ(p.width, 16);
    EXPECT_EQ(p.stride, 128);
    EXPECT_EQ(p.groups, 1);
}

TEST(ColourConversion, FourteenBitFramesUseTwelveBitTablesAndAQuarterOfTheBlackLevel) {
    std::mt19937 rng(13);
    TestFrame f(shape(64, 12, 12, 14));
    f.randomize(rng, 16383);
    // The black level is given in 14-bit units. Four of them make one 12-bit unit, so the tables
    // must see 100.
    f.rec().darkStats[0] = 400.0;
    tColourPass p;
    ASSERT_EQ(plan_colour_pass(f.rec(), default_cct(), p), 0);
    EXPECT_EQ(p.tableBits, 12);
    EXPECT_EQ(p.tableBlack, 100.0);
    CwHolder h;
    ASSERT_EQ(CR16BGRA64(h.cw, f.get(), default_cct(), 0), 0);
    // The switch to 12 bits concerns the tables only: the frame record must still say 14 after the
    // conversion.
    EXPECT_EQ(frame_depth(f.rec()), 14);
    EXPECT_EQ(f.rec().fields[0].dwPixelFormat, 14u);

    // The rows are what the kernel makes with tables for 12 bits and a black level of 100.
    alignas(16) tColourTables t;
    ASSERT_EQ(InitMX(t, 12, KVM_RGGB, 100.0, default_cct(), MxVariant::kb), 0);
    // One kernel call writes two rows a stride apart, so the buffer holds a pair and the loop
    // advances by 2.
    std::vector<uint8_t> want(static_cast<size_t>(h.cw->stride) * 2);
    for (int r = 2; r < 10; r += 2) {
        // Modes 4 and 6 are what the plan chooses for 14 bits without binning and without the
        // flag. The kernel is called directly so that the expected rows don't pass through the
        // converter under test.
        CR16BGRA64_1_x64(reinterpret_cast<const uint8_t*>(f.get()->data) + size_t(r) * f.pitch(), want.data(),
                         static_cast<int>(f.pitch() / 2), h.cw->stride, p.pad, p.groups, 4, 6, &t.block);
        EXPECT_EQ(std::memcmp(h.row(r), want.data(), want.size()), 0) << "row " << r;
    }
}

TEST(ColourConversion, FlatBayerFieldComesOutGrey) {
    for (uint16_t v : {100, 1000, 2048, 4000}) {
        SCOPED_TRACE(v);
        TestFrame f(shape(96, 16, 16));
        f.fill([&](uint32_t, uint32_t) { return v; });
        CwHolder h;
        ASSERT_EQ(CR16BGRA64(h.cw, f.get(), default_cct(), 0), 0);
        // Full scale is reached at 0.999 of the range, so a sample comes out slightly raised: 4000
        // gives 4004.0. The cap at 4095 isn't reached by the values used here.
        const double want = std::min(v / 0.999, 4095.0);
        // Two pixels are left out on each side. The demosaic doesn't write the outer two rows, and
        // the outer columns lack neighbours.
        for (int r = 2; r < 14; ++r)
            for (int x = 2; x < 94; ++x) {
                const uint16_t* px = h.row(r) + 4 * x;
                ASSERT_EQ(px[0], px[1]) << x << "," << r;
                ASSERT_EQ(px[1], px[2]) << x << "," << r;
                ASSERT_NEAR(px[0], want, 1.0) << x << "," << r;
                // Unlike the grey converters, which repeat the level in the fourth channel, the
                // colour one leaves it at 0.
                ASSERT_EQ(px[3], 0) << x << "," << r;
            }
    }
}

// A frame's black level comes in its own samples' units at every depth: a flat field over a black of 4 % of full
// scale comes out at the same part of full scale at 8, 10, 12 and 14 bits, the black taken off and what lies between
// it and 0.999 of full scale stretched to the whole. The kernels work in 12-bit steps whatever the depth (a 14-bit
// frame's in steps of 4 of its own units), and the Q14 colour rows may leave a flat field's colour differences a
// step below 0, which moves a channel by up to 2 steps.
TEST(ColourConversion, FlatFieldOverABlackComesOutAlikeAtEveryDepth) {
    for (int bits : {8, 10, 12, 14}) {
        const double full = 1 << bits, black = std::round(0.041 * full);
        // The 14-bit output moves in steps of 4, so its highest value is 4 * 4095 = 16380 and not
        // 16383. The tolerance below grows with the same step.
        const double top = bits == 14 ? 16380 : full - 1, step = bits == 14 ? 4 : 1;
        for (double part : {0.02, 0.041, 0.1, 0.5, 0.9, 0.999}) {
            // At 14 bits the sample is cut to a multiple of 4, so it falls exactly on a 12-bit
            // step and rounding doesn't add to the error.
            const auto v = static_cast<uint16_t>(std::lround(part * (full - 1)) & (bits == 14 ? ~3 : ~0));
            SCOPED_TRACE(testing::Message() << bits << " bits, sample " << v << ", black " << black);
            TestFrame f(shape(96, 16, 16, bits));
            f.fill([&](uint32_t, uint32_t) { return v; });
            f.rec().darkStats[0] = black;
            CwHolder h;
            ASSERT_EQ(CR16BGRA64(h.cw, f.get(), default_cct(), 0), 0);
            // At 12 bits the black is 168. The part 0.5 gives sample 2048, and (2048 - 168) /
            // (0.999 - 168 / 4096) is about 1962.5. The part 0.02 gives 82, below the black, and
            // is clamped to 0.
            const double want = std::clamp((v - black) / (0.999 - black / full), 0.0, top);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(h.row(8)[4 * 40 + c], want, 3 * step) << "channel " << c;
        }
    }
}

TEST(ColourConversion, StartingOneLineLaterReadsEveryLineOneFurtherDown) {
    std::mt19937 rng(17);
    FrameShape s = shape(80, 20, 20);
    s.spare = 4;
    TestFrame f(s);
    f.randomize(rng, 4095);
    for (uint32_t c = 0; c < 80; ++c)
        f.at(c, 0) = 0; // what the moved frame sees before its line 0
    TestFrame moved(s);
    // Line y of the moved frame is line y + 1 of the original. The last line held has no successor
    // and becomes 0.
    moved.fill([&](uint32_t c, uint32_t y) { return y + 1 < f.held() ? f.at(c, y + 1) : uint16_t{0}; });
    CwHolder shifted, plain;
    ASSERT_EQ(CR16BGRA64(shifted.cw, f.get(), default_cct(), 1), 0);
    ASSERT_EQ(CR16BGRA64(plain.cw, moved.get(), default_cct(), 0), 0);
    // Rows 0, 1, 18 and 19 are left out, as the demosaic doesn't write them in a 20-line frame.
    for (int r = 2; r < 18; ++r)
        EXPECT_EQ(shifted.bytes(r), plain.bytes(r)) << "row " << r;
}

TEST(ColourConversion, OddLineCountWithTheShiftStaysInsideTheSpareLines) {
    std::mt19937 rng(19);
    for (uint32_t lines : {5u, 9u, 21u}) {
        SCOPED_TRACE(lines);
        FrameShape exact = shape(72, lines, static_cast<int32_t>(lines)); // two spare lines, 64 bytes of slack
        FrameShape ample = exact;
        ample.lineTotal += 6; // the frame holds six more lines than it uses
        TestFrame tight(exact), roomy(ample);
        tight.randomize(rng, 4095);
        // Same samples as the tight frame, with zeros in the lines only this one has, so any
        // difference in the output comes from reading beyond what the tight frame holds.
        roomy.fill([&](uint32_t c, uint32_t y) { return y < tight.held() ? tight.at(c, y) : uint16_t{0}; });
        CwHolder a, b;
        ASSERT_EQ(CR16BGRA64(a.cw, tight.get(), default_cct(), 1), 0);
        ASSERT_EQ(CR16BGRA64(b.cw, roomy.get(), default_cct(), 1), 0);
        // Only the last pair reads past the last line held; every row before it is unchanged.
        const int last_pair = static_cast<int>(lines) - 3;
        // For 5 lines the last pair starts at row 2 and this loop has nothing to compare; 9 and 21
        // lines put it at rows 6 and 18.
        for (int r = 2; r < last_pair; ++r)
            EXPECT_EQ(a.bytes(r), b.bytes(r)) << "row " << r;
        // The clamp may change what the last pair reads but must not drop it: its first row still
        // has to hold pixels. The row after the pair, the last of an odd count, isn't written and
        // stays 0.
        EXPECT_NE(a.bytes(last_pair), std::vector<uint8_t>(static_cast<size_t>(a.cw->stride), 0));
        EXPECT_EQ(a.bytes(static_cast<int>(lines) - 1), std::vector<uint8_t>(static_cast<size_t>(a.cw->stride), 0));
    }
}

// ---- Refused frames ------------------------------------------------------------------------------------

TEST(Conversion, RefusedFrameValuesAnswer11AndLeaveTheProcessedFrameAlone) {
    // The colour converter refuses each of these frames. Grey accepts bins 5 and 8, which can't be
    // split into a step of 1 or 2 and a sub ratio up to 3 as the colour passes need.
    struct Case {
        const char* what;
        // Changes a single value of a frame that would otherwise be converted, so the answer 11
        // can be traced to that value.
        void (*spoil)(tFLW&);
        bool grey_refused;
    } cases[] = {
        {"bits 15", [](tFLW& f) { f.fields[0].dwPixelFormat = 15; }, true},
        {"bits 7", [](tFLW& f) { f.fields[0].dwPixelFormat = 7; }, true},
        {"bin 0", [](tFLW& f) { f.fields[0].mode.mode.swBinX = 0; }, true},
        {"colour bin 5", [](tFLW& f) { f.fields[0].mode.mode.swBinX = 5; }, false},
        {"colour bin 8", [](tFLW& f) { f.fields[0].mode.mode.swBinX = 8; }, false},
        {"field index 3", [](tFLW& f) { f.currentField = 3; }, true},
        {"field index -1", [](tFLW& f) { f.currentField = -1; }, true},
        {"no pixels", [](tFLW& f) { f.data = nullptr; }, true},
        {"pitch below the line", [](tFLW& f) { f.pitch = 64; }, true},
        {"negative line length", [](tFLW& f) { f.fields[0].mode.mode.Htotal = -2; }, true},
    };
    std::mt19937 rng(23);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestFrame good(shape(64, 8, 8));
        good.randomize(rng, 4095);
        CwHolder h;
        ASSERT_EQ(KB16BGRA64(h.cw, good.get(), default_cct()), 1);
        // Pointer, header and one pixel row are saved before the refused calls, to show that a
        // refusal neither replaces the block nor writes into it.
        CW* const before = h.cw;
        const std::vector<uint8_t> header(block_of(h.cw), block_of(h.cw) + sizeof(CW));
        const std::vector<uint8_t> row = h.bytes(3);

        TestFrame bad(shape(64, 8, 8));
        bad.randomize(rng, 4095);
        c.spoil(bad.rec());
        EXPECT_EQ(CR16BGRA64(h.cw, bad.get(), default_cct(), 1), 11);
        EXPECT_EQ(KB16BGRA64(h.cw, bad.get(), default_cct()), c.grey_refused ? 11 : 1);
        // Here grey has just converted the frame into the same block, so header and row may have
        // changed and the checks below don't apply.
        if (!c.grey_refused) continue;
        EXPECT_EQ(KB16BW16(h.cw, bad.get(), default_cct()), 11);
        EXPECT_EQ(h.cw, before);
        EXPECT_EQ(std::memcmp(block_of(h.cw), header.data(), header.size()), 0);
        EXPECT_EQ(h.bytes(3), row);
    }
}

// A record whose mode copy asks for more lines than its block holds (a mode request's line count beside a record the
// merge grew to a smaller window) is refused by every converter, not read past; AddressSanitizer sees the block's end.
TEST(Conversion, LinesPastTheRecordsBlockAreRefused) {
    TestFrame model(shape(64, 8, 8));
    std::mt19937 rng(5);
    model.randomize(rng, 4095);
    const tFLW& m = model.rec();
    // The record and its lines in one block, as a merge makes it: the header, lines from the next 128-byte boundary,
    // the record's 8 lines, 2 spare ones and the 64 bytes the converters may read after them.
    const size_t header = (sizeof(tFLW) + 127) / 128 * 128, bytes = header + size_t{m.pitch} * 10 + 64;
    // Allocated at exactly the size computed, so the first byte past the tail is outside the
    // block. The zeroing also gives the two spare lines their content, as only 8 lines are copied
    // in.
    std::unique_ptr<uint8_t, tq::test::FreeDeleter> block(static_cast<uint8_t*>(calloc(1, bytes)));
    auto* rec = reinterpret_cast<tFLW*>(block.get());
    // Copies the model's data pointer along with the rest, so data and capacity have to be set
    // after this and not before.
    std::memcpy(static_cast<void*>(rec), &m, sizeof m);
    rec->data = reinterpret_cast<uint16_t*>(block.get() + header);
    rec->capacity = static_cast<int32_t>(bytes);
    std::memcpy(rec->data, m.data, size_t{m.pitch} * 8);
    // The block has room for 8 lines and 2 spare ones. The larger of the two counts decides: 9
    // lines with a total of 8 is refused, and so is 8 lines with a total of 9, while 6 of 8
    // passes.
    struct Case {
        uint32_t lines;
        int32_t line_total;
        bool refused;
    } cases[] = {{8, 8, false}, {6, 8, false}, {9, 8, true}, {8, 9, true}, {4000, 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lines << " lines, line total " << c.line_total);
        // Set in all the fields, so the outcome doesn't depend on which one is current.
        for (FLD& f : rec->fields) {
            f.mode.dwTotalLines = c.lines;
            f.mode.mode.Vtotal = c.line_total;
        }
        CwHolder h;
        // The grey converters answer 1 for a frame converted, the colour one 0.
        EXPECT_EQ(KB16BW16(h.cw, rec, default_cct()), c.refused ? 11 : 1);
        EXPECT_EQ(KB16BGRA64(h.cw, rec, default_cct()), c.refused ? 11 : 1);
        EXPECT_EQ(CR16BGRA64(h.cw, rec, default_cct(), 1), c.refused ? 11 : 0);
    }
}

// ---- kf_ProcessFrame -----------------------------------------------------------------------------------

struct HeapCamera {
    std::unique_ptr<_CAMERA> camera{new _CAMERA{}};
    HeapCamera() {
        // The defaults go in first, so the two levels set after them stay. 0 to 4095 gives unity
        // for 12-bit grey frames.
        SetPCAMERAdefaults(camera.get());
        camera->ceBlack = 0;
        camera->ceWhite = 4095;
    }
};

// One expected answer per case, shared by the direct call and by kvProcessFrame, so the two paths
// can't drift apart unnoticed.
struct CodeCase {
    const char* what;
    uint32_t format;
    bool no_frame, linear;
    int bits;
    uint32_t bin;
    int expected;
};

// 36 stands for a missing frame, 44 for the linear layout and 11 for a format or frame value that
// is refused. Bin 5 appears twice because the answer depends on the format: format 2 refuses it
// and format 0 converts it.
const CodeCase kCodeCases[] = {
    {"no frame", 1, true, false, 12, 1, 36},      {"linear layout", 1, false, true, 12, 1, 44},
    {"format 4", 4, false, false, 12, 1, 11},     {"bits 15", 1, false, false, 15, 1, 11},
    {"colour bin 5", 2, false, false, 12, 5, 11}, {"grey bin 5", 0, false, false, 12, 5, 0},
    {"format 0", 0, false, false, 12, 1, 0},      {"format 1", 1, false, false, 12, 1, 0},
    {"format 2", 2, false, false, 12, 2, 0},      {"format 3", 3, false, false, 10, 1, 0},
};

TEST(KfProcessFrame, AnswersByFrameLayoutFormatAndFrameValues) {
    for (const auto& c : kCodeCases) {
        SCOPED_TRACE(c.what);
        HeapCamera cam;
        cam.camera->filter.format = c.format;
        cam.camera->bLinearLayout = c.linear ? 1 : 0;
        TestFrame f(shape(64, 8, 8, c.bits, c.bin));
        void* processed = nullptr;
        EXPECT_EQ(kf_process_frame(*cam.camera, c.no_frame ? nullptr : f.get(), processed), c.expected);
        // A processed frame exists exactly when the answer is 0; a refused first pass must not
        // leave a block behind.
        EXPECT_EQ(processed != nullptr, c.expected == 0);
        free(processed);
    }
}

TEST(KfProcessFrame, AllocationFailureAnswers15AndTheNextPassAllocatesAgain) {
    HeapCamera cam;
    cam.camera->filter.format = 1;
    TestFrame f(shape(64, 8, 8));
    void* processed = nullptr;
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kf_process_frame(*cam.camera, f.get(), processed), 15);
    EXPECT_EQ(processed, nullptr);
    EXPECT_EQ(kf_process_frame(*cam.camera, f.get(), processed), 0);
    EXPECT_NE(processed, nullptr);
    // A block that has to grow is freed first: the failure leaves no processed frame.
    TestFrame larger(shape(64, 64, 64));
    // The 64-line frame doesn't fit the block made for 8 lines, so this pass has to allocate and
    // meets the failure.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kf_process_frame(*cam.camera, larger.get(), processed), 15);
    EXPECT_EQ(processed, nullptr);
    // Clears a failure that was not used up, which would otherwise hit the next test that
    // allocates.
    imaging_fail_next_allocations(0);
}

TEST(KfProcessFrame, LateFirstLineModelsShiftTheDemosaic) {
    // Packs the four characters with the first in the lowest byte: "KH9V" becomes 0x5639484B. The
    // casts through uint8_t keep a signed char from spreading its sign into the upper bytes.
    auto code = [](const char* s) {
        return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
               static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
    };
    for (const char* m : {"KH9V", "KH9P", "TLU3", "KD42", "KD26", "KD46", "KD2C", "KD4C"})
        EXPECT_TRUE(kf_starts_one_line_later(code(m))) << m;
    for (const char* m : {"KF9P", "KF9J", "KHEV", "KD20", "B274"})
        EXPECT_FALSE(kf_starts_one_line_later(code(m))) << m;

    std::mt19937 rng(29);
    TestFrame f(shape(64, 12, 12));
    f.randomize(rng, 4095);
    HeapCamera late, plain;
    // Both cameras use the colour format and the same frame, so the model code is the only thing
    // that can make their rows differ.
    late.camera->filter.format = plain.camera->filter.format = 1;
    late.camera->dwModelCode = code("KH9P");
    plain.camera->dwModelCode = code("KF9P");
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(kf_process_frame(*late.camera, f.get(), a), 0);
    ASSERT_EQ(kf_process_frame(*plain.camera, f.get(), b), 0);
    // The holders take over the two raw blocks and free them at the end of the test.
    CwHolder ha{static_cast<CW*>(a)}, hb{static_cast<CW*>(b)};
    CwHolder direct;
    // The late model must match a direct conversion with shift 1. This also needs the camera's
    // default colour settings to agree with default_cct().
    ASSERT_EQ(CR16BGRA64(direct.cw, f.get(), default_cct(), 1), 0);
    EXPECT_EQ(ha.bytes(4), direct.bytes(4));
    EXPECT_NE(ha.bytes(4), hb.bytes(4));
}

// kvProcessFrame on a camera whose table holds kf_ProcessFrame.
class KvProcessFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0);
        dev_ = static_cast<_DEVICE*>(h_);
        // Swaps the operation in the table of the opened device, so kvProcessFrame reaches
        // kf_ProcessFrame whatever the model it was opened with would have used.
        family_table(dev_)->ProcessFrame = kf_ProcessFrame;
        SetPCAMERAdefaults(dev_->camera);
        // After the defaults, so that the levels 0 and 4095 are the ones in force, as in
        // HeapCamera.
        ASSERT_EQ(kvSetupCE(h_, 0, 4095), 0);
    }
    void TearDown() override {
        // The frame belongs to the test body and is already destroyed when TearDown runs, so the
        // pointer must be cleared before the library closes the device.
        camera_local(dev_)->current_frame = nullptr;
        EXPECT_EQ(kvUninitialize(h_), 0);
    }
    CameraLocal* local() { return camera_local(dev_); }
    void* h_ = nullptr;
    _DEVICE* dev_ = nullptr;
};

TEST_F(KvProcessFrame, GivesTheSameAnswersAsTheOperation) {
    for (const auto& c : kCodeCases) {
        SCOPED_TRACE(c.what);
        KVFILTER filter;
        // Reads the filter back and changes only the format, so the other settings go in as they
        // were.
        ASSERT_EQ(kvGetFilter(h_, &filter), 0);
        filter.format = c.format;
        ASSERT_EQ(kvSetupFilter(h_, &filter), 0);
        dev_->camera->bLinearLayout = c.linear ? 1 : 0;
        TestFrame f(shape(64, 8, 8, c.bits, c.bin));
        local()->current_frame = c.no_frame ? nullptr : f.get();
        EXPECT_EQ(kvProcessFrame(h_), c.expected);
        // The frame ends with this pass of the loop, and the pointer must not outlive it.
        local()->current_frame = nullptr;
    }
    dev_->camera->bLinearLayout = 0;
    TestFrame f(shape(64, 8, 8));
    local()->current_frame = f.get();
    imaging_fail_next_allocations(1);
    // The cases above have left a processed frame that the next pass could reuse without
    // allocating. It is freed and cleared first, so the failure really is met. The format is still
    // 3 from the last case.
    free(local()->processed_frame);
    local()->processed_frame = nullptr;
    EXPECT_EQ(kvProcessFrame(h_), 15);
    EXPECT_EQ(local()->processed_frame, nullptr);
    EXPECT_EQ(kvProcessFrame(h_), 0);
    EXPECT_NE(local()->processed_frame, nullptr);
}

TEST_F(KvProcessFrame, FlatBayerFieldComesOutGrey) {
    KVFILTER filter;
    ASSERT_EQ(kvGetFilter(h_, &filter), 0);
    filter.format = 1;
    ASSERT_EQ(kvSetupFilter(h_, &filter), 0);
    TestFrame f(shape(64, 12, 12));
    f.fill([](uint32_t, uint32_t) { return uint16_t{2000}; });
    local()->current_frame = f.get();
    ASSERT_EQ(kvProcessFrame(h_), 0);
    const CW* cw = static_cast<const CW*>(local()->processed_frame);
    ASSERT_NE(cw, nullptr);
    for (int r = 2; r < 10; ++r) {
        // The stride is in bytes, so the row address is worked out on a byte pointer before it is
        // read as samples.
        const uint16_t* row =
            reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(cw->data) + size_t(r) * cw->stride);
        for (int x = 2; x < 62; ++x) {
            ASSERT_EQ(row[4 * x], row[4 * x + 1]);
            ASSERT_EQ(row[4 * x + 1], row[4 * x + 2]);
            ASSERT_NEAR(row[4 * x], 2000 / 0.999, 1.0);
        }
    }
}

// ---- kv-layout converters ------------------------------------------------------------------------------

// A kv frame record: lines of `width` samples without padding, two spare lines and 64 bytes either side.
class TestKvFrame {
  public:
    TestKvFrame(uint32_t width, uint32_t lines, uint32_t bin = 1, uint32_t readout = 0)
        : width_(width), lines_(lines), rec_(new tFLWKV{}) {
        // The lines in use, two spare ones and 64 bytes at either end: 128 samples by 6 lines take
        // 64 + 256 * 8 + 64 = 2176 bytes.
        bytes_ = 64 + size_t{width} * 2 * (lines + 2) + 64;
        block_.reset(static_cast<uint8_t*>(calloc(1, bytes_)));
        rec_->data = reinterpret_cast<uint16_t*>(block_.get() + 64);
        rec_->frameWord = 9;
        tKVBLOCK& g = rec_->geometry;
        g.lineLength = width;
        g.fieldLines = lines;
        g.binX = bin;
        // Must not be 0: the converters refuse such a record with 11.
        g.hDivisor = 1;
        g.readout = readout;
        g.mosaic = KVM_RGGB;
        g.outBits = 12;
        for (int i = 0; i < 20; ++i)
            rec_->info[i] = i;
        // Comes after the loop, which has put a count into this entry too. The entry is taken as
        // the black level, and the tests expect samples to pass with none taken off.
        rec_->info[kKvBlackLevelInfo] = 0.0;
    }
    tFLWKV* get() { return rec_.get(); }
    // A line stores its even columns first and its odd ones in the second half: with 128 columns,
    // column 5 is at 64 + 2 = 66. The width has to be even; with 5 columns, columns 1 and 4 would
    // share a place.
    uint16_t& at(uint32_t c, uint32_t y) {
        uint16_t* line = reinterpret_cast<uint16_t*>(block_.get() + 64) + size_t{y} * width_;
        return line[(c % 2) * (width_ / 2) + c / 2];
    }
    template <typename F> void fill(F&& value) {
        // Fills the spare lines as well, so a kernel that reads past the last line in use meets
        // ordinary samples there and not zeros.
        for (uint32_t y = 0; y < lines_ + 2; ++y)
            for (uint32_t c = 0; c < width_; ++c)
                at(c, y) = value(c, y);
    }

  private:
    uint32_t width_, lines_;
    std::unique_ptr<tFLWKV> rec_;
    std::unique_ptr<uint8_t[], tq::test::FreeDeleter> block_;
    size_t bytes_;
};

struct CwKvHolder {
    CWKV* cw = nullptr;
    ~CwKvHolder() { free(cw); }
    // Rows lie without padding, so the distance between them is the line length times the pixel
    // size, which the caller gives: 2 for grey, 8 for BGRA64.
    const uint16_t* row(uint32_t r, uint32_t bytes) const {
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(cw->data) +
                                                 size_t(r) * cw->geometry.lineLength * bytes);
    }
};

TEST(KvConversion, GreyLevelsAndTheProcessedFrameHeader) {
    std::mt19937 rng(31);
    TestKvFrame f(128, 6);
    // Kept within 12 bits, which is what outBits says and what lets the level equal the sample.
    f.fill([&](uint32_t, uint32_t) { return static_cast<uint16_t>(rng() % 4096); });
    CwKvHolder bgra, grey;
    ASSERT_EQ(M16BGRA64(bgra.cw, f.get(), default_cct()), 1);
    ASSERT_EQ(M16BW16(grey.cw, f.get(), default_cct()), 1);
    EXPECT_EQ(bgra.cw->geometry.outBits, kKvColourPixelWord);
    EXPECT_EQ(grey.cw->geometry.outBits, kKvGreyPixelWord);
    EXPECT_EQ(bgra.cw->geometry.lineLength, 128u);
    EXPECT_EQ(bgra.cw->frameWord, 9);
    EXPECT_EQ(bgra.cw->info[7], 7.0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bgra.cw->data) % 128, 0u);
    // Multiplier 2^20 / 4095 = 256: the level of a sample is the sample.
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            ASSERT_EQ(grey.row(y, 2)[x], f.at(x, y));
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(bgra.row(y, 8)[4 * x + k], f.at(x, y));
        }
}

TEST(KvConversion, EveryWidthAndBinStaysInsideItsBuffers) {
    std::mt19937 rng(37);
    // Widths that are multiples of 64 and others that aren't, with an odd line count of 11, so
    // partial steps and an unpaired last line both occur.
    for (uint32_t width : {16u, 48u, 64u, 96u, 200u})
        for (uint32_t bin : {1u, 2u, 3u, 4u, 6u})
            for (uint32_t readout : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << width << " bin " << bin << " readout " << readout);
                TestKvFrame f(width, 11, bin, readout);
                f.fill([&](uint32_t, uint32_t) { return static_cast<uint16_t>(rng() % 4096); });
                CwKvHolder a, b, c;
                EXPECT_EQ(M16BGRA64(a.cw, f.get(), default_cct()), 1);
                EXPECT_EQ(M16BW16(b.cw, f.get(), default_cct()), 1);
                // The colour converter answers with a double, so success is 1.0 here and a refusal
                // 11.0.
                EXPECT_EQ(C16BGRA64(c.cw, f.get(), default_cct()), 1.0);
                EXPECT_EQ(a.cw->geometry.hDivisor, bin);
                EXPECT_EQ(c.cw->geometry.lineLength, kv_output_width(width, bin, 8));
            }
}

TEST(KvConversion, FlatBayerFieldComesOutGreyAndAnUnchangedGeometryReusesTheBlock) {
    TestKvFrame f(128, 12);
    f.fill([](uint32_t, uint32_t) { return uint16_t{1500}; });
    CwKvHolder h;
    ASSERT_EQ(C16BGRA64(h.cw, f.get(), default_cct()), 1.0);
    // Rows 2 to 7 from output column 16 on (source columns 16 to 111).
    for (uint32_t r = 2; r < 8; ++r)
        for (uint32_t x = 16; x < 112; ++x) {
            const uint16_t* px = h.row(r, 8) + 4 * x;
            ASSERT_EQ(px[0], px[1]) << x << "," << r;
            ASSERT_EQ(px[1], px[2]) << x << "," << r;
            ASSERT_NEAR(px[0], 1500 / 0.999, 1.0) << x << "," << r;
        }
    const CWKV* first = h.cw;
    // Taken after the first colour conversion, so the repeat must add nothing, and the two grey
    // passes at the end are counted from the same mark.
    const unsigned allocations = imaging_allocation_count();
    ASSERT_EQ(C16BGRA64(h.cw, f.get(), default_cct()), 1.0);
    EXPECT_EQ(h.cw, first);
    EXPECT_EQ(imaging_allocation_count(), allocations);
    // The grey converters' rule never finds the old size equal: every pass allocates.
    CwKvHolder g;
    ASSERT_EQ(M16BW16(g.cw, f.get(), default_cct()), 1);
    ASSERT_EQ(M16BW16(g.cw, f.get(), default_cct()), 1);
    EXPECT_EQ(imaging_allocation_count(), allocations + 2);
}

TEST(KvConversion, RefusedFrameValuesAnswer11) {
    TestKvFrame f(64, 8);
    CwKvHolder h;
    f.get()->geometry.hDivisor = 0;
    EXPECT_EQ(M16BGRA64(h.cw, f.get(), default_cct()), 11);
    EXPECT_EQ(C16BGRA64(h.cw, f.get(), default_cct()), 11.0);
    // Put back before the next check, which would otherwise get its 11 from the divisor and say
    // nothing about bin 5.
    f.get()->geometry.hDivisor = 1;
    f.get()->geometry.binX = 5;
    EXPECT_EQ(C16BGRA64(h.cw, f.get(), default_cct()), 11.0);
    EXPECT_EQ(M16BW16(h.cw, f.get(), default_cct()), 1);
    // Without a frame the answer is 0, which differs both from success (1) and from a refused
    // value (11).
    EXPECT_EQ(M16BGRA64(h.cw, nullptr, default_cct()), 0);
    EXPECT_EQ(C16BGRA64(h.cw, nullptr, default_cct()), 0.0);
}

} // namespace
