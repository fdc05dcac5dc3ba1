// USB 2.0 streaming on an opened simulated camera: sizes, the ring of 256 slots with eight
// transfers in flight, hand-overs, start and stop, and the faults the ring recovers from.
#include <deque>
#include <set>

#include "core/camera.h"
#include "support/capture_stderr.h"
#include "usb20_fixture.h"

// Event creation and closing as the ring does them, counted (and failed on request) at link time.
namespace {
std::atomic<int> g_fail_event_at{-1}; // the n-th event made from now on fails; -1: none
std::atomic<int> g_events_made{0};
std::mutex g_live_mutex;
std::set<HANDLE> g_live_events;
} // namespace

extern "C" HANDLE __real__Z11CreateEventPviiPKc(void* security, int manual, int initial, const char* name);
extern "C" int __real__Z11CloseHandleP12HandleRecord(HANDLE h);

extern "C" HANDLE __wrap__Z11CreateEventPviiPKc(void* security, int manual, int initial, const char* name) {
    if (g_fail_event_at.load() < 0) return __real__Z11CreateEventPviiPKc(security, manual, initial, name);
    if (g_events_made++ == g_fail_event_at.load()) return nullptr;
    HANDLE e = __real__Z11CreateEventPviiPKc(security, manual, initial, name);
    std::lock_guard lock(g_live_mutex);
    g_live_events.insert(e);
    return e;
}

extern "C" int __wrap__Z11CloseHandleP12HandleRecord(HANDLE h) {
    {
        std::lock_guard lock(g_live_mutex);
        g_live_events.erase(h);
    }
    return __real__Z11CloseHandleP12HandleRecord(h);
}

namespace usb20test {
namespace {

using usbtest::word_at;

class Usb20Stream : public Usb20Test {
  protected:
    void TearDown() override {
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        Usb20Test::TearDown();
    }
    // An opened camera whose chunk value and packets per transfer buffer are set (the kf family's
    // hardware initialisation does that), with the FPGA's packet size to match.
    void open(int chunk, int pptb, Usb20CameraConfig config = Usb20CameraConfig::ready(3)) {
        dev_ = Usb20Camera::add(config, &camera_);
        ASSERT_EQ(kvInitialize(nullptr, config.serial, &handle_), 0);
        h_ = static_cast<_DEVICE*>(handle_);
        cam_ = h_->camera;
        cam_->dwIsoChunkSel = chunk;
        cam_->iPPTB = pptb;
        packet_ = chunk ? 1024 : 512;
        ASSERT_EQ(kf_WriteWordAx(h_, 12, static_cast<uint16_t>(packet_)), 0);
    }
    UsbRing& ring() { return usb20_context(h_)->ring; }
    // One hand-over as the worker takes it; the buffer, or null for a failed transfer.
    void* hand_over() {
        void* buffer = reinterpret_cast<void*>(1);
        EXPECT_EQ(kvWaitForImage(h_, cam_, 5000), 0);
        EXPECT_EQ(kvAcquireFirstImage(h_, cam_, &buffer), 0);
        return buffer;
    }
    // Checks that a buffer holds the next packets of the counter source.
    void expect_packets(const void* buffer) {
        for (int p = 0; p < cam_->iPPTB; ++p) {
            const size_t at = static_cast<size_t>(p) * packet_;
            ASSERT_EQ(word_at(buffer, at), next_packet_) << "packet " << p;
            ASSERT_EQ(word_at(buffer, at + packet_ - 4), next_packet_);
            ++next_packet_;
        }
    }
    size_t submits() {
        size_t n = 0;
        for (const WireEntry& e : tqsim::wire_log(Wire::Submit, dev_))
            n += e.endpoint == 0x82 && e.status == 0;
        return n;
    }

