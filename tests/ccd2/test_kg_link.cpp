// kg link-stream assembler on a heap ring of 126 small transfers and a reserve: blocks inside one transfer,
// across transfers and across the ring's wrap, repeated and new leaders, the dropped blocks, the trailer
// check, and the hand-over into a ring of four fields.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "ccd2/kg_link.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/field_ring.h"

namespace {

constexpr uint64_t kTransfer = 256;
constexpr uint32_t kSlots = 126;
constexpr uint64_t kReserve = 8 * kTransfer;

uint64_t block_id(uint32_t frame, uint8_t slot, uint8_t flags = 0) {
    return uint64_t{frame} | uint64_t{flags} << 48 | uint64_t{slot} << 56;
}

uint8_t payload_byte(uint64_t id, uint64_t i) {
    return static_cast<uint8_t>(i * 7 + id + i / 251);
}

struct Xfer {
    uint8_t* p; // null: a failed transfer
    uint64_t n;
};

class KgLink : public ::testing::Test {
  protected:
    void SetUp() override {
        memory_.assign(kSlots * kTransfer + kReserve + 64, 0xA5);
        ring_.base = memory_.data();
        ring_.transfer = kTransfer;
        ring_.slots = kSlots;
        ring_.in_flight = 1;
        ring_.reserve = kReserve;
        link_ = std::make_unique<KgLinkAssembler>(ring_, start, this);
    }
    static int start(void* context, uint64_t id, uint8_t* payload, uint64_t* bytes) {
        auto& t = *static_cast<KgLink*>(context);
        t.starts_.push_back(id);
        t.payloads_.push_back(payload);
        const auto it = t.geometry_.find(kg_block_slot(id));
        *bytes = it == t.geometry_.end() ? 0 : it->second;
        return t.start_status_;
    }
    uint8_t* slot(uint32_t k) { return memory_.data() + uint64_t{k} * kTransfer; }
    uint8_t* reserve() { return slot(kSlots); }

    // The block as the camera sends it, written into the ring from slot `at_` on as the transport would, one
    // transfer after the other (its last one short); answers the transfers in order.
    std::vector<Xfer> send(uint64_t id, uint64_t payload, uint32_t trailer = kKgTrailerMark) {
        std::vector<uint8_t> block(kKgLeaderBytes + payload + 4, 0);
        const uint64_t mark = kKgLeaderMark;
        std::memcpy(block.data(), &mark, 8);
        std::memcpy(block.data() + kKgBlockIdOffset, &id, 8);
        for (uint64_t i = 0; i < payload; ++i)
            block[kKgLeaderBytes + i] = payload_byte(id, i);
        std::memcpy(block.data() + kKgLeaderBytes + payload, &trailer, 4);
        std::vector<Xfer> out;
        // A block longer than the ring would overwrite its own leader: the ring holds its first kSlots transfers.
        for (uint64_t off = 0; off < block.size() && out.size() < kSlots; off += kTransfer) {
            const uint64_t n = std::min(kTransfer, block.size() - off);
            uint8_t* p = slot(at_);
            std::memcpy(p, block.data() + off, n);
            out.push_back({p, n});
            at_ = (at_ + 1) % kSlots;
        }
        return out;
    }
    std::vector<KgLinkResult> feed(const std::vector<Xfer>& xs) {
        std::vector<KgLinkResult> r;
        for (const Xfer& x : xs)
            r.push_back(x.p ? link_->transfer(x.p, x.n) : link_->lost());
        return r;
    }
    // The payload at `p` is the block's, byte for byte.
    static bool intact(const uint8_t* p, uint64_t id, uint64_t payload) {
        for (uint64_t i = 0; i < payload; ++i)
            if (p[i] != payload_byte(id, i)) return false;
        return true;
    }

