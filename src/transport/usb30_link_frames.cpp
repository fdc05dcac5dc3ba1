// Serial frames of the link board's devices behind the raw block slots: FPGA RAM of 8-bit and
// 18-bit words and the analog front end's serial port.
#include "transport/usb30.h"

uint8_t bit_reverse(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void bit_reverse_bytes(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = bit_reverse(p[i]);
}

LinkClass link_class(uint32_t address) {
    switch (address & 0xFFF00000u) {
    case 0x800000:
        return LinkClass::Ram8;
    case 0xC00000:
        return LinkClass::Ram18;
    case 0xF00000:
        return (address & 0xF0000) == 0xD0000 ? LinkClass::Afe : LinkClass::None;
    default:
        return LinkClass::None;
    }
}

size_t link_frames_size(LinkClass c, uint32_t n) {
    switch (c) {
    case LinkClass::Ram8:
        return size_t{n} * kRam8Frame;
    case LinkClass::Ram18:
        return size_t{n / 4} * kRam18Frame;
    case LinkClass::Afe:
        return size_t{n} * 2;
    default:
        return 0;
    }
}

namespace {

uint8_t bank_of(uint32_t address) {
    return static_cast<uint8_t>((address >> 16) & 0x1F);
}

// Bank bits of a RAM frame: the bank shifted left by one, five bits wide.
uint8_t bank_bits(uint32_t g) {
    return static_cast<uint8_t>((g << 1) & 0x3E);
}

} // namespace

void link_ram8_frames(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out) {
    const uint8_t b = bank_of(address);
    uint16_t w = static_cast<uint16_t>(address);
    for (uint32_t i = 0; i < n; ++i, ++w, out += kRam8Frame) {
        out[0] = 0x00;
        out[1] = static_cast<uint8_t>(w >> 8);
        out[2] = 0x00;
        out[3] = static_cast<uint8_t>(w);
        out[4] = bank_bits(b);
        out[5] = data[i];
    }
}

void link_ram18_frames(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out) {
    const uint8_t b = bank_of(address);
    uint16_t w = static_cast<uint16_t>(address);
    // An 18-bit word is d0, d1 and the two low bits of d2, carried in the bank bits' lowest bit of
    // its two halves; d3 is not sent.
    for (uint32_t i = 0; i + 4 <= n; i += 4, w = static_cast<uint16_t>(w + 2), out += kRam18Frame) {
        const uint8_t d2 = data[i + 2];
        const uint32_t g = b | (d2 & 1);
        const uint32_t g2 = (g & ~1u) | ((d2 >> 1) & 1);
        out[0] = 0x00;
        out[1] = static_cast<uint8_t>(w >> 8);
        out[2] = 0x00;
        out[3] = static_cast<uint8_t>(w);
        out[4] = bank_bits(g);
        out[5] = data[i];
        out[6] = bank_bits(g2);
        out[7] = data[i + 1];
    }
}

void link_afe_frame(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out) {
    const uint32_t reg = address & 0xFF;
    // The last pair's register number one up tells the port that the transfer ends.
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<uint8_t>(((i + 1 < n ? reg : reg + 1) << 1) & 0x3E);
        out[2 * i + 1] = data[i];
    }
}
