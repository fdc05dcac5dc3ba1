// Stand-in controller programs and FPGA bitstreams of the USB 2.0 cameras: the image header the
// simulated camera checks, and the escaped sections the timing texts carry them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace standin {

// "TQIM", little-endian. Its first byte must not be CR or LF: a stored image starts right after the
// line ends of its length row, so a leading CR or LF would be taken for one of them.
constexpr uint32_t kMagic = 0x4D495154;

enum Kind : uint32_t { kProgram = 1, kBitstream = 2 };

// At the start of every image, little-endian.
struct ImageHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t length; // payload bytes after the header
    uint32_t crc;    // CRC-32 (IEEE) of the payload
    // A program: the identity the controller enumerates with once it runs it. A bitstream: 0.
    uint16_t vendor;
    uint16_t product;
    uint16_t bcd_device;
    uint16_t reserved;
};
constexpr size_t kHeaderSize = 24;
static_assert(sizeof(ImageHeader) == kHeaderSize);

inline uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t* p) {
    return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

// An image of `payload` filler bytes from a fixed seed. The filler starts with the bytes the
// section escapes and the line ends (0x00, 0x0A, 0xDB, 0x0D and escape look-alikes), then runs
// through a xorshift sequence.
inline std::vector<uint8_t> make_image(Kind kind, size_t payload, uint32_t seed, uint16_t vendor = 0,
                                       uint16_t product = 0, uint16_t bcd_device = 0) {
    static const uint8_t kLead[] = {0x00, 0x0A, 0xDB, 0xDB, 0xDC, 0xDB, 0xDE, 0x0D, 0x0A, 0x2F, 0x2F, 0x00};
    std::vector<uint8_t> image(kHeaderSize + payload);
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (size_t i = 0; i < payload; ++i) {
        if (i < sizeof kLead) {
            image[kHeaderSize + i] = kLead[i];
            continue;
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[kHeaderSize + i] = static_cast<uint8_t>(x >> 24);
    }
    uint8_t* h = image.data();
    put32(h, kMagic);
    put32(h + 4, kind);
    put32(h + 8, static_cast<uint32_t>(payload));
    put32(h + 12, crc32(h + kHeaderSize, payload));
    put16(h + 16, vendor);
    put16(h + 18, product);
    put16(h + 20, bcd_device);
    put16(h + 22, 0);
    return image;
}

// The header of a complete, intact image of the kind; false for anything else.
inline bool check_image(const uint8_t* data, size_t n, Kind kind, ImageHeader* out) {
    if (n < kHeaderSize) return false;
    ImageHeader h{get32(data),      get32(data + 4),  get32(data + 8),  get32(data + 12),
                  get16(data + 16), get16(data + 18), get16(data + 20), get16(data + 22)};
    if (h.magic != kMagic || h.kind != kind || h.length > n - kHeaderSize) return false;
    if (crc32(data + kHeaderSize, h.length) != h.crc) return false;
    if (out) *out = h;
    return true;
}

// The stored form of an image: 0x0A as 0xDB 0xDC, 0xDB as 0xDB 0xDE, every other byte as itself.
inline std::string escape(const std::vector<uint8_t>& image) {
    std::string s;
    s.reserve(image.size() + image.size() / 64);
    for (uint8_t b : image) {
        if (b == 0x0A) {
            s += '\xDB';
            s += '\xDC';
        } else if (b == 0xDB) {
            s += '\xDB';
            s += '\xDE';
        } else {
            s += static_cast<char>(b);
        }
    }
    return s;
}

// A whole section: marker row, "%08X %08X" length row (decoded, stored), the stored bytes, CR LF.
inline std::string section(const char* marker, const std::vector<uint8_t>& image) {
    const std::string stored = escape(image);
    char lengths[32];
    snprintf(lengths, sizeof lengths, "%08X %08X\r\n", static_cast<unsigned>(image.size()),
             static_cast<unsigned>(stored.size()));
    return std::string(marker) + "\r\n" + lengths + stored + "\r\n";
}

} // namespace standin
