// USB 3.0 streaming on an opened simulated camera: sizes and the reserve, the ring of 126 slots with
// one transfer in flight, hand-overs in order, halt clearing by firmware, and the faults the stream
// survives.
#include "core/camera.h"
#include "sim/parts/packet_source.h"
#include "usb30_fixture.h"

namespace usb30test {
namespace {

using usbtest::word_at;

// Sensor entries as the sensor layer fills them: image streaming on and off.
int start_images(_DEVICE* h, int, _CAMERA*) {
    // The request carries no data, so the null buffer goes with length 0.
    return u3VrReq(h, kU3ImageStart, 0, 0, nullptr, 0, true, true);
}
int stop_images(_DEVICE* h) {
    return u3VrReq(h, kU3ImageStop, 0, 0, nullptr, 0, true, true);
}

// Opens the camera through kvInitialize, so the tests drive the real stream calls and also look
// into the ring behind them. next_packet_ carries the expected counter value from one hand-over to
// the next.
class Usb30Stream : public Usb30Test {
  protected:
    void TearDown() override {
        // Closes a handle the test left open. After close_bound the handle is null, so it is not
        // closed twice.
        if (handle_) {
            EXPECT_EQ(kvUninitialize(handle_), 0);
        }
        Usb30Test::TearDown();
    }
    void open_bound(int pptb, Usb30CameraConfig config = Usb30CameraConfig::kd2c(), bool sensor_entries = true) {
        // The camera has to be on the simulated bus first, because kvInitialize looks it up by its
        // serial.
        dev_ = Usb30Camera::add(config, &camera_);
        ASSERT_EQ(kvInitialize(nullptr, config.info.serial, &handle_), 0);
        h_ = static_cast<_DEVICE*>(handle_);
        cam_ = h_->camera;
        // The number of packets per transfer: with 6 on SuperSpeed a transfer holds 6 * 1024 =
        // 6144 bytes.
        cam_->iPPTB = pptb;
        packet_ = config.super_speed ? 1024 : 512;
        // The sensor layer bound at the open is replaced: by stand-ins, or by nothing.
        usb30_context(h_)->sensors.StartVideoStream = sensor_entries ? start_images : nullptr;
        usb30_context(h_)->sensors.StopVideoStream = sensor_entries ? stop_images : nullptr;
    }
    void close_bound() {
        EXPECT_EQ(kvUninitialize(handle_), 0);
        handle_ = nullptr;
        tqsim::remove(dev_);
    }
    UsbRing& ring() { return usb30_context(h_)->ring; }
    // One hand-over as the worker takes it; the buffer, or null for a failed transfer.
    void* hand_over(int expected = 0) {
        // Neither null nor a real buffer, so a null result shows that the call itself stored it.
        void* buffer = reinterpret_cast<void*>(1);
        // The wait must succeed even when the acquire is expected to fail, since a failed transfer
        // also wakes the waiter.
        EXPECT_EQ(kvWaitForImage(h_, cam_, 5000), 0);
        EXPECT_EQ(kvAcquireFirstImage(h_, cam_, &buffer), expected);
        return buffer;
    }
    // Checks that a buffer holds the counter source's next packets, as many as arrived.
    void expect_packets(const void* buffer, size_t bytes) {
        // Compares the first word of each packet. A short transfer counts its last partial packet
        // as well: 1124 bytes advance the counter by 2, and 10 bytes by 1.
        for (size_t at = 0; at < bytes; at += packet_) {
            ASSERT_EQ(word_at(buffer, at), next_packet_) << "byte " << at;
            ++next_packet_;
        }
    }
    size_t clear_halts() { return tqsim::wire_log(Wire::ClearHalt, dev_).size(); }
    size_t submits() {
        size_t n = 0;
        // Counts only submits that were accepted on the image endpoint, since the log was last
        // cleared.
        for (const WireEntry& e : tqsim::wire_log(Wire::Submit, dev_))
            n += e.endpoint == 0x81 && e.status == 0;
        return n;
    }

