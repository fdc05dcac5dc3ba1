// The kd worker over the simulated KD2C: fields in order with the source's pixels, stamps and input lines, the
// ring-full rules, dropped and repeated frames, the end marker on a transfer boundary, a taken field kept while
// the transport reuses its transfers, a mode change and a stop while the consumer merges, the bus speed, and the kv
// calls end to end, and a stop while a raw copy of a grouped frame reads its unpack buffer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmos/kd.h"
#include "cmos/kd_stream_fixture.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "sim/core/tqsim.h"
#include "transport/usb30.h"

namespace saltest {
namespace {

int64_t taken(_DEVICE* h) {
    return std::atomic_ref<int64_t>(camera_local(h)->kd_taken).load();
}

TEST_F(KdStreamTest, FramesArriveInOrderWithTheSourcePixelsAtEachDepth) {
    open_kd2c();
    // The sensor layer packs 10-bit data only; 12 and 14 bits grouped come from the source's own flags.
    struct Case {
        uint32_t out_bits;
        bool packed;
        uint8_t code;  // FPGA 8's pixel code
        uint8_t flags; // the frames' header flags instead, when not 0
        int bits;      // the depth the pixels carry
    } cases[] = {
        {12, false, 0x0C, 0, 12}, {10, true, 0x1A, 0, 10}, {12, false, 0x0C, 0x1C, 12}, {12, false, 0x0C, 0x1E, 14}};
    for (const Case& c : cases) {
        mode(0, c.out_bits, c.packed, 256, 64);
        ASSERT_EQ(sim_->fpga_register(8) & 0x1F, c.code);
        const uint64_t first = source_->frames_started();
        for (uint64_t k = 0; c.flags && k < 3; ++k)
            source_->set_flags(first + k, c.flags);
        source_->limit_frames(first + 3);
        tqsim::kick();
        start();
        int32_t previous = -1;
        for (int i = 0; i < 3; ++i) {
            FLD* f = next();
            ASSERT_NE(f, nullptr) << c.bits;
            if (previous >= 0) {
                EXPECT_EQ(f->frameNumber, previous + 1);
            }
            previous = f->frameNumber;
            ASSERT_EQ(kvUpdateFrame(h_, f), 0);
            EXPECT_TRUE(frame_is_pattern(c.bits));
            EXPECT_EQ(kvIsBufferOK(h_), 1);
        }
        EXPECT_EQ(kvStopAcquisition(h_), 0);
    }
}

TEST_F(KdStreamTest, EightBitReadoutMergesItsBytes) {
    open_kd2c();
    mode(2, 8, false, 128, 32);
    ASSERT_EQ(sim_->fpga_register(8) & 0x1F, 8);
    source_->limit_frames(2);
    start();
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kd_capacity(*f), 128u * 32);
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    EXPECT_TRUE(frame_is_pattern(8));
}

TEST_F(KdStreamTest, StampAndInputLinesReachTheFieldTheGpioAndTheTimestamp) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    sim_->set_input_line(true);
    source_->limit_frames(1);
    const uint64_t before = tqsim::now_us();
    start();
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    const uint64_t after = tqsim::now_us();
    EXPECT_EQ(f->dwInputLevels, 1u);
    EXPECT_GE(f->timestamp, static_cast<double>(static_cast<uint32_t>(before)));
    EXPECT_LE(f->timestamp, static_cast<double>(static_cast<uint32_t>(after)));
    const auto stamp = static_cast<uint32_t>(f->timestamp);
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    uint32_t level = 7;
    ASSERT_EQ(kvGetGPIO(h_, 0xFFFFFFFFu, nullptr, &level), 0);
    EXPECT_EQ(level, 1u);
    uint32_t seconds = 0, microseconds = 0;
    ASSERT_EQ(kvGetTimestamp(h_, &seconds, &microseconds), 0);
    EXPECT_EQ(seconds, stamp / 1000000);
    EXPECT_EQ(microseconds, stamp % 1000000);
    // The black level is the sensor layer's: 0 by default.
    uint32_t black = 7;
    ASSERT_EQ(kvGetBlackLevel(h_, &black), 0);
    EXPECT_EQ(black, 0u);
}

TEST_F(KdStreamTest, BlackLevelComesFromTheSensorDriver) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    sensors().DarkSideInfo = [](_DEVICE*, _CAMERA*, tFLW* frame) {
        frame->blackLevel = 42.0;
        return 0;
    };
    source_->limit_frames(1);
    start();
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    uint32_t black = 0;
    ASSERT_EQ(kvGetBlackLevel(h_, &black), 0);
    EXPECT_EQ(black, 42u);
}

