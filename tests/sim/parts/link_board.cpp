// The simulated link board of the raw serial port.
#include "sim/parts/link_board.h"

namespace tqsim {

// Applies and undoes the wire's bit order around a recorder of raw serial traffic. Written bytes
// are reversed, kept as a frame and then passed to on_frame; a read logs its command and length,
// takes one byte from on_read or the fixed value, and repeats it reversed. The decoders keep no
// state and answer nullopt when a frame's fixed bits do not fit.
uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

void LinkBoard::write(const uint8_t* wire, size_t n) {
    std::vector<uint8_t> frame(n);
    for (size_t i = 0; i < n; ++i)
        frame[i] = reverse_bits(wire[i]);
    frames_.push_back(std::move(frame));
    if (on_frame) on_frame(frames_.back());
}

void LinkBoard::read(const std::vector<uint8_t>& command, uint8_t* wire, size_t n) {
    reads_.push_back({command, n});
    const uint8_t value = on_read ? on_read(command) : read_value_;
    for (size_t i = 0; i < n; ++i)
        wire[i] = reverse_bits(value);
}

namespace {

// The size test runs first, so the indexing stays in range.
bool ram_header(const std::vector<uint8_t>& f, size_t size) {
    return f.size() == size && f[0] == 0 && f[2] == 0 && (f[4] & ~0x3E) == 0;
}

} // namespace

std::optional<LinkBoard::RamWrite> LinkBoard::decode_ram8(const std::vector<uint8_t>& f) {
    if (!ram_header(f, 6)) return std::nullopt;
    return RamWrite{static_cast<uint8_t>(f[4] >> 1), static_cast<uint16_t>(f[1] << 8 | f[3]), f[5]};
}

std::optional<LinkBoard::RamWrite> LinkBoard::decode_ram18(const std::vector<uint8_t>& f) {
    if (!ram_header(f, 8) || (f[6] & ~0x3E) != 0 || (f[4] & 0x3C) != (f[6] & 0x3C)) return std::nullopt;
    // f[4] = 0x06 and f[6] = 0x04 give g = 3 and g2 = 2; with f[5] = 0x34 and f[7] = 0x12 the data
    // is 0x11234, in bank 2.
    const uint32_t g = f[4] >> 1;
    const uint32_t g2 = f[6] >> 1;
    const uint32_t data = f[5] | uint32_t{f[7]} << 8 | (g & 1) << 16 | (g2 & 1) << 17;
    return RamWrite{static_cast<uint8_t>(g & 0x1E), static_cast<uint16_t>(f[1] << 8 | f[3]), data};
}

} // namespace tqsim