    void* handle_ = nullptr;
    _CAMERA* cam_ = nullptr;
    size_t packet_ = 1024;
    uint32_t next_packet_ = 0;
};

// Checks the layout of the single ring block: first 126 slot headers, then 126 transfer buffers,
// then the reserve. The sizes follow the link, with the high-speed reserve half of the SuperSpeed
// one.
TEST_F(Usb30Stream, SizesReserveAndBufferPlaces) {
    for (const bool super : {true, false}) {
        SCOPED_TRACE(super ? "SuperSpeed" : "high speed");
        Usb30CameraConfig c = Usb30CameraConfig::kd2c();
        c.super_speed = super;
        open_bound(6, c);
        const int32_t packet = super ? 1024 : 512;
        ASSERT_EQ(h_->ftbl.CalculateResources(h_, cam_, 0), 0);
        EXPECT_EQ(cam_->m_maxBytes, packet);
        EXPECT_EQ(cam_->m_maxBufferSize, packet * 6);
        ASSERT_EQ(h_->ftbl.InitResources(h_, cam_, 0, 0, 0), 0);
        const size_t transfer = size_t(packet) * 6;
        const size_t reserve = super ? 22937600 : 11468800;
        EXPECT_EQ(ring().block_size, (sizeof(tXFERSLOT) + transfer) * 126 + reserve);
        auto* first = reinterpret_cast<uint8_t*>(ring().slots) + 126 * sizeof(tXFERSLOT);
        // The first two, a middle one and the last slot. Buffers lie back to back, so slot k
        // starts k transfers behind the first.
        for (uint32_t k : {0u, 1u, 64u, 125u}) {
            EXPECT_EQ(ring().slots[k].buffer, first + k * transfer) << k;
            EXPECT_EQ(ring().slots[k].ov.hEvent, ring().events[k]);
            EXPECT_EQ(ring().slots[k].setup.ucEndpointAddress, 0x81);
        }
        EXPECT_EQ(ring().events[126], nullptr) << "126 slots";
        // The reserve behind the last buffer is the workers' to write into.
        uint8_t* end = first + 126 * transfer;
        // Writes every byte of the reserve, and the line below confirms that it ends exactly where
        // the block ends.
        memset(end, 0xA5, reserve);
        EXPECT_EQ(end + reserve, reinterpret_cast<uint8_t*>(ring().slots) + ring().block_size);
        EXPECT_EQ(h_->ftbl.FreeResources(h_, cam_), 0);
        EXPECT_EQ(ring().slots, nullptr);
        close_bound();
    }
}

// Takes 140 hand-overs from a ring of 126, so slots 0 to 13 are used a second time. Order, lengths
// and the number of submits are checked at every step.
TEST_F(Usb30Stream, OneTransferInFlightHandedOverInOrderAcrossTheWrap) {
    auto source = std::make_shared<tqsim::CounterSource>();
    source->cut_transfer(3, 1024 + 100); // a short transfer, passed on as it is
    // Transfer 130 falls behind the wrap, in slot 130 - 126 = 4.
    source->cut_transfer(130, 10);
    open_bound(2);
    camera_->set_image_source(source);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 2, 9, 0, 10), 0);
    EXPECT_EQ(camera_->stream(), Usb30Camera::Stream::Images);
    EXPECT_EQ(submits(), 1u) << "one transfer in flight";
    for (uint32_t k = 0; k < 140; ++k) {
        SCOPED_TRACE(k);
        const uint32_t slot = k % 126;
        void* buffer = hand_over();
        ASSERT_EQ(buffer, ring().slots[slot].buffer);
        EXPECT_EQ(cam_->pTransferBuffer, buffer);
        // The slot can still be read here: only the following one has been queued, and this one is
        // not reused until the ring comes round.
        const size_t arrived = static_cast<size_t>(ring().slots[slot].ov.actual_length.load());
        EXPECT_EQ(arrived, k == 3 ? 1124u : k == 130 ? 10u : 2048u);
        expect_packets(buffer, arrived);
        // One submit at the start plus one for each of the k + 1 hand-overs so far.
        EXPECT_EQ(submits(), k + 2) << "the next transfer is queued at the hand-over";
        EXPECT_EQ(ring().current, (slot + 1) % 126);
    }
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
    EXPECT_EQ(camera_->stream(), Usb30Camera::Stream::Off);
    EXPECT_EQ(ring().slots, nullptr);
}

