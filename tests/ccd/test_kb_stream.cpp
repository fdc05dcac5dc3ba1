// The kb packet stream: header checks, the unpack of packets into fields (carried groups, lost packets,
// the scratch copy at a transfer's start), and the worker thread fed by the fake camera's stream source.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kb_stream.h"
#include "ccd/kb_stream_source.h"
#include "core/context.h"

namespace {

using kbfake::cut_transfers;
using kbfake::field_packets;
using kbfake::FieldShape;
using kbfake::Packet;
using kbfake::stream;

// Drives the kb packet stream from made-up images to finished fields and checks samples, loss
// counts and status answers. test_image gives the samples, field_packets cuts them into packets
// and transfers() groups those by the camera's iChunk and iPPTB, so layout changes must come
// before these calls. The header and unpack tests call the kb functions directly. The worker tests
// start the acquisition, push transfers into the fake stream and take fields back from the ring
// that the worker thread fills. Waiting for the stream to drain is what makes a missing field or
// event certain.
constexpr int kWidth = 64;   // Htotal of the test mode
constexpr int kLines = 40;   // dwFieldLines
constexpr uint8_t kSlot = 3; // the ring slot the test mode is applied in
constexpr uint32_t kWaitMs = 5000;

// An image whose every sample differs from its neighbours and from 0, at the given depth.
std::vector<uint16_t> test_image(int bits, int seed = 0) {
    std::vector<uint16_t> v(static_cast<size_t>(kWidth) * kLines);
    // Values run from 1 to 2^bits - 1, stepping by 7 and wrapping: at 8 bits with seed 0, sample
    // 36 is 1 + 252 = 253 and sample 37 is 1 + 259 mod 255 = 5. KbUnpack::written() needs the
    // image to have no 0.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint16_t>(1 + (i * 7 + static_cast<size_t>(seed) * 13) % ((1u << bits) - 1));
    return v;
}

class KbStream : public kbfake::KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        // A fatal failure in the base returns only from the base's SetUp, so it has to be tested
        // here before h and camera are used.
        if (HasFatalFailure()) return;
        kbfake::install_stream(h);
        local = camera_local(h);
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        tXMODE& x = camera->XModeRing[kSlot];
        x = tXMODE{};
        x.mode.Htotal = kWidth;
        x.mode.Vtotal = kLines;
        x.mode.dwFields = 1;
        x.mode.swBinX = x.mode.swBinY = 1;
        x.dwFieldLines = x.dwTotalLines = x.dwOutLines = kLines;
        x.iSeq = 0;
        camera->iSetMode = 1;
        camera->Hfield = kWidth;
        camera->Vfield = kLines + 8;
        set_payload(1000);
        camera->iPPTB = 4;
        camera->dwRingSize = 4;
        camera->dTimestampOffset = 100.0;
    }
    void TearDown() override {
        // The worker has to end before the base takes the camera down. A second stop after a
        // test's own is allowed.
        kvStopAcquisition(handle);
        KbCamera::TearDown();
    }
    // Keeps iChunk equal to header plus payload, as 1016 for 1000. shape_of() and transfers() read
    // these values when called, so change the payload first.
    void set_payload(int32_t payload) {
        camera->iPayload = payload;
        camera->iHeaderSize = 16;
        camera->iChunk = payload + 16;
    }
    FieldShape shape_of(int bits, int32_t frame) const {
        FieldShape s;
        s.bits = bits;
        s.payload = static_cast<uint32_t>(camera->iPayload);
        s.frame = frame;
        s.slot = kSlot;
        return s;
    }
    std::vector<std::vector<uint8_t>> transfers(const std::vector<Packet>& packets) const {
        return cut_transfers(packets, static_cast<uint32_t>(camera->iChunk), static_cast<uint32_t>(camera->iPPTB));
    }
    // The oldest field of the ring, or null after the time-out.
    FLD* take() {
        if (kvWaitForField(handle, kWaitMs) != 0) return nullptr;
        FLD* f = nullptr;
        return kvAcquireField(handle, &f) == 0 ? f : nullptr;
    }
    uint32_t write_index() {
        MutexGuard hold(local->field_ring_mutex, kWaitMs);
        return camera->dwRingWrite;
    }
    CameraLocal* local = nullptr;
};

bool same_pixels(const FLD* f, const std::vector<uint16_t>& image) {
    return f && std::memcmp(f->data, image.data(), image.size() * 2) == 0;
}

// ---- Header check ----

