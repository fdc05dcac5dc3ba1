// The identity records of a USB 3.0 camera, built for tests: the flash descriptor (0x40000) and the
// device information page (0x50000) of its SPI flash image, and the user-id record of its I2C EEPROM.
// Every field is settable, so tests can build damaged ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqsim {

struct FlashDescriptor {
    static constexpr uint32_t kAddress = 0x40000;
    static constexpr size_t kBytes = 96;
    uint32_t version = 1;                        // offset 0
    uint32_t size = 96;                          // offset 4
    uint32_t flash_size = 2 << 20;               // offset 12
    uint32_t factory_address = 0x60000;          // offset 32
    uint32_t sub_array[2] = {0x100000, 0x40000}; // offsets 48 and 52; the second starts where the first ends
    std::vector<uint8_t> bytes() const;
};

struct InfoPage {
    static constexpr uint32_t kAddress = 0x50000;
    static constexpr size_t kBytes = 304;
    uint32_t version = 2;       // offset 0: 1 and 2 are valid
    uint32_t size = 304;        // offset 4
    std::string model = "KD2C"; // offset 8: four characters
    uint32_t serial = 0;        // offset 12
    uint32_t hardware = 0;      // offset 16
    uint16_t revision = 0;      // offset 286
    std::vector<uint8_t> bytes() const;
};

// A flash of `size` bytes: 0xFF but for the descriptor and the information page.
std::vector<uint8_t> flash_image(size_t size, const FlashDescriptor& descriptor, const InfoPage& page);

// Writes an empty, freshly formatted flash volume over the erased bytes [base, base + bytes) of an image, as the
// camera's file system formats one in blocks of `block` bytes: every block but the last starts with its header
// (signature 0xB4B4, its index, in service), the last, the spare, with the signature alone. A range outside the
// image, or of fewer than two blocks, is left alone.
void format_volume(std::vector<uint8_t>& image, uint32_t base, uint32_t bytes, uint32_t block);

// The 72-byte user-id record (EEPROM offset 0x200): magic, version, 0, record size 72, then the
// text in 56 bytes, NUL-padded; a text of 56 characters or more fills the field without a NUL.
struct UserIdRecord {
    static constexpr uint16_t kAddress = 0x200;
    static constexpr size_t kBytes = 72;
    std::string text;
    uint16_t magic = 2013;
    uint16_t version = 1;
    std::vector<uint8_t> bytes() const;
};

} // namespace tqsim
