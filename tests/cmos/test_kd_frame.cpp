// kd frame assembly on fields made by hand: capacities and the header test, unpacking, the split merge with its
// gap rows, shading and column repair, the raw frame, and the refusals (lock, alternate mode, stale fields).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmos/kd.h"
#include "cmos/kf_busspeed.h"
#include "cmos/kd_stream.h"
#include "core/context.h"
#include "imaging/line_copy.h"
#include "platform/platform.h"
#include "sal/sal_fixture.h"
#include "sim/parts/kd_frame_source.h"

namespace saltest {
namespace {

using tqsim::KdFrameSource;

constexpr int64_t kRun = 7;

class KdMerge : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
        local_ = camera_local(h_);
        ASSERT_NE(local_, nullptr);
        local_->kd_run = kRun;
        local_->kd_taken = 0;
        local_->kd_transfers = 126;
        camera()->MinGap = 0;
        camera()->bEdgeRepair = 0;
        for (tXMODE& slot : camera()->XModeRing)
            slot.iSeq = -1;
        camera()->XModeRing[3].iSeq = 1;
    }
    void TearDown() override {
        free(frame_);
        local_->kd_run = 0;
        SalTest::TearDown();
    }
    // A field of W x H pixels of the source pattern in the packing the flags name; borders all nonzero, so the
    // frame is a straight copy unless a test says otherwise.
    FLD field(uint32_t w, uint32_t h, uint8_t flags, uint64_t frame = 0) {
        FLD f{};
        f.flags = flags;
        f.frameNumber = static_cast<int32_t>(frame);
        f.mode.dwOutWidth = w;
        f.mode.dwOutLines = h;
        f.mode.dwKfColCount = w;
        KBMODE& m = f.mode.mode;
        m.dwFields = 1;
        m.effSkpX = m.effSkpY = 1;
        m.HgapL = m.HgapR = m.VgapT = m.VgapB = 1;
        m.dwCx = w;
        if ((flags & 0x0F) == 8 && !(flags & kKdGrouped)) m.dwRDO = kKdRdo8Bit;
        payload_ = KdFrameSource::payload(frame, w, h, flags, nullptr);
        payload_.resize(payload_.size() + 256);
        f.altData = payload_.data();
        KdFieldExtra& e = kd_extra(f);
        e.run = kRun;
        e.transfer = 0;
        if (flags & kKdGrouped) {
            unpack_.assign(kd_unpacked_bytes(f) + kKdFieldSpare, 0xEE);
            e.unpack = unpack_.data();
            e.unpack_bytes = unpack_.size();
        }
        return f;
    }
    uint16_t pixel(uint32_t x, uint32_t y) const {
        const auto* row = frame_->data + static_cast<size_t>(y) * frame_->pitch / 2;
        return x % 2 == 0 ? row[x / 2] : row[frame_->pitch / 4 + x / 2];
    }
    // Row y of the frame as W pixels.
    std::vector<uint16_t> row(uint32_t y, uint32_t w) const {
        std::vector<uint16_t> r(w);
        for (uint32_t x = 0; x < w; ++x)
            r[x] = pixel(x, y);
        return r;
    }
    static std::vector<uint16_t> line(uint64_t frame, uint32_t y, uint32_t w, int bits) {
        std::vector<uint16_t> r(w);
        for (uint32_t x = 0; x < w; ++x)
            r[x] = static_cast<uint16_t>(KdFrameSource::pattern(frame, x, y) & ((1u << bits) - 1));
        return r;
    }

    CameraLocal* local_ = nullptr;
    tFLW* frame_ = nullptr;
    std::vector<uint8_t> payload_, unpack_;
};

