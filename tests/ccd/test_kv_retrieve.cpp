// kv frame retrieval: descriptions, planes, single samples and means, processing, bitmaps, and the offline path
// that converts a saved kv frame into the live bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kv_fixture.h"
#include "ccd/kv_frame_fixture.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "imaging/imaging_alloc.h"

namespace {

using kvtest::block_of;

// A sample value that differs along lines and columns, 12 bits.
uint16_t ramp(uint32_t line, uint32_t col) {
    return static_cast<uint16_t>(200 + (line * 37 + col * 11) % 3000);
}

// Fixture for the path from merged frame to processed frame to bitmap. Each stage reads what the
// one before it left in local, so a test calls merge(), then process(), then bitmap(), and a
// change to the frame's geometry needs another process() before the next bitmap.
class KvRetrieve : public KvFrames {
  protected:
    // A fatal assertion in the base SetUp only returns from that function, so the check has to
    // come before camera is touched.
    void SetUp() override {
        KvFrames::SetUp();
        if (HasFatalFailure()) return;
        camera->iModelFamily = kFamilyKV;
    }
    // A frame of two fields merged from the ramp.
    void merge(tKVBLOCK b) {
        // The number of fields comes from the block: a fieldCount of 0 still merges one field, a
        // fieldCount of 2 merges fields 0 and 1. A failed assertion here ends only this helper,
        // and the calling test goes on.
        for (uint16_t n = 0; n < std::max<uint32_t>(b.fieldCount, 1); ++n)
            ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(b, n, ramp)), 0);
    }
    const CWKV* processed() { return static_cast<const CWKV*>(local->processed_frame); }
    // The format is stored in the camera's filter and stays there for later calls, so a test that
    // needs another format has to set it again.
    void process(uint32_t format) {
        camera->filter.format = format;
        ASSERT_EQ(kv_ProcessFrame(h, camera), 0) << "format " << format;
    }
    // The options come by value so that tests can pass a braced list. In those lists a 1 in second
    // place asks for a rotated bitmap and a 1 in third place for a grey one.
    int bitmap(KVGETBITMAP& bm, KVGETBITMAPOPT opt) { return kv_RetrieveBitmapAdv(h, camera, &bm, &opt); }
    void free_bitmap(KVGETBITMAP& bm) { kvFreeBitmap(handle, &bm.pData); }
};

// ---- Descriptions ----

TEST_F(KvRetrieve, BeforeTheFirstFrameTheDescriptionIsOfTheRunningProgramsBlock) {
    tKVBLOCK waiting = block_of(2624, 974, 2);
    waiting.fieldNumber = 0;
    camera->kv.KvBlock[1] = waiting;
    camera->kv.KvBlock[0] = block_of(64, 8);
    // Half 0 has a composed block that is not running yet, so the description has to come from
    // half 1 even though no frame exists.
    camera->kv.bProgramReady = 1; // a composed program waits for its upload into half 0
    camera->kv.iNewHalf = 0;
    KVGETFRAME f;
    // The expected null pointer and frame number 0 would also hold in a zeroed record; the 0xAB
    // fill shows that the call really writes them.
    std::memset(&f, 0xAB, sizeof f);
    ASSERT_EQ(kv_RetrieveFrame(h, camera, &f), 0);
    EXPECT_EQ(f.pData, nullptr);
    EXPECT_EQ(f.dwWidth, 2624u);
    EXPECT_EQ(f.dwFields, 2u);
    EXPECT_EQ(f.dwPitch, 2624u);
    // Lines count the whole frame: 974 lines per field x 2 fields = 1948.
    EXPECT_EQ(f.dwLines, 1948u);
    EXPECT_EQ(f.dwBits, 12u);
    EXPECT_EQ(f.dwFrame, 0u);
    camera->kv.bProgramReady = 0;
    // Once no program is waiting, iRunHalf alone picks the block. It is stored through atomic_ref
    // because the stream worker changes the same field while it runs.
    std::atomic_ref<int32_t>(camera->kv.iRunHalf).store(0);
    ASSERT_EQ(kv_RetrieveFrame(h, camera, &f), 0);
    EXPECT_EQ(f.dwLines, 8u) << "the block of the running half";
}

