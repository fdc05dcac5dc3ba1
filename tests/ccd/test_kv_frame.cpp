// kv frames: the three merges, the frame-complete test, the field information, and the border measurement.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ccd/kv_fixture.h"
#include "ccd/kv_frame_fixture.h"
#include "ccd/kv_stream.h"
#include "core/context.h"
#include "core/field_ring.h"

namespace {

using kvtest::block_of;

// ---- Merges ----

TEST_F(KvFrames, FieldsLandOnTheirFrameLines) {
    struct Case {
        const char* what;
        uint32_t fields, readout, lines;
        uint16_t number;
        // frame line -> field line, or -1 for a line the merge leaves as it was (0)
        std::vector<int> from;
    } cases[] = {
        {"one field", 1, 2, 4, 7, {0, 1, 2, 3}},
        {"odd field of two, readout 2", 2, 2, 3, 5, {-1, 0, -1, 1, -1, 2}},
        {"even field of two, readout 2", 2, 2, 3, 4, {0, -1, 1, -1, 2, -1}},
        {"odd field of two, readout 3: the second pair of each four", 2, 3, 4, 1, {-1, -1, 0, 1, -1, -1, 2, 3}},
        // Line 4 of the field has no partner: only whole pairs inside field and frame are copied.
        {"odd field lines, readout 3", 2, 3, 5, 1, {-1, -1, 0, 1, -1, -1, 2, 3, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh record: the 0 expected on unmerged lines would otherwise meet
        // samples left by the case before.
        release_frame();
        const uint32_t W = 64;
        tKVBLOCK b = block_of(W, c.lines, c.fields);
        b.readout = c.readout;
        FLD* f = field(b, c.number, [](uint32_t line, uint32_t col) { return 1000 + 100 * line + col; });
        ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, f), 0);
        const tFLWKV* fr = frame();
        ASSERT_EQ(fr->geometry.fieldLines, c.lines * c.fields);
        ASSERT_EQ(c.from.size(), c.lines * c.fields);
        EXPECT_EQ(fr->frameWord, c.number);
        EXPECT_EQ(fr->currentField, 0);
        EXPECT_EQ(fr->fields[0].frameNumber, c.number);
        for (size_t y = 0; y < c.from.size(); ++y) {
            const uint16_t want = c.from[y] < 0 ? 0 : static_cast<uint16_t>(1000 + 100 * c.from[y]);
            EXPECT_EQ(fr->data[y * W], want) << "frame line " << y;
            EXPECT_EQ(fr->data[y * W + W - 1], c.from[y] < 0 ? 0 : want + W - 1) << "frame line " << y;
        }
        EXPECT_EQ(camera->bLinearLayout, 0);
    }
}

// The two merges set the same flag in opposite ways, and processing depends on it: after the Bayer
// merge kv_ProcessFrame answers 44, and a later ordinary merge into the same record clears the
// flag again.
TEST_F(KvFrames, TheBayerMergeMarksTheLinearLayoutAndProcessingRefusesIt) {
    FLD* f = field(block_of(64, 8), 0, [](uint32_t line, uint32_t col) { return line * 64 + col; });
    ASSERT_EQ(kv_UpdateBayerFrameBuffer(camera, local->current_frame, f), 0);
    EXPECT_EQ(camera->bLinearLayout, 1);
    EXPECT_EQ(frame()->data[3 * 64 + 5], 3 * 64 + 5);
    EXPECT_EQ(kv_ProcessFrame(h, camera), 44);
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, f), 0);
    EXPECT_EQ(camera->bLinearLayout, 0);
}

TEST_F(KvFrames, TheShadingMergeReadsTheTablesAtTheFramesOffset) {
    const uint32_t W = 64, L = 4;
    tKVBLOCK b = block_of(W, L, 2);
    FLD* f = field(b, 1, [](uint32_t, uint32_t) { return 500; });
    // Offsets of the frame's shape: frame line y has offset y, gains unity (16384).
    std::vector<int16_t> offsets(W * L * 2), gains(W * L * 2, 16384);
    // Integer division gives every sample of frame line y the offset y, which makes visible which
    // table line the merge has read.
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = static_cast<int16_t>(i / W);
    ASSERT_EQ(kv_UpdateFrameBufferShading(camera, local->current_frame, f, offsets.data(), gains.data()), 0);
    for (uint32_t y = 1; y < 2 * L; y += 2)
        EXPECT_EQ(frame()->data[y * W + 3], 500 - y + 16) << "frame line " << y;
    EXPECT_EQ(frame()->data[0], 0);
    EXPECT_EQ(kv_UpdateFrameBufferShading(camera, local->current_frame, f, nullptr, gains.data()), 11);
}