TEST_F(KdMerge, CapacityByDepthPackingAndReadout) {
    struct Case {
        uint32_t w, h;
        uint8_t flags;
        uint32_t rdo;
        uint64_t capacity;
    } cases[] = {
        {1024, 2, 0x1C, 0, 3072},            // 12 bits grouped: x 3/4
        {1024, 2, 0x1A, 0, 2560},            // 10 bits grouped: x 5/8
        {1024, 2, 0x1E, 0, 3584},            // 14 bits grouped: x 7/8
        {1024, 2, 0x0C, 0, 4096},            // 12 bits in 16-bit words
        {1024, 2, 0x18, 0, 4096},            // 8 bits grouped: unchanged
        {1024, 2, 0x08, kKdRdo8Bit, 2048},   // an 8-bit readout mode: W x H
        {65536, 65536, 0x0C, 0, 1ull << 33}, // no 32-bit wrap
    };
    for (const Case& c : cases) {
        FLD f{};
        f.flags = c.flags;
        f.mode.dwOutWidth = c.w;
        f.mode.dwOutLines = c.h;
        f.mode.mode.dwRDO = c.rdo;
        EXPECT_EQ(kd_capacity(f), c.capacity) << std::hex << int{c.flags};
    }
}

TEST(KdBusSpeed, ThroughputIn64BitArithmetic) {
    struct Case {
        uint64_t transfers, bytes;
        uint32_t ms, mbits;
    } cases[] = {
        {100, 1 << 20, 250, 100u * 1048576 * 8 / 250000}, // 3355, rounded down
        {1000, 1 << 20, 1000, 8388},                      // 1000 MiB: a 32-bit product of bytes and bits wraps
        {5, 1 << 20, 0, 0},                               // no time yet
    };
    for (const Case& c : cases)
        EXPECT_EQ(kf_throughput(c.transfers, 1, c.bytes, c.ms), c.mbits) << c.transfers;
}

TEST_F(KdMerge, HeaderTestNeedsDepthFrameSlotAndMark) {
    struct Case {
        uint8_t flags;
        int32_t frame;
        uint8_t slot;
        uint16_t mark;
        int header;
    } cases[] = {
        {0x0C, 5, 3, 0xDEDA, 1},
        {0x0C, 5, 3, 0xBEBE, 1},
        {0x1A, 0, 3, 0xBABA, 1},
        {0x0C, 0, 3, 0xBEDA, 1},
        {0x10, 5, 3, 0xDEDA, 0},                                 // bits per pixel 0
        {0x0C, static_cast<int32_t>(0x80000001u), 3, 0xDEDA, 0}, // frame number with bit 31
        {0x0C, 5, 4, 0xDEDA, 0},                                 // slot 4 holds no applied request
        {0x0C, 5, 3, 0x1234, 0},
    };
    for (const Case& c : cases) {
        IH ih{0x30000, 0, c.flags, c.slot, c.mark, c.frame};
        EXPECT_EQ(kd_IsNormalPH(h_, camera(), &ih), c.header) << std::hex << c.mark << " " << c.frame;
    }
}

TEST_F(KdMerge, FieldStartCopiesTheSlotAndKeepsReplacedUnpackBuffers) {
    camera()->XModeRing[3].dwOutWidth = 64;
    camera()->XModeRing[3].dwOutLines = 4;
    FLD* slot = nullptr;
    IH ih{0x50007, 1234567, 0x1C, 3, 0xDEDA, 9};
    ASSERT_EQ(kd_CheckFieldBuffer(camera(), slot, &ih), 0);
    EXPECT_EQ(slot->frameNumber, 9);
    EXPECT_EQ(slot->flags, 0x1Cu);
    EXPECT_EQ(slot->dwInputLevels, 5u);
    EXPECT_DOUBLE_EQ(slot->timestamp, 1234567.0);
    EXPECT_EQ(slot->mode.dwOutWidth, 64u);
    uint8_t* first = kd_extra(*slot).unpack;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kd_extra(*slot).unpack_bytes, 64u * 4 * 2 + 128);
    // A larger mode gets a new buffer; the old one waits for the worker's end (the consumer may hold it).
    camera()->XModeRing[3].dwOutLines = 8;
    ASSERT_EQ(kd_CheckFieldBuffer(camera(), slot, &ih), 0);
    EXPECT_NE(kd_extra(*slot).unpack, first);
    EXPECT_NE(local_->kd_retired, nullptr);
    // The end of the stream frees both.
    local_->ring = &slot;
    local_->ring_slots = 1;
    kd_release_stream(h_, camera());
    EXPECT_EQ(kd_extra(*slot).unpack, nullptr);
    EXPECT_EQ(local_->kd_retired, nullptr);
    local_->ring = nullptr;
    local_->ring_slots = 0;
    free(slot);
}

