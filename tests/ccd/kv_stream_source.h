// The kv stream source of the fake camera: a reference packer written from the kv packet layout turns a 16-bit
// image into 4640-byte packets (IHKV, field number, half bit, 24-byte groups of 16 pixels) and cuts them into
// transfers of a hundred packets, which the kb tests' StreamSource (kb_stream_source.h) serves through the
// handle's streaming operations.
//
// Faults are made on the packet list before it is cut (it is a plain vector): drop, repeat or reorder packets,
// give one a huge or negative index, flip the half bit of a field's later packets; a transfer can be cut short
// (its tail packets then carry index -1, which no field takes, and the half of the transfer's last packet).
#pragma once

#include <cstdint>
#include <vector>

#include "ccd/kb_stream_source.h"
#include "ccd/kv_stream.h"

struct _DEVICE;

namespace kvsource {

constexpr uint32_t kStride = 4640;
constexpr uint32_t kHeader = 32;
constexpr uint32_t kPixelsPerPacket = 3072;

// 12-bit packing of 16 pixels per 24 bytes: bytes 0-15 bits 11-4 of p0..p15, byte 16 + k the low nibbles of
// p(2k) (low half) and p(2k + 1) (high half). The sample count is padded to whole groups with zeros.
std::vector<uint8_t> pack12(const std::vector<uint16_t>& samples);

struct Packet {
    IHKV header;
    std::vector<uint8_t> payload; // 4608 bytes
};

// The packets of one field: the image's samples in stream order (line after line), 3072 to a packet.
std::vector<Packet> field_packets(const std::vector<uint16_t>& image, uint16_t field, bool upper_half);

// Packets back to back at 4640 bytes, `per_transfer` to a transfer of `transfer_packets` packets; the packets
// that fill up a transfer carry index -1 and the half of the transfer's last packet. Bytes 8 to 31 of every header hold
// 0xEE (not read).
std::vector<std::vector<uint8_t>> cut(const std::vector<Packet>& packets, uint32_t per_transfer = 100,
                                      uint32_t transfer_packets = 100);

// The field buffer's split layout of a natural image (lines of `width` samples): even columns first.
std::vector<uint16_t> split(const std::vector<uint16_t>& image, uint32_t width);

// Installs the kb tests' stream source in the handle's transport, whose transfers are `transfer_bytes` long.
void install(_DEVICE* h, uint32_t transfer_bytes = kStride * 100);

} // namespace kvsource