    int dev_ = 0;
    std::shared_ptr<Usb20Camera> camera_;
    void* handle_ = nullptr;
    _DEVICE* h_ = nullptr;
    _CAMERA* cam_ = nullptr;
    size_t packet_ = 512;
    uint32_t next_packet_ = 0;
};

TEST_F(Usb20Stream, SizesAndBufferPlaces) {
    open(0, 1);
    const struct {
        int chunk, pptb;
        int32_t packet, transfer;
    } cases[] = {{0, 4, 512, 2048}, {1, 4, 1024, 4096}, {1, 50, 1024, 51200}, {0, 1, 512, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transfer);
        cam_->dwIsoChunkSel = c.chunk;
        cam_->iPPTB = c.pptb;
        TraceLevel = 1; // the sizes are traced below 2
        tqtest::CaptureStderr err;
        ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
        TraceLevel = 3;
        EXPECT_EQ(cam_->m_maxBytes, c.packet);
        EXPECT_EQ(cam_->m_maxBufferSize, c.transfer);
        EXPECT_NE(err.text().find("CalculateResources : m_maxBytes=" + std::to_string(c.packet) +
                                  " m_maxBufferSize=" + std::to_string(c.transfer) + "\n"),
                  std::string::npos);
        ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
        auto* first = reinterpret_cast<uint8_t*>(ring().slots) + 256 * sizeof(tXFERSLOT);
        for (uint32_t k : {0u, 1u, 100u, 255u}) {
            EXPECT_EQ(ring().slots[k].buffer, first + size_t{k} * c.transfer) << k;
            EXPECT_EQ(ring().slots[k].ov.hEvent, ring().events[k]);
            EXPECT_NE(ring().events[k], nullptr);
        }
        EXPECT_EQ(usb20_context(h_)->endpoints[0], 0x82);
        EXPECT_EQ(usb20_context(h_)->endpoints[1], 0x86);
        EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);
        EXPECT_EQ(ring().slots, nullptr);
        EXPECT_EQ(ring().events[0], nullptr);
    }
    cam_->iPPTB = 0;
    EXPECT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 11);
}

TEST_F(Usb20Stream, EventThatCannotBeMadeClosesTheOthers) {
    open(0, 1);
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    g_events_made = 0;
    g_fail_event_at = 100;
    EXPECT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), -3);
    g_fail_event_at = -1;
    EXPECT_EQ(g_events_made.load(), 101);
    {
        std::lock_guard lock(g_live_mutex);
        EXPECT_TRUE(g_live_events.empty()) << "events 99 to 0 are closed";
        g_live_events.clear();
    }
    for (HANDLE e : ring().events)
        EXPECT_EQ(e, nullptr);
    EXPECT_EQ(ring().slots, nullptr);
}

TEST_F(Usb20Stream, SettingThreeWithoutBulkInFailsWith15) {
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    config.stream_endpoints = false;
    open(0, 1, config);
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    tqtest::CaptureStderr err;
    EXPECT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 15);
    EXPECT_NE(err.text().find("InitResourcesUSB20: Could not find endpoints!!!\n"), std::string::npos);
    EXPECT_EQ(ring().events[0], nullptr);
    EXPECT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 15) << "the core gives up";
    // The block stays until it is freed (here by the close).
}

TEST_F(Usb20Stream, EightInFlightEveryPacketOnceAndInOrder) {
    open(1, 4);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
    std::deque<std::pair<void*, std::vector<uint8_t>>> kept; // the last 248 buffers and their bytes
    for (int i = 0; i < 600; ++i) {
        if (i == 255) {
            EXPECT_EQ(ring().current, 255u);
            EXPECT_EQ(ring().next, 7u);
        }
        void* b = hand_over();
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(b, ring_buffer(ring(), static_cast<uint32_t>(i % 256))) << i;
        expect_packets(b);
        if (i == 255) {
            EXPECT_EQ(ring().current, 0u) << "the wrap";
            EXPECT_EQ(ring().next, 8u) << "slot 7 was queued";
        }
        if (i == 0 || i == 255 || i == 599) {
            EXPECT_EQ(submits(), size_t(8 + i + 1)) << "eight stay in flight";
        }
        // A buffer handed out stays as it was for the next 247 hand-overs.
        kept.emplace_back(
            b, std::vector<uint8_t>(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + cam_->m_maxBufferSize));
        if (kept.size() == 248) {
            EXPECT_EQ(0, memcmp(kept.front().first, kept.front().second.data(), kept.front().second.size())) << i;
            kept.pop_front();
        }
    }
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
    EXPECT_EQ(tqsim::transfers_in_flight(), 0);
    EXPECT_EQ(camera_->fpga_register(3), 1);
    EXPECT_EQ(camera_->fpga_register(14), 1);
}