TEST_F(KdStreamTest, RingOfFourDropsTheOldestOrKeepsOnlyTheNewest) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    struct Case {
        uint32_t keep_newest;
        std::vector<int32_t> readable; // relative to the first frame
    } cases[] = {{0, {1, 2, 3}}, {1, {3}}};
    for (const Case& c : cases) {
        kd_sal(camera()).dwKeepNewest = c.keep_newest;
        const auto first = static_cast<int32_t>(source_->frames_started());
        source_->limit_frames(first + 4);
        tqsim::kick();
        start();
        // The fourth frame makes w meet r.
        ASSERT_TRUE(eventually([&] {
            MutexGuard ring(camera_local(h_)->field_ring_mutex, INFINITE);
            return camera()->dwRingRead != 0;
        }));
        std::vector<int32_t> got;
        FLD* f = nullptr;
        while (kvAcquireField(h_, &f) == 0 && f)
            got.push_back(f->frameNumber - first);
        EXPECT_EQ(got, c.readable) << "keep newest " << c.keep_newest;
        EXPECT_EQ(kvStopAcquisition(h_), 0);
    }
}

TEST_F(KdStreamTest, RepeatedHeaderMissingMarkerAndRefusedFrames) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    // Frame 1 comes twice (same frame and slot): taken once. Frame 3 lacks its end marker: it stays open and
    // the next header starts frame 4.
    // Sent in two rounds of at most three fields, so that a consumer slowed by a loaded machine never lets the
    // ring drop its oldest field.
    source_->repeat_frame(1);
    source_->drop_marker(3);
    source_->limit_frames(2);
    start();
    EXPECT_EQ(numbers(2), (std::vector<int32_t>{0, 1}));
    source_->limit_frames(6);
    tqsim::kick();
    EXPECT_EQ(numbers(3), (std::vector<int32_t>{2, 4, 5}));
    EXPECT_EQ(kvStopAcquisition(h_), 0);

    // The sensor driver refuses the second frame: slot w is filled again.
    static std::atomic<int> calls{0};
    calls = 0;
    sensors().PreProcess = [](_DEVICE*, _CAMERA*) { return ++calls == 2 ? 0 : 1; };
    const auto first = static_cast<int32_t>(source_->frames_started());
    source_->limit_frames(first + 3);
    tqsim::kick();
    start();
    EXPECT_EQ(numbers(2), (std::vector<int32_t>{first, first + 2}));
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    sensors().PreProcess = nullptr;
}

TEST_F(KdStreamTest, PayloadEndingOnATransferBoundaryTakesTheMarkerFromTheNextTransfer) {
    open_kd2c();
    // 516 x 254 x 2 + 16 bytes = two transfers of 128 packets: the marker comes alone in a third.
    mode(1, 12, false, 516, 254);
    source_->limit_frames(3);
    start();
    int32_t previous = -1;
    for (int i = 0; i < 3; ++i) {
        FLD* f = next();
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(kd_capacity(*f) + 16, 2u * 128 * 1024);
        EXPECT_EQ(f->frameNumber, previous + 1);
        previous = f->frameNumber;
        ASSERT_EQ(kvUpdateFrame(h_, f), 0);
        EXPECT_TRUE(frame_is_pattern(12));
    }
}

TEST_F(KdStreamTest, FramesWrappingTheTransferRingContinueInTheOverflowArea) {
    open_kd2c();
    // 1024 x 500 x 2 + 18 bytes: eight transfers of 128 KiB, so the sixteenth frame runs past slot 125.
    mode(1, 12, false, 1024, 500);
    source_->limit_frames(1);
    start();
    for (int i = 0; i < 18; ++i) {
        FLD* f = next();
        ASSERT_NE(f, nullptr) << i;
        ASSERT_EQ(f->frameNumber, i);
        // The next frame is sent once this one is merged: nothing is reused meanwhile.
        ASSERT_EQ(kvUpdateFrame(h_, f), 0) << i;
        EXPECT_TRUE(frame_is_pattern(12)) << i;
        source_->limit_frames(static_cast<uint64_t>(i) + 2);
        tqsim::kick();
    }
}

