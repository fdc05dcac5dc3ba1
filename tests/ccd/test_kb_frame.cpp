// kb frame assembly: line placement of one, two and three fields, gap rows, column repair, the frame lock,
// lost packets, shading, and the readers of the frame and of the consumed field.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "ccd/kb_frame_fixture.h"
#include "support/page_end_block.h"
#include "support/virtual_clock.h"

namespace {

using tqtest::kVirtualClock;

using kbframes::KbFrames;
using kbframes::plain_mode;
using kbframes::sample;
using kbframes::source_value;
using kbframes::TestField;

// The source line (of the field merged last that wrote it) a frame line holds, from column 0; -1 for zeros.
int source_line_of(const tFLW* f, uint64_t line) {
    const uint16_t v = sample(f, 0, line);
    return v == 0 ? -1 : (v - 1) / 100;
}

TEST_F(KbFrames, FieldsArePlacedByTheReadoutSchemaAndCompleteTheFrame) {
    struct Case {
        const char* what;
        uint32_t fields, rdo;
        std::vector<std::vector<int>> lines; // frame lines of each field index, in source order
    } cases[] = {
        {"one field", 1, 0, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
        {"two fields, one line each", 2, 2, {{0, 2, 4, 6, 8, 10}, {1, 3, 5, 7, 9, 11}}},
        {"two fields, line pairs", 2, 3, {{0, 1, 4, 5, 8, 9}, {2, 3, 6, 7, 10, 11}}},
        {"three fields", 3, 0, {{0, 3, 6, 9}, {1, 4, 7, 10}, {2, 5, 8, 11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tXMODE x = plain_mode(32, 12);
        x.mode.dwFields = c.fields;
        x.mode.dwRDO = c.rdo;
        x.dwFieldLines = 12 / c.fields;
        for (uint32_t index = 0; index < c.fields; ++index) {
            TestField f(x, static_cast<int32_t>(index + 3 * c.fields)); // frame number mod fields = index
            ASSERT_EQ(merge(f.field), 0);
            EXPECT_EQ(frame()->currentField, static_cast<int32_t>(index));
            for (size_t s = 0; s < c.lines[index].size(); ++s)
                EXPECT_EQ(source_line_of(frame(), static_cast<uint64_t>(c.lines[index][s])), static_cast<int>(s))
                    << "field " << index << " source line " << s;
            EXPECT_EQ(kb_IsFrameComplete(h, camera), index + 1 == c.fields ? 1 : 0) << index;
        }
        EXPECT_EQ(camera->bLinearLayout, 0);
    }
}

TEST_F(KbFrames, WithFourFieldsTheIndexStopsAtTwoAndTheFrameNeverCompletes) {
    tXMODE x = plain_mode(32, 12);
    x.mode.dwFields = 4;
    x.dwFieldLines = 3;
    for (int32_t n = 0; n < 4; ++n) {
        TestField f(x, n);
        ASSERT_EQ(merge(f.field), 0);
        EXPECT_EQ(frame()->currentField, std::min(n, 2));
        EXPECT_EQ(kb_IsFrameComplete(h, camera), 0);
    }
}

TEST_F(KbFrames, ZeroFieldsPerFrameCountsAsOne) {
    tXMODE x = plain_mode(32, 12);
    x.mode.dwFields = 0;
    TestField f(x, 7);
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(frame()->currentField, 0);
    EXPECT_EQ(kb_IsFrameComplete(h, camera), 1);
    EXPECT_EQ(source_line_of(frame(), 11), 11);
}

TEST_F(KbFrames, GapRowsAfterTheTopBlackRowsAreFilledFromTheImage) {
    tXMODE x = plain_mode(32, 12);
    x.mode.VgapT = 0;
    x.mode.VblackT = 4;
    x.mode.Vorigin = 6;
    TestField f(x);
    ASSERT_EQ(merge(f.field), 0);
    const int expected[12] = {0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9};
    for (int line = 0; line < 12; ++line)
        EXPECT_EQ(source_line_of(frame(), static_cast<uint64_t>(line)), expected[line]) << line;

    camera->bEdgeRepair = 0;
    free(local->current_frame);
    local->current_frame = nullptr;
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(source_line_of(frame(), 4), -1) << "without edge repair the gap rows are zeros";
    EXPECT_EQ(source_line_of(frame(), 5), -1);
    EXPECT_EQ(source_line_of(frame(), 6), 4);
}

TEST_F(KbFrames, GapRowsAfterTheImageAreFilledFromItsLastLines) {
    tXMODE x = plain_mode(32, 112);
    x.mode.VgapB = 0;
    x.mode.Vorigin = 6;
    x.dwOutLines = 100; // the bottom gap starts at line 106
    TestField f(x);
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(source_line_of(frame(), 104), 104);
    EXPECT_EQ(source_line_of(frame(), 105), 105);
    EXPECT_EQ(source_line_of(frame(), 106), 104);
    EXPECT_EQ(source_line_of(frame(), 107), 105);
    EXPECT_EQ(source_line_of(frame(), 108), 106);
    EXPECT_EQ(source_line_of(frame(), 111), 109) << "the last line of the readout";
}

TEST_F(KbFrames, EdgeColumnPairsAreRepairedInBothLayouts) {
    tXMODE x = plain_mode(64, 4);
    x.mode.Horigin = 24;
    x.mode.HgapL = 2;
    x.mode.Hshift = 0; // 0 < 1 x 2: the left pair is repaired
    x.mode.dwCx = 30;  // the right pair at columns 54 and 55 stays: the sensor is wide enough
    TestField f(x);
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear" : "split");
        ASSERT_EQ(linear ? kb_UpdateBayerFrameBuffer(camera, local->current_frame, f.field) : merge(f.field), 0);
        EXPECT_EQ(camera->bLinearLayout, linear ? 1 : 0);
        for (uint64_t line = 0; line < 4; ++line) {
            EXPECT_EQ(sample(frame(), 22, line, linear), source_value(line, 24));
            EXPECT_EQ(sample(frame(), 23, line, linear), source_value(line, 25));
            EXPECT_EQ(sample(frame(), 21, line, linear), source_value(line, 21));
            EXPECT_EQ(sample(frame(), 54, line, linear), source_value(line, 54));
        }
    }
    camera->Hactive = 20; // 1 x (30 + min(0, 2)) + 0 > 20: columns 52 and 53 are copied over 54 and 55
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(sample(frame(), 54, 1), source_value(1, 52));
    EXPECT_EQ(sample(frame(), 55, 1), source_value(1, 53));
}

TEST_F(KbFrames, LostPacketsMoveIntoTheFrame) {
    tXMODE x = plain_mode(32, 12);
    x.mode.dwFields = 2;
    x.dwFieldLines = 6;
    TestField first(x, 4), second(x, 5), next(x, 6);
    first->lostPackets = 2;
    second->lostPackets = 1;
    next->lostPackets = 0;
    ASSERT_EQ(merge(first.field), 0);
    EXPECT_EQ(frame()->lostPackets, 2u);
    EXPECT_EQ(first->lostPackets, 0) << "moved, not copied";
    ASSERT_EQ(merge(second.field), 0);
    EXPECT_EQ(frame()->lostPackets, 3u) << "field 1 adds its own";
    ASSERT_EQ(merge(next.field), 0);
    EXPECT_EQ(frame()->lostPackets, 0u) << "the next frame's first field starts again";
}

TEST_F(KbFrames, AFrameLockHeldElsewhereAnswers10AndLeavesTheRecord) {
    tXMODE x = plain_mode(32, 12);
    TestField f(x, 1), g(x, 2);
    ASSERT_EQ(merge(f.field), 0);
    const tFLW before = *frame();
    const uint16_t pixel = sample(frame(), 3, 3);
    platform_set_clock(&kVirtualClock);
    camera->dwFrameLock |= 1u << 2;
    EXPECT_EQ(merge(g.field), 10);
    platform_set_clock(nullptr);
    EXPECT_EQ(camera->dwFrameLock, 1u << 2) << "the other holder's bit stays";
    EXPECT_EQ(frame()->frameWord, before.frameWord);
    EXPECT_EQ(sample(frame(), 3, 3), pixel);
    camera->dwFrameLock = 0;
    EXPECT_EQ(merge(g.field), 0);
    EXPECT_EQ(frame()->frameWord, 2);
}

TEST_F(KbFrames, AFrameTooLargeIsAFailedAllocation) {
    tXMODE x = plain_mode(32, 12);
    TestField f(x, 1);
    ASSERT_EQ(merge(f.field), 0);
    f->mode.mode.Htotal = 1 << 20;
    f->mode.dwTotalLines = 1 << 12; // 2 MiB lines x 4096: far beyond 256 MiB
    EXPECT_EQ(merge(f.field), 15);
    EXPECT_EQ(frame(), nullptr);
    f->data = nullptr;
    EXPECT_EQ(merge(f.field), 36) << "a field without pixels";
}

TEST_F(KbFrames, TheShadingMergeCorrectsEveryLineWithItsPlaneRows) {
    tXMODE x = plain_mode(64, 4);
    TestField f(x);
    const size_t words = 4 * 128 / 2; // four lines of the 128-byte pitch
    std::vector<int16_t> offsets(words, 0), gains(words, 16384);
    for (size_t i = 0; i < words; ++i)
        offsets[i] = static_cast<int16_t>(i % 64 == 0 ? 1 : 0); // the first even sample of each line
    ASSERT_EQ(kb_UpdateFrameBufferShading(camera, local->current_frame, f.field, offsets.data(), gains.data()), 0);
    EXPECT_EQ(sample(frame(), 0, 2), source_value(2, 0) - 1 + 16);
    EXPECT_EQ(sample(frame(), 1, 2), source_value(2, 1) + 16);
    EXPECT_EQ(kb_UpdateFrameBufferShading(camera, local->current_frame, f.field, nullptr, gains.data()), 11);
}

// A shading plane of `entries` values that ends where an inaccessible page begins: a read past its end faults.
class GuardedPlane {
  public:
    GuardedPlane(size_t entries, int16_t value) : block_(entries * sizeof(int16_t)) {
        EXPECT_NE(block_.data(), nullptr);
        values = reinterpret_cast<int16_t*>(block_.data());
        if (values) std::fill(values, values + entries, value);
    }
    int16_t* values = nullptr;

  private:
    tq::test::PageEndBlock block_;
};

// Planes allocated as the shading calls allocate them: width x (lines + 16) entries (or with `spare` other
// than 16 lines past the record's), here without room past them.
struct GuardedRecord {
    GuardedRecord(uint32_t width, uint32_t lines, uint32_t spare = 16)
        : offsets(size_t{width} * (lines + spare), 0), gains(size_t{width} * (lines + spare), 16384) {
        record.width = width;
        record.lines = lines;
        record.offsets = offsets.values;
        record.gains = gains.values;
    }
    GuardedPlane offsets, gains;
    KVSHADING record{};
};

TEST_F(KbFrames, AShadingRecordThatDoesNotCoverTheFrameIsRefusedAndTheFrameKept) {
    camera->iModelFamily = kFamilyKB;
    const tXMODE x = plain_mode(64, 64); // 64 pixels: a 128-byte pitch, 64 plane entries a line
    TestField first(x, 0);
    TestField second(x, 1);
    for (uint64_t i = 0; i < 64 * 64; ++i)
        second->data[i] = static_cast<uint16_t>(second->data[i] + 7);
    const size_t frame_bytes = 64 * 128;
    struct Case {
        uint32_t width, lines;
        int answer;
    } cases[] = {
        {64, 64, 0}, {64, 80, 0},  {96, 64, 0}, // the frame's pitch and lines, or more
        {64, 2, 11}, {64, 63, 11}, {63, 64, 11}, {32, 64, 11}, {0, 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.lines);
        GuardedRecord planes(c.width, c.lines);
        GuardedRecord covering(64, 64);
        ASSERT_EQ(kvUpdateFrameShading(handle, first.field, &covering.record), 0);
        const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(frame()->data),
                                          reinterpret_cast<uint8_t*>(frame()->data) + frame_bytes);
        const int32_t frame_word = frame()->frameWord;
        EXPECT_EQ(kvUpdateFrameShading(handle, second.field, &planes.record), c.answer);
        if (c.answer != 0) {
            EXPECT_EQ(std::memcmp(before.data(), frame()->data, frame_bytes), 0) << "the frame is left as it was";
            EXPECT_EQ(frame()->frameWord, frame_word);
            continue;
        }
        // A covering record merges as the family's merge does with the same planes.
        tFLW* direct = nullptr;
        ASSERT_EQ(kb_UpdateFrameBufferShading(camera, direct, second.field, planes.record.offsets, planes.record.gains),
                  0);
        EXPECT_EQ(std::memcmp(direct->data, frame()->data, frame_bytes), 0);
        EXPECT_EQ(sample(frame(), 3, 5), source_value(5, 3) + 7 + 16);
        free(direct);
    }
}

// The MinGap rows after the image are filled from its last lines and corrected with the planes' rows there:
// a record must reach them. 64 source lines with bottom gap rows write frame lines 64 and 65, also when the
// field counts only 64 lines in all; planes of exactly the record's lines end right there.
TEST_F(KbFrames, ShadingPlanesMustReachTheGapRowsAfterTheImage) {
    camera->iModelFamily = kFamilyKB;
    struct Case {
        uint32_t total_lines; // the field's line total: 66 counts the gap rows, 64 does not
        uint32_t record_lines;
        int answer;
    } cases[] = {{64, 64, 11}, {64, 65, 11}, {64, 66, 0}, {66, 66, 0}, {66, 65, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total_lines << " lines, record of " << c.record_lines);
        tXMODE x = plain_mode(64, 64);
        x.mode.VgapB = 0;
        x.dwTotalLines = c.total_lines;
        TestField field(x, 0);
        GuardedRecord covering(64, 66, 0);
        ASSERT_EQ(kvUpdateFrameShading(handle, field.field, &covering.record), 0);
        const size_t frame_bytes = 66 * 128;
        const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(frame()->data),
                                          reinterpret_cast<uint8_t*>(frame()->data) + frame_bytes);
        GuardedRecord planes(64, c.record_lines, 0);
        for (uint32_t i = 0; i < 64 * c.record_lines; ++i)
            planes.offsets.values[i] = 3000; // lines 62 and 63 hold 6200 and more: brought below the clamp
        EXPECT_EQ(kvUpdateFrameShading(handle, field.field, &planes.record), c.answer);
        if (c.answer != 0) {
            EXPECT_EQ(std::memcmp(before.data(), frame()->data, frame_bytes), 0) << "the frame is left as it was";
            continue;
        }
        // The gap rows hold the last two image lines' samples, corrected with their own plane rows.
        EXPECT_EQ(sample(frame(), 2, 63), source_value(63, 2) - 3000 + 16);
        EXPECT_EQ(sample(frame(), 2, 64), source_value(62, 2) - 3000 + 16);
        EXPECT_EQ(sample(frame(), 2, 65), source_value(63, 2) - 3000 + 16);
    }
}

TEST_F(KbFrames, FieldInformationByVersionAndSize) {
    tXMODE x = plain_mode(32, 12);
    x.dwModeIndex = 2;
    x.dwRoiX = 8;
    x.dwRoiY = 4;
    x.dwRoiWidth = 16;
    x.dwRoiHeight = 6;
    x.dwExposure = 2500;
    x.dGain = 9.5;
    x.mode.Gain[1] = 6.0;
    x.bDirectUpdate = 1;
    camera->dwGainColumn = 1;
    FLD copy{};
    copy.mode = x;
    copy.frameNumber = 77;
    std::memcpy(camera->fieldCopy, &copy, sizeof copy);

    FIELDINFO info{};
    info.wVersion = 2;
    info.wSize = 16;
    info.wWidth = 0xBEEF;
    EXPECT_EQ(kb_GetFieldInfo(h, camera, &info), 0);
    EXPECT_EQ(info.dwField, 77u);
    EXPECT_EQ(info.dwMode, 2u);
    EXPECT_EQ(info.wWidth, 0xBEEF) << "size 16 holds no region";

    info = FIELDINFO{};
    info.wVersion = 4;
    info.wSize = sizeof info;
    EXPECT_EQ(kb_GetFieldInfo(h, camera, &info), 0);
    EXPECT_EQ(info.wOffsetX, 8);
    EXPECT_EQ(info.wOffsetY, 4);
    EXPECT_EQ(info.wWidth, 16);
    EXPECT_EQ(info.wHeight, 6);
    EXPECT_EQ(info.dwExposure, 2500u);
    EXPECT_FLOAT_EQ(info.fGain, 3.5f);
    EXPECT_EQ(info.dwDirectUpdate, 1u);

    camera->ModeCnt = 2;
    camera->modes[2].dwRDO = 0x10; // an alternate mode: its base is reported
    EXPECT_EQ(kb_GetFieldInfo(h, camera, &info), 0);
    EXPECT_EQ(info.dwMode, 0u);
}

TEST_F(KbFrames, TimestampOfTheCurrentField) {
    uint32_t s = 1, us = 1;
    EXPECT_EQ(kb_GetTimestamp(h, camera, &s, &us), 36) << "no frame";
    tXMODE x = plain_mode(32, 12);
    TestField f(x);
    f->timestamp = 12.5;
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(kb_GetTimestamp(h, camera, &s, &us), 0);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(us, 500000u);
}

TEST_F(KbFrames, RawPixelsInsideTheReadoutOnly) {
    uint16_t v = 0;
    EXPECT_EQ(kb_GetRawPixel(h, camera, 0, 0, &v), 11) << "no frame";
    EXPECT_EQ(kb_GetRawPixelEx(h, camera, 0, 0, &v), 11);
    tXMODE x = plain_mode(40, 12);
    x.mode.Horigin = 4;
    x.mode.Vorigin = 2;
    x.dwRoiX = 6;
    x.dwRoiY = 100; // the readout already starts at the region's line
    x.dwOutWidth = 32;
    x.dwOutLines = 8;
    TestField f(x);
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(kb_GetRawPixel(h, camera, 3, 5, &v), 0);
    EXPECT_EQ(v, source_value(5 + 2, 3 + 4 + 6));
    EXPECT_EQ(kb_GetRawPixelEx(h, camera, 3, 5, &v), 0);
    EXPECT_EQ(v, source_value(5, 3));
    struct Case {
        bool ex;
        uint32_t x, y;
    } refused[] = {
        {false, 32, 0}, {false, 0, 8}, {false, 31, 0}, // 31 + 10 is beyond Htotal 40
        {true, 40, 0},  {true, 0, 12},
    };
    for (const auto& c : refused) {
        v = 0xABCD;
        EXPECT_EQ(c.ex ? kb_GetRawPixelEx(h, camera, c.x, c.y, &v) : kb_GetRawPixel(h, camera, c.x, c.y, &v), 11)
            << c.ex << " " << c.x << "," << c.y;
        EXPECT_EQ(v, 0xABCD);
    }
    EXPECT_EQ(kb_GetRawPixel(h, camera, 0, 0, nullptr), 11);
}

TEST_F(KbFrames, MeansOfTheFourSubChannels) {
    float out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(kb_GetMeans(camera, 0, 0, 16, 2, out), 36);
    tXMODE x = plain_mode(32, 4);
    TestField f(x);
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(kb_GetMeans(camera, 0, 0, 16, 2, out), 0);
    // Line 0: even columns 0..14 hold 1..15 odd, odd columns 2..16; line 1 adds 100.
    EXPECT_FLOAT_EQ(out[0], 8.0f);
    EXPECT_FLOAT_EQ(out[1], 9.0f);
    EXPECT_FLOAT_EQ(out[2], 108.0f);
    EXPECT_FLOAT_EQ(out[3], 109.0f);
    EXPECT_EQ(kb_GetMeans(camera, 0, 3, 16, 2, out), 11) << "past the last line";
}

TEST_F(KbFrames, TheCurrentModeDescriptorIsTheFramesMode) {
    camera->dwModeIndex = 0;
    camera->modes[0].dwCx = 111;
    KVMODEX d{};
    EXPECT_EQ(kb_GetCurrentModeDescriptorEx(h, camera, &d), 0);
    EXPECT_EQ(d.dwCx, 111u) << "no frame yet: the selected mode";
    tXMODE x = plain_mode(32, 12);
    x.mode.dwCx = 30;
    TestField f(x);
    ASSERT_EQ(merge(f.field), 0);
    EXPECT_EQ(kb_GetCurrentModeDescriptorEx(h, camera, &d), 0);
    EXPECT_EQ(d.dwCx, 30u);
    EXPECT_EQ(d.Htotal, 32);
}

} // namespace