TEST_F(KbStream, HeaderCheckRejectsPacketsWithoutValidData) {
    IH good{};
    good.dwIndex = 2;
    good.byFlags = 12;
    good.bySlot = kSlot;
    good.iFrame = 7;
    EXPECT_TRUE(kb_IsNormalPH(camera, &good));
    // P = 1000 at 12 bits: 1333 output bytes per packet; the largest field holds 64 x 48 x 2 = 6144.
    struct Case {
        const char* what;
        void (*change)(IH&);
    } cases[] = {
        {"bits 0", [](IH& p) { p.byFlags = 0x80; }},
        {"negative frame", [](IH& p) { p.iFrame = -1; }},
        {"unused slot", [](IH& p) { p.bySlot = kSlot + 1; }},
        {"index beyond the largest field", [](IH& p) { p.dwIndex = 5; }},
        // 3221876 x 1333 wraps 32 bits to 2244: a 32-bit product would pass it.
        {"index whose product wraps 32 bits", [](IH& p) { p.dwIndex = 3221876; }},
    };
    for (const auto& c : cases) {
        // Each case changes one thing in a header known to pass, so a refusal has only that cause.
        // Index 5 fails since 5 x 1333 = 6665 is more than 6144.
        IH p = good;
        c.change(p);
        EXPECT_FALSE(kb_IsNormalPH(camera, &p)) << c.what;
    }
    IH last = good;
    last.dwIndex = 4; // 4 x 1333 = 5332: inside
    EXPECT_TRUE(kb_IsNormalPH(camera, &last));
}

// ---- Unpack ----

class KbUnpack : public KbStream {
  protected:
    // Each packet in its own allocation of exactly one chunk, so that a write in front of a packet that
    // starts a transfer is caught.
    std::vector<std::vector<uint8_t>> one_per_buffer(const std::vector<Packet>& packets) {
        return cut_transfers(packets, static_cast<uint32_t>(camera->iChunk), 1);
    }
    void start(const std::vector<uint8_t>& first) {
        // Puts the carry state back to that of an unopened field, then lets the first header open
        // it. kb_CheckFieldBuffer provides the field, so this has to run before unpack() or
        // written().
        camera->iLastPacket = kNoPacketYet;
        camera->iCarried = 0;
        ASSERT_EQ(kb_CheckFieldBuffer(camera, field, reinterpret_cast<const IH*>(first.data())), 0);
    }
    void TearDown() override {
        free(field);
        KbStream::TearDown();
    }
    int unpack(std::vector<uint8_t>& buffer) { return kb_U12_16(camera, field, reinterpret_cast<IH*>(buffer.data())); }
    // Output bytes written so far: the first zero word (the image has none).
    size_t written() const {
        // Counts only up to the first zero, so data after a gap is not seen. It relies on the
        // field's words being 0 until they are written.
        size_t i = 0;
        while (i < static_cast<size_t>(kWidth) * kLines && field->data[i] != 0)
            ++i;
        return 2 * i;
    }
    FLD* field = nullptr;
};

TEST_F(KbUnpack, WholeGroupsPerPacketCarryNothing) {
    set_payload(1008); // 42 groups of 24 bytes
    const auto image = test_image(12);
    auto buffers = one_per_buffer(field_packets(image, shape_of(12, 1)));
    start(buffers[0]);
    // 24 packed bytes hold 16 samples of 12 bits, which unpack to 32 bytes, so 1008 bytes give 42
    // x 32 = 1344. The image's 3840 bytes make a shorter fourth packet, which the loop leaves out.
    for (size_t k = 0; k + 1 < buffers.size(); ++k) {
        EXPECT_EQ(unpack(buffers[k]), 0);
        EXPECT_EQ(camera->iCarried, 0);
        EXPECT_EQ(written(), (k + 1) * 1344) << "packet " << k << " ends at byte (k + 1) x 1344";
    }
    EXPECT_EQ(unpack(buffers.back()), 1) << "the last packet completes the field";
    EXPECT_TRUE(same_pixels(field, image));
    EXPECT_EQ(field->lostPackets, 0);
    EXPECT_EQ(field->packets, static_cast<int32_t>(buffers.size()));
}

