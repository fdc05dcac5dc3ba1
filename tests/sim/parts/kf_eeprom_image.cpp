// The kf cameras' EEPROM contents: information page and packed bad-pixel list.
#include "sim/parts/kf_eeprom_image.h"

#include <algorithm>
#include <cstring>

#include "tm_images/stand_in_image.h"

namespace tqsim {

namespace {

// Fills a byte vector that starts erased with the information page and the bad-pixel list, each at
// its fixed offset. The setters write in place and return the object, so calls chain and a later
// one overwrites the same cells: list() goes through list_count(), and a list_count() after it
// replaces the count alone.
constexpr size_t kSmall = 2048, kLarge = 16384;
constexpr size_t kSerial = 8, kWord = 0x0C;
constexpr uint8_t kErased = 0xFF;
constexpr int kEntryBits = 23, kYBits = 11;

void put_text(uint8_t* field, size_t size, const std::optional<std::string>& text) {
    if (!text) {
        std::memset(field, kErased, size);
        return;
    }
    std::memset(field, 0, size);
    std::memcpy(field, text->data(), std::min(size, text->size()));
}

} // namespace

KfEepromImage::KfEepromImage(bool large, uint32_t serial) : bytes_(large ? kLarge : kSmall, kErased) {
    standin::put32(bytes_.data() + kSerial, serial);
}

KfEepromImage& KfEepromImage::info(const KfInfoPage& page) {
    standin::put32(bytes_.data() + kSerial, page.serial);
    std::memcpy(bytes_.data() + kWord, &page.word, 4);
    put_text(bytes_.data() + 0x20, 32, page.model);
    put_text(bytes_.data() + 0x40, 32, page.text3);
    put_text(bytes_.data() + 0x60, 160, page.text4);
    return *this;
}

size_t KfEepromImage::capacity() const {
    // The count word takes 16 bits: (2048 - 256) × 8 - 16 = 14320 bits hold 622 entries of 23, and
    // the large EEPROM holds 5609.
    return ((bytes_.size() - kListAddress) * 8 - 16) / kEntryBits;
}

KfEepromImage& KfEepromImage::list_count(uint16_t count) {
    bytes_[kListAddress] = static_cast<uint8_t>(count >> 8);
    bytes_[kListAddress + 1] = static_cast<uint8_t>(count);
    return *this;
}

KfEepromImage& KfEepromImage::list(const std::vector<KfPoint>& points) {
    const size_t n = std::min(points.size(), capacity());
    list_count(static_cast<uint16_t>(n));
    uint8_t* entries = bytes_.data() + kListAddress + 2;
    // The loop only sets bits, so the erased cells must be cleared first.
    std::memset(entries, 0, (n * kEntryBits + 7) / 8);
    for (size_t i = 0; i < n; ++i) {
        // An unmasked y would spill into x; x = 1, y = 2 gives 0x802.
        const uint32_t entry = uint32_t{points[i].x} << kYBits | (points[i].y & ((1u << kYBits) - 1));
        for (int b = 0; b < kEntryBits; ++b) {
            const size_t bit = i * kEntryBits + static_cast<size_t>(b);
            if (entry >> (kEntryBits - 1 - b) & 1) entries[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    return *this;
}

} // namespace tqsim
