// Builder of the kd cameras' binary profile list in their SPI flash: records {u16 length, u16 type, payload}
// from address 0x51000, the rest of the list erased (0xFF ends it).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace tqsim {

class KdProfileRecords {
  public:
    static constexpr uint32_t kAddress = 0x51000;

    KdProfileRecords& two_point(uint32_t bl_1p, uint32_t bl_2p_990ms) { return record(4, {bl_1p, bl_2p_990ms}); }
    KdProfileRecords& knee(uint32_t bl_1p, uint32_t bl_2p_xms, uint32_t bl_2p_kpe, uint32_t bl_2p_offs) {
        return record(8, {bl_1p, bl_2p_xms, bl_2p_kpe, bl_2p_offs});
    }
    // The calibrated clock range (type 1): {freq_min, freq_max, freq_max_16bit, freq_step} in MHz.
    KdProfileRecords& calib_freq(uint16_t min, uint16_t max, uint16_t max_16bit, uint16_t step) {
        return record16(1, {min, max, max_16bit, step});
    }
    // The black-level clock model (type 5): a presence mask (bit 0 BL25_offset ... bit 3 BL48_slope), then the
    // four values.
    KdProfileRecords& bl_freq_model(uint64_t mask, float bl25_offset, float bl25_slope, float bl48_offset,
                                    float bl48_slope) {
        std::vector<uint32_t> words = {static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32)};
        for (float v : {bl25_offset, bl25_slope, bl48_offset, bl48_slope}) {
            uint32_t w = 0;
            std::memcpy(&w, &v, sizeof w);
            words.push_back(w);
        }
        return record(5, words);
    }
    // Any record of 16-bit words (a calibration table: type 2 CMV2000, 7 CMV300).
    KdProfileRecords& record16(uint16_t type, const std::vector<uint16_t>& halves) {
        put16(static_cast<uint16_t>(4 + 2 * halves.size()));
        put16(type);
        for (uint16_t h : halves)
            put16(h);
        return *this;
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
    // A bare record header, its length as given (a damaged list: a length past the list's 4 KiB).
    KdProfileRecords& header(uint16_t length, uint16_t type) {
        put16(length);
        put16(type);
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