TEST_F(KbUnpack, PartialGroupsAreCarriedThroughTheScratchCopyAtATransferStart) {
    const auto image = test_image(12);
    auto buffers = one_per_buffer(field_packets(image, shape_of(12, 1)));
    start(buffers[0]);
    // 1000 bytes are 41 groups and 16 bytes over, and 41 x 32 = 1312 bytes are written.
    EXPECT_EQ(unpack(buffers[0]), 0);
    EXPECT_EQ(camera->iCarried, 16) << "1000 mod 24";
    EXPECT_EQ(written(), 1312u);
    // Packet 1 starts its own transfer: its 16 carried bytes cannot go in front of its header.
    buffers[1][offsetof(IH, byFlags)] |= kIHFirstOfTransfer;
    const std::vector<uint8_t> before = buffers[1];
    EXPECT_EQ(unpack(buffers[1]), 0);
    // The 16 carried bytes and the new 1000 make 1016, which is 42 groups and 8 over. Packet 2
    // then completes 1008 bytes and carries nothing.
    EXPECT_EQ(camera->iCarried, 8);
    EXPECT_EQ(written(), 1312u + 1344u);
    EXPECT_EQ(buffers[1], before) << "the transfer keeps its bytes";
    for (size_t k = 2; k < buffers.size(); ++k)
        unpack(buffers[k]);
    EXPECT_TRUE(same_pixels(field, image));
}

TEST_F(KbUnpack, LostPacketsAreCountedAndSkippedToTheNextGroup) {
    const auto image = test_image(12);
    auto buffers = one_per_buffer(field_packets(image, shape_of(12, 1)));
    // The first packet is lost: packet 1 opens the field.
    start(buffers[1]);
    EXPECT_EQ(unpack(buffers[1]), 0);
    EXPECT_EQ(field->lostPackets, 1);
    // Packet 1's payload starts 16 bytes into a group (1000 mod 24): its first 8 bytes finish that group
    // and are skipped, unpacking starts at stream byte 1008, output byte 1344.
    EXPECT_EQ(field->data[1312 / 2], 0) << "the group cut by the loss keeps the old contents";
    // From stream byte 1008 packet 1 has 992 bytes left, 41 groups and 8 over. They fill output
    // bytes 1344 to 2655, so the word at 2656 / 2 is still 0.
    EXPECT_EQ(std::memcmp(field->data + 1344 / 2, image.data() + 1344 / 2, 1312), 0);
    EXPECT_EQ(field->data[2656 / 2], 0) << "8 bytes carried on";
    // Packet 3 without packet 2: one more loss.
    unpack(buffers[3]);
    EXPECT_EQ(field->lostPackets, 2);
}

TEST_F(KbUnpack, EveryDepthUnpacksToTheImage) {
    for (int bits : {8, 10, 12, 14}) {
        SCOPED_TRACE(bits);
        const auto image = test_image(bits, bits);
        auto buffers = one_per_buffer(field_packets(image, shape_of(bits, 1)));
        // With every packet marked as the start of a transfer, carried bytes have to go through
        // the scratch copy at each depth.
        for (auto& b : buffers)
            b[offsetof(IH, byFlags)] |= kIHFirstOfTransfer;
        start(buffers[0]);
        int done = 0;
        for (auto& b : buffers)
            done = unpack(b);
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(same_pixels(field, image));
        // The next depth opens a new field, and the null keeps TearDown from freeing this one
        // twice.
        free(field);
        field = nullptr;
    }
}

// ---- Worker ----

TEST_F(KbStream, WorkerStartsStreamingAndReleasesEverythingAtTheStop) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    EXPECT_EQ(stream().starts(), 1);
    EXPECT_EQ(stream().packets_per_transfer(), 4u);
    ASSERT_NE(local->ring, nullptr);
    EXPECT_EQ(local->ring_slots, 4u);
    const auto image = test_image(12);
    stream().push(transfers(field_packets(image, shape_of(12, 9))));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 9);
    EXPECT_TRUE(same_pixels(f, image));
    EXPECT_EQ(kvUpdateFrame(handle, f), 0);
    EXPECT_NE(local->current_frame, nullptr);
    EXPECT_EQ(kvStopAcquisition(handle), 0);
    EXPECT_EQ(stream().stops(), 1);
    EXPECT_EQ(local->ring, nullptr);
    EXPECT_EQ(local->current_frame, nullptr);
    EXPECT_EQ(local->processed_frame, nullptr);
    EXPECT_EQ(kvUpdateFrame(handle, f), 36) << "the field copy names released pixels";
}

