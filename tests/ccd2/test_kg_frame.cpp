// kg frames and bitmaps on hand-made link blocks: the frame update against a reference model of the tap
// layouts and gap rows over a table of geometries, hostile gaps, the refusals, and the bitmap window and
// converters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccd/kb_frame_fixture.h"
#include "ccd2/kg_stream.h"
#include "cmos/kd_stream.h"
#include "imaging/imaging_alloc.h"
#include "imaging/shading_fit.h"
#include "core/line_placement.h"
#include "platform/bit_lock.h"

namespace {

// Checks the kg frame update and the bitmap retrieval without a camera. A Geometry row becomes a
// mode, the fixture builds a field whose payload words encode their own source position, and the
// update writes that field into the frame record. The model works out the same rows from the
// Geometry alone, so a misplaced word shows as a row mismatch. The bitmap tests carry on from
// there: update, process, then retrieve, in that order. MinGap, bEdgeRepair and Hactive belong to
// the camera, not the mode, so a test sets those it depends on before the update. The run number
// here must match in the field and the camera's local state, or the update answers 36.
constexpr int64_t kRun = 11;

struct Geometry {
    const char* name;
    int32_t htotal;
    int32_t ch_rev;
    uint32_t out_lines;   // read-out height
    uint32_t total_lines; // lines of the frame record
    uint32_t field_lines; // lines per field (the payload)
    uint32_t fields;
    int32_t frame;
    // A zero vgap_t or vgap_b switches that gap on, with min_gap rows; a nonzero value leaves it
    // out.
    int32_t vblack_t, vgap_t, vorigin, vgap_b;
    int32_t min_gap;
    bool fill;
    int32_t horigin, hgap_l, hshift, hgap_r;
    uint32_t cx;
    // With 1 << 20 here the right-edge condition in the model cannot be met, so those cases have
    // no right column repair.
    int32_t hactive;
};

// Source word j of data row s.
uint16_t word_of(uint64_t s, uint64_t j) {
    // The + 1 keeps word 0 of row 0 apart from a blank zero. Rows here have at most 128 words, so
    // the step of 1000 keeps rows distinct: row 8, word 0 is 8001, and row 9, word 1 is 9002.
    return static_cast<uint16_t>(1000 * s + j + 1);
}

// Region offsets and the row shift stay zero here; a test that needs them sets them on the
// returned mode.
tXMODE mode_of(const Geometry& g) {
    tXMODE x{};
    KBMODE& m = x.mode;
    m.Htotal = g.htotal;
    m.Vtotal = static_cast<int32_t>(g.total_lines);
    m.CH_REV = g.ch_rev;
    m.dwFields = g.fields;
    m.VblackT = g.vblack_t;
    m.VgapT = g.vgap_t;
    m.Vorigin = g.vorigin;
    m.VgapB = g.vgap_b;
    m.Horigin = g.horigin;
    m.HgapL = g.hgap_l;
    m.Hshift = g.hshift;
    m.HgapR = g.hgap_r;
    m.dwCx = g.cx;
    m.HW_BinX = 1;
    m.swBinX = m.swBinY = 1;
    x.dwOutLines = g.out_lines;
    x.dwTotalLines = g.total_lines;
    x.dwFieldLines = g.field_lines;
    x.dwOutWidth = x.dwRoiWidth = g.cx;
    x.dwRoiHeight = g.out_lines;
    x.dwEffBitDepth = 12;
    return x;
}

// The frame the update must leave in a fresh record, written from the row rules of the kg update: every
// record row as pitch / 2 words in the split layout.
std::vector<std::vector<uint16_t>> model(const Geometry& g, uint64_t pitch, uint64_t rows) {
    // The pitch is in bytes, so a row has pitch / 2 words and each half of the split layout pitch
    // / 4. Pixel 5 therefore lies at word q + 2.
    const int64_t q = static_cast<int64_t>(pitch / 4);
    std::vector<std::vector<uint16_t>> out(rows, std::vector<uint16_t>(pitch / 2, 0));
    // Rows outside the record give null and are skipped, which is how oversized gaps and origins
    // are modelled without writing out of range.
    auto row_at = [&](int64_t r) -> std::vector<uint16_t>* {
        return r >= 0 && r < static_cast<int64_t>(rows) ? &out[static_cast<size_t>(r)] : nullptr;
    };
    auto put = [&](std::vector<uint16_t>& row, int64_t pixel, uint16_t v) {
        row[static_cast<size_t>((pixel % 2) * q + pixel / 2)] = v;
    };
    // The four-tap bit wins when both tap bits are set.
    const bool four = g.ch_rev & 0x80, two = !four && (g.ch_rev & 0x40);
    const int64_t n = g.htotal;
    // With four taps one source row feeds two frame rows, so it is twice as long and there are
    // half as many: 20 lines of 64 pixels make 10 source rows of 128 words.
    const uint64_t row_words = static_cast<uint64_t>(g.htotal) * (four ? 2 : 1);
    const uint64_t source_rows = uint64_t{g.field_lines} * g.htotal / row_words;
    int64_t left = 0, right = 0;
    if (g.fill) {
        // left and right index a half line, so each stands for a pair of pixels, and zero means no
        // repair. In the first case left is 8 / 2 = 4, and because 40 + min(4, 2) + 0 exceeds 40,
        // right is (8 + 40) / 2 = 24.
        if (g.hgap_l > g.hshift) left = g.horigin / 2;
        if (static_cast<int64_t>(g.cx) + std::min(g.hgap_r, g.min_gap) + g.hshift > g.hactive)
            right = (g.horigin + static_cast<int64_t>(g.cx)) / 2;
    }
    auto patch = [&](std::vector<uint16_t>& row) {
        // The even and the odd half are patched separately so that a column copies its neighbour
        // of the same parity. With left = 4, pixels 6 and 7 take the values of pixels 8 and 9.
        if (left != 0) {
            row[left - 1] = row[left];
            row[q + left - 1] = row[q + left];
        }
        if (right != 0) {
            row[right] = row[right - 1];
            row[q + right] = row[q + right - 1];
        }
    };
    auto plain = [&](std::vector<uint16_t>& row, uint64_t s) {
        for (int64_t j = 0; j < n; ++j)
            put(row, j, word_of(s, j));
    };
    auto fill_row = [&](int64_t r, uint64_t s) {
        auto* row = row_at(r);
        if (!row) return;
        // The row is cleared even without filling, since an earlier source row may already have
        // been written there: with the origin past the record, row 4 first takes source row 1 and
        // is later overwritten by source row 4.
        std::fill(row->begin(), row->end(), 0);
        if (!g.fill) return;
        // Gap rows take the words in arrival order, without tap sorting; with four taps that is
        // the first Htotal words of the source row.
        plain(*row, s);
        patch(*row);
    };
    const int64_t h = four ? g.out_lines / 2 : g.total_lines;
    // 99999 lies beyond any row these cases reach, so a gap that is switched off is never crossed.
    const int64_t top = g.vgap_t == 0 ? g.vblack_t : 99999;
    const int64_t bottom = g.vgap_b == 0 ? g.vorigin + static_cast<int64_t>(g.out_lines) : 99999;
    const int64_t gap = g.min_gap;
    // The frame number selects the field and thus the first row, capped at 2: frame 7 of two
    // fields starts at row 1, frame 5 of three at row 2.
    int64_t e = std::min<int64_t>(static_cast<uint32_t>(g.frame) % g.fields, 2);
    // Starting below row 0 makes a first row that already lies at or past a gap count as crossing
    // it.
    int64_t o = -1;
    // The limit is tested before the jumps, so a row that jumps past h is still handled once. In
    // the four-tap case with gap 7, row 2 becomes row 9 and its mirror is 2 * 8 - 9 - 1 = 6.
    for (uint64_t s = 0; s < source_rows && e < h; ++s) {
        // Each gap is jumped once, when the row first reaches it. In the first case top is 8 and
        // bottom 10 + 12 = 22: source row 8 moves to row 10, source row 20 to row 24, and the 22
        // source rows end at row 25.
        if (e >= top && o < top) e += gap;
        if (e >= bottom && o < bottom) e += gap;
        // The rows next to a gap are also its filling. In the first case source rows 8 and 9 fill
        // rows 8 and 9, and source rows 18 and 19, placed at rows 20 and 21, fill rows 22 and 23.
        if (e >= top && e - gap < g.vorigin) fill_row(e - gap, s);
        if (e + gap >= bottom && e < bottom) fill_row(e + gap, s);
        auto* row = row_at(e);
        if (four) {
            auto* mirror = row_at(2 * h - e - 1);
            // Each group of eight words gives four pixels to the top row and four to its mirror,
            // working from both line ends to the middle. For 64 pixels, group 0 sets pixels 0, 1,
            // 62 and 63, and group 15 sets pixels 30 to 33.
            for (int64_t i = 0; i < n / 4; ++i) {
                const auto w = [&](int k) { return word_of(s, 8 * i + k); };
                if (row) {
                    put(*row, 2 * i, w(0));
                    put(*row, 2 * i + 1, w(4));
                    put(*row, n - 2 - 2 * i, w(5));
                    put(*row, n - 1 - 2 * i, w(1));
                }
                if (mirror) {
                    put(*mirror, 2 * i, w(2));
                    put(*mirror, 2 * i + 1, w(6));
                    put(*mirror, n - 2 - 2 * i, w(7));
                    put(*mirror, n - 1 - 2 * i, w(3));
                }
            }
        } else if (row && two) {
            // Four words per group, two for each end of the line: in a 64-pixel line, words 0, 2,
            // 3 and 1 go to pixels 0, 1, 62 and 63.
            for (int64_t i = 0; i < n / 4; ++i) {
                put(*row, 2 * i, word_of(s, 4 * i));
                put(*row, 2 * i + 1, word_of(s, 4 * i + 2));
                put(*row, n - 2 - 2 * i, word_of(s, 4 * i + 3));
                put(*row, n - 1 - 2 * i, word_of(s, 4 * i + 1));
            }
        } else if (row) {
            plain(*row, s);
        }
        if (row) patch(*row);
        o = e;
        // A field fills every fields-th row, so the next source row skips the rows of the other
        // fields.
        e += g.fields;
    }
    return out;
}

class KgFrames : public kbframes::KbFrames {
  protected:
    void SetUp() override {
        KbFrames::SetUp();
        if (HasFatalFailure()) return;
        // A field is accepted only while its run matches and its transfers have not been reused.
        // With nothing taken and 126 transfers in the ring, a field at transfer 0 is current.
        local->kd_run = kRun;
        local->kd_taken = 0;
        local->kd_transfers = 126;
    }
    void TearDown() override {
        local->kd_run = 0;
        KbFrames::TearDown();
    }
    // A field of the mode whose payload (as the link delivers it) holds word_of(s, j) in data row s.
    FLD field(const tXMODE& x, int32_t frame = 0) {
        FLD f{};
        f.mode = x;
        f.frameNumber = frame;
        f.dwPixelFormat = 12;
        const uint64_t words = kg_payload_bytes(x) / 2;
        const uint64_t row = static_cast<uint64_t>(x.mode.Htotal) * ((x.mode.CH_REV & kKgFourTap) ? 2 : 1);
        // The 64 words behind the payload hold a value that word_of does not give for the rows
        // used here, so reading too far would show up in the frame.
        payload_.assign(words + 64, 0xEEEE);
        for (uint64_t k = 0; row && k < words; ++k)
            payload_[k] = word_of(k / row, k % row);
        // The field borrows the fixture's buffer, and so do copies of it; the next call of field()
        // overwrites or moves that data.
        f.altData = payload_.data();
        kd_extra(f).run = kRun;
        kd_extra(f).transfer = 0;
        return f;
    }
    int update(FLD& f) { return kg_UpdateFrameBuffer(camera, local->current_frame, &f); }
    // Dropping the record makes the next update build a new one, which the model relies on when it
    // expects zeros in rows that were not written.
    void fresh() {
        free(local->current_frame);
        local->current_frame = nullptr;
    }
    std::vector<uint16_t> frame_row(int64_t r) const {
        const auto* p = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(frame()->data) +
                                                          static_cast<uint64_t>(r) * frame()->pitch);
        return std::vector<uint16_t>(p, p + frame()->pitch / 2);
    }
    std::vector<uint16_t> payload_;
};

