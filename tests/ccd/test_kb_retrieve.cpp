// kb frame retrieval and output: frame descriptions, Bayer planes, the processing pass, bitmap windows and
// their sizing, and what a refused bitmap leaves the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ccd/kb_frame_fixture.h"
#include "imaging/bitmap_output.h"
#include "imaging/imaging_alloc.h"
#include "imaging/processed_frame.h"

namespace {

using kbframes::KbFrames;
using kbframes::plain_mode;
using kbframes::sample;
using kbframes::source_value;
using kbframes::TestField;

using KbRetrieve = KbFrames;

// Checks what a merged kb field looks like to a caller, first as descriptions of the raw frame and
// its Bayer planes, then as a processed frame and a bitmap window cut from it. A test fills a
// tXMODE, wraps it in a TestField and merges that into local->current_frame; the mode travels with
// the field, so a changed mode needs another merge. Bitmaps also need kb_ProcessFrame between
// merge and retrieval, because the window is cut from local->processed_frame. Status 36 answers a
// call made before its input exists. Later tests follow pixel blocks through allocation counts and
// reserves.
TEST_F(KbRetrieve, FrameDescriptions) {
    KVGETFRAMEEX d{};
    EXPECT_EQ(kb_RetrieveFrameEx(h, camera, &d), 36);
    EXPECT_EQ(kb_RetrieveFrameBayerEx(h, camera, &d), 36);
    tXMODE x = plain_mode(100, 12);
    x.mode.Horigin = 14;
    x.mode.Vorigin = 10;
    x.mode.kvMosaic = KVM_RGGB;
    x.mode.dwRDO = 0x08; // 8-bit samples
    x.dwRoiX = 2;
    x.dwRoiWidth = 50;
    x.dwEffBitDepth = 12;
    TestField f(x, 41);
    ASSERT_EQ(merge(f.field), 0);
    ASSERT_EQ(frame()->pitch, 256u);
    EXPECT_EQ(kb_RetrieveFrameEx(h, camera, &d), 0);
    EXPECT_EQ(d.pData, frame()->data);
    EXPECT_EQ(d.dwOffsetX, 2u);
    EXPECT_EQ(d.dwWidth, 50u);
    EXPECT_EQ(d.dwHeight, 12u);
    // The frame's pitch of 256 bytes is given here in 16-bit samples, 256 / 2 = 128, even though
    // dwRDO asks for 8-bit samples.
    EXPECT_EQ(d.dwPitch, 128u);
    EXPECT_EQ(d.dwLines, 12u);
    EXPECT_EQ(d.dwBits, 12u);
    EXPECT_EQ(d.dwFrame, 41u);
    EXPECT_EQ(d.dwHorigin, 16u) << "the region's first column in the line: Horigin and the region's offset";
    EXPECT_EQ(d.dwVorigin, 10u);
    EXPECT_EQ(kb_RetrieveFrameBayerEx(h, camera, &d), 0);
    EXPECT_EQ(d.dwPitch, 256u) << "8-bit samples: the pitch in bytes";
    EXPECT_EQ(d.dwHorigin, 16u);
    // The flag is cleared in the field, not in the frame, so the merge below is what carries it
    // over. Without 8-bit samples the Bayer pitch is counted in samples again, 256 / 2 = 128.
    f->mode.mode.dwRDO = 0;
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(kb_RetrieveFrameBayerEx(h, camera, &d), 0);
    EXPECT_EQ(d.dwPitch, 128u);
}

TEST_F(KbRetrieve, PlanesByMosaic) {
    KVGETFRAMEEX d{};
    EXPECT_EQ(kb_RetrieveFramePlaneEx(h, camera, &d, 0), 36);
    tXMODE x = plain_mode(64, 8);
    struct Case {
        uint32_t mosaic, plane;
        uint64_t column, line; // frame sample of plane sample (0, 0)
    } cases[] = {
        {KVM_BGGR, 0, 1, 1}, {KVM_BGGR, 1, 0, 1}, {KVM_BGGR, 2, 1, 0}, {KVM_BGGR, 3, 0, 0},
        {KVM_RGGB, 0, 0, 0}, {KVM_RGGB, 3, 1, 1}, {KVM_NONE, 0, 0, 0}, {KVM_NONE, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mosaic " << c.mosaic << " plane " << c.plane);
        x.mode.kvMosaic = c.mosaic;
        TestField f(x);
        ASSERT_EQ(merge(f.field), 0);
        ASSERT_EQ(kb_RetrieveFramePlaneEx(h, camera, &d, c.plane), 0);
        EXPECT_EQ(d.pData, local->plane_buffer->data);
        EXPECT_EQ(d.dwOffsetX, 0u);
        EXPECT_EQ(d.dwWidth, 32u);
        EXPECT_EQ(d.dwPitch, 32u);
        EXPECT_EQ(d.dwHeight, 4u);
        EXPECT_EQ(d.dwLines, 4u);
        // Plane line i, sample j: frame line line + 2i, column column + 2j.
        for (uint64_t i = 0; i < 4; ++i)
            for (uint64_t j = 0; j < 32; ++j)
                ASSERT_EQ(d.pData[i * 32 + j], source_value(c.line + 2 * i, c.column + 2 * j)) << i << "," << j;
    }
}

// Adds the processing pass and a caller's bitmap to the frame fixture. The field stays in a member
// because tests change its mode after process() and merge it again. The bitmap begins zeroed, so
// pData is null until a retrieval succeeds and TearDown may free it in either case.
class KbBitmaps : public KbFrames {
  protected:
    // A frame of `width` x `lines` processed in the given format.
    void process(tXMODE x, uint32_t format) {
        field = std::make_unique<TestField>(x);
        ASSERT_EQ(merge(field->field), 0);
        camera->filter.format = format;
        camera->ceBlack = 0;
        camera->ceWhite = 4095;
        ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    }
    void TearDown() override {
        free(bitmap.pData);
        KbFrames::TearDown();
    }
    std::unique_ptr<TestField> field;
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{};
};

TEST_F(KbBitmaps, ProcessingAnswers) {
    EXPECT_EQ(kb_ProcessFrame(h, camera), 36);
    tXMODE x = plain_mode(64, 8);
    x.mode.kvMosaic = KVM_RGGB;
    process(x, 1);
    const CW* cw = static_cast<const CW*>(local->processed_frame);
    EXPECT_EQ(cw->cct.demosaic_flag, 0);
    EXPECT_EQ(current_field(*cw)->dwOutBytesPerPixel, 8u);
    camera->filter.format = 2;
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    cw = static_cast<const CW*>(local->processed_frame);
    EXPECT_EQ(cw->cct.demosaic_flag, 4) << "format 2 is format 1 with flag 4";
    EXPECT_EQ(current_field(*cw)->dwOutBytesPerPixel, 8u);
    camera->filter.format = 4;
    EXPECT_EQ(kb_ProcessFrame(h, camera), 11);
    // Format 3 is accepted by other tests here, so the 44 below comes from the layout that
    // kb_UpdateBayerFrameBuffer gives current_frame and not from the format, which would answer 11
    // as format 4 did.
    camera->filter.format = 3;
    ASSERT_EQ(kb_UpdateBayerFrameBuffer(camera, local->current_frame, field->field), 0);
    EXPECT_EQ(kb_ProcessFrame(h, camera), 44) << "a frame in the linear layout";
}

TEST_F(KbBitmaps, ARegionWindowStartsAtItsOriginAndHasAStrideOfFourPixels) {
    KVGETBITMAP none{};
    EXPECT_EQ(kb_RetrieveBitmapAdv(h, camera, &none, &options), 36);
    tXMODE x = plain_mode(1000, 60);
    x.mode.Horigin = 24;
    x.dwRoiX = 8;
    x.dwRoiWidth = 100;
    x.dwRoiHeight = 50;
    process(x, 3);
    camera->filter.bits = 16;
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(bitmap.dwOffsetX, 32u);
    EXPECT_EQ(bitmap.dwOffsetY, 0u);
    EXPECT_EQ(bitmap.dwWidth, 100u);
    EXPECT_EQ(bitmap.dwStride, 100u);
    EXPECT_EQ(bitmap.dwHeight, 50u);
    EXPECT_EQ(bitmap.dwBytesPerPixel, 2u);
    EXPECT_EQ(bitmap.dwMode, 1u) << "fields per frame";
    const auto* grey = static_cast<const uint16_t*>(bitmap.pData);
    EXPECT_EQ(grey[3 * 100 + 5], source_value(3, 32 + 5)) << "16-bit grey keeps the samples";
    // The frame descriptions place the region where the window starts; a camera driven by the sensor abstraction
    // layer sends the region alone, so its window and region start at the origin.
    for (const auto& [handlers_set, column] : {std::pair{0, 32u}, std::pair{1, 24u}}) {
        SCOPED_TRACE(handlers_set);
        // With the value 1 the region's offset is left out, so the column is Horigin alone, 24
        // instead of 24 + 8. Bitmap and descriptions have to agree in both cases.
        camera->sal.handlers_set = handlers_set;
        ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
        EXPECT_EQ(bitmap.dwOffsetX, column);
        for (auto describe : {kb_RetrieveFrameEx, kb_RetrieveFrameBayerEx}) {
            KVGETFRAMEEX d{};
            ASSERT_EQ(describe(h, camera, &d), 0);
            EXPECT_EQ(d.dwHorigin, bitmap.dwOffsetX);
            EXPECT_EQ(d.dwVorigin, bitmap.dwOffsetY);
        }
    }
    camera->sal.handlers_set = 0;
    // A new region width reaches the bitmap only through another merge and another pass. 101
    // pixels are then rounded up to a stride of 104, the next multiple of 4, while 100 needed no
    // padding.
    field->field->mode.dwRoiWidth = 101;
    ASSERT_EQ(merge(field->field), 0);
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(bitmap.dwWidth, 101u);
    EXPECT_EQ(bitmap.dwStride, 104u);
}

TEST_F(KbBitmaps, AFullFrameIsCutToTheLinesRead) {
    tXMODE x = plain_mode(64, 60);
    x.mode.Vtotal = 80;
    x.dwRoiWidth = 10;
    x.dwRoiHeight = 10;
    process(x, 3);
    // The 10 x 10 region is ignored when the full frame is asked for. The height is the smaller of
    // the 80 lines of Vtotal and the 60 lines read.
    options.dwFullFrame = 1;
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(bitmap.dwOffsetX, 0u);
    EXPECT_EQ(bitmap.dwWidth, 64u);
    EXPECT_EQ(bitmap.dwHeight, 60u);
}

TEST_F(KbBitmaps, TheSecondVariantWritesBgraWhateverThePacking) {
    tXMODE x = plain_mode(64, 8);
    x.mode.kvMosaic = KVM_RGGB;
    process(x, 1);
    camera->iBitmapFormat = 2;
    camera->filter.bits = 8;
    // Dn gives 4 bytes per pixel although iBitmapFormat is 2, while Adv follows iBitmapFormat and
    // gives 3 for the same processed frame.
    ASSERT_EQ(kb_RetrieveBitmapDn(h, camera, &bitmap, &options, nullptr), 0);
    EXPECT_EQ(bitmap.dwBytesPerPixel, 4u);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(bitmap.dwBytesPerPixel, 3u) << "planar 24-bit";
}

TEST_F(KbBitmaps, RefusedRequestsLeaveTheCallersBitmapAndAllocateNothing) {
    tXMODE x = plain_mode(64, 8);
    x.dwRoiWidth = 16;
    x.dwRoiHeight = 4;
    process(x, 3);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    const KVGETBITMAP before = bitmap;
    // The count is taken once all blocks exist. The next check also spans a merge and a pass, so a
    // frame of unchanged shape has to be processed in the block already held.
    const unsigned allocations = imaging_allocation_count();

    field->field->mode.mode.Horigin = 64; // the window starts at the frame's right edge
    ASSERT_EQ(merge(field->field), 0);
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    EXPECT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 11);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    EXPECT_EQ(imaging_allocation_count(), allocations);

    // The origin goes back to 0 so that the refusals that follow can come only from the format and
    // then from the bit count.
    field->field->mode.mode.Horigin = 0;
    ASSERT_EQ(merge(field->field), 0);
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    camera->filter.format = 7; // grey option clear: no writer
    EXPECT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 11);
    camera->filter.format = 3;
    camera->filter.bits = 12;
    EXPECT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 11);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);

    camera->filter.bits = 16;
    // The injected failure hits the new block that 16-bit output needs. The caller keeps the old
    // block, so that one must not be given up before its replacement is obtained.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 15) << "16 bits need a new buffer";
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    imaging_fail_next_allocations(0);
}

