// The kg worker on a simulated USB 3.0 camera whose stream endpoint sends link blocks: fields of each tap mode
// become frames equal to the image, the fault scripts lose at most their own block, a taken field keeps its block
// while the transport goes on, an unplug ends the worker and a stop during an update frees everything.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "ccd2/kg_stream.h"
#include "cmos/kd_stream_fixture.h"
#include "sim/parts/kg_block_source.h"

namespace saltest {
namespace {

using tqsim::KgBlockGeometry;
using tqsim::KgBlockSource;

constexpr uint8_t kSlot = 5;

class KgStream : public KdStreamTest {
  protected:
    // The camera streams link blocks of `g` through the kg worker and frame update.
    void open_kg(const KgBlockGeometry& g) {
        open_kd2c();
        if (HasFatalFailure()) return;
        CameraFtbl& t = *family_table(h_);
        t.WorkerThread = kg_WorkerThread;
        t.UpdateFrameBuffer = kg_UpdateFrameBuffer;
        t.RetrieveBitmapAdv = kg_RetrieveBitmapAdv;
        camera()->MinGap = 0;
        camera()->bEdgeRepair = 0;
        slot(g);
        kg_ = std::make_shared<KgBlockSource>();
        kg_->set_geometry(g);
        sim_->set_image_source(kg_);
    }

  public:
    // The mode ring slot a geometry names: its lines in one field, no gap rows.
    void slot(const KgBlockGeometry& g) {
        tXMODE& x = camera()->XModeRing[g.slot];
        x = tXMODE{};
        x.iSeq = 1;
        KBMODE& m = x.mode;
        m.Htotal = static_cast<int32_t>(g.htotal);
        m.Vtotal = static_cast<int32_t>(g.lines);
        m.dwFields = 1;
        m.VgapT = m.VgapB = 1;
        m.HW_BinX = 1;
        m.swBinX = m.swBinY = 1;
        m.dwCx = g.htotal;
        m.CH_REV = g.taps == 4 ? kKgFourTap : g.taps == 2 ? kKgTwoTap : 0;
        x.dwOutLines = x.dwTotalLines = x.dwFieldLines = g.lines;
        x.dwOutWidth = x.dwRoiWidth = g.htotal;
        x.dwRoiHeight = g.lines;
        x.dwEffBitDepth = 12;
    }