TEST_F(KbStream, PacketsAreIgnoredUntilAFieldOpens) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    const auto first = test_image(12, 1), second = test_image(12, 2);
    auto middle = field_packets(first, shape_of(12, 4));
    middle.erase(middle.begin(), middle.begin() + 2); // the run begins with packet 2 of frame 4
    auto packets = middle;
    const auto whole = field_packets(second, shape_of(12, 5));
    packets.insert(packets.end(), whole.begin(), whole.end());
    stream().push(transfers(packets));
    // All packets are consumed before the fields are taken, so the 9 below means that no field
    // came of frame 4, not that it is late.
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 5);
    EXPECT_TRUE(same_pixels(f, second));
    EXPECT_EQ(f->lostPackets, 0);
    EXPECT_DOUBLE_EQ(f->timestamp, 100.0);
    FLD* none = nullptr;
    EXPECT_EQ(kvAcquireField(handle, &none), 9) << "frame 4 never opened";
}

TEST_F(KbStream, AFieldWhoseLastPacketIsLostNeverReachesTheConsumer) {
    camera->iPPTB = 1; // every packet is a transfer: groups straddle transfers
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    const auto first = test_image(12, 1), second = test_image(12, 2);
    auto packets = field_packets(first, shape_of(12, 4));
    // Without its last packet frame 4 stays incomplete, and the first packet of frame 5 has to
    // replace it. With 1000-byte payloads the carries are 16, 8 and 0 bytes, each passing from one
    // transfer to the next.
    packets.pop_back();
    const auto whole = field_packets(second, shape_of(12, 5));
    packets.insert(packets.end(), whole.begin(), whole.end());
    stream().push(transfers(packets));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 5);
    EXPECT_TRUE(same_pixels(f, second)) << "carried bytes crossed every transfer";
}

TEST_F(KbStream, InvalidAndHugeIndexPacketsAreSkipped) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    const auto image = test_image(12);
    auto packets = field_packets(image, shape_of(12, 2));
    Packet noise = packets[1];
    noise.header.byFlags = 0;
    Packet negative = packets[1];
    negative.header.iFrame = -3;
    Packet huge = packets[1];
    huge.header.dwIndex = 3221876;
    // The three damaged copies of packet 1 stand between packets 1 and 2. Were one taken as part
    // of the field, the sequence or the carried bytes would be upset and show in lostPackets or
    // the pixels.
    packets.insert(packets.begin() + 2, {noise, negative, huge});
    stream().push(transfers(packets));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(same_pixels(f, image));
    EXPECT_EQ(f->lostPackets, 0);
}

TEST_F(KbStream, AStalledConsumerLeavesTwoFieldsWaitingAndTheNewestInSlotTwo) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    // Nothing is taken while five fields arrive. Frames 0 and 1 fill slots 0 and 1; the write
    // index then stays at 2, so frames 2, 3 and 4 are written to slot 2 in turn and are not
    // offered to the consumer.
    for (int32_t frame = 0; frame < 5; ++frame)
        stream().push(transfers(field_packets(test_image(12, frame), shape_of(12, frame))));
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    EXPECT_EQ(write_index(), 2u);
    EXPECT_EQ(local->ring[2]->frameNumber, 4) << "later fields replace each other in slot 2";
    for (int32_t frame : {0, 1}) {
        FLD* f = take();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameNumber, frame);
    }
    FLD* none = nullptr;
    EXPECT_EQ(kvAcquireField(handle, &none), 9);
}

TEST_F(KbStream, TheNewModeEventIsSetOnceAtTheNewestRequestsFirstPacket) {
    camera->iPPTB = 1;
    camera->iSetMode = 5;
    // The newest request is the slot whose iSeq is iSetMode - 1, here 5 - 1 = 4. The copy in the
    // next slot has iSeq 2, which makes it valid but older.
    camera->XModeRing[kSlot].iSeq = 4; // the newest request
    camera->XModeRing[kSlot + 1] = camera->XModeRing[kSlot];
    camera->XModeRing[kSlot + 1].iSeq = 2; // an older one
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    auto signalled = [&] { return WaitForSingleObject(local->new_mode, 0) == WAIT_OBJECT_0; };
    EXPECT_FALSE(signalled());
    auto field = transfers(field_packets(test_image(12), shape_of(12, 1)));
    stream().push(field[0]);
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    EXPECT_TRUE(signalled()) << "at the first packet";
    // The event is cleared by hand so that a second signal would show.
    ResetEvent(local->new_mode);
    field.erase(field.begin());
    stream().push(field);
    stream().push(transfers(field_packets(test_image(12), shape_of(12, 2))));
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    EXPECT_FALSE(signalled()) << "later fields of the same slot";
    auto older = shape_of(12, 3);
    older.slot = kSlot + 1;
    stream().push(transfers(field_packets(test_image(12), older)));
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    EXPECT_FALSE(signalled()) << "a slot that is not the newest request";
}

