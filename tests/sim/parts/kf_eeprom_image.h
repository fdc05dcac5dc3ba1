// The kf cameras' EEPROM contents built from what they mean, for the 2 KiB and the 16 KiB EEPROM: the
// information page (serial word, factory word and texts) and the bad-pixel list (its count, then 23-bit
// entries packed high bit first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqsim {

struct KfInfoPage {
    uint32_t serial = 0x13370059;     // offset 8, the word the host identifies the camera by
    uint32_t word = 0xFFFFFFFF;       // offset 0x0C
    std::optional<std::string> model; // offset 0x20, 32 bytes; none: erased
    std::optional<std::string> text3; // offset 0x40, 32 bytes
    std::optional<std::string> text4; // offset 0x60, 160 bytes
};

struct KfPoint {
    uint16_t x; // 0 to 4095
    uint16_t y; // 0 to 2047
};

class KfEepromImage {
  public:
    static constexpr size_t kListAddress = 256;

    // Every cell erased (0xFF) but the information page's serial word.
    explicit KfEepromImage(bool large, uint32_t serial = KfInfoPage{}.serial);

    // Writes the information page: the given texts NUL-padded to their fields (a text that fills its field
    // has no NUL), the others erased.
    KfEepromImage& info(const KfInfoPage& page);
    // The list of these points: count and entries. Points beyond capacity() are not stored (the count says
    // how many are).
    KfEepromImage& list(const std::vector<KfPoint>& points);
    // Only the count word, whatever the entries after it say (an erased or damaged list).
    KfEepromImage& list_count(uint16_t count);

    size_t capacity() const; // list entries the EEPROM has room for
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

} // namespace tqsim