TEST_F(KvRetrieve, ExtensionsGiveTheOriginOfTheActiveArea) {
    camera->Horigin = 40;
    camera->Hdummy = 8;
    camera->HblackRight = 16;
    camera->Vorigin = 10;
    camera->Fields = 2;
    tKVBLOCK b = block_of(64, 8, 2);
    b.roiX = 100;
    b.binY = 2;
    merge(b);
    KVGETFRAMEEX f{};
    ASSERT_EQ(kv_RetrieveFrameEx(h, camera, &f), 0);
    // The horizontal origin adds up the left offsets, the right black columns and the region's own
    // offset: 40 + 8 + 16 + 100 = 164.
    EXPECT_EQ(f.dwHorigin, 164u);
    EXPECT_EQ(f.dwVorigin, 10u);
    EXPECT_EQ(f.pData, frame()->data);
    EXPECT_EQ(f.dwLines, 16u);
    EXPECT_EQ(f.dwFrame, 1u) << "the field number of the field merged last";
    KVGETFRAMEEX g{};
    ASSERT_EQ(kv_RetrieveFrameBayerEx(h, camera, &g), 0);
    EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0);
    // A binY of 0 must not make the call fail: it still answers 0 and reports a vertical origin of
    // 0.
    frame()->geometry.binY = 0; // an unfilled block
    ASSERT_EQ(kv_RetrieveFrameEx(h, camera, &f), 0);
    EXPECT_EQ(f.dwVorigin, 0u);
}

TEST_F(KvRetrieve, APlaneHoldsTheEvenColumnsOfTheEvenLines) {
    tKVBLOCK b = block_of(2624, 974, 2);
    b.roiWidth = 2600;
    merge(b);
    KVGETFRAMEEX f{};
    EXPECT_EQ(kv_RetrieveFramePlaneEx(h, camera, &f, 2), 0);
    EXPECT_EQ(f.dwWidth, 1300u);
    EXPECT_EQ(f.dwHeight, 974u);
    EXPECT_EQ(f.dwLines, 974u);
    EXPECT_EQ(f.dwPitch, 1312u);
    EXPECT_EQ(f.dwFields, 2u);
    ASSERT_NE(f.pData, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.pData) % 128, 0u);
    // In the split layout a line's even columns fill its first 1312 samples, so one plane line
    // equals the first half of every second frame line. The size is in bytes, two per sample.
    EXPECT_EQ(std::memcmp(f.pData + 1312, frame()->data + 2 * 2624, 1312 * 2), 0) << "plane line 1 = frame line 2";
    release_frame();
    EXPECT_EQ(kv_RetrieveFramePlaneEx(h, camera, &f, 0), 36);
}

// ---- Samples and means ----

TEST_F(KvRetrieve, RawPixelsAreReadInTheSplitLayoutAndNeverPastTheFrame) {
    tKVBLOCK b = block_of(2624, 8);
    b.roiWidth = 2600;
    merge(b);
    const uint16_t* d = frame()->data;
    uint16_t v = 0;
    for (uint32_t y : {0u, 3u}) {
        ASSERT_EQ(kv_GetRawPixel(h, camera, 5, y, &v), 0);
        // Odd columns lie in the second half of the line, so column 5 is found at 1312 + 5 / 2 =
        // 1314, plus 2624 samples for each line above it.
        EXPECT_EQ(v, d[1312 + 2 + y * 2624]);
    }
    EXPECT_EQ(kv_GetRawPixel(h, camera, 2600, 0, &v), 11);
    EXPECT_EQ(kv_GetRawPixel(h, camera, 0, 8, &v), 11);
    EXPECT_EQ(kv_GetRawPixel(h, camera, 0, 0, nullptr), 11);

    frame()->geometry.binX = 2;
    ASSERT_EQ(kv_GetRawPixelEx(h, camera, 1311, 7, &v), 0);
    EXPECT_EQ(v, d[1312 + 1311 + 7 * 2624]);
    EXPECT_EQ(kv_GetRawPixelEx(h, camera, 1312, 0, &v), 11);
    // With binning by 2 the region's right end lies past the line: on the last line, past the frame.
    EXPECT_EQ(kv_GetRawPixel(h, camera, 2599, 7, &v), 11);
    frame()->geometry.hDivisor = 0;
    EXPECT_EQ(kv_GetRawPixel(h, camera, 5, 0, &v), 11);
    EXPECT_EQ(kv_GetRawPixelEx(h, camera, 5, 0, &v), 11);
    frame()->geometry.binX = 0;
    EXPECT_EQ(kv_GetRawPixelEx(h, camera, 5, 0, &v), 11);
    release_frame();
    // Without a frame this reader answers 11, whereas the plane, means and processing calls answer
    // 36.
    EXPECT_EQ(kv_GetRawPixelEx(h, camera, 0, 0, &v), 11);
}

TEST_F(KvRetrieve, MeansAnswerWhatTheirEntryAnswers) {
    float means[4] = {};
    EXPECT_EQ(kvGetMeans(handle, 0, 0, 16, 2, means), 36) << "no frame";
    merge(block_of(64, 8));
    EXPECT_EQ(kvGetMeans(handle, 0, 0, 16, 2, means), 0);
    EXPECT_GT(means[0], 0.0f);
    EXPECT_EQ(kvGetMeans(handle, 0, 7, 16, 4, means), 11) << "past the last line";
    EXPECT_EQ(kvGetMeans(handle, 60, 0, 16, 2, means), 11) << "past the line";
    // The kb family's entry is passed on in the same way.
    ASSERT_EQ(kb_InitFtbl(h, camera), 0);
    release_frame();
    EXPECT_EQ(kvGetMeans(handle, 0, 0, 16, 2, means), 36);
}

