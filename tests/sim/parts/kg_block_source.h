// The kg link board's image stream on EP 0x81: each image one block (a 76-byte leader with the block id, the
// payload in the mode's tap layout, a 4-byte trailer) that starts a transfer, its last transfer ending short;
// faults injected by block count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sim/parts/packet_source.h"

namespace tqsim {

// What a block carries: `htotal` samples a line and `lines` read-out lines, sent by 1, 2 or 4 taps; the mode
// slot and field flags go into the block id with the frame number.
struct KgBlockGeometry {
    uint32_t htotal = 64;
    uint32_t lines = 16;
    int taps = 1;
    uint8_t slot = 0;
    uint8_t flags = 0;
};

// Sample value at a frame number (from 0), column and line.
using KgImageFunction = std::function<uint16_t(uint64_t frame, uint32_t x, uint32_t y)>;

class KgBlockSource : public PacketSource {
  public:
    static constexpr size_t kLeader = 76;
    static constexpr size_t kTrailer = 4;
    static constexpr uint32_t kTrailerMark = 0x54563355; // "U3VT"

    // The default image: (y × 64 + x + frame) modulo 2^12.
    static uint16_t pattern(uint64_t frame, uint32_t x, uint32_t y);
    static uint64_t block_id(uint32_t frame, uint8_t slot, uint8_t flags);
    // The payload words of an image in the tap layout: one tap sends each line in order; two taps send groups
    // (x = 2i, n-1-2i, 2i+1, n-2-2i); four taps send line r with its mirror line (lines-1-r) in groups of eight
    // (top 2i, top n-1-2i, bottom 2i, bottom n-1-2i, top 2i+1, top n-2-2i, bottom 2i+1, bottom n-2-2i).
    static std::vector<uint16_t> payload(uint64_t frame, const KgBlockGeometry& g, const KgImageFunction& image);

    void set_geometry(const KgBlockGeometry& g);
    void set_image(KgImageFunction image);

    size_t fill_transfer(uint8_t* data, size_t max, size_t packet) override;
    void fill(uint8_t* packet, size_t size) override;
    bool ready() const override;

    // Faults and overrides by block count (from 0 over the source's life).
    void set_block_geometry(uint64_t block, const KgBlockGeometry& g); // this block only
    void drop_trailer(uint64_t block);                                 // the trailer is sent as 0
    void repeat_leader(uint64_t block); // the block's second transfer starts with its leader again
    void data_before(uint64_t block);   // a transfer of data without a leader comes ahead of the block
    void cut_transfer(uint64_t block, uint32_t index, size_t bytes); // its transfer `index` ends after `bytes`
    // After `blocks` blocks the source has nothing more to send (the camera keeps transfers waiting).
    void limit_blocks(uint64_t blocks);

    uint64_t blocks_started() const;
    uint64_t transfers_made() const;

  private:
    void start_block(size_t max);

    mutable std::mutex m_;
    KgImageFunction image_;
    KgBlockGeometry geometry_;
    std::vector<uint8_t> block_;
    size_t at_ = 0;
    uint32_t index_ = 0; // transfer of the current block
    bool pending_data_ = false;
    uint64_t blocks_ = 0;
    uint64_t limit_ = ~uint64_t{0};
    uint64_t transfers_ = 0;
    std::map<uint64_t, KgBlockGeometry> geometries_;
    std::set<uint64_t> no_trailer_;
    std::set<uint64_t> repeat_;
    std::set<uint64_t> data_before_;
    std::map<uint64_t, std::map<uint32_t, size_t>> cuts_;
    std::map<uint32_t, size_t> block_cuts_;
    bool repeat_pending_ = false;
};

} // namespace tqsim