// The block a converter allocates is the one a mode change makes ready for it, in every format and bin ratio.
TEST_F(KbBitmaps, TheProcessedFrameMadeReadyIsTheSizeTheConverterAllocates) {
    struct Case {
        uint32_t format, bin;
        int32_t width;
        uint32_t lines, vtotal;
    } cases[] = {
        {0, 1, 64, 8, 8}, {1, 1, 64, 8, 8},  {2, 1, 96, 8, 12}, {3, 1, 64, 8, 8},
        {3, 2, 64, 8, 8}, {1, 2, 128, 8, 8}, {1, 3, 96, 8, 8},  {0, 2, 100, 6, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " bin " << c.bin << " width " << c.width);
        tXMODE x = plain_mode(c.width, c.lines);
        x.mode.kvMosaic = KVM_RGGB;
        x.mode.swBinX = c.bin;
        x.mode.Vtotal = static_cast<int32_t>(c.vtotal);
        // Without a held block the converter has to allocate, so the size checked belongs to this
        // case. A block left by a larger case could be reused and would report that case's size.
        free(local->processed_frame);
        local->processed_frame = nullptr;
        process(x, c.format);
        const CW* cw = static_cast<const CW*>(local->processed_frame);
        EXPECT_EQ(static_cast<uint64_t>(cw->allocated),
                  processed_frame_bytes(static_cast<uint32_t>(c.width), c.bin, std::max(c.lines, c.vtotal), c.format));
    }
}