TEST_F(KdStreamTest, FrameLargerThanTheRoomToTheOverflowEndIsSkipped) {
    tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial);
    config.super_speed = false; // 512-byte packets: an overflow area of 11.5 MB
    open_kd2c(config);
    // 4096 x 1536 x 2 bytes in 25 transfers of 512 KiB: the sixth frame's header lands in the ring's last
    // slot, where 16 + capacity + 2 bytes reach past the overflow area. Four fields keep the transport at its
    // 126 transfers (five frames and one more).
    mode(3, 12, false, 4096, 1536);
    ASSERT_EQ(kvSetNumberFieldBuffers(h_, 4), 0);
    // Sent in rounds of at most three fields, so that a consumer slowed by a loaded machine never lets the ring
    // of four drop its oldest; the source waits between rounds, so the frames still follow transfer on transfer.
    source_->limit_frames(3);
    start(1024);
    EXPECT_EQ(numbers(3), (std::vector<int32_t>{0, 1, 2}));
    source_->limit_frames(6);
    tqsim::kick();
    EXPECT_EQ(numbers(2), (std::vector<int32_t>{3, 4}));
    source_->limit_frames(8);
    tqsim::kick();
    EXPECT_EQ(numbers(2), (std::vector<int32_t>{6, 7}));
}

TEST_F(KdStreamTest, TransferErrorIsSurvivedAndAnUnplugEndsTheWorkerWithOne) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    // Room for every field, so that a slow consumer loses none.
    ASSERT_EQ(kvSetNumberFieldBuffers(h_, 16), 0);
    source_->limit_frames(8);
    tqsim::fail_transfers(dev_, 0x81, LIBUSB_TRANSFER_ERROR, 1, 2);
    start();
    const std::vector<int32_t> got = numbers(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    tqsim::unplug(dev_);
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(camera()->bAcquisitionRunning).load() == 0; }));
    EXPECT_EQ(kvStopAcquisition(h_), KV_ERR_INVALID_HANDLE);
    kvUninitialize(h_);
    h_ = nullptr;
}

TEST_F(KdStreamTest, NewModeEventOnceForTheNewestRequest) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    source_->limit_frames(2);
    start();
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(kvWaitForNewMode(h_, 0), 0);
    // Later frames of the same request leave it alone once it is reset.
    ResetEvent(camera_local(h_)->new_mode);
    source_->limit_frames(4);
    tqsim::kick();
    ASSERT_EQ(numbers(2).size(), 2u);
    EXPECT_EQ(kvWaitForNewMode(h_, 0), KV_ERR_TIMEOUT);
    // A new request: set again by its first frame. The frames allowed so far are made first, with the old slot.
    ASSERT_TRUE(eventually([&] { return source_->frames_started() == 4; }));
    mode(0, 12, false, 128, 32);
    EXPECT_EQ(kvWaitForNewMode(h_, 0), KV_ERR_TIMEOUT);
    source_->limit_frames(6);
    tqsim::kick();
    EXPECT_EQ(kvWaitForNewMode(h_, 5000), 0);
}

// A field taken and not yet merged keeps its pixels while the transport reuses its transfers (they are copied
// out first); a copy the consumer made itself does not, and its merge answers 36 rather than a frame of two
// exposures.
TEST_F(KdStreamTest, ATakenFieldKeepsItsPixelsUntilItIsMerged) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    source_->limit_frames(2);
    start();
    // The source waits: nothing is reused while the consumer merges.
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    EXPECT_TRUE(frame_is_pattern(12));
    // Taken, and merged after the ring has moved on by more than its 126 transfers.
    f = next();
    ASSERT_NE(f, nullptr);
    FLD own = *f;
    source_->limit_frames(400);
    tqsim::kick();
    ASSERT_TRUE(eventually([&] { return taken(h_) > kd_extra(own).transfer + 130; }));
    ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    EXPECT_EQ(frame()->frameWord, own.frameNumber);
    EXPECT_TRUE(frame_is_pattern(12));
    EXPECT_EQ(kvUpdateFrame(h_, &own), KV_ERR_NO_FRAME);
    // Free running: fields merged at once, or once the ring moved on by 70 or 140 transfers, are whole.
    source_->limit_frames(~uint64_t{0});
    tqsim::kick();
    for (int i = 0; i < 12; ++i) {
        f = next();
        ASSERT_NE(f, nullptr);
        const int64_t at = kd_extra(*f).transfer + (i % 3) * 70;
        ASSERT_TRUE(eventually([&] { return taken(h_) >= at; }));
        ASSERT_EQ(kvUpdateFrame(h_, f), 0) << i;
        EXPECT_TRUE(frame_is_pattern(12)) << i;
    }
}