TEST_F(KgFrames, UpdateMatchesTheReferenceOverGeometries) {
    // name, Htotal, CH_REV, out, total, field lines, fields, frame, VblackT, VgapT, Vorigin, VgapB, MinGap, fill,
    // Horigin, HgapL, Hshift, HgapR, dwCx, Hactive
    const Geometry cases[] = {
        {"one tap, gaps filled, edges", 64, 0, 12, 26, 22, 1, 0, 8, 0, 10, 0, 2, true, 8, 2, 0, 4, 40, 40},
        {"one tap, gaps zeroed", 64, 0, 12, 26, 22, 1, 0, 8, 0, 10, 0, 2, false, 8, 2, 0, 4, 40, 40},
        {"two tap, no gaps", 64, 0x40, 10, 10, 10, 1, 3, 0, 1, 0, 1, 2, true, 0, 0, 1, 0, 64, 1 << 20},
        {"two tap, gaps filled", 96, 0x40, 8, 16, 14, 1, 0, 3, 0, 4, 0, 1, true, 0, 0, 1, 0, 96, 1 << 20},
        {"four tap, no gaps", 64, 0x80, 16, 16, 16, 1, 0, 0, 1, 0, 1, 2, true, 0, 0, 1, 0, 64, 1 << 20},
        {"four tap, top gap", 64, 0x80, 20, 20, 20, 1, 0, 2, 0, 3, 1, 1, true, 0, 0, 1, 0, 64, 1 << 20},
        {"two fields, second", 64, 0, 16, 16, 8, 2, 7, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20},
        {"three fields, third", 64, 0, 18, 18, 6, 3, 5, 2, 0, 4, 1, 1, true, 0, 0, 1, 0, 64, 1 << 20},
        {"hostile MinGap, one tap", 64, 0, 12, 20, 20, 1, 0, 2, 0, 4, 0, 1000, true, 0, 0, 1, 0, 64, 1 << 20},
        {"hostile MinGap, four tap", 64, 0x80, 16, 16, 16, 1, 0, 2, 0, 3, 0, 7, true, 0, 0, 1, 0, 64, 1 << 20},
        {"origin past the record", 64, 0, 12, 12, 12, 1, 0, 1, 0, 5000, 0, 3, true, 0, 0, 1, 0, 64, 1 << 20},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(g.name);
        camera->MinGap = g.min_gap;
        camera->bEdgeRepair = g.fill ? 1 : 0;
        camera->Hactive = g.hactive;
        fresh();
        FLD f = field(mode_of(g), g.frame);
        ASSERT_EQ(update(f), 0);
        const uint64_t pitch = frame_line_pitch(g.htotal);
        ASSERT_EQ(frame()->pitch, pitch);
        EXPECT_EQ(frame()->currentField, std::min<int32_t>(static_cast<uint32_t>(g.frame) % g.fields, 2));
        // Two rows beyond the taller height are compared as well, so that stray writes just below
        // the image are noticed.
        const uint64_t rows = std::max(g.total_lines, g.out_lines) + 2;
        const auto want = model(g, pitch, rows);
        for (uint64_t r = 0; r < rows; ++r)
            ASSERT_EQ(frame_row(static_cast<int64_t>(r)), want[r]) << "row " << r;
    }
}