// After a mode change that changes the frame's shape, the new mode's first processed frame and bitmap take the
// blocks made ready for them (nothing is allocated then), and what a reader sees is what fresh blocks give.
TEST_F(KbBitmaps, TheFirstFrameAfterAModeChangeTakesTheBlocksMadeReady) {
    tXMODE small = plain_mode(64, 8), large = plain_mode(126, 16);
    small.mode.kvMosaic = large.mode.kvMosaic = KVM_RGGB;
    camera->filter.bits = 8;
    camera->iBitmapFormat = 1; // 24-bit BGR: rows of 126 pixels padded to 128
    kb_ready_frame_buffers(h, camera, large);
    EXPECT_EQ(local->frame_reserve.block, nullptr) << "no frame processed yet: nothing is made ready";

    process(small, 1);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    kb_ready_frame_buffers(h, camera, large);
    void* const frame_block = local->frame_reserve.block;
    void* const bitmap_block = local->bitmap_reserve.block;
    ASSERT_NE(frame_block, nullptr);
    ASSERT_NE(bitmap_block, nullptr);
    const unsigned allocations = imaging_allocation_count();
    process(large, 1);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(imaging_allocation_count(), allocations);
    EXPECT_EQ(local->processed_frame, frame_block);
    EXPECT_EQ(bitmap.pData, bitmap_block);
    // A block that is taken leaves its reserve empty. Otherwise the reserve and the new holder, of
    // which the bitmap is freed by the caller, would both release it.
    EXPECT_EQ(local->frame_reserve.block, nullptr);
    EXPECT_EQ(local->bitmap_reserve.block, nullptr);

    // The same frame into blocks allocated on demand: the same bytes, the padding of every row included.
    const size_t bytes = bitmap_buffer_bytes(bitmap.dwWidth, bitmap.dwHeight, bitmap.dwBytesPerPixel);
    ASSERT_EQ(bitmap.dwStride, 128u) << "rows with padding";
    // Each row has 128 - 126 = 2 pixels of padding, 6 bytes at 24 bits. The comparison covers
    // these too, so padding has to come out the same in a ready block and a fresh one.
    const std::vector<uint8_t> ready(static_cast<uint8_t*>(bitmap.pData), static_cast<uint8_t*>(bitmap.pData) + bytes);
    KVGETBITMAP fresh{};
    // Both reserves are empty now, so with the processed frame dropped and fresh zeroed, the pass
    // and the retrieval have to allocate for themselves.
    free(local->processed_frame);
    local->processed_frame = nullptr;
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &fresh, &options), 0);
    EXPECT_EQ(std::memcmp(fresh.pData, ready.data(), bytes), 0);
    free(fresh.pData);
}