TEST_F(KvFrames, ShadingPlanesSmallerThanTheFrameAreRefusedByTheCore) {
    camera->iModelFamily = kFamilyKV;
    FLD* f = field(block_of(64, 4, 2), 1, [](uint32_t, uint32_t) { return 1; });
    std::vector<int16_t> planes(64 * 4, 0);
    KVSHADING small{64, 4, planes.data(), planes.data()}; // one field's lines, not the frame's
    EXPECT_EQ(kvUpdateFrameShading(handle, f, &small), 11);
    // The size check has to come before the frame record is made, so a refused call leaves none
    // behind.
    EXPECT_EQ(local->current_frame, nullptr);
}

// Numbers 4 and 5 belong to one frame of two fields: the even number opens it and the odd one, the
// last of the count, completes it.
TEST_F(KvFrames, AFrameIsCompleteAfterTheLastFieldOfItsCount) {
    EXPECT_EQ(kv_IsFrameComplete(h, camera), 0) << "no frame record";
    const tKVBLOCK b = block_of(64, 4, 2);
    auto fill = [](uint32_t, uint32_t) { return 1; };
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(b, 4, fill)), 0);
    EXPECT_EQ(kv_IsFrameComplete(h, camera), 0);
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(b, 5, fill)), 0);
    EXPECT_EQ(kv_IsFrameComplete(h, camera), 1);
    frame()->geometry.fieldCount = 0;
    EXPECT_EQ(kv_IsFrameComplete(h, camera), 0) << "a frame of no fields";
}

TEST_F(KvFrames, TheFrameRecordIsReusedAndGrowsWithTheGeometry) {
    auto fill = [](uint32_t, uint32_t) { return 1; };
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(block_of(64, 8), 0, fill)), 0);
    const tFLW* first = local->current_frame;
    const int32_t capacity = frame()->capacity;
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(block_of(64, 8), 1, fill)), 0);
    EXPECT_EQ(local->current_frame, first);
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, field(block_of(128, 64, 2), 2, fill)), 0);
    EXPECT_GT(frame()->capacity, capacity);
    EXPECT_EQ(frame()->geometry.fieldLines, 128u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame()->data) % 64, 0u);
}

TEST_F(KvFrames, AFieldWithoutPixelsOrGeometryIsRefused) {
    FLD* f = field(block_of(64, 8), 0, [](uint32_t, uint32_t) { return 1; });
    // The spoiled values go into a shallow copy, which shares the pixels but leaves the fixture's
    // field intact for the next case.
    FLD copy = *f;
    copy.kvBlock.lineLength = 0;
    EXPECT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, &copy), 11);
    copy = *f;
    copy.kvBlock.fieldLines = 1 << 20; // more lines than the buffer holds
    EXPECT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, &copy), 11);
    copy = *f;
    copy.data = nullptr; // the acquisition has ended
    EXPECT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, &copy), 36);
    EXPECT_EQ(local->current_frame, nullptr);
}

// ---- Field information ----

TEST_F(KvFrames, FieldInformationIsWrittenOnlyWithinTheRecordsSize) {
    ASSERT_EQ(open_field_ring(camera, *local, 4), 0);
    tKVBLOCK b = block_of(64, 8);
    b.mode = 3;
    b.roiX = 10;
    b.roiY = 20;
    b.roiWidth = 300;
    b.roiHeight = 400;
    b.exposure = 0.0125;
    ASSERT_EQ(kv_start_field(local->ring[0], b, IHKV{0, 77, 0x80, 0}), 0);
    camera->dGainValue = 2.5;
    // The guard bytes lie behind the record, so a write past FIELDINFO itself is seen too, not
    // just one past wSize.
    struct Record {
        FIELDINFO info;
        uint8_t guard[8];
    };
    for (uint16_t version = 0; version <= 3; ++version) {
        // 8, 12, 20 and 28 are the ends of the member groups checked below, 4 covers the version
        // and size alone, and 19 and 27 fall one byte short of a group, which must then not spill
        // over the limit.
        for (uint16_t size : {4, 8, 12, 19, 20, 27, 28}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " size " << size);
            Record r;
            std::memset(&r, 0xAB, sizeof r);
            r.info.wVersion = version;
            r.info.wSize = size;
            ASSERT_EQ(kv_GetFieldInfo(h, camera, &r.info), 0);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
            for (size_t i = size; i < sizeof r; ++i)
                ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
            if (size >= 8) {
                EXPECT_EQ(r.info.dwField, 77u);
            }
            if (version >= 1 && size >= 12) {
                EXPECT_EQ(r.info.dwMode, 3u);
            }
            if (version >= 2 && size >= 20) {
                EXPECT_EQ(r.info.wOffsetX, 10);
                EXPECT_EQ(r.info.wOffsetY, 20);
                EXPECT_EQ(r.info.wWidth, 300);
                EXPECT_EQ(r.info.wHeight, 400);
            }
            if (version >= 3 && size >= 28) {
                // The exposure is kept in seconds and reported in microseconds: 0.0125 s becomes
                // 12500.
                EXPECT_EQ(r.info.dwExposure, 12500u);
                EXPECT_FLOAT_EQ(r.info.fGain, 2.5f);
            }
        }
    }
    camera->dwRingRead = 1; // an empty slot
    FIELDINFO info{};
    info.wVersion = 3;
    info.wSize = 28;
    EXPECT_EQ(kv_GetFieldInfo(h, camera, &info), 9);
}