TEST_F(KgFrames, GapRowsAfterTheTopBlackRowsTakeTheShiftedRows) {
    for (bool fill : {true, false}) {
        SCOPED_TRACE(fill);
        camera->MinGap = 2;
        camera->bEdgeRepair = fill ? 1 : 0;
        fresh();
        // Only the top gap is active: VgapT is 0 and VgapB is 1. Rows 8 and 9 are the gap, so
        // source rows 8 and 9 land in rows 10 and 11.
        const Geometry g{"", 64, 0, 12, 26, 22, 1, 0, 8, 0, 10, 1, 2, fill, 0, 0, 1, 0, 64, 1 << 20};
        FLD f = field(mode_of(g));
        ASSERT_EQ(update(f), 0);
        const int64_t q = frame()->pitch / 4;
        EXPECT_EQ(frame_row(10)[0], word_of(8, 0)) << "the ninth source row";
        EXPECT_EQ(frame_row(11)[q], word_of(9, 1)) << "the tenth source row";
        EXPECT_EQ(frame_row(8)[0], fill ? word_of(8, 0) : 0);
        EXPECT_EQ(frame_row(9)[q], fill ? word_of(9, 1) : 0);
    }
}

TEST_F(KgFrames, FourTapsFillRowsFromBothEndsTowardsTheMiddle) {
    camera->MinGap = 0;
    const Geometry g{"", 64, 0x80, 8, 8, 8, 1, 0, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20};
    FLD f = field(mode_of(g));
    ASSERT_EQ(update(f), 0);
    // Eight lines make four source rows, each giving word 0 to the top row and word 2 to the
    // mirror: source row 0 goes to rows 0 and 7, source row 3 to rows 3 and 4.
    for (int64_t s = 0; s < 4; ++s) {
        EXPECT_EQ(frame_row(s)[0], word_of(s, 0)) << "top row " << s;
        EXPECT_EQ(frame_row(7 - s)[0], word_of(s, 2)) << "mirror row " << 7 - s;
    }
}

