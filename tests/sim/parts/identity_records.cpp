// Flash descriptor, information page and user-id record builders.
#include "sim/parts/identity_records.h"

#include <algorithm>

namespace tqsim {

namespace {

// Lays out flash and EEPROM records as raw bytes, with numbers stored low byte first at fixed
// offsets. Each bytes method starts from a zeroed buffer and copies its fields in without judging
// them, so wrong values pass through unchanged. flash_image places two of these records in an
// erased image, and format_volume can then add block headers to a range of such an image.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

std::vector<uint8_t> FlashDescriptor::bytes() const {
    std::vector<uint8_t> b(kBytes, 0);
    put32(b, 0, version);
    put32(b, 4, size);
    put32(b, 12, flash_size);
    put32(b, 32, factory_address);
    put32(b, 48, sub_array[0]);
    put32(b, 52, sub_array[1]);
    return b;
}

std::vector<uint8_t> InfoPage::bytes() const {
    std::vector<uint8_t> b(kBytes, 0);
    put32(b, 0, version);
    put32(b, 4, size);
    // A shorter model leaves zero bytes in the field, and a longer one is cut to four characters.
    for (size_t i = 0; i < 4 && i < model.size(); ++i)
        b[8 + i] = static_cast<uint8_t>(model[i]);
    put32(b, 12, serial);
    put32(b, 16, hardware);
    put16(b, 286, revision);
    return b;
}

std::vector<uint8_t> flash_image(size_t size, const FlashDescriptor& descriptor, const InfoPage& page) {
    std::vector<uint8_t> image(size, 0xFF);
    for (const auto& [address, record] :
         {std::pair{FlashDescriptor::kAddress, descriptor.bytes()}, std::pair{InfoPage::kAddress, page.bytes()}})
        if (address + record.size() <= size) std::copy(record.begin(), record.end(), image.begin() + address);
    return image;
}

void format_volume(std::vector<uint8_t>& image, uint32_t base, uint32_t bytes, uint32_t block) {
    constexpr uint8_t kSignature = 0xB4;
    constexpr size_t kHeaderBytes = 16, kInServiceAt = 4, kInServiceBytes = 3;
    // The sum is taken in 64 bits, so a base near the 32-bit limit cannot wrap round and pass the
    // check.
    if (block == 0 || bytes / block < 2 || uint64_t{base} + bytes > image.size()) return;
    const uint32_t blocks = bytes / block;
    for (uint32_t j = 0; j < blocks; ++j) {
        // With 0x40000 bytes in blocks of 0x10000, blocks 0 to 2 get 16-byte headers and block 3
        // the two signature bytes. Header bytes not set below stay 0xFF, as erased.
        std::vector<uint8_t> header(j + 1 < blocks ? kHeaderBytes : 2, 0xFF);
        header[0] = header[1] = kSignature;
        if (j + 1 < blocks) {
            put16(header, 2, static_cast<uint16_t>(j));
            std::fill_n(header.begin() + kInServiceAt, kInServiceBytes, 0x00);
        }
        std::copy(header.begin(), header.end(), image.begin() + base + size_t{j} * block);
    }
}

std::vector<uint8_t> UserIdRecord::bytes() const {
    std::vector<uint8_t> b(kBytes, 0);
    put16(b, 0, magic);
    put16(b, 2, version);
    put32(b, 8, kBytes);
    // The text starts at 16 and 16 + 56 = 72, so a full field ends exactly with the record.
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 56), b.begin() + 16);
    return b;
}

} // namespace tqsim