TEST_F(Usb20Stream, StopReturnsOnlyAfterEveryCallback) {
    open(0, 2);
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
    ASSERT_EQ(h_->ftbl.StartImageAcquisition(h_, cam_, 8), 0); // no stream: all eight wait
    EXPECT_EQ(tqsim::transfers_in_flight(), 8);
    const uint64_t before = tqsim::event_stats().callbacks;
    EXPECT_EQ(h_->ftbl.StopImageAcquisition(h_, cam_), 0);
    EXPECT_EQ(tqsim::event_stats().callbacks - before, 8u);
    for (uint32_t k = 0; k < 256; ++k)
        EXPECT_EQ(ring().slots[k].ov.transfer.load(), nullptr) << k;
    EXPECT_EQ(tqsim::wire_log(Wire::Cancel, dev_).size(), 8u);
    EXPECT_EQ(tqsim::alt_setting(dev_), 4) << "the streaming setting, selected again";
    EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);
}

// A sensor table that notes which FPGA writes had gone out when it was called.
std::vector<std::string> g_sensor_calls;

std::string fpga_writes() {
    std::string s;
    for (const WireEntry& e : tqsim::wire_log(Wire::Control))
        if (SetupOf(e).request == 0xB3)
            s += std::to_string(SetupOf(e).value) + "=" + std::to_string(SetupOf(e).index) + " ";
    return s;
}

TEST_F(Usb20Stream, SensorAndFpgaStartAndStopInOrder) {
    open(0, 2);
    g_sensor_calls.clear();
    tUSB20CTX* ctx = usb20_context(h_);
    ctx->sensors.StartVideoStream = [](_DEVICE*, int, _CAMERA*) {
        g_sensor_calls.push_back("start after [" + fpga_writes() + "]");
        return 5; // not used
    };
    ctx->sensors.StopVideoStream = [](_DEVICE*) {
        g_sensor_calls.push_back("stop after [" + fpga_writes() + "]");
        return 5;
    };
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
    ASSERT_EQ(h_->ftbl.StartImageAcquisition(h_, cam_, 8), 0);
    EXPECT_EQ(h_->ftbl.WaitForImage(h_, cam_, 20), WAIT_TIMEOUT) << "no data before the stream starts";
    EXPECT_EQ(camera_->packets_sent(), 0u);

    tqsim::clear_wire_log();
    EXPECT_EQ(h_->ftbl.StartVideoStream(h_, 0, cam_), 0);
    EXPECT_EQ(fpga_writes(), "3=0 14=0 ");
    expect_packets(hand_over());
    tqsim::clear_wire_log();
    EXPECT_EQ(h_->ftbl.StopVideoStream(h_), 0);
    EXPECT_EQ(fpga_writes(), "14=1 3=1 ");
    EXPECT_EQ(g_sensor_calls, (std::vector<std::string>{"start after []", "stop after [14=1 3=1 ]"}));
    EXPECT_EQ(h_->ftbl.StopImageAcquisition(h_, cam_), 0);
    EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);

    // The bus-speed test's data stream is register 9 alone. The transfers that were in flight
    // took packets that nobody handed over.
    next_packet_ = static_cast<uint32_t>(camera_->packets_sent());
    tqsim::clear_wire_log();
    ASSERT_EQ(kvStartDataStreaming(h_, cam_, 0, 0, 0, 8), 0);
    EXPECT_EQ(fpga_writes(), "9=1 ");
    EXPECT_EQ(camera_->fpga_register(3), 1);
    expect_packets(hand_over());
    tqsim::clear_wire_log();
    EXPECT_EQ(kvStopDataStreaming(h_, cam_), 0);
    EXPECT_EQ(fpga_writes(), "9=0 ");
    EXPECT_EQ(g_sensor_calls.size(), 2u) << "the data stream leaves the sensor alone";
}