TEST_F(KgFrames, RefusalsLeaveTheFrameAlone) {
    const Geometry g{"", 64, 0, 8, 8, 8, 1, 0, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20};
    FLD good = field(mode_of(g));
    // This first update creates the record whose pointer must survive the refusals below.
    ASSERT_EQ(update(good), 0);
    tFLW* const before = frame();

    FLD no_fields = good;
    no_fields.mode.mode.dwFields = 0;
    EXPECT_EQ(update(no_fields), 11);
    FLD stale = good;
    kd_extra(stale).run = kRun + 1; // of another acquisition
    EXPECT_EQ(update(stale), 36);
    FLD empty = good;
    empty.altData = nullptr;
    EXPECT_EQ(update(empty), 36);
    EXPECT_EQ(kg_UpdateFrameBuffer(camera, local->current_frame, nullptr), 11);
    {
        // Holding the frame lock makes the update answer 10; the guard's scope ends before the
        // next update needs the lock.
        BitLockGuard other(camera->dwFrameLock, kFrameLockBit, 0);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(update(good), 10);
    }
    EXPECT_EQ(frame(), before);
    // The transport has reused the field's transfers (the consumer is 200 behind).
    local->kd_taken = 200;
    EXPECT_EQ(update(good), 36);
    local->kd_taken = 0;

    // A frame above 256 MiB is refused with 15 and the record released.
    FLD huge = good;
    // 2^20 pixels of two bytes times 200 lines is 400 MiB. This refusal comes last because it
    // gives up the record that the earlier checks compare.
    huge.mode.mode.Htotal = 1 << 20;
    huge.mode.dwTotalLines = huge.mode.dwOutLines = 200;
    EXPECT_EQ(update(huge), 15);
    EXPECT_EQ(frame(), nullptr);
}

