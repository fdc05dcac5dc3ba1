// The kg link-stream assembler: leaders, block ids, payload bytes counted per transfer, the copy of wrapped
// transfers into the reserve, the trailer check and the reasons a block is dropped.
#include "ccd2/kg_link.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

// The row copies of the frame update may read this far past the payload.
constexpr uint64_t kReadAhead = 32;

uint64_t read64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

const char* kg_drop_text(KgDropReason reason) {
    switch (reason) {
    case KgDropReason::None:
        return "none";
    case KgDropReason::NoGeometry:
        return "its mode slot has no geometry";
    case KgDropReason::PastReserve:
        return "it would pass the end of the reserve";
    case KgDropReason::TooLong:
        return "it spans more transfers than the transport leaves untouched";
    case KgDropReason::ShortTransfer:
        return "a transfer ended short inside it";
    case KgDropReason::LostTransfer:
        return "a transfer failed inside it";
    case KgDropReason::NotContiguous:
        return "a transfer did not continue it";
    }
    return "unknown";
}

bool kg_is_leader(const uint8_t* transfer, uint64_t length) {
    return transfer && length >= kKgBlockIdOffset + 8 && read64(transfer) == kKgLeaderMark;
}

uint64_t kg_block_id(const uint8_t* leader) {
    return read64(leader + kKgBlockIdOffset);
}

KgLinkResult KgLinkAssembler::transfer(uint8_t* t, uint64_t length) {
    if (!t) return lost();
    length = std::min(length, ring_.transfer);
    if (kg_is_leader(t, length)) {
        const uint64_t id = kg_block_id(t);
        TQ_LOG(2, "Got leader\n");
        if (!have_id_ || id != last_id_) return begin(t, length, id);
        // The same block id again: between blocks it is ignored, inside a block it is payload.
    } else if (length >= 4) {
        TQ_LOG(2, "Got data %02X%02X%02X%02X\n", t[0], t[1], t[2], t[3]);
    }
    if (waiting_) return {};
    uint8_t* at = nullptr;
    if (t == next_) {
        at = t;
    } else if (next_ >= ring_end() && t == ring_.base + (next_ - ring_end())) {
        // The ring wrapped inside the block: it continues in the reserve behind the last buffer.
        const uint64_t left = kKgLeaderBytes + expected_ + kKgTrailerBytes - received_;
        const uint64_t copy = std::min(length, left);
        if (spare_used_ + copy > ring_.reserve) return drop(KgDropReason::PastReserve);
        TQ_LOG(2, "End copy %llu %llu\n", static_cast<unsigned long long>(copy),
               static_cast<unsigned long long>(ring_.reserve));
        std::memcpy(next_, t, copy);
        spare_used_ += copy;
        at = next_;
    } else {
        return drop(KgDropReason::NotContiguous);
    }
    return add(at, length);
}

KgLinkResult KgLinkAssembler::lost() {
    if (waiting_) return {};
    return drop(KgDropReason::LostTransfer);
}

KgLinkResult KgLinkAssembler::begin(uint8_t* t, uint64_t length, uint64_t id) {
    // A leader inside an unfinished block starts the new block at once.
    have_id_ = true;
    last_id_ = id;
    waiting_ = true;
    uint64_t bytes = 0;
    if (int rc = start_(context_, id, t + kKgLeaderBytes, &bytes)) {
        KgLinkResult r;
        r.event = KgLinkEvent::Failed;
        r.status = rc;
        r.block_id = id;
        return r;
    }
    if (bytes == 0) return drop(KgDropReason::NoGeometry);
    if (t < ring_.base || t >= ring_end()) return drop(KgDropReason::NotContiguous);
    const uint64_t block = kKgLeaderBytes + bytes + kKgTrailerBytes;
    const uint64_t room = static_cast<uint64_t>(ring_end() - t) + ring_.reserve;
    if (block > room || room - block < kReadAhead) return drop(KgDropReason::PastReserve);
    // The leader's buffer is reused `slots` - `in_flight` hand-overs after it: the block must be complete by then.
    const uint64_t spans = (block + ring_.transfer - 1) / ring_.transfer;
    const uint64_t untouched = ring_.slots > ring_.in_flight ? ring_.slots - ring_.in_flight : 0;
    if (spans > untouched) return drop(KgDropReason::TooLong);
    expected_ = bytes;
    received_ = 0;
    spare_used_ = 0;
    payload_ = t + kKgLeaderBytes;
    waiting_ = false;
    KgLinkResult r = add(t, length);
    if (r.event == KgLinkEvent::None) {
        r.event = KgLinkEvent::Started;
        r.block_id = id;
        r.payload = payload_;
    }
    return r;
}

KgLinkResult KgLinkAssembler::drop(KgDropReason reason) {
    waiting_ = true;
    TQ_LOG(4, "WorkerThread: block %08X dropped: %s\n", static_cast<unsigned>(last_id_), kg_drop_text(reason));
    KgLinkResult r;
    r.event = KgLinkEvent::Dropped;
    r.reason = reason;
    r.block_id = last_id_;
    return r;
}

KgLinkResult KgLinkAssembler::add(uint8_t* at, uint64_t length) {
    received_ += length;
    next_ = at + length;
    const uint64_t need = kKgLeaderBytes + expected_;
    if (received_ < need) {
        // Only whole transfers continue a block: a short one leaves a hole before the next.
        if (length < ring_.transfer) return drop(KgDropReason::ShortTransfer);
        return {};
    }
    KgLinkResult r;
    r.event = KgLinkEvent::Delivered;
    r.block_id = last_id_;
    r.payload = payload_;
    // The trailer follows the payload; when the payload ends in the transfer's last 0-3 bytes it lies (partly)
    // in the next transfer, which may be another block's: it is then neither read nor cleared.
    const uint64_t over = received_ - need;
    if (over >= kKgTrailerBytes) {
        uint8_t* p = at + length - over;
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        TQ_LOG(2, "%04X\n", static_cast<unsigned>(word));
        r.trailer_seen = true;
        r.trailer_ok = word == kKgTrailerMark || word == kKgTrailerMarkSwapped;
        if (!r.trailer_ok)
            TQ_LOG(3, "WorkerThread: block %08X has no trailer mark (%08X); delivered\n",
                   static_cast<unsigned>(last_id_), static_cast<unsigned>(word));
        std::memset(p, 0, sizeof word);
    }
    waiting_ = true;
    return r;
}