TEST_F(KdStreamTest, LargerModeWhileTheConsumerHoldsAField) {
    open_kd2c();
    mode(0, 12, true, 256, 64);
    start();
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    FLD held = *f; // the consumer's own copy, merged after the slots got larger unpack buffers
    mode(1, 12, true, 1024, 512);
    const uint8_t slot = camera()->XModeCurrent.bySlot;
    for (int i = 0; i < 12; ++i) {
        f = next();
        ASSERT_NE(f, nullptr);
        if (f->mode.bySlot != slot) continue;
        const int rc = kvUpdateFrame(h_, f);
        EXPECT_TRUE(rc == 0 || rc == KV_ERR_NO_FRAME) << rc;
        if (rc == 0) {
            EXPECT_TRUE(frame_is_pattern(12));
        }
    }
    const int rc = kvUpdateFrame(h_, &held);
    EXPECT_TRUE(rc == 0 || rc == KV_ERR_NO_FRAME) << rc;
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    EXPECT_EQ(kvUpdateFrame(h_, &held), KV_ERR_NO_FRAME) << "a copy outlives its run";
}

TEST_F(KdStreamTest, StopWhileAnotherThreadMerges) {
    open_kd2c();
    mode(0, 10, true, 256, 64);
    source_->limit_frames(60);
    start();
    std::atomic<int> merges{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done) {
            if (kvWaitForField(h_, 50) != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(h_, &f) != 0 || !f) continue;
            const int rc = kvUpdateFrame(h_, f);
            if (rc == 0) ++merges;
        }
    });
    ASSERT_TRUE(eventually([&] { return merges.load() >= 3; }));
    EXPECT_EQ(kvStopAcquisition(h_), 0);
    done = true;
    consumer.join();
}

// Holds the first image processing after arm() at its start (the frame path marked as in processing, no level of the
// state lock held) until a call waits for it, or until release(). The process goes on meanwhile: the first thread
// that waits takes blocks of the size given to arm() and writes them before the processing goes on, as other work of
// the process would reuse memory that the library let go of (a processing that read such memory shows it).
class ProcessingGate {
  public:
    ProcessingGate() {
        gate_ = this;
        set_frame_processing_hook(&ProcessingGate::hook);
    }
    ~ProcessingGate() {
        set_frame_processing_hook(nullptr);
        gate_ = nullptr;
    }
    void arm(size_t block_bytes) {
        std::lock_guard hold(m_);
        armed_ = true;
        block_bytes_ = block_bytes;
    }
    // True once the armed processing holds; false when `done` says its call ended without one.
    bool wait_inside(const std::atomic<bool>& done) {
        std::unique_lock hold(m_);
        changed_.wait(hold, [&] { return inside_ || done; });
        return inside_;
    }
    void release() {
        std::lock_guard hold(m_);
        released_ = true;
        changed_.notify_all();
    }
    bool waited() {
        std::lock_guard hold(m_);
        return waited_;
    }

  private:
    static constexpr int kBlocks = 8;
    static void hook(const _DEVICE*, FramePathEvent event) {
        ProcessingGate& g = *gate_;
        std::unique_lock hold(g.m_);
        if (event == FramePathEvent::kWaiting) {
            if (!g.waited_ && g.inside_ && !g.released_)
                for (int i = 0; i < kBlocks; ++i)
                    g.blocks_.emplace_back(g.block_bytes_, uint8_t{0xA5});
            g.waited_ = g.released_ = true;
            g.changed_.notify_all();
            return;
        }
        if (event != FramePathEvent::kProcessing || !g.armed_) return;
        g.armed_ = false;
        g.inside_ = true;
        g.changed_.notify_all();
        g.changed_.wait(hold, [&] { return g.released_; });
    }

    static inline ProcessingGate* gate_ = nullptr;
    std::mutex m_;
    std::condition_variable changed_;
    bool armed_ = false, inside_ = false, released_ = false, waited_ = false;
    size_t block_bytes_ = 0;
    std::vector<std::vector<uint8_t>> blocks_;
};

