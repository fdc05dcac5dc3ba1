// The kg link stream: leader and trailer of a block, and the assembler that follows the blocks through the
// transport's transfers, keeping each block's payload contiguous in the transfer ring (copying only what
// arrives after the ring wrapped) without threads or a camera behind it.
#pragma once

#include <cstdint>

// Leader: "U3VL" and a zero word, then the block id at byte 12; the payload starts 76 bytes in.
constexpr uint64_t kKgLeaderMark = 0x000000004C563355ull;
constexpr uint64_t kKgLeaderBytes = 76;
constexpr uint64_t kKgBlockIdOffset = 12;
// Trailer: 4 bytes right after the payload, "U3VT" or "IV3U".
constexpr uint64_t kKgTrailerBytes = 4;
constexpr uint32_t kKgTrailerMark = 0x54563355;
constexpr uint32_t kKgTrailerMarkSwapped = 0x55335649;

// Block id fields: frame number in bits 0-31, field flags in 48-55, mode-ring slot in 56-63.
inline int32_t kg_block_frame(uint64_t id) {
    return static_cast<int32_t>(static_cast<uint32_t>(id));
}
inline uint32_t kg_block_flags(uint64_t id) {
    return static_cast<uint32_t>(id >> 48) & 0xFF;
}
inline uint8_t kg_block_slot(uint64_t id) {
    return static_cast<uint8_t>(id >> 56);
}

// True when the transfer's first `length` bytes start with a leader whose block id can be read.
bool kg_is_leader(const uint8_t* transfer, uint64_t length);
uint64_t kg_block_id(const uint8_t* leader);

// The transfer ring the transport fills: `slots` buffers of `transfer` bytes from `base`, then `reserve`
// bytes the worker may write into; `in_flight` transfers are queued ahead of the one handed over, so a
// buffer stays untouched for `slots` - `in_flight` hand-overs after its own.
struct KgLinkRing {
    uint8_t* base = nullptr;
    uint64_t transfer = 0;
    uint32_t slots = 0;
    uint32_t in_flight = 1;
    uint64_t reserve = 0;
};

// A new block: the payload bytes its mode announces (Htotal x lines per field x 2), or 0 when the mode
// slot names no usable geometry (the block is dropped). `payload` is where its first payload byte lies.
// Answers 0, or a status that ends the stream (no memory for the field record).
using KgBlockStart = int (*)(void* context, uint64_t block_id, uint8_t* payload, uint64_t* payload_bytes);

enum class KgLinkEvent {
    None,      // nothing for the ring: a data transfer between blocks, or a block still arriving
    Started,   // a leader started a block
    Delivered, // the block is complete (its leader's transfer may have been the last one)
    Dropped,   // the block cannot be delivered whole; the assembler waits for the next leader
    Failed,    // the block start answered a status: the stream ends
};

enum class KgDropReason {
    None,
    NoGeometry,    // the mode slot has no Htotal, lines or field count
    PastReserve,   // the block would pass the end of the reserve
    TooLong,       // the block spans more transfers than the transport leaves untouched
    ShortTransfer, // a transfer ended short before the block was complete
    LostTransfer,  // a transfer failed while the block arrived
    NotContiguous, // a transfer that does not continue the block
};
const char* kg_drop_text(KgDropReason reason);

struct KgLinkResult {
    KgLinkEvent event = KgLinkEvent::None;
    KgDropReason reason = KgDropReason::None;
    int status = 0;             // Failed: what the block start answered
    uint64_t block_id = 0;      // Started, Delivered, Dropped
    uint8_t* payload = nullptr; // Started, Delivered
    bool trailer_seen = false;  // Delivered: the trailer lay inside the transfer and was checked (then cleared)
    bool trailer_ok = false;    // and held one of the two marks
};

class KgLinkAssembler {
  public:
    KgLinkAssembler(const KgLinkRing& ring, KgBlockStart start, void* context)
        : ring_(ring), start_(start), context_(context) {}

    // One transfer handed over by the transport: its buffer and the bytes it holds.
    KgLinkResult transfer(uint8_t* t, uint64_t length);
    // A transfer that failed (no buffer): the block it belonged to is lost.
    KgLinkResult lost();

    bool receiving() const { return !waiting_; }
    uint64_t received() const { return received_; }
    uint64_t spare_used() const { return spare_used_; }

  private:
    uint8_t* ring_end() const { return ring_.base + uint64_t{ring_.slots} * ring_.transfer; }
    KgLinkResult begin(uint8_t* t, uint64_t length, uint64_t id);
    KgLinkResult drop(KgDropReason reason);
    KgLinkResult add(uint8_t* at, uint64_t length);

    KgLinkRing ring_;
    KgBlockStart start_;
    void* context_;
    bool waiting_ = true;
    bool have_id_ = false;
    uint64_t last_id_ = 0;
    uint64_t expected_ = 0;   // payload bytes of the current block
    uint64_t received_ = 0;   // bytes of the block so far, leader included
    uint8_t* next_ = nullptr; // where the block's next transfer continues
    uint64_t spare_used_ = 0;
    uint8_t* payload_ = nullptr;
};