    std::vector<uint8_t> memory_;
    KgLinkRing ring_;
    std::unique_ptr<KgLinkAssembler> link_;
    std::map<uint8_t, uint64_t> geometry_{{1, 4 * kTransfer}, {2, 100}, {3, 3 * kTransfer - 76}};
    std::vector<uint64_t> starts_;
    std::vector<uint8_t*> payloads_;
    int start_status_ = 0;
    uint32_t at_ = 0;
};

TEST_F(KgLink, BlockInsideItsLeaderTransferIsDeliveredAtOnceAndItsTrailerCleared) {
    const auto xs = send(block_id(5, 2), 100);
    ASSERT_EQ(xs.size(), 1u);
    const KgLinkResult r = link_->transfer(xs[0].p, xs[0].n);
    EXPECT_EQ(r.event, KgLinkEvent::Delivered);
    EXPECT_EQ(r.payload, slot(0) + kKgLeaderBytes);
    EXPECT_TRUE(r.trailer_seen && r.trailer_ok);
    uint32_t trailer;
    std::memcpy(&trailer, slot(0) + kKgLeaderBytes + 100, 4);
    EXPECT_EQ(trailer, 0u);
    EXPECT_FALSE(link_->receiving());
}

TEST_F(KgLink, BlocksAcrossTransfersAndAcrossTheWrapStayContiguous) {
    for (uint32_t first : {0u, 10u, 123u, 124u, 125u}) {
        SCOPED_TRACE(first);
        at_ = first;
        const uint64_t id = block_id(first, 1);
        const auto rs = feed(send(id, 4 * kTransfer));
        ASSERT_EQ(rs.size(), 5u);
        EXPECT_EQ(rs.front().event, KgLinkEvent::Started);
        for (size_t i = 1; i + 1 < rs.size(); ++i)
            EXPECT_EQ(rs[i].event, KgLinkEvent::None);
        ASSERT_EQ(rs.back().event, KgLinkEvent::Delivered);
        EXPECT_TRUE(rs.back().trailer_ok);
        EXPECT_TRUE(intact(rs.back().payload, id, 4 * kTransfer));
        // Only what arrived after the wrap was copied.
        const uint64_t wrapped = first + 5 > kSlots ? first + 5 - kSlots : 0;
        EXPECT_EQ(link_->spare_used(), wrapped == 0 ? 0 : (wrapped - 1) * kTransfer + 80);
    }
}

TEST_F(KgLink, RepeatedLeaderCountsAsPayloadAndIsIgnoredBetweenBlocks) {
    const uint64_t id = block_id(9, 3);
    auto xs = send(id, 3 * kTransfer - 76); // 3 transfers of payload + a 4-byte trailer transfer
    // The second transfer starts with the same leader: it is payload of the block.
    std::memcpy(xs[1].p, xs[0].p, kKgBlockIdOffset + 8);
    const auto rs = feed({xs[0], xs[1], xs[2]});
    EXPECT_EQ(rs[0].event, KgLinkEvent::Started);
    EXPECT_EQ(rs[1].event, KgLinkEvent::None);
    EXPECT_EQ(rs[2].event, KgLinkEvent::Delivered);
    EXPECT_FALSE(rs[2].trailer_seen); // it lies in the next transfer
    EXPECT_EQ(starts_.size(), 1u);
    // After delivery the same leader again starts nothing.
    at_ = 0;
    const auto again = send(id, 100);
    EXPECT_EQ(link_->transfer(again[0].p, again[0].n).event, KgLinkEvent::None);
    EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(KgLink, SameFrameNumberWithAnotherSlotOrFlagsStartsANewField) {
    feed(send(block_id(4, 2), 100));
    for (uint64_t id : {block_id(4, 2, 1), block_id(4, 3)}) {
        geometry_[3] = 100;
        const auto rs = feed(send(id, 100));
        EXPECT_EQ(rs[0].event, KgLinkEvent::Delivered);
        EXPECT_EQ(rs[0].block_id, id);
    }
    EXPECT_EQ(starts_.size(), 3u);
}

TEST_F(KgLink, DataBeforeALeaderIsIgnoredAndANewIdRestartsTheBlock) {
    std::memset(slot(0), 0x11, kTransfer);
    EXPECT_EQ(link_->transfer(slot(0), kTransfer).event, KgLinkEvent::None);
    at_ = 1;
    auto first = send(block_id(1, 1), 4 * kTransfer);
    feed({first[0], first[1]});
    const uint64_t id = block_id(2, 1);
    const auto rs = feed(send(id, 4 * kTransfer));
    EXPECT_EQ(rs.front().event, KgLinkEvent::Started);
    ASSERT_EQ(rs.back().event, KgLinkEvent::Delivered);
    EXPECT_EQ(rs.back().block_id, id);
    EXPECT_TRUE(intact(rs.back().payload, id, 4 * kTransfer));
}

// Each fault ends in a dropped block with its reason, writes nothing outside the ring and reserve, and leaves
// the assembler ready for the next leader.
TEST_F(KgLink, FaultyBlocksAreDroppedAndTheNextBlockArrives) {
    struct Case {
        const char* name;
        uint32_t first;
        uint8_t slot;
        uint64_t payload;
        int fault; // 0 none, 1 short transfer, 2 lost transfer, 3 skipped transfer
        KgDropReason reason;
    };
    const Case cases[] = {
        {"unused mode slot", 0, 7, 100, 0, KgDropReason::NoGeometry},
        {"past the reserve", 125, 5, 10 * kTransfer, 0, KgDropReason::PastReserve},
        {"longer than the untouched transfers", 0, 6, 126 * kTransfer, 0, KgDropReason::TooLong},
        {"short transfer mid-block", 20, 1, 4 * kTransfer, 1, KgDropReason::ShortTransfer},
        {"failed transfer mid-block", 20, 1, 4 * kTransfer, 2, KgDropReason::LostTransfer},
        {"skipped transfer mid-block", 20, 1, 4 * kTransfer, 3, KgDropReason::NotContiguous},
    };
    geometry_[5] = 10 * kTransfer;
    geometry_[6] = 126 * kTransfer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(memory_.begin(), memory_.end(), 0xA5);
        at_ = c.first;
        auto xs = send(block_id(1, c.slot), c.payload);
        if (c.fault == 1) xs[1].n = 100;
        if (c.fault == 2) xs[1].p = nullptr;
        if (c.fault == 3) xs.erase(xs.begin() + 1);
        const auto rs = feed(xs);
        bool dropped = false;
        for (const KgLinkResult& r : rs) {
            EXPECT_NE(r.event, KgLinkEvent::Delivered);
            if (r.event == KgLinkEvent::Dropped) {
                EXPECT_EQ(r.reason, c.reason);
                dropped = true;
            }
        }
        EXPECT_TRUE(dropped);
        EXPECT_EQ(memory_.back(), 0xA5); // nothing behind the reserve
        at_ = 40;
        const uint64_t id = block_id(2, 1);
        const auto next = feed(send(id, 4 * kTransfer));
        ASSERT_EQ(next.back().event, KgLinkEvent::Delivered);
        EXPECT_TRUE(intact(next.back().payload, id, 4 * kTransfer));
    }
}

// A payload ending in the last 0-3 bytes of a transfer has its trailer (partly) in the next transfer: nothing
// is read or cleared there, whatever lies in it.
TEST_F(KgLink, TrailerOutsideTheTransferIsNeitherReadNorCleared) {
    for (uint64_t short_by : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(short_by);
        geometry_[4] = 2 * kTransfer - kKgLeaderBytes - short_by;
        at_ = 30;
        const auto xs = send(block_id(3, 4), geometry_[4]);
        std::memset(slot(32), 0x5C, kTransfer); // the next buffer: perhaps the next leader
        std::vector<uint8_t> next(slot(32), slot(33));
        const auto rs = feed({xs[0], xs[1]});
        EXPECT_EQ(rs[1].event, KgLinkEvent::Delivered);
        EXPECT_FALSE(rs[1].trailer_seen);
        EXPECT_EQ(std::vector<uint8_t>(slot(32), slot(33)), next);
        link_ = std::make_unique<KgLinkAssembler>(ring_, start, this);
    }
}

TEST_F(KgLink, MissingTrailerMarkStillDeliversAndZeroesTheWord) {
    const auto rs = feed(send(block_id(8, 2), 100, 0x12345678));
    ASSERT_EQ(rs[0].event, KgLinkEvent::Delivered);
    EXPECT_TRUE(rs[0].trailer_seen);
    EXPECT_FALSE(rs[0].trailer_ok);
    uint32_t word;
    std::memcpy(&word, slot(0) + kKgLeaderBytes + 100, 4);
    EXPECT_EQ(word, 0u);
    // The swapped mark counts as a trailer.
    EXPECT_TRUE(feed(send(block_id(9, 2), 100, kKgTrailerMarkSwapped))[0].trailer_ok);
}

TEST_F(KgLink, FailedBlockStartEndsTheStream) {
    start_status_ = 15;
    const auto rs = feed(send(block_id(1, 1), 4 * kTransfer));
    EXPECT_EQ(rs[0].event, KgLinkEvent::Failed);
    EXPECT_EQ(rs[0].status, 15);
}

// The worker's hand-over into a ring of four: five fields without a reader drop the oldest, or keep only the
// newest readable.
TEST(KgRing, FiveDeliveriesIntoARingOfFour) {
    for (bool newest : {false, true}) {
        auto camera = std::make_unique<_CAMERA>();
        auto local = std::make_unique<CameraLocal>();
        local->field_ring_mutex = CreateMutex(nullptr, 0, nullptr);
        local->mode_mutex = CreateMutex(nullptr, 0, nullptr);
        local->field_ready = CreateEvent(nullptr, 1, 0, nullptr); // as an owner's record has them
        local->new_mode = CreateEvent(nullptr, 1, 0, nullptr);
        ASSERT_EQ(open_field_ring(camera.get(), *local, 4), 0);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(hand_over_field_newest(camera.get(), *local, newest));
        EXPECT_EQ(camera->dwRingWrite, 1u);
        EXPECT_EQ(camera->dwRingRead, newest ? 3u : 2u); // newest: the fields just written; else w + 1
        release_field_ring(*local);
        CloseHandle(local->field_ring_mutex);
        CloseHandle(local->field_ready);
        CloseHandle(local->new_mode);
        CloseHandle(local->mode_mutex);
    }
}

} // namespace