// ---- Border ----

TEST_F(KvFrames, TheBorderBandsCoverTwoThirdsOfTheHalfLinesLessOne) {
    // 1948 frame lines: n = 1297, the bands cover half lines 0 to 3890 of 3896.
    const uint32_t W = 2624;
    FLD* f = field(block_of(W, 974, 2), 1, [](uint32_t, uint32_t) { return 0; });
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, f), 0);
    tFLWKV* fr = frame();
    ASSERT_EQ(fr->geometry.fieldLines, 1948u);
    // Half line r is line r / 2, its even columns (first half) when r is even.
    auto half_line = [&](uint32_t r) { return fr->data + (r / 2) * W + (r % 2) * (W / 2); };
    // Five half lines remain past 3 x 1297 = 3891; reading even one of them would lift a band's
    // mean by about 3 and fail the values below.
    for (uint32_t r = 3891; r < 3896; ++r)
        std::fill(half_line(r), half_line(r) + 4, 4000);   // past the bands
    std::fill(half_line(3890), half_line(3890) + 4, 1297); // the last half line of band 2
    kv_measure_border(fr);
    // One half line of 1297 averaged over the 1297 half lines of its band gives 1, and the mean
    // over the three bands gives 1/3.
    EXPECT_DOUBLE_EQ(fr->info[0], 1.0 / 3) << "D level: band 2's mean is 1, the others 0";
    EXPECT_DOUBLE_EQ(fr->info[16], 1.0);
}

// D is taken from the pairs (100, 90) and (80, 85): the smaller ones, 90 and 80, average 85, where
// a plain mean would give 88.75.
TEST_F(KvFrames, BandLevelsTakeTheSmallerOfEachColumnPair) {
    const uint32_t W = 64;
    const uint16_t d[4] = {100, 90, 80, 85};
    FLD* f = field(block_of(W, 30), 0, [&](uint32_t, uint32_t col) -> uint16_t {
        // Split layout: samples 0-3 of each half line are D, 4-7 L, the last four R.
        const uint32_t at = col % (W / 2);
        if (at < 4) return d[at];
        if (at < 8) return 50;
        if (at >= W / 2 - 4) return 200;
        // The samples between the border groups are far brighter, so a window that reaches one
        // sample too far shows in a level.
        return 1000;
    });
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, f), 0);
    ASSERT_EQ(kv_DarkSideInfo(h, camera, local->current_frame), 0);
    const tFLWKV* fr = frame();
    EXPECT_DOUBLE_EQ(fr->info[0], 85.0);
    EXPECT_DOUBLE_EQ(fr->info[2], 50.0);
    EXPECT_DOUBLE_EQ(fr->info[5], 200.0);
    EXPECT_DOUBLE_EQ(fr->info[6], 0.0) << "no noise on constant columns";
    // info[8] onwards holds four values per band, D, L, R and noise, so band 2 starts at 16. Equal
    // bands must repeat the overall levels.
    for (int b = 0; b < 3; ++b) {
        EXPECT_DOUBLE_EQ(fr->info[8 + 4 * b], 85.0);
        EXPECT_DOUBLE_EQ(fr->info[9 + 4 * b], 50.0);
        EXPECT_DOUBLE_EQ(fr->info[10 + 4 * b], 200.0);
        EXPECT_DOUBLE_EQ(fr->info[11 + 4 * b], 0.0);
    }
    EXPECT_DOUBLE_EQ(fr->blackLevel, 200.0) << "the R level";
}

TEST_F(KvFrames, FramesBelowThreeLinesHaveNoBorderValues) {
    FLD* f = field(block_of(64, 2), 0, [](uint32_t, uint32_t) { return 700; });
    ASSERT_EQ(kv_UpdateFrameBuffer(camera, local->current_frame, f), 0);
    // A leftover value must be overwritten with 0, not just left alone, so the array is made dirty
    // first.
    frame()->info[0] = 5.0;
    kv_measure_border(frame());
    for (double v : frame()->info)
        EXPECT_EQ(v, 0.0);
}

TEST_F(KvFrames, TheCoreMergeKeepsTheRLevelAsTheBlackLevel) {
    camera->iModelFamily = kFamilyKV;
    // The last four samples of each 32-sample half line are the R group; the rest is 7, so 321 can
    // come from nowhere else.
    FLD* f = field(block_of(64, 30), 0, [](uint32_t, uint32_t col) -> uint16_t { return col % 32 >= 28 ? 321 : 7; });
    ASSERT_EQ(kvUpdateFrame(handle, f), 0);
    uint32_t level = 0;
    ASSERT_EQ(kvGetBlackLevel(handle, &level), 0);
    EXPECT_EQ(level, 321u);
}

} // namespace