TEST_F(Usb30Stream, HaltClearedAtStartAndStopFrom27On) {
    const struct {
        uint8_t major, minor;
        // The total over start and stop, half of it expected at each.
        size_t clears;
    } cases[] = {{2, 6, 0}, {2, 7, 2}, {3, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        open_bound(1, firmware(c.major, c.minor, true));
        tqsim::clear_wire_log();
        ASSERT_EQ(kvStartImageStreaming(h_, cam_, 1, 9, 0, 10), 0);
        // Taken before the stop because the log keeps growing, and the later count includes this
        // one.
        const size_t at_start = clear_halts();
        EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
        EXPECT_EQ(at_start, c.clears / 2);
        EXPECT_EQ(clear_halts(), c.clears);
        for (const WireEntry& e : tqsim::wire_log(Wire::ClearHalt, dev_))
            EXPECT_EQ(e.endpoint, 0x81);
        close_bound();
    }
}

// With no sensor entry bound, the start must pass on 12 and also undo its own work: no ring left
// allocated and no transfer left pending.
TEST_F(Usb30Stream, EmptySensorEntryAnswers12AndTheRingIsFreed) {
    open_bound(1, Usb30CameraConfig::kd2c(), false);
    EXPECT_EQ(h_->ftbl.StartVideoStream(h_, 0, cam_), 12);
    EXPECT_EQ(h_->ftbl.StopVideoStream(h_), 12);
    EXPECT_EQ(kvStartImageStreaming(h_, cam_, 1, 9, 0, 10), 12);
    EXPECT_EQ(ring().slots, nullptr);
    EXPECT_EQ(tqsim::transfers_in_flight(), 0);
}

TEST_F(Usb30Stream, TestStreamRunsBetweenD2AndD3) {
    auto source = std::make_shared<tqsim::CounterSource>();
    // Opened without sensor entries on purpose: the test stream must start and stop without them.
    open_bound(3, Usb30CameraConfig::kd2c(), false);
    camera_->set_test_source(source);
    ASSERT_EQ(kvStartDataStreaming(h_, cam_, 3, 9, 0, 10), 0);
    EXPECT_EQ(camera_->stream(), Usb30Camera::Stream::Test);
    for (int k = 0; k < 5; ++k)
        expect_packets(hand_over(), 3 * packet_);
    EXPECT_EQ(kvStopDataStreaming(h_, cam_), 0);
    EXPECT_EQ(camera_->stream(), Usb30Camera::Stream::Off);
    const Bytes seen = codes(camera_->commands());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0xD2), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0xD3), 1);
}

// Two good transfers, one failure, then good ones again. The failure costs no packets, so the five
// hand-overs after it carry packets 2 to 6.
TEST_F(Usb30Stream, FailedTransferGivesOneNullHandOverAndTheStreamGoesOn) {
    open_bound(1);
    tqsim::fail_transfers(dev_, 0x81, LIBUSB_TRANSFER_ERROR, 1, 2);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 1, 9, 0, 10), 0);
    expect_packets(hand_over(), packet_);
    expect_packets(hand_over(), packet_);
    EXPECT_EQ(hand_over(), nullptr) << "the failed transfer";
    for (int k = 0; k < 5; ++k)
        expect_packets(hand_over(), packet_);
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
}

// The same stall on two firmware versions. On 2.7 it costs one null hand-over and the stream goes
// on, while on 2.6 the acquire answers 13.
TEST_F(Usb30Stream, StallIsClearedOn27AndEndsTheStreamOn26) {
    for (const uint8_t minor : {7, 6}) {
        SCOPED_TRACE(minor);
        open_bound(1, firmware(2, minor, true));
        tqsim::fail_transfers(dev_, 0x81, LIBUSB_TRANSFER_STALL, 1, 1);
        ASSERT_EQ(kvStartImageStreaming(h_, cam_, 1, 9, 0, 10), 0);
        // Starting the stream on 2.7 already clears the halt once, so the log is emptied to count
        // only the clear caused by the stall.
        tqsim::clear_wire_log();
        expect_packets(hand_over(), packet_);
        if (minor == 7) {
            EXPECT_EQ(hand_over(), nullptr);
            EXPECT_EQ(clear_halts(), 1u);
            for (int k = 0; k < 3; ++k)
                expect_packets(hand_over(), packet_);
        } else {
            EXPECT_EQ(hand_over(13), nullptr);
            EXPECT_EQ(clear_halts(), 0u) << "firmware 2.6 is never sent a halt clear";
        }
        EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
        close_bound();
        // The next pass opens a new camera whose counter starts at 0 again.
        next_packet_ = 0;
    }
}

// Stopping must still answer 0 after the camera is pulled, and so must the kvUninitialize in
// TearDown, so that the host side can be released.
TEST_F(Usb30Stream, UnpluggedCameraIsGone) {
    open_bound(1);
    ASSERT_EQ(kvStartImageStreaming(h_, cam_, 1, 9, 0, 10), 0);
    expect_packets(hand_over(), packet_);
    tqsim::unplug(dev_);
    // The result 1 belongs to the unplugged camera here, whatever the name suggests.
    EXPECT_EQ(h_->ftbl.IsDeviceExist(h_), 1);
    tqsim::clear_wire_log();
    EXPECT_EQ(kvStopImageStreaming(h_, cam_), 0);
    EXPECT_TRUE(camera_->commands(kU3ImageStop).empty()) << "no stop request to a camera that is gone";
}

} // namespace
} // namespace usb30test
