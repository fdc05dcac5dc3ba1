// The kv packet stream: header checks and the unpack of single packets, and the worker thread fed by the kv
// stream source (field starts, halves, dropped fields, short transfers, the ring, a stop during a merge).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "ccd/kv_fixture.h"
#include "ccd/kv_frame_fixture.h"
#include "ccd/kv_stream.h"
#include "ccd/kv_stream_source.h"
#include "core/context.h"
#include "core/field_ring.h"

namespace {

using kbfake::stream;
using kvsource::cut;
using kvsource::field_packets;
using kvsource::split;
using kvtest::block_of;

// Upper limit for every blocking wait and for the ring mutex, so that a worker which delivers
// nothing fails the test instead of hanging it.
constexpr uint32_t kWaitMs = 5000;

// A natural image of width x lines 12-bit samples that differ from their neighbours and from 0.
std::vector<uint16_t> test_image(uint32_t width, uint32_t lines, int seed = 0) {
    // Values run from 1 to 4095, so a sample left at 0 is one that was never written. Neighbours
    // differ by 7 until the wrap, and the pattern repeats after 585 samples. Each seed shifts the
    // start by 131: seed 1 begins at 132, which keeps the images of different fields apart.
    std::vector<uint16_t> v(size_t{width} * lines);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint16_t>(1 + (i * 7 + static_cast<size_t>(seed) * 131) % 4095);
    return v;
}

// Expects the image already in split order and compares as many samples as it holds. A null field
// counts as different, so the result of a failed take() can be passed in directly.
bool same_pixels(const FLD* f, const std::vector<uint16_t>& split_image) {
    return f && std::memcmp(f->data, split_image.data(), split_image.size() * 2) == 0;
}

// ---- Single packets ----

class KvPackets : public kvtest::KvCamera {
  protected:
    // kv_CheckFieldBuffer allocates the slot and the fixture owns it. It is still null after a
    // refused field, which free() accepts.
    void TearDown() override {
        free(slot);
        KvCamera::TearDown();
    }
    // A packet of the given header whose payload is all ones, in its own allocation of 4640 bytes.
    std::vector<uint8_t> packet(int32_t index, uint16_t field = 1) {
        // The all-ones payload unpacks to non-zero samples, so untouched() notices a single
        // misplaced write. The separate allocation lets ASan see a read past the packet's end.
        std::vector<uint8_t> p(kvsource::kStride, 0xFF);
        const IHKV h{index, field, 0, 0};
        std::memcpy(p.data(), &h, sizeof h);
        return p;
    }
    // The result points into the vector, so the packet must outlive its use; a temporary lasts
    // until the end of the full expression it is passed in.
    const IHKV* header(const std::vector<uint8_t>& p) { return reinterpret_cast<const IHKV*>(p.data()); }
    bool untouched() {
        // The size comes from the slot's own block, in bytes of two per sample, so
        // kv_CheckFieldBuffer has to succeed before this is called.
        const uint64_t n = kv_field_bytes(slot->kvBlock) / 2;
        for (uint64_t i = 0; i < n; ++i)
            if (slot->data[i] != 0) return false;
        return true;
    }
    FLD* slot = nullptr;
};

TEST_F(KvPackets, AWholeFieldUnpacksIntoTheSplitLayoutAndCompletesWithItsLastPacket) {
    constexpr uint32_t W = 2624, L = 974;
    camera->kv.KvBlock[0] = block_of(W, L);
    std::atomic_ref<int32_t>(camera->kv.iRunHalf).store(0);
    const auto image = test_image(W, L);
    const auto packets = field_packets(image, 3, false);
    // One packet unpacks to 6144 bytes. The field has 2624 x 974 x 2 = 5111552 bytes, which is 831
    // full packets and 5888 bytes more, hence 832.
    ASSERT_EQ(packets.size(), 832u);
    const auto transfers = cut(packets, 1, 1);
    ASSERT_EQ(kv_CheckFieldBuffer(camera, slot, header(transfers[0])), 0);
    EXPECT_EQ(slot->frameNumber, 3);
    EXPECT_EQ(slot->kvBlock.fieldNumber, 3u);
    // The first 831 packets must each answer 0, field not complete; only the packet that reaches
    // the field's end answers 1.
    for (size_t n = 0; n < 831; ++n) {
        ASSERT_EQ(kv_IsNormalPH(camera, header(transfers[n])), 1) << n;
        ASSERT_EQ(kv_U12_16(camera, slot, header(transfers[n])), 0) << n;
    }
    // Packet 831 holds the field's last 5888 bytes of output: 46 of its 48 groups.
    EXPECT_EQ(kv_U12_16(camera, slot, header(transfers[831])), 1);
    EXPECT_EQ(slot->packets, 832);
    EXPECT_TRUE(same_pixels(slot, split(image, W)));
}

TEST_F(KvPackets, IndicesOutsideTheFieldWriteNothing) {
    // 3072 x 2 pixels: exactly two packets of output, 12288 bytes.
    camera->kv.KvBlock[0] = block_of(3072, 2);
    std::atomic_ref<int32_t>(camera->kv.iRunHalf).store(0);
    const auto first = packet(0);
    ASSERT_EQ(kv_CheckFieldBuffer(camera, slot, header(first)), 0);
    // normal is the answer of the header check, complete that of the unpacker. Index 2 starts at 2
    // x 6144 = 12288, exactly the field's size: the header check lets it through, yet nothing may
    // be written. An index at or past the end still reports completion, a negative one does not.
    const struct Case {
        const char* what;
        int32_t index;
        int normal;
        int complete;
    } cases[] = {
        {"start exactly at the field's end", 2, 1, 1},
        {"beyond the field", 3, 0, 1},
        {"negative", -1, 0, 0},
        {"INT32_MAX", INT32_MAX, 0, 1},
        // 699051 x 6144 wraps 32 bits to 2048: a 32-bit product would write inside the field.
        {"an index whose product wraps 32 bits", 699051, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = packet(c.index);
        EXPECT_EQ(kv_IsNormalPH(camera, header(p)), c.normal);
        EXPECT_EQ(kv_U12_16(camera, slot, header(p)), c.complete);
        EXPECT_EQ(slot->packets, 0) << "nothing unpacked";
        EXPECT_TRUE(untouched());
    }
    // Completion depends on the position of the packet, not on how many have arrived: packet 1
    // answers 1 although packet 0 is still outstanding, and packet 0 then answers 0.
    EXPECT_EQ(kv_U12_16(camera, slot, header(packet(1))), 1) << "the second packet completes the field";
    EXPECT_EQ(kv_U12_16(camera, slot, header(packet(0))), 0);
}

TEST_F(KvPackets, AFieldAboveTheBufferCapIsRefusedAndNothingUnpacks) {
    camera->kv.KvBlock[1] = block_of(65536, 4096); // 512 MiB
    std::atomic_ref<int32_t>(camera->kv.iRunHalf).store(1);
    const auto p = packet(0);
    EXPECT_EQ(kv_CheckFieldBuffer(camera, slot, header(p)), 15);
    EXPECT_EQ(slot, nullptr);
    // After the refusal the slot is still null, and the unpacker has to answer 0 without writing
    // through it.
    EXPECT_EQ(kv_U12_16(camera, slot, header(p)), 0);
}

// ---- The worker ----

constexpr uint32_t kW0 = 256, kL0 = 72; // block 0: six packets a field
// At 6144 bytes a packet, 256 x 72 x 2 = 36864 bytes make 6 packets and 512 x 72 x 2 = 73728 bytes
// make 12, so fields of both blocks end exactly on a packet boundary.
constexpr uint32_t kW1 = 512, kL1 = 72; // block 1: twelve packets a field

// Fixture for the running worker: a test pushes transfers into stream(), the worker unpacks them
// into ring slots, and take() hands the finished fields back in order. Blocks changed by a test
// are set before kvStartAcquisition.
class KvWorker : public kvtest::KvCamera {
  protected:
    void SetUp() override {
        KvCamera::SetUp();
        if (HasFatalFailure()) return;
        kvsource::install(h);
        local = camera_local(h);
        camera->kv.KvBlock[0] = block_of(kW0, kL0, 2);
        camera->kv.KvBlock[1] = block_of(kW1, kL1);
        camera->iPPTB = 100;
    }
    void TearDown() override {
        // The worker has to stop before the base class takes down the camera it writes to.
        kvStopAcquisition(handle);
        KvCamera::TearDown();
    }
    // The oldest field of the ring, or null after the time-out.
    FLD* take() {
        // Null stands for a time-out as well as for a refused acquire. The field returned is a
        // slot of the ring, so callers do not free it.
        if (kvWaitForField(handle, kWaitMs) != 0) return nullptr;
        FLD* f = nullptr;
        return kvAcquireField(handle, &f) == 0 ? f : nullptr;
    }
    uint32_t write_index() {
        // The worker advances the write index under this mutex, so the test takes it for the read
        // as well.
        MutexGuard hold(local->field_ring_mutex, kWaitMs);
        return camera->dwRingWrite;
    }
    int run_half() { return std::atomic_ref<int32_t>(camera->kv.iRunHalf).load(); }
    CameraLocal* local = nullptr;
};

TEST_F(KvWorker, AFieldStartsOnlyAtIndexZeroWithANewFieldNumber) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    EXPECT_EQ(local->ring_slots, 4u);
    const auto a = test_image(kW0, kL0, 1), b = test_image(kW0, kL0, 2), c = test_image(kW0, kL0, 3);
    auto early = field_packets(test_image(kW0, kL0, 4), 5, false);
    // Without its packet 0, field 5 can never start, and its other packets must be passed over.
    early.erase(early.begin()); // the stream begins inside field 5
    auto packets = early;
    // Number 6 is sent twice with different images, so a worker that started the field again would
    // deliver the pixels of b instead of a.
    for (const auto& part : {field_packets(a, 6, false), field_packets(b, 6, false), field_packets(c, 7, false)})
        packets.insert(packets.end(), part.begin(), part.end());
    stream().push(cut(packets));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 6);
    EXPECT_TRUE(same_pixels(f, split(a, kW0))) << "a repeated field number starts no field";
    f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 7);
    EXPECT_TRUE(same_pixels(f, split(c, kW0)));
    // An empty ring answers 9, but that proves something only once the worker has gone through
    // everything pushed.
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    FLD* none = nullptr;
    EXPECT_EQ(kvAcquireField(handle, &none), 9);
}

