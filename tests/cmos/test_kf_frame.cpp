// The kf and kh merges on hand-made fields: line placement from the field's second line (kf) or first (kh),
// gap lines, the column repair and its bounds, kh 8-bit lines, the kh raw frame, alternate modes, lost
// packets and records that ask for lines the buffers do not hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cmos/kf.h"
#include "core/context.h"
#include "core/field_ring.h"

namespace {

// A one-field mode of `lines` lines of `width` pixels, without gap rows.
tXMODE plain_mode(int32_t width, uint32_t lines) {
    tXMODE x{};
    x.mode.Htotal = width;
    x.mode.Vtotal = static_cast<int32_t>(lines);
    x.mode.dwFields = 1;
    x.mode.dwCx = static_cast<uint32_t>(width);
    x.mode.dwCy = lines;
    x.mode.VgapT = x.mode.VgapB = 1;
    x.mode.HgapL = x.mode.HgapR = 1; // no column repair unless a test asks for it
    x.dwFieldLines = x.dwTotalLines = x.dwOutLines = lines;
    return x;
}

uint16_t source_value(uint64_t line, uint64_t column) {
    return static_cast<uint16_t>(100 * line + column + 1);
}

// A field buffer holding source_value samples: `lines` source lines (the mode's by default).
struct TestField {
    explicit TestField(const tXMODE& x, int32_t frame = 0, uint64_t lines = 0, bool bytes = false) {
        if (!lines) lines = x.dwFieldLines;
        const uint64_t width = static_cast<uint64_t>(x.mode.Htotal);
        EXPECT_EQ(ensure_field_buffer(field, sizeof(FLD) + 128 + width * lines * 2, nullptr), 0);
        field->mode = x;
        field->frameNumber = frame;
        field->flags = 12;
        auto* b = reinterpret_cast<uint8_t*>(field->data);
        for (uint64_t s = 0; s < lines; ++s)
            for (uint64_t c = 0; c < width; ++c) {
                if (bytes)
                    b[s * width + c] = static_cast<uint8_t>(source_value(s, c));
                else
                    field->data[s * width + c] = source_value(s, c);
            }
    }
    ~TestField() { free(field); }
    FLD* operator->() { return field; }
    FLD* field = nullptr;
};

uint16_t sample(const tFLW* frame, uint64_t column, uint64_t line, bool linear = false) {
    const auto* base = reinterpret_cast<const uint8_t*>(frame->data) + line * frame->pitch;
    const uint64_t byte = linear ? 2 * column : (column & 1) * (frame->pitch / 2) + 2 * (column / 2);
    uint16_t v;
    std::memcpy(&v, base + byte, 2);
    return v;
}

class KfFrames : public testing::Test {
  protected:
    void SetUp() override {
        camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        camera->MinGap = 2;
        camera->bEdgeRepair = 1;
    }
    void TearDown() override {
        free(frame);
        free(camera);
    }
    _CAMERA* camera = nullptr;
    tFLW* frame = nullptr;
};

TEST_F(KfFrames, KfFieldStartsAtItsSecondLineWhateverItsIndex) {
    tXMODE x = plain_mode(16, 6);
    x.mode.dwFields = 2;
    TestField f(x, 1);
    ASSERT_EQ(kf_UpdateFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(frame->currentField, 1);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t c : {0, 1, 15})
            EXPECT_EQ(sample(frame, c, y), source_value(y + 1, c)) << y << " " << c;
    EXPECT_EQ(camera->bLinearLayout, 0);
    ASSERT_EQ(kf_UpdateBayerFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(sample(frame, 3, 0, true), source_value(1, 3));
    EXPECT_EQ(camera->bLinearLayout, 1);
}

TEST_F(KfFrames, GapLinesAfterTheTopBlackRows) {
    tXMODE x = plain_mode(8, 12);
    x.mode.VgapT = 0;
    x.mode.VblackT = 4;
    x.mode.Vorigin = 6;
    x.dwOutLines = 4;
    x.dwTotalLines = 14;
    for (int repair : {1, 0}) {
        SCOPED_TRACE(repair);
        camera->bEdgeRepair = repair;
        TestField f(x);
        ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
        // Source lines 0-3 to lines 0-3; 4 to 6 and 4; 5 to 7 and 5; 6 to 8 only.
        for (uint64_t s = 0; s < 4; ++s)
            EXPECT_EQ(sample(frame, 0, s), source_value(s, 0));
        for (uint64_t s : {4, 5}) {
            EXPECT_EQ(sample(frame, 0, s + 2), source_value(s, 0));
            EXPECT_EQ(sample(frame, 0, s), repair ? source_value(s, 0) : 0);
        }
        EXPECT_EQ(sample(frame, 0, 8), source_value(6, 0));
    }
}

TEST_F(KfFrames, ColumnRepairAtBothEdges) {
    struct Case {
        const char* what;
        int32_t horigin, hgap_l, hgap_r;
        uint32_t cx;
        int32_t htotal;
        int64_t to, from; // repaired pair: columns to, to + 1 take from, from + 1 (-1: none)
    } cases[] = {
        {"left", 24, 0, 1, 100, 200, 22, 24},
        {"left, gap column", 24, 1, 1, 100, 200, -1, -1},
        {"left, origin 1", 1, 0, 1, 100, 200, -1, -1},
        {"right", 24, 1, 0, 2592, 2640, 2616, 2614},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tXMODE x = plain_mode(c.htotal, 4);
        x.mode.Horigin = c.horigin;
        x.mode.HgapL = c.hgap_l;
        x.mode.HgapR = c.hgap_r;
        x.mode.dwCx = c.cx;
        TestField f(x);
        ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
        for (int64_t col = 0; col < c.htotal; ++col) {
            const bool repaired = c.to >= 0 && (col == c.to || col == c.to + 1);
            const int64_t from = repaired ? c.from + (col - c.to) : col;
            ASSERT_EQ(sample(frame, static_cast<uint64_t>(col), 1), source_value(1, static_cast<uint64_t>(from)))
                << "column " << col;
        }
    }
}

// With 1280 columns and no border the right repair pair lies just past the line: in the split layout it would
// be column 1, in the linear one the next line's column 0. Both stay as they came.
TEST_F(KfFrames, RightRepairNeverLeavesItsLine) {
    tXMODE x = plain_mode(1280, 4);
    x.mode.HgapR = 0;
    x.mode.dwCx = 1280;
    TestField f(x);
    ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(frame->pitch, 2560u);
    EXPECT_EQ(sample(frame, 1, 1), source_value(1, 1));
    EXPECT_EQ(sample(frame, 1279, 1), source_value(1, 1279));
    ASSERT_EQ(kf_UpdateBayerFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(sample(frame, 0, 1, true), source_value(2, 0)) << "the next line's column 0";
    EXPECT_EQ(sample(frame, 1, 1, true), source_value(2, 1));
}

// A mode that claims more lines than the record or the field buffer holds: the lines past them are skipped.
TEST_F(KfFrames, LinesBeyondTheBuffersAreSkipped) {
    tXMODE x = plain_mode(64, 4);
    x.dwFieldLines = 1000; // the field buffer holds 4
    x.dwTotalLines = 1000;
    x.mode.Vtotal = 4;
    TestField f(x, 0, 4);
    ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(sample(frame, 5, 3), source_value(3, 5));
    tXMODE y = plain_mode(64, 4);
    y.dwTotalLines = 1000;
    y.dwFieldLines = 4;
    y.mode.Vtotal = 2; // the record holds lines for the larger of the two counts
    TestField g(y);
    ASSERT_EQ(kf_UpdateFrameBuffer(camera, frame, g.field), 0);
    EXPECT_EQ(sample(frame, 5, 2), source_value(3, 5));
}

TEST_F(KfFrames, Kh8BitLinesAreWidened) {
    tXMODE x = plain_mode(1000, 3);
    x.mode.dwRDO = 0x08;
    TestField f(x, 0, 3, true);
    ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(frame->pitch, 2048u);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t c : {0, 1, 500, 999})
            EXPECT_EQ(sample(frame, c, y), static_cast<uint8_t>(source_value(y, c))) << y << " " << c;
}

TEST_F(KfFrames, KhRawFrameKeepsItsPixelsInTheField) {
    struct Case {
        uint32_t rdo;
        int32_t htotal;
        uint32_t col_count, skip;
        uint32_t pitch;
    } cases[] = {
        {0x18, 1000, 1280, 2, 640},
        {0x10, 1000, 1280, 2, 1280},
        {0x08, 1000, 0, 1, 1000},
        {0x00, 1000, 0, 1, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        tXMODE x = plain_mode(c.htotal, 2);
        x.mode.dwRDO = c.rdo;
        x.mode.dwSkpX = c.skip;
        x.dwKfColCount = c.col_count;
        TestField f(x);
        ASSERT_EQ(kh_UpdateBayerFrameBuffer(camera, frame, f.field), 0);
        EXPECT_EQ(frame->pitch, c.pitch);
        EXPECT_EQ(frame->data, f->data);
        EXPECT_EQ(frame->capacity, static_cast<int32_t>(sizeof(tFLW) + 256));
        EXPECT_EQ(camera->bLinearLayout, 1);
    }
    // A copying merge after it makes a whole record again.
    tXMODE x = plain_mode(16, 4);
    TestField f(x);
    ASSERT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), 0);
    EXPECT_NE(frame->data, f->data);
    EXPECT_EQ(sample(frame, 3, 2), source_value(2, 3));
    ASSERT_EQ(kh_UpdateBayerFrameBuffer(camera, frame, f.field), 0);
    EXPECT_EQ(frame->capacity, static_cast<int32_t>(sizeof(tFLW) + 256)) << "shrunk";
}

TEST_F(KfFrames, AlternateModesAndOddRecords) {
    tXMODE x = plain_mode(16, 4);
    x.mode.dwRDO = 0x10;
    TestField f(x);
    int16_t planes[16 * 8 * 8] = {};
    EXPECT_EQ(kf_UpdateFrameBufferShading(camera, frame, f.field, planes, planes), KV_ERR_RAW_FRAME);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(kh_UpdateFrameBuffer(camera, frame, f.field), KV_ERR_RAW_FRAME);
    EXPECT_EQ(kf_UpdateFrameBuffer(camera, frame, f.field), 0) << "the frame lock was released";

    // No fields and no skip in the record count as one.
    tXMODE y = plain_mode(16, 4);
    y.mode.dwFields = 0;
    y.mode.dwSkpX = 0;
    y.mode.dwRDO = 0x10;
    y.dwKfColCount = 32;
    TestField g(y, 5);
    EXPECT_EQ(kf_UpdateFrameBuffer(camera, frame, g.field), 0);
    EXPECT_EQ(frame->currentField, 0);
    EXPECT_EQ(kh_UpdateBayerFrameBuffer(camera, frame, g.field), 0);
    EXPECT_EQ(frame->pitch, 64u);

    // Lost packets of the field count into the frame.
    TestField h(plain_mode(16, 4));
    h->lostPackets = 3;
    ASSERT_EQ(kf_UpdateFrameBuffer(camera, frame, h.field), 0);
    EXPECT_EQ(frame->lostPackets, 3u);
    EXPECT_EQ(h->lostPackets, 0);
}

} // namespace