// ---- Processing ----

TEST_F(KvRetrieve, ProcessingConvertsEveryFormatAndRefusesOthersAfterMeasuring) {
    merge(block_of(256, 8, 2));
    const struct Case {
        uint32_t format;
        uint32_t pixel_word;
    } cases[] = {{0, kKvColourPixelWord}, {1, kKvColourPixelWord}, {2, kKvColourPixelWord}, {3, kKvGreyPixelWord}};
    for (const Case& c : cases) {
        process(c.format);
        ASSERT_NE(processed(), nullptr);
        EXPECT_EQ(processed()->geometry.outBits, c.pixel_word) << "format " << c.format;
        EXPECT_EQ(processed()->frameWord, 1);
    }
    // Format 4 is refused after the border has been measured again.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t half : {0u, 128u}) // the last four samples of each half line
            std::fill(frame()->data + y * 256 + half + 124, frame()->data + y * 256 + half + 128, 3333);
    camera->filter.format = 4;
    EXPECT_EQ(kv_ProcessFrame(h, camera), 11);
    // The ramp never exceeds 3199, so a value of 3333 can only come from the border samples just
    // written. It shows that the measurement ran before the format was refused.
    EXPECT_DOUBLE_EQ(frame()->info[5], 3333.0);
}

TEST_F(KvRetrieve, ProcessingAnswers15WhenTheConverterCannotAllocate) {
    merge(block_of(256, 8, 2));
    camera->filter.format = 0;
    // Only the next allocation fails. Setting the count back to 0 and processing again shows that
    // the failure leaves the merged frame usable.
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kv_ProcessFrame(h, camera), 15);
    imaging_fail_next_allocations(0);
    EXPECT_EQ(kv_ProcessFrame(h, camera), 0);
    release_frame();
    EXPECT_EQ(kv_ProcessFrame(h, camera), 36);
}

TEST_F(KvRetrieve, AnUnfilledBlockIsNotProcessed) {
    tKVBLOCK b = block_of(256, 8, 2);
    // Merging accepts a zero hDivisor; processing is the step that refuses it.
    b.hDivisor = 0;
    merge(b);
    EXPECT_EQ(kv_ProcessFrame(h, camera), 11);
}

// ---- Bitmaps ----

TEST_F(KvRetrieve, BitmapWindowsAreSizedInTheCallersRecord) {
    tKVBLOCK b = block_of(256, 8, 2);
    b.roiWidth = 101;
    b.roiHeight = 10;
    merge(b);
    process(0);
    // Set to 16 so that the 8 expected below can only have been stored by the bitmap call.
    camera->filter.bits = 16;
    KVGETBITMAP bm{};
    ASSERT_EQ(bitmap(bm, {0, 0, 0, 1}), 0);
    EXPECT_EQ(camera->filter.bits, 8) << "kv bitmaps have 8 bits per channel";
    EXPECT_EQ(bm.dwWidth, 101u);
    // The stride counts pixels, not bytes: 101 pixels are padded to 104, whatever the bytes per
    // pixel.
    EXPECT_EQ(bm.dwStride, 104u);
    EXPECT_EQ(bm.dwHeight, 10u);
    EXPECT_EQ(bm.dwBytesPerPixel, 4u);
    EXPECT_EQ(bm.dwFrame, 1u);
    EXPECT_EQ(bm.dwMode, 2u);
    ASSERT_EQ(bitmap(bm, {0, 0, 1, 1}), 0);
    EXPECT_EQ(bm.dwBytesPerPixel, 1u) << "grey of a colour processed frame";
    // A region that runs past the processed width is cut there.
    frame()->geometry.roiX = 200;
    // Processing runs again so that the processed frame carries the new offset. The region would
    // end at 200 + 101 = 301, and the cut at 256 leaves 56 columns.
    process(0);
    ASSERT_EQ(bitmap(bm, {0, 0, 0, 1}), 0);
    EXPECT_EQ(bm.dwOffsetX, 200u);
    EXPECT_EQ(bm.dwWidth, 56u);
    // An offset at the processed extent: 11, the record as it was.
    frame()->geometry.roiX = 256;
    process(0);
    const void* before = bm.pData;
    EXPECT_EQ(bitmap(bm, {0, 0, 0, 1}), 11);
    EXPECT_EQ(bm.pData, before);
    EXPECT_EQ(bm.dwWidth, 56u);
    free_bitmap(bm);
}