TEST_F(KvWorker, TheHalfBitSelectsTheBlockAndIsTheFieldsFlags) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    const auto upper = test_image(kW1, kL1, 1);
    stream().push(cut(field_packets(upper, 1, true)));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags, 0x80u);
    EXPECT_EQ(f->kvBlock.lineLength, kW1);
    EXPECT_EQ(f->kvBlock.fieldLines, kL1);
    EXPECT_EQ(f->kvBlock.fieldNumber, 1u);
    EXPECT_TRUE(same_pixels(f, split(upper, kW1)));
    EXPECT_EQ(run_half(), 1);

    // A program switch flips the half in the middle of a field: the field keeps its own block.
    const auto lower = test_image(kW0, kL0, 2);
    auto packets = field_packets(lower, 2, false);
    // Packets 0 to 2 keep half 0 and packets 3 to 5 carry the bit of half 1. The block is chosen
    // when the field starts at index 0, so the field must still unpack as 256 columns.
    for (size_t n = 3; n < packets.size(); ++n)
        packets[n].header.byHalf = 0x80;
    stream().push(cut(packets));
    f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 2);
    EXPECT_EQ(f->flags, 0u);
    EXPECT_EQ(f->kvBlock.lineLength, kW0);
    EXPECT_TRUE(same_pixels(f, split(lower, kW0)));
    EXPECT_EQ(run_half(), 1) << "the worker follows the packets";
    // A whole field from half 0 is needed to bring the running half back to 0, since the last
    // packets before it named half 1.
    stream().push(cut(field_packets(lower, 3, false)));
    ASSERT_NE(take(), nullptr);
    EXPECT_EQ(run_half(), 0);
}