  protected:
    ::testing::AssertionResult frame_is_image(const KgBlockGeometry& g) {
        const tFLW* f = frame();
        if (!f) return ::testing::AssertionFailure() << "no frame";
        for (uint32_t y = 0; y < g.lines; ++y) {
            const uint16_t* row = f->data + static_cast<size_t>(y) * f->pitch / 2;
            for (uint32_t x = 0; x < g.htotal; ++x) {
                const uint16_t got = x % 2 == 0 ? row[x / 2] : row[f->pitch / 4 + x / 2];
                const uint16_t want = KgBlockSource::pattern(static_cast<uint64_t>(f->frameWord), x, y);
                if (got != want)
                    return ::testing::AssertionFailure() << "frame " << f->frameWord << " pixel (" << x << ", " << y
                                                         << ") is " << got << ", not " << want;
            }
        }
        return ::testing::AssertionSuccess();
    }
    std::shared_ptr<KgBlockSource> kg_;
};

TEST_F(KgStream, EachTapModeDeliversFramesEqualToTheImage) {
    for (int taps : {1, 2, 4}) {
        SCOPED_TRACE(taps);
        // 256 x 64 x 2 + 80 bytes: nine transfers of 4 KiB, so the fields wrap the 126 transfers.
        const KgBlockGeometry g{256, 64, taps, kSlot, 0};
        open_kg(g);
        kg_->limit_blocks(1);
        start(4);
        for (int i = 0; i < 20; ++i) {
            FLD* f = next();
            ASSERT_NE(f, nullptr) << i;
            ASSERT_EQ(f->frameNumber, i);
            // The next block is sent once this one is merged: nothing is reused meanwhile.
            ASSERT_EQ(kvUpdateFrame(h_, f), 0) << i;
            ASSERT_TRUE(frame_is_image(g)) << i;
            kg_->limit_blocks(static_cast<uint64_t>(i) + 2);
            tqsim::kick();
        }
        camera()->filter.format = 3;
        camera()->ceBlack = 0;
        camera()->ceWhite = 4095;
        ASSERT_EQ(kvProcessFrame(h_), 0);
        for (int bits : {8, 16}) {
            camera()->filter.bits = bits;
            KVGETBITMAP bitmap{};
            KVGETBITMAPOPT options{};
            options.dwFullFrame = 1;
            ASSERT_EQ(kvRetrieveBitmapAdv(h_, &bitmap, &options), 0);
            EXPECT_EQ(bitmap.dwWidth, 256u);
            EXPECT_EQ(bitmap.dwHeight, 64u);
            EXPECT_EQ(bitmap.dwBytesPerPixel, static_cast<uint32_t>(bits / 8));
            kvFreeBitmap(h_, &bitmap.pData);
        }
        EXPECT_EQ(kvStopAcquisition(h_), 0);
        kvUninitialize(h_);
        h_ = nullptr;
        tqsim::unplug(dev_);
    }
}

struct Script {
    const char* name;
    void (*fault)(KgBlockSource& source, KgStream& test);
    std::vector<int32_t> numbers; // frame numbers of the first fields delivered
};

class KgStreamFaults : public KgStream, public ::testing::WithParamInterface<Script> {};

TEST_P(KgStreamFaults, LaterBlocksStillArrive) {
    const KgBlockGeometry g{256, 64, 1, kSlot, 0};
    open_kg(g);
    ASSERT_EQ(kvSetNumberFieldBuffers(h_, 16), 0);
    GetParam().fault(*kg_, *this);
    kg_->limit_blocks(6);
    start(4);
    const std::vector<int32_t> want = GetParam().numbers;
    for (size_t i = 0; i < want.size(); ++i) {
        FLD* f = next();
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->frameNumber, want[i]) << i;
        if (f->frameNumber != 1) { // the faulty block's pixels may differ
            ASSERT_EQ(kvUpdateFrame(h_, f), 0);
            EXPECT_TRUE(frame_is_image(g));
        }
    }
}

// Transfers of 4 KiB. A block of 7 x 287 samples ends 2 bytes short of its transfer; 6 x 335 exactly at it.
const Script kScripts[] = {
    {"no trailer", [](KgBlockSource& s, KgStream&) { s.drop_trailer(1); }, {0, 1, 2, 3}},
    {"repeated leader id", [](KgBlockSource& s, KgStream&) { s.repeat_leader(1); }, {0, 1, 2, 3}},
    {"data before a leader", [](KgBlockSource& s, KgStream&) { s.data_before(1); }, {0, 1, 2, 3}},
    {"slot of an unused ring entry",
     [](KgBlockSource& s, KgStream&) {
         s.set_block_geometry(1, {256, 64, 1, 9, 0});
     },
     {0, 2, 3, 4}},
    {"short transfer mid-block", [](KgBlockSource& s, KgStream&) { s.cut_transfer(1, 2, 100); }, {0, 2, 3, 4}},
    {"payload ending 2 bytes before its transfer's end",
     [](KgBlockSource& s, KgStream& t) {
         t.slot({7, 287, 1, 6, 0});
         s.set_block_geometry(1, {7, 287, 1, 6, 0});
     },
     {0, 1, 2, 3}},
    {"payload ending at its transfer's end",
     [](KgBlockSource& s, KgStream& t) {
         t.slot({6, 335, 1, 6, 0});
         s.set_block_geometry(1, {6, 335, 1, 6, 0});
     },
     {0, 1, 2, 3}},
    {"block longer than the untouched transfers",
     [](KgBlockSource& s, KgStream& t) {
         t.slot({512, 520, 1, 7, 0});
         s.set_block_geometry(1, {512, 520, 1, 7, 0});
     },
     {0, 2, 3, 4}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, KgStreamFaults, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

TEST_F(KgStream, UnplugEndsTheWorker) {
    open_kg({256, 64, 1, kSlot, 0});
    ASSERT_EQ(kvSetNumberFieldBuffers(h_, 16), 0);
    kg_->limit_blocks(4);
    start(4);
    ASSERT_EQ(numbers(3).size(), 3u);
    tqsim::unplug(dev_);
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(camera()->bAcquisitionRunning).load() == 0; }));
    EXPECT_EQ(kvStopAcquisition(h_), KV_ERR_INVALID_HANDLE);
    kvUninitialize(h_);
    h_ = nullptr;
}

// A field taken and not yet merged keeps its block while the transport reuses the transfers it lay in (it is
// copied out first): its merge is its own image, never one of two blocks.
TEST_F(KgStream, ATakenFieldKeepsItsBlockUntilItIsMerged) {
    const KgBlockGeometry g{256, 64, 4, kSlot, 0};
    open_kg(g);
    kg_->limit_blocks(1);
    start(4);
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->frameNumber, 0);
    // Nine transfers a block: twenty more blocks go past all 126 transfers.
    kg_->limit_blocks(21);
    tqsim::kick();
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<int64_t>(camera_local(h_)->kd_taken).load() >= 20 * 9; }, 30));
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    EXPECT_EQ(frame()->frameWord, 0);
    EXPECT_TRUE(frame_is_image(g));
}

TEST_F(KgStream, StopWhileAnotherThreadUpdates) {
    open_kg({256, 64, 4, kSlot, 0});
    kg_->limit_blocks(60);
    start(4);
    std::atomic<int> merges{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done) {
            if (kvWaitForField(h_, 50) != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(h_, &f) != 0 || !f) continue;
            if (kvUpdateFrame(h_, f) == 0) ++merges;
        }
    });
    ASSERT_TRUE(eventually([&] { return merges.load() >= 3; }, 30));
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    done = true;
    consumer.join();
}

} // namespace
} // namespace saltest