TEST_F(KvRetrieve, ARotatedBitmapExchangesWidthAndHeight) {
    merge(block_of(640, 480));
    process(1);
    KVGETBITMAP bm{};
    ASSERT_EQ(bitmap(bm, {0, 1, 0, 1}), 0);
    EXPECT_EQ(bm.dwWidth, 480u);
    EXPECT_EQ(bm.dwHeight, 640u);
    EXPECT_EQ(bm.dwStride, 480u);
    EXPECT_EQ(bm.dwLines, 640u);
    EXPECT_EQ(bm.dwBytesPerPixel, 4u);
    ASSERT_EQ(bitmap(bm, {0, 1, 1, 1}), 0);
    EXPECT_EQ(bm.dwBytesPerPixel, 1u);
    free_bitmap(bm);
}

TEST_F(KvRetrieve, AGreyProcessedFrameHasOnlyTheGreyUprightWriter) {
    merge(block_of(256, 8, 2));
    process(3);
    KVGETBITMAP bm{};
    EXPECT_EQ(bitmap(bm, {1, 0, 0, 1}), 11) << "colour";
    EXPECT_EQ(bitmap(bm, {1, 1, 1, 1}), 11) << "rotated";
    // The record began empty, so a null pointer shows that neither refused call left a buffer to
    // free.
    EXPECT_EQ(bm.pData, nullptr);
    ASSERT_EQ(bitmap(bm, {1, 0, 1, 1}), 0);
    EXPECT_EQ(bm.dwBytesPerPixel, 1u);
    free_bitmap(bm);
}

TEST_F(KvRetrieve, BitmapsNeedAProcessedFrameWithVerticalDivisors) {
    KVGETBITMAP bm{};
    EXPECT_EQ(bitmap(bm, {1, 0, 0, 1}), 36);
    tKVBLOCK b = block_of(256, 8, 2);
    // A block with a zero binYOut still merges and processes; the bitmap call is the first to
    // refuse it. The 36 above is the answer when nothing has been processed at all.
    b.binYOut = 0;
    merge(b);
    process(0);
    EXPECT_EQ(bitmap(bm, {1, 0, 0, 1}), 11);
    EXPECT_EQ(bm.pData, nullptr);
}

// A frame saved with kvRetrieveRaw converts offline into the live bitmap, byte for byte: the KV82 brought up from its
// timing text, a frame of a 200 x 20 region in two fields as its mode request makes it.
TEST_F(KvRetrieve, ASavedFrameConvertsOfflineIntoTheLiveBitmap) {
    bring_up();
    // The field's line count is worked out from the camera's timing for 20 rows in two fields, so
    // bring_up() has to run first.
    const uint32_t lines = kv_field_lines(kv_line_timing(*camera), 20, 2, 1);
    ASSERT_GT(lines, 0u);
    tKVBLOCK b = block_of(static_cast<uint32_t>(camera->Htotal), lines, 2);
    b.roiX = 4;
    b.roiWidth = 200;
    b.roiHeight = 20;
    merge(b);
    for (uint32_t format : {0u, 1u}) {
        SCOPED_TRACE(format);
        camera->filter.format = format;
        ASSERT_EQ(kvProcessFrame(handle), 0);
        const KVGETBITMAPOPT options{0, 0, 0, 1};
        KVGETBITMAP live{};
        ASSERT_EQ(kvRetrieveBitmapAdv(handle, &live, &options), 0);
        void* snapshot = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(kvRetrieveRaw(handle, &snapshot, &size), 0);
        ASSERT_EQ(kvSetRawData(snapshot), 0);
        // The snapshot is released before the offline conversion, so kvProcessRawFrame must not
        // depend on the caller's buffer.
        ASSERT_EQ(kvReleaseRaw(snapshot), 0);
        ASSERT_EQ(kvProcessRawFrame(), 0);
        KVGETBITMAP offline{};
        ASSERT_EQ(kvRetrieveBitmapAdvRaw(&offline, &options), 0);
        EXPECT_EQ(offline.dwWidth, live.dwWidth);
        EXPECT_EQ(offline.dwHeight, live.dwHeight);
        EXPECT_EQ(offline.dwOffsetX, live.dwOffsetX);
        EXPECT_EQ(offline.dwOffsetY, live.dwOffsetY);
        // The stride is in pixels and this is a colour bitmap of 4 bytes each, so the comparison
        // takes in the padding at the end of every line.
        const size_t bytes = size_t{live.dwStride} * live.dwHeight * 4;
        EXPECT_EQ(std::memcmp(offline.pData, live.pData, bytes), 0) << "byte for byte";
        EXPECT_EQ(std::memcmp(offline.info, live.info, sizeof live.info), 0);
        // The live and the offline bitmap each have their own release call.
        kvFreeBitmap(handle, &live.pData);
        kvFreeBitmapRaw(&offline.pData);
    }
}

} // namespace