TEST_F(KvWorker, ARefusedBufferDropsThatFieldOnly) {
    camera->kv.KvBlock[1] = block_of(65536, 4096); // 512 MiB: no buffer
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    auto packets = field_packets(test_image(kW0, kL0, 1), 1, false);
    // The half bit sends these small packets to the block of 512 MiB, so the buffer is refused as
    // soon as the field starts. Field 2 uses half 0 and has to be the first to arrive.
    for (auto& p : packets)
        p.header.byHalf = 0x80;
    const auto good = test_image(kW0, kL0, 2);
    const auto next = field_packets(good, 2, false);
    packets.insert(packets.end(), next.begin(), next.end());
    stream().push(cut(packets));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 2);
    EXPECT_TRUE(same_pixels(f, split(good, kW0)));
}

TEST_F(KvWorker, OnlyTheWholePacketsOfAShortTransferAreRead) {
    // Transfers of 37 packets and 1000 bytes: the transfer buffers hold 37 packets, and ASan sees any read past.
    kvsource::install(h, kvsource::kStride * 37 + 1000);
    constexpr uint32_t kLines = 480; // forty packets a field: fields cross transfers
    camera->kv.KvBlock[0] = block_of(kW0, kLines);
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    // Both fields of a pair are taken before the next pair is pushed, because the ring holds only
    // two fields for a consumer that lags.
    for (uint16_t pair = 0; pair < 3; ++pair) {
        const auto a = test_image(kW0, kLines, 2 * pair), b = test_image(kW0, kLines, 2 * pair + 1);
        auto packets = field_packets(a, static_cast<uint16_t>(2 * pair), false);
        const auto second = field_packets(b, static_cast<uint16_t>(2 * pair + 1), false);
        packets.insert(packets.end(), second.begin(), second.end());
        // A field has 256 x 480 x 2 / 6144 = 40 packets, so the 80 of a pair travel as 37, 37 and
        // 6, and the second field begins inside the second transfer.
        stream().push(cut(packets, 37, 37));
        for (const auto* image : {&a, &b}) {
            FLD* f = take();
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(same_pixels(f, split(*image, kW0)));
        }
    }
}

