// Builder of the kd cameras' binary profile list in their SPI flash: records {u16 length, u16 type, payload}
// from address 0x51000, the rest of the list erased (0xFF ends it).
#pragma once

#include <cstdint>
#include <vector>

namespace tqsim {

class KdProfileRecords {
  public:
    static constexpr uint32_t kAddress = 0x51000;

    KdProfileRecords& two_point(uint32_t bl_1p, uint32_t bl_2p_990ms) { return record(4, {bl_1p, bl_2p_990ms}); }
    KdProfileRecords& knee(uint32_t bl_1p, uint32_t bl_2p_xms, uint32_t bl_2p_kpe, uint32_t bl_2p_offs) {
        return record(8, {bl_1p, bl_2p_xms, bl_2p_kpe, bl_2p_offs});
    }
    // Any record of 32-bit words.
    KdProfileRecords& record(uint16_t type, const std::vector<uint32_t>& words) {
        put16(static_cast<uint16_t>(4 + 4 * words.size()));
        put16(type);
        for (uint32_t w : words) {
            put16(static_cast<uint16_t>(w));
            put16(static_cast<uint16_t>(w >> 16));
        }
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    void put16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    std::vector<uint8_t> bytes_;
};

} // namespace tqsim