// A raw copy of a grouped (packed 10-bit) frame reads the frame's samples out of its ring slot's unpack buffer
// without the state lock, as tqGetImage's raw path copies them. A stop meanwhile ends the worker, whose end frees
// the unpack buffers: the copy is held at its start until a call waits for it, and it must come whole, the frame the
// camera sent.
TEST_F(KdStreamTest, AStopLeavesARawCopyOfAGroupedFrameWhole) {
    open_kd2c();
    mode(1, 10, true, 512, 256);
    source_->limit_frames(2);
    start();
    FLD* f = next();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->flags & kKdGrouped);
    ASSERT_EQ(kvUpdateBayerFrame(h_, f), 0);
    KVGETFRAMEEX described{};
    ASSERT_EQ(kvRetrieveFrameBayerEx(h_, &described), 0);
    ASSERT_EQ(described.dwPitch, 512u);
    ASSERT_EQ(described.dwLines, 256u);
    const auto frame_number = static_cast<uint64_t>(frame()->frameWord);
    std::vector<uint16_t> copy(size_t{described.dwPitch} * described.dwLines);

    ProcessingGate gate;
    gate.arm(copy.size() * 2);
    std::atomic<int> copied{-1};
    std::atomic<bool> copy_done{false};
    std::thread copier([&] {
        copied = copy_bayer_frame(h_, described, copy.data(), copy.size() * 2);
        copy_done = true;
    });
    EXPECT_TRUE(gate.wait_inside(copy_done)) << "the copy ran under the state lock";
    const int stopped = kvStopAcquisition(h_);
    gate.release();
    copier.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(gate.waited()) << "the stop went on under the copy";
    ASSERT_EQ(copied, 0);
    size_t wrong = 0, first = copy.size();
    for (uint32_t y = 0; y < described.dwLines; ++y)
        for (uint32_t x = 0; x < described.dwPitch; ++x) {
            const size_t i = size_t{y} * described.dwPitch + x;
            if (copy[i] == (tqsim::KdFrameSource::pattern(frame_number, x, y) & 0x3FF)) continue;
            ++wrong;
            first = std::min(first, i);
        }
    EXPECT_EQ(wrong, 0u) << "samples unlike the frame sent, the first at " << first;
}

TEST_F(KdStreamTest, BusSpeedOverThePacedTestStream) {
    for (bool super : {true, false}) {
        tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(kSerial);
        config.super_speed = super;
        open_kd2c(config);
        const uint64_t rate = super ? tqsim::Usb30Camera::kSuperSpeedRate : tqsim::Usb30Camera::kHighSpeedRate;
        camera()->iPPTB = 1024;
        const uint64_t sent = sim_->transfers_sent();
        ASSERT_EQ(kvStartBusSpeed(h_), 0);
        // Read while it runs: the stop's own waits move the virtual clock on.
        const bool measured = eventually([&] { return sim_->transfers_sent() > sent + 100; }, 60);
        const auto speed = static_cast<uint32_t>(std::atomic_ref<int32_t>(camera()->iMeasuredBusSpeed).load());
        const int32_t errors = std::atomic_ref<int32_t>(camera()->iBusErrors).load();
        ASSERT_EQ(kvStopBusSpeed(h_), 0);
        ASSERT_TRUE(measured);
        const double want = static_cast<double>(rate) * 8 / 1e6;
        EXPECT_NEAR(speed, want, want * 0.05) << (super ? "SuperSpeed" : "high speed");
        EXPECT_EQ(errors, 0);
        close();
        tqsim::remove(dev_);
    }
}

TEST_F(KdStreamTest, EndToEndThroughTheKvCalls) {
    open_kd2c();
    mode(0, 12, false, 256, 64);
    source_->limit_frames(1);
    ASSERT_EQ(kvStartAcquisition(h_), 0);
    uint32_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(kvWaitForField(h_, 5000), 0) << i;
        FLD* f = nullptr;
        ASSERT_EQ(kvAcquireField(h_, &f), 0);
        FIELDINFO info{};
        info.wVersion = 4;
        info.wSize = sizeof info;
        ASSERT_EQ(kvGetFieldInfo(h_, &info), 0);
        if (i > 0) {
            EXPECT_EQ(info.dwField, previous + 1);
        }
        previous = info.dwField;
        // The source sends the next frame once this one is taken, so none is dropped.
        source_->limit_frames(static_cast<uint64_t>(i) + 2);
        tqsim::kick();
        ASSERT_EQ(kvUpdateFrame(h_, f), 0);
    }
    KVGETFRAMEEX retrieved{};
    ASSERT_EQ(kvRetrieveFrameEx(h_, &retrieved), 0);
    EXPECT_EQ(retrieved.dwWidth, 256u);
    EXPECT_EQ(retrieved.dwHeight, 64u);
    KVFILTER filter{};
    ASSERT_EQ(kvGetFilter(h_, &filter), 0);
    for (uint32_t format : {0u, 3u}) {
        filter.format = format;
        ASSERT_EQ(kvSetupFilter(h_, &filter), 0);
        EXPECT_EQ(kvProcessFrame(h_), 0) << "format " << format;
    }
    uint32_t seconds = 0, microseconds = 0;
    const auto stamp = static_cast<uint32_t>(frame()->fields[frame()->currentField].timestamp);
    ASSERT_EQ(kvGetTimestamp(h_, &seconds, &microseconds), 0);
    EXPECT_EQ(uint64_t{seconds} * 1000000 + microseconds, stamp);
    EXPECT_EQ(kvStopAcquisition(h_), 0);
}

} // namespace
} // namespace saltest
