// The link-board devices of a camera's raw serial port: frames written with raw SPI writes and
// reads, each byte bit-reversed on the wire (bit 0 first). The board keeps the frames as the host
// meant them, before the reversal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tqsim {

uint8_t reverse_bits(uint8_t b);

class LinkBoard {
  public:
    struct Read {
        std::vector<uint8_t> command; // the 8-byte command block sent ahead of it (as sent), or empty
        size_t length;
    };
    // Writes and reads as they come from the wire.
    void write(const uint8_t* wire, size_t n);
    void read(const std::vector<uint8_t>& command, uint8_t* wire, size_t n);

    // The value every raw read answers (the host sees it after undoing the reversal). Default 0.
    void set_read_value(uint8_t value) { read_value_ = value; }
    // A camera personality that gives the frames a meaning (tests/sim/models/kg_camera.h): each frame as the
    // host meant it, and the byte a raw read answers given its command block. Called under the camera's lock.
    std::function<void(const std::vector<uint8_t>& frame)> on_frame;
    std::function<uint8_t(const std::vector<uint8_t>& command)> on_read;
    const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
    const std::vector<Read>& reads() const { return reads_; }
    void clear() {
        frames_.clear();
        reads_.clear();
    }

    // A frame decoded as one FPGA RAM write. An 8-bit write: 0, w >> 8, 0, w & 0xFF, bank << 1, byte.
    // An 18-bit write: 0, w >> 8, 0, w & 0xFF, then two pairs (g << 1, d0) and (g2 << 1, d1) where
    // bit 0 of g and g2 carry data bits 16 and 17 and the bank sits in bits 1-4 of g.
    struct RamWrite {
        uint8_t bank;
        uint16_t word;
        uint32_t data;
    };
    static std::optional<RamWrite> decode_ram8(const std::vector<uint8_t>& frame);
    static std::optional<RamWrite> decode_ram18(const std::vector<uint8_t>& frame);

  private:
    uint8_t read_value_ = 0;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<Read> reads_;
};

} // namespace tqsim