TEST_F(KdMerge, GroupedDepthsUnpackToTheSourcePixels) {
    for (uint8_t flags : {0x1A, 0x1C, 0x1E}) {
        FLD f = field(1024, 2, flags);
        ASSERT_EQ(UnpackDataGrouped(&f), 0);
        const int bits = flags & 0x0F;
        std::vector<uint16_t> got(2048);
        std::memcpy(got.data(), unpack_.data(), 4096);
        std::vector<uint16_t> want = line(0, 0, 1024, bits), second = line(0, 1, 1024, bits);
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(got, want) << bits;
        EXPECT_EQ(unpack_[4096], 0xEE) << "nothing written past W x H x 2";
    }
}

TEST_F(KdMerge, GroupedDepthNineIsRefusedAndTheRecordLeftAlone) {
    FLD good = field(64, 4, 0x1C);
    ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &good), 0);
    const int32_t before = frame_->frameWord;
    FLD bad = field(64, 4, 0x19, 5);
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &bad), KV_ERR_INVALID_ARG);
    EXPECT_EQ(frame_->frameWord, before);
    EXPECT_EQ(row(1, 64), line(0, 1, 64, 12));
}

TEST_F(KdMerge, StraightCopyWhenEveryGapIsSet) {
    for (uint8_t flags : {0x0C, 0x1A, 0x08}) {
        FLD f = field(1000, 6, flags, 3);
        f.mode.mode.Htotal = 1280; // the mode's, of which the camera sent a window
        f.mode.mode.Vtotal = 1027;
        ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0) << int{flags};
        EXPECT_EQ(frame_->pitch, 2048u) << "2000 bytes rounded up to 128";
        const KBMODE& held = frame_->fields[frame_->currentField].mode.mode;
        EXPECT_EQ(held.Htotal, 1000) << "the record's lines are the window's";
        EXPECT_EQ(held.Vtotal, 6) << "and so is their count";
        const int bits = flags & 0x0F;
        for (uint32_t y = 0; y < 6; ++y)
            EXPECT_EQ(row(y, 1000), line(3, y, 1000, bits)) << int{flags} << " row " << y;
        EXPECT_EQ(camera()->bLinearLayout, 0);
        EXPECT_EQ(frame_->frameWord, 3);
    }
}

TEST_F(KdMerge, FieldIndexFollowsFieldsPerFrame) {
    const uint32_t want[] = {0, 1, 2, 2};
    for (uint32_t n = 0; n < 4; ++n) {
        FLD f = field(64, 2, 0x0C, n);
        f.mode.mode.dwFields = 4;
        ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
        EXPECT_EQ(frame_->currentField, static_cast<int32_t>(want[n]));
        EXPECT_EQ(frame_->fields[want[n]].frameNumber, static_cast<int32_t>(n));
    }
}

TEST_F(KdMerge, GapRowsWithAndWithoutEdgeRepair) {
    // Top gap after two black rows, image from row 4: rows 2 and 3 take the lines placed at 4 and 5 (or zeros).
    for (int repair : {0, 1}) {
        camera()->MinGap = 2;
        camera()->bEdgeRepair = repair;
        FLD f = field(64, 10, 0x0C);
        KBMODE& m = f.mode.mode;
        m.VblackT = 2;
        m.VgapT = 0;
        m.Vorigin = 4;
        ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
        const std::vector<uint16_t> zeros(64, 0);
        EXPECT_EQ(row(0, 64), line(0, 0, 64, 12));
        EXPECT_EQ(row(1, 64), line(0, 1, 64, 12));
        EXPECT_EQ(row(2, 64), repair ? line(0, 2, 64, 12) : zeros);
        EXPECT_EQ(row(3, 64), repair ? line(0, 3, 64, 12) : zeros);
        for (uint32_t y = 4; y < 10; ++y)
            EXPECT_EQ(row(y, 64), line(0, y - 2, 64, 12)) << y;
        free(frame_);
        frame_ = nullptr;
    }
    // Bottom gap after the image: rows H and H + 1 take the last two lines (or zeros).
    for (int repair : {0, 1}) {
        camera()->MinGap = 2;
        camera()->bEdgeRepair = repair;
        FLD f = field(64, 6, 0x0C);
        f.mode.mode.VgapB = 0;
        ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
        const std::vector<uint16_t> zeros(64, 0);
        for (uint32_t y = 0; y < 6; ++y)
            EXPECT_EQ(row(y, 64), line(0, y, 64, 12)) << y;
        EXPECT_EQ(row(6, 64), repair ? line(0, 4, 64, 12) : zeros);
        EXPECT_EQ(row(7, 64), repair ? line(0, 5, 64, 12) : zeros);
        free(frame_);
        frame_ = nullptr;
    }
}