TEST_F(Usb20Stream, FailedTransferGivesOneNullHandOverAndTheStreamGoesOn) {
    open(0, 2);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
    for (int i = 0; i < 4; ++i)
        expect_packets(hand_over());
    tqtest::CaptureStderr err;
    tqsim::fail_transfers(dev_, 0x82, LIBUSB_TRANSFER_ERROR); // the next transfer queued
    int nulls = 0;
    for (int i = 0; i < 24; ++i) {
        void* b = hand_over();
        if (!b) {
            ++nulls;
            continue;
        }
        expect_packets(b);
    }
    EXPECT_EQ(nulls, 1);
    EXPECT_NE(err.text().find("failed with status 1!\n"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("no buffer handed over\n"), std::string::npos);
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
}

TEST_F(Usb20Stream, ShortTransferIsHandedOverAsItIs) {
    open(0, 2);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
    expect_packets(hand_over());
    tqsim::short_transfer(dev_, 0x82, 100);
    int shorts = 0;
    for (int i = 0; i < 12; ++i) {
        const uint32_t c = ring().current;
        void* b = hand_over();
        ASSERT_NE(b, nullptr);
        if (ring().slots[c].ov.actual_length == 100) {
            ++shorts;
            EXPECT_EQ(word_at(b, 0), next_packet_) << "its bytes as they came";
            next_packet_ += 2; // the camera sent the rest of the transfer into the void
        } else {
            expect_packets(b);
        }
    }
    EXPECT_EQ(shorts, 1);
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
}

TEST_F(Usb20Stream, StallIsClearedAndTheStreamResumes) {
    open(0, 2);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
    for (int i = 0; i < 3; ++i)
        expect_packets(hand_over());
    tqsim::stall(dev_, 0x82);
    int nulls = 0, good_after = 0;
    for (int i = 0; i < 100 && good_after < 20; ++i) {
        void* b = hand_over();
        if (!b) {
            ++nulls;
            continue;
        }
        expect_packets(b);
        good_after += nulls > 0;
    }
    EXPECT_GE(nulls, 1);
    EXPECT_LE(nulls, 8);
    EXPECT_EQ(good_after, 20);
    EXPECT_FALSE(tqsim::wire_log(Wire::ClearHalt, dev_).empty());
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
}

TEST_F(Usb20Stream, SubmitFailingAtStartLeavesNothingQueued) {
    open(0, 2);
    tqsim::fail_calls(tqsim::Call::Submit, LIBUSB_ERROR_IO, 1, 4);
    tqtest::CaptureStderr err;
    EXPECT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 13);
    EXPECT_NE(err.text().find("PROBLEM: AttachBuffers Failed3\n"), std::string::npos);
    EXPECT_EQ(tqsim::transfers_in_flight(), 0);
    EXPECT_EQ(submits(), 4u);
    EXPECT_EQ(tqsim::wire_log(Wire::Cancel, dev_).size(), 4u);
    EXPECT_EQ(ring().slots, nullptr) << "the core freed the ring";
    EXPECT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0) << "and a new start works";
    expect_packets(hand_over());
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
}

// A stop keeps the ring's block for the next start of the handle: a start whose ring fits in it takes it back as a
// fresh block would be, its buffers and all behind them zeroed, whatever the stream before left there; a start that
// needs more gets a fresh block. The streams on each ring deliver their packets.
TEST_F(Usb20Stream, AStartTakesTheBlockOfTheStreamBeforeZeroed) {
    open(1, 50);
    // The slot records hold what the build put there; every byte after them is zero.
    const auto expect_zeroed = [&](const char* what) {
        const auto* block = reinterpret_cast<const uint8_t*>(ring().slots);
        size_t nonzero = 0;
        for (size_t i = 256 * sizeof(tXFERSLOT); i < ring().block_size; ++i)
            nonzero += block[i] != 0;
        EXPECT_EQ(nonzero, 0u) << what;
    };
    const auto stream_and_stop = [&] {
        next_packet_ = static_cast<uint32_t>(camera_->packets_sent()); // the stream before's transfers took some
        ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
        expect_packets(hand_over());
        EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
        ASSERT_NE(ring().spare, nullptr);
        memset(ring().spare, 0xAB, ring().spare_size); // what a stream and its worker may leave anywhere in it
    };
    stream_and_stop();
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
    const void* kept = ring().slots;
    const size_t kept_size = ring().block_size;
    expect_zeroed("the same size again");
    EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);

    cam_->iPPTB = 4; // a smaller ring: the block of 50 packets a transfer again, all of it zeroed
    stream_and_stop();
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
    EXPECT_EQ(ring().slots, kept);
    EXPECT_EQ(ring().block_size, kept_size);
    expect_zeroed("a smaller ring in the larger block");
    EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);

    cam_->iPPTB = 60; // a larger ring than the block holds: a fresh one
    ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
    ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
    EXPECT_GT(ring().block_size, kept_size);
    expect_zeroed("a fresh block");
    EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);
    stream_and_stop();
}

TEST_F(Usb20Stream, UnplugEndsTheStream) {
    open(0, 2);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 0, 0, 0, 8), 0);
    expect_packets(hand_over());
    tqsim::unplug(dev_);
    EXPECT_EQ(h_->ftbl.IsDeviceExist(h_), 1);
    EXPECT_EQ(kvWaitForImage(h_, cam_, 5000), 0);
    void* b = nullptr;
    EXPECT_EQ(kvAcquireFirstImage(h_, cam_, &b), 13);
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
    EXPECT_EQ(tqsim::transfers_in_flight(), 0);
}

} // namespace
} // namespace usb20test