TEST_F(KbStream, FieldsOfEveryDepthCarryTheImage) {
    // Packed, the image takes 2560 bytes at 8 bits and 4480 at 14, which is 3 and 5 packets. With
    // 3 per transfer a field ends at different places in one.
    camera->iPPTB = 3;
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    int32_t frame = 0;
    for (int bits : {8, 10, 12, 14}) {
        SCOPED_TRACE(bits);
        const auto image = test_image(bits, bits);
        stream().push(transfers(field_packets(image, shape_of(bits, frame))));
        FLD* f = take();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameNumber, frame++);
        EXPECT_EQ(f->dwPixelFormat, static_cast<uint32_t>(bits));
        EXPECT_TRUE(same_pixels(f, image));
    }
}

TEST_F(KbStream, ALossIsReportedWithItsFieldOnly) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    // Slots are used in turn; after four fields slot 0 is filled again.
    for (int32_t frame = 0; frame < 6; ++frame) {
        auto packets = field_packets(test_image(12, frame), shape_of(12, frame));
        // The loss is in frame 1, which lies in slot 1. Frame 5 fills that slot again and has to
        // report 0, so the count must not outlive its field. Each field is taken before the next
        // is pushed, which keeps the slots in turn.
        if (frame == 1) packets.erase(packets.begin() + 1);
        stream().push(transfers(packets));
        FLD* f = take();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameNumber, frame);
        EXPECT_EQ(f->lostPackets, frame == 1 ? 1 : 0) << frame;
    }
}

TEST_F(KbStream, ARefusedPacketLayoutIsTheStartStatus) {
    // Payload and header no longer fit, 1016 + 16 against a chunk of 1016. The refusal has to
    // leave the stream unstarted and no ring behind.
    camera->iPayload = camera->iChunk; // no room for the header
    EXPECT_EQ(kvStartAcquisition(handle), 11);
    EXPECT_EQ(stream().starts(), 0);
    EXPECT_EQ(local->ring, nullptr);
}

TEST_F(KbStream, AVanishedDeviceEndsTheWorker) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    stream().set_gone(true);
    ASSERT_EQ(WaitForSingleObject(local->worker_thread, kWaitMs), WAIT_OBJECT_0) << "the worker ends by itself";
    EXPECT_EQ(kvIsAcquisition(handle), 0);
    EXPECT_EQ(local->ring, nullptr);
    EXPECT_EQ(kvStopAcquisition(handle), 0);
}

// A consumer merges fields while the acquisition stops under it.
TEST_F(KbStream, StopDuringAMergeInAnotherThreadReleasesEverything) {
    camera->iPPTB = 2;
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    std::atomic<int> merged{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done) {
            // The short wait lets the loop see done; 45 ends it as the answer after a stop.
            const int w = kvWaitForField(handle, 20);
            if (w == 45) break;
            if (w != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(handle, &f) != 0) continue;
            // The stop can free the ring between the acquire and this call, so 36 is as right an
            // answer as 0.
            const int rc = kvUpdateFrame(handle, f);
            if (rc == 0) {
                ++merged;
                kvProcessFrame(handle);
            } else {
                EXPECT_EQ(rc, 36);
            }
        }
    });
    // Fields are pushed until three merges succeed, so that the stop comes with the consumer at
    // work and frames allocated.
    for (int32_t frame = 0; merged < 3; ++frame) {
        stream().push(transfers(field_packets(test_image(12, frame), shape_of(12, frame))));
        stream().wait_drained(kWaitMs);
    }
    EXPECT_EQ(kvStopAcquisition(handle), 0);
    // done is set only after the stop so that both threads overlap, and the join comes before the
    // pointers are read.
    done = true;
    consumer.join();
    EXPECT_EQ(local->ring, nullptr);
    EXPECT_EQ(local->current_frame, nullptr);
    EXPECT_EQ(local->processed_frame, nullptr);
    EXPECT_EQ(local->plane_buffer, nullptr);
    EXPECT_EQ(kvUpdateFrame(handle, reinterpret_cast<FLD*>(camera->fieldCopy)), 36);
}

} // namespace