// Nothing is made ready where the buffers held fit already, and a block that does not fit the first request
// after the mode change is released, not kept.
TEST_F(KbBitmaps, BuffersThatFitAreKeptAndAReadyBlockThatDoesNotFitIsReleased) {
    tXMODE large = plain_mode(128, 16), small = plain_mode(64, 8);
    large.mode.kvMosaic = small.mode.kvMosaic = KVM_RGGB;
    camera->filter.bits = 8;
    process(large, 1);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    kb_ready_frame_buffers(h, camera, large); // an exposure change: the same shape
    EXPECT_EQ(local->frame_reserve.block, nullptr);
    EXPECT_EQ(local->bitmap_reserve.block, nullptr);
    kb_ready_frame_buffers(h, camera, small);
    EXPECT_EQ(local->frame_reserve.block, nullptr) << "the larger processed frame serves the smaller mode";
    ASSERT_NE(local->bitmap_reserve.block, nullptr);

    small.dwRoiWidth = 8; // a window far smaller than the frame the block was made for
    small.dwRoiHeight = 2;
    process(small, 1);
    // Counted after the pass, so the one allocation expected is the bitmap's. The ready block was
    // made for 64 x 8 and the window is 8 x 2, far less than it holds.
    const unsigned allocations = imaging_allocation_count();
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    EXPECT_EQ(imaging_allocation_count(), allocations + 1) << "the window gets a block of its own size";
    EXPECT_EQ(local->bitmap_reserve.block, nullptr);

    kb_ready_frame_buffers(h, camera, large);
    ASSERT_NE(local->bitmap_reserve.block, nullptr);
    release_frame_buffers(*local); // stopping the acquisition releases what was made ready
    EXPECT_EQ(local->bitmap_reserve.block, nullptr);
}

TEST_F(KbBitmaps, DarkStatisticsFillTheFrameInformation) {
    tXMODE x = plain_mode(64, 8);
    x.mode.dsp.LBO = 2;
    x.mode.dsp.LBN = 4;
    x.mode.dsp.QTH = 1e9;
    x.mode.dsp.black_src = 1;
    x.dwOutLines = 7; // k = 2: lines 0 to 6
    process(x, 3);
    ASSERT_EQ(kb_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    const double black = frame()->darkStats[0];
    // The bitmap began zeroed, so the equality below proves that the value was copied only if the
    // black level is not 0.
    EXPECT_GT(black, 0.0);
    EXPECT_DOUBLE_EQ(bitmap.info[1], black);
    EXPECT_DOUBLE_EQ(bitmap.info[0], 0.0) << "dark mean: no dark group";
    EXPECT_EQ(bitmap.dwFrame, 0u);
}

} // namespace