class KgBitmaps : public KgFrames {
  protected:
    // Leaves a processed frame ready for retrieval. A failed assertion here returns only from this
    // helper, not from the calling test. The filter is set back to 8 bits, so tests choose another
    // depth afterwards.
    void process(const tXMODE& x, uint32_t format) {
        f_ = field(x);
        ASSERT_EQ(update(f_), 0);
        camera->filter.format = format;
        camera->filter.bits = 8;
        camera->ceBlack = 0;
        camera->ceWhite = 4095;
        ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    }
    void TearDown() override {
        free(bitmap.pData);
        KgFrames::TearDown();
    }
    FLD f_{};
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{};
};

TEST_F(KgBitmaps, RegionWindowAddsTheRegionAndTheLowerHalfOffset) {
    camera->MinGap = 0;
    struct Case {
        int32_t ch_rev;
        int32_t sal;
        // x is Horigin 8 plus region 4, and y is Vorigin 2; the row shift of 6 is added only with
        // four taps. The SAL flag must make no difference.
        uint32_t x, y; // expected offsets
    } cases[] = {{0, 0, 8 + 4, 2}, {0, 1, 8 + 4, 2}, {0x80, 0, 8 + 4, 2 + 6}, {0x80, 1, 8 + 4, 2 + 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CH_REV " << c.ch_rev << " SAL " << c.sal);
        tXMODE x = mode_of({"", 64, c.ch_rev, 24, 24, 24, 1, 0, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20});
        x.mode.Horigin = 8;
        x.mode.Vorigin = 2;
        x.dwRoiX = 4;
        x.dwRowShift = 6;
        x.dwRoiWidth = 16;
        x.dwRoiHeight = 8;
        camera->sal.handlers_set = c.sal;
        process(x, 3);
        // Clears the full-frame option that the previous case left set.
        options = {};
        ASSERT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
        EXPECT_EQ(bitmap.dwOffsetX, c.x);
        EXPECT_EQ(bitmap.dwOffsetY, c.y);
        EXPECT_EQ(bitmap.dwWidth, 16u);
        EXPECT_EQ(bitmap.dwHeight, 8u);
        // The full frame ignores the region offsets.
        options.dwFullFrame = 1;
        ASSERT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
        EXPECT_EQ(bitmap.dwOffsetX, 0u);
        EXPECT_EQ(bitmap.dwOffsetY, 0u);
        EXPECT_EQ(bitmap.dwWidth, 64u);
    }
    camera->sal.handlers_set = 0;
}

TEST_F(KgBitmaps, RefusedRequests) {
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 36) << "no processed frame";
    tXMODE x = mode_of({"", 64, 0, 8, 8, 8, 1, 0, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20});
    x.dwRoiWidth = 16;
    x.dwRoiHeight = 4;
    process(x, 3);
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, nullptr, &options), 11);
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, nullptr), 11);
    ASSERT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
    // The copy includes the buffer pointer, so the later comparisons show that a refusal changes
    // neither the description nor the buffer it points to.
    const KVGETBITMAP before = bitmap;
    camera->filter.bits = 12;
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 11) << "12 bits";
    camera->filter.bits = 8;
    // The region starts at the frame's right edge: x = Horigin + the region's x.
    f_.mode.mode.Horigin = 48;
    // 48 + 16 = 64 equals the frame width, so no column is left for the region.
    f_.mode.dwRoiX = 16;
    ASSERT_EQ(update(f_), 0);
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 11);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    // The region is put back inside the frame so that the failed allocation is the only cause of
    // the next refusal.
    f_.mode.mode.Horigin = 0;
    f_.mode.dwRoiX = 0;
    ASSERT_EQ(update(f_), 0);
    ASSERT_EQ(kb_ProcessFrame(h, camera), 0);
    camera->filter.bits = 16;
    imaging_fail_next_allocations(1);
    EXPECT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 15) << "16 bits need a new buffer";
    imaging_fail_next_allocations(0);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
}