TEST_F(KdMerge, LargeGapWithSmallOriginStaysInsideTheRecord) {
    // MinGap 4 above Vorigin 1: the fill row m + G of the first line lies past the H + 2 rows (ASan sees a
    // write there).
    camera()->MinGap = 4;
    camera()->bEdgeRepair = 1;
    FLD f = field(1024, 4, 0x0C);
    KBMODE& m = f.mode.mode;
    m.VblackT = 0;
    m.VgapT = 0;
    m.Vorigin = 1;
    m.VgapB = 0;
    ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
    EXPECT_EQ(row(0, 1024), line(0, 0, 1024, 12));
    EXPECT_EQ(row(4, 1024), line(0, 0, 1024, 12));
}

TEST_F(KdMerge, ColumnRepairAtBothEdges) {
    camera()->bEdgeRepair = 1;
    FLD f = field(64, 2, 0x0C);
    KBMODE& m = f.mode.mode;
    m.HgapL = m.HgapR = 0;
    m.Horigin = 4; // c1 = 2: columns 2, 3 from 4, 5
    m.dwCx = 56;   // c2 = 30: columns 60, 61 from 58, 59
    ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
    std::vector<uint16_t> want = line(0, 1, 64, 12);
    want[2] = want[4];
    want[3] = want[5];
    want[60] = want[58];
    want[61] = want[59];
    EXPECT_EQ(row(1, 64), want);
}

TEST_F(KdMerge, ZeroBorderRepairKeepsColumnOneAndTheNextRow) {
    // c2 = dwCx / 2 lies past the half-row at full width, and rows further with a narrower window.
    camera()->bEdgeRepair = 1;
    for (uint32_t w : {64u, 16u}) {
        FLD f = field(w, 4, 0x0C);
        KBMODE& m = f.mode.mode;
        m.HgapL = m.HgapR = 0;
        m.Horigin = 0;
        m.dwCx = w == 64 ? 64 : 256;
        ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
        for (uint32_t y = 0; y < 4; ++y)
            EXPECT_EQ(row(y, w), line(0, y, w, 12)) << w << " row " << y;
        free(frame_);
        frame_ = nullptr;
    }
}

TEST_F(KdMerge, ShadingCorrectsEveryWrittenRowGapRowsToo) {
    camera()->MinGap = 2;
    camera()->bEdgeRepair = 1;
    FLD f = field(64, 6, 0x0C);
    f.mode.mode.VgapB = 0;
    ASSERT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
    const uint32_t pitch = frame_->pitch, lines = 8;
    std::vector<uint8_t> plain(reinterpret_cast<uint8_t*>(frame_->data),
                               reinterpret_cast<uint8_t*>(frame_->data) + size_t{pitch} * lines);
    std::vector<int16_t> offsets(size_t{pitch} / 2 * lines), gains(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = static_cast<int16_t>(i % 7);
        gains[i] = static_cast<int16_t>(12000 + i % 5000);
    }
    FLD again = field(64, 6, 0x0C);
    again.mode.mode.VgapB = 0;
    ASSERT_EQ(kd_UpdateFrameBufferShading(camera(), frame_, &again, offsets.data(), gains.data()), 0);
    for (uint32_t y = 0; y < lines; ++y) {
        std::vector<uint8_t> want(plain.begin() + y * pitch, plain.begin() + (y + 1) * pitch);
        xmmcpyColorShading(want.data(), offsets.data() + y * pitch / 2, gains.data() + y * pitch / 2,
                           static_cast<int>(pitch));
        EXPECT_EQ(0, std::memcmp(want.data(), reinterpret_cast<uint8_t*>(frame_->data) + y * pitch, pitch)) << y;
    }
    EXPECT_EQ(kd_UpdateFrameBufferShading(camera(), frame_, &again, nullptr, gains.data()), KV_ERR_INVALID_ARG);
}