TEST_F(KvWorker, AStalledConsumerKeepsTheWriteIndexAndTheNewestFieldReplacesTheLast) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    for (uint16_t n = 0; n < 6; ++n)
        stream().push(cut(field_packets(test_image(kW0, kL0, n), n, false)));
    ASSERT_TRUE(stream().wait_drained(kWaitMs));
    // Fields 0 and 1 move the write index from 0 to 2. There (2 + 2) mod 4 = 0 meets the read
    // index, so fields 2 to 5 all land in slot 2 and the last of them, 5, remains.
    EXPECT_EQ(write_index(), 2u) << "w stops where (w + 2) mod 4 is the read index";
    EXPECT_EQ(local->ring[2]->frameNumber, 5);
    for (int32_t n : {0, 1}) {
        FLD* f = take();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameNumber, n);
    }
    FLD* none = nullptr;
    // Slot 2 holds field 5, but the write index never passed it, so the reader finds the ring
    // empty after two fields.
    EXPECT_EQ(kvAcquireField(handle, &none), 9);
}

TEST_F(KvWorker, DroppedRepeatedAndReorderedPacketsLeaveAFieldIncompleteOrWhole) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    const auto a = test_image(kW0, kL0, 1), b = test_image(kW0, kL0, 2);
    auto packets = field_packets(a, 1, false);
    packets.erase(packets.end() - 1); // field 1 never completes
    auto reordered = field_packets(b, 2, false);
    std::swap(reordered[2], reordered[3]);
    // The order is now 0, 1, 1, 3, 2, 4, 5. Packet 5 has to stay last, because the packet that
    // reaches the field's end completes it whatever is still outstanding.
    reordered.insert(reordered.begin() + 2, reordered[1]); // a repeat
    packets.insert(packets.end(), reordered.begin(), reordered.end());
    stream().push(cut(packets));
    FLD* f = take();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameNumber, 2);
    EXPECT_TRUE(same_pixels(f, split(b, kW0))) << "each packet goes to its own place";
}

// A consumer merges fields while the acquisition stops under it.
TEST_F(KvWorker, StopDuringAMergeInAnotherThreadReleasesEverything) {
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    std::atomic<int> merged{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done) {
            // The short wait lets the consumer look at done again every 20 ms; 45 ends the loop at
            // once, and any other non-zero answer is simply tried again.
            const int w = kvWaitForField(handle, 20);
            if (w == 45) break;
            if (w != 0) continue;
            FLD* f = nullptr;
            if (kvAcquireField(handle, &f) != 0) continue;
            const int rc = kvUpdateFrame(handle, f);
            if (rc == 0) {
                ++merged;
                kvProcessFrame(handle);
            } else {
                // The stop can fall between acquiring a field and merging it; 36 is the only
                // refusal allowed then.
                EXPECT_EQ(rc, 36);
            }
        }
    });
    // Each round sends a new field number, since a repeated one would start no field. The loop
    // ends after three merges, so the stop below meets a consumer that is already at work.
    for (uint16_t n = 0; merged < 3; ++n) {
        stream().push(cut(field_packets(test_image(kW0, kL0, n), n, false)));
        stream().wait_drained(kWaitMs);
    }
    EXPECT_EQ(kvStopAcquisition(handle), 0);
    // Set only after the stop, so that the consumer is still calling in while the acquisition
    // ends. The join comes before the pointers are checked, when no other thread can use them.
    done = true;
    consumer.join();
    EXPECT_EQ(local->ring, nullptr);
    EXPECT_EQ(local->current_frame, nullptr);
    EXPECT_EQ(local->processed_frame, nullptr);
    // The ring slots are gone by now, so the call gets a pointer kept in the camera; it has to
    // answer 36 because no acquisition is left to merge into.
    EXPECT_EQ(kvUpdateFrame(handle, reinterpret_cast<FLD*>(camera->fieldCopy)), 36);
}

} // namespace