TEST_F(KgBitmaps, EachConverterRowGivesItsPixelSize) {
    struct Case {
        uint32_t grey;       // grey option
        uint32_t format;     // filter format: 0 grey, 1 colour, 3 mono
        // Matters only for colour without the grey option; grey and mono give one sample per pixel
        // whatever the form.
        int32_t bitmap_form; // 0 BGRA, 1 BGR, 2 planar
        uint32_t bytes8;     // bytes per pixel at 8 bits (16 bits: twice)
    } cases[] = {
        {1, 3, 0, 1}, // grey option, mono processed frame
        {1, 1, 0, 1}, // grey option, colour processed frame
        {0, 3, 0, 1}, // mono
        {0, 1, 2, 3}, // planar
        {0, 1, 1, 3}, // packed BGR
        {0, 1, 0, 4}, // BGRA
    };
    tXMODE x = mode_of({"", 64, 0, 8, 8, 8, 1, 0, 0, 1, 0, 1, 0, false, 0, 0, 1, 0, 64, 1 << 20});
    x.mode.kvMosaic = KVM_RGGB;
    for (const Case& c : cases) {
        for (int bits : {8, 16}) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << " bitmap " << c.bitmap_form << " grey "
                                            << c.grey << " bits " << bits);
            process(x, c.format);
            // Must follow process(), which sets the depth to 8.
            camera->filter.bits = bits;
            camera->iBitmapFormat = c.bitmap_form;
            options = {};
            options.dwGrey = c.grey;
            ASSERT_EQ(kg_RetrieveBitmapAdv(h, camera, &bitmap, &options), 0);
            EXPECT_EQ(bitmap.dwBytesPerPixel, c.bytes8 * static_cast<uint32_t>(bits) / 8);
        }
    }
}

} // namespace