TEST_F(KdMerge, AlternateModeIsRefusedWithoutKeepingTheLock) {
    FLD alt = field(64, 2, 0x0C);
    alt.mode.mode.dwRDO = kKdRdoAlternate;
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &alt), KV_ERR_RAW_FRAME);
    EXPECT_EQ(kd_UpdateFrameBufferShading(camera(), frame_, &alt, reinterpret_cast<int16_t*>(payload_.data()),
                                          reinterpret_cast<int16_t*>(payload_.data())),
              KV_ERR_RAW_FRAME);
    EXPECT_EQ(camera()->dwFrameLock & 4u, 0u);
    FLD next = field(64, 2, 0x0C);
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &next), 0);
}

TEST_F(KdMerge, FrameLockHeldElsewhereAnswersTimeOut) {
    FLD f = field(64, 2, 0x0C);
    ASSERT_NE(Lock(camera()->dwFrameLock, 2, 0), 0);
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), KV_ERR_TIMEOUT);
    EXPECT_EQ(kd_UpdateBayerFrameBuffer(camera(), frame_, &f), KV_ERR_TIMEOUT);
    EXPECT_EQ(frame_, nullptr);
    unLock(camera()->dwFrameLock, 2);
}

// A raw frame's lines are the sensor's. Samples in the transfer buffers are copied into the record, which keeps
// them when the transport writes those buffers again; unpacked ones stay in the field's unpack buffer, which only
// a merge writes.
TEST_F(KdMerge, RawFrameKeepsTheFieldsSamplesWithTheSensorLine) {
    struct Case {
        uint8_t flags;
        uint32_t rdo, columns, skip, pitch;
    } cases[] = {
        {0x0C, 0, 128, 2, 128},
        {0x08, kKdRdo8Bit, 128, 2, 64},
        {0x1C, 0, 128, 1, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        FLD f = field(64, 2, c.flags);
        f.mode.mode.dwRDO = c.rdo;
        f.mode.dwKfColCount = c.columns;
        f.mode.mode.effSkpX = c.skip;
        f.mode.mode.Htotal = 1280; // the mode's, of which the camera sent a window
        f.mode.mode.Vtotal = 1024;
        ASSERT_EQ(kd_UpdateBayerFrameBuffer(camera(), frame_, &f), 0);
        EXPECT_EQ(frame_->pitch, c.pitch);
        const KBMODE& held = frame_->fields[frame_->currentField].mode.mode;
        EXPECT_EQ(held.Htotal, static_cast<int32_t>(c.columns / c.skip)) << "the line the record describes";
        EXPECT_EQ(held.Vtotal, 2) << "the field's lines";
        EXPECT_EQ(camera()->bLinearLayout, 1);
        if (c.flags & kKdGrouped) {
            EXPECT_EQ(frame_->capacity, 5232);
            EXPECT_EQ(static_cast<void*>(frame_->data), static_cast<void*>(unpack_.data()));
            continue;
        }
        const size_t bytes = kd_capacity(f);
        const std::vector<uint8_t> sent(payload_.begin(), payload_.begin() + static_cast<std::ptrdiff_t>(bytes));
        std::fill(payload_.begin(), payload_.end(), 0x5A); // the transport's next frames
        EXPECT_EQ(std::memcmp(frame_->data, sent.data(), bytes), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame_->data) % 128, 0u);
    }
}

TEST_F(KdMerge, FieldsOfAnotherRunOrReusedTransfersAnswerNoFrame) {
    FLD f = field(64, 2, 0x0C);
    kd_extra(f).run = kRun + 1;
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), KV_ERR_NO_FRAME);
    kd_extra(f).run = kRun;
    kd_extra(f).transfer = 10;
    local_->kd_taken = 10 + 124;
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), 0);
    local_->kd_taken = 10 + 125; // the transfer in flight now writes into the field's first buffer
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), KV_ERR_NO_FRAME);
    EXPECT_EQ(kd_UpdateBayerFrameBuffer(camera(), frame_, &f), KV_ERR_NO_FRAME);
    local_->kd_run = 0;
    local_->kd_taken = 0;
    EXPECT_EQ(kd_UpdateFrameBuffer(camera(), frame_, &f), KV_ERR_NO_FRAME);
}

} // namespace
} // namespace saltest
