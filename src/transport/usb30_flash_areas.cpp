// The flash areas the USB 3.0 transport reads: the flash descriptor's check and the information
// page's header.
#include <cstring>

#include "transport/usb30.h"

namespace {

constexpr uint32_t kDescriptorVersion = 1;
constexpr uint32_t kMinFlash = 0x10000;
constexpr uint32_t kMaxFlash = 0x1000000;

uint32_t word_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}

} // namespace

bool flash_descriptor_check(const uint8_t* d, size_t length, FlashGeometry* out) {
    if (!d || length < kFlashDescriptorSize) return false;
    if (word_at(d, 0) != kDescriptorVersion || word_at(d, 4) != kFlashDescriptorSize) return false;
    FlashGeometry g{};
    g.flash_size = word_at(d, 12);
    g.factory_address = word_at(d, 32);
    g.sub1_size = word_at(d, 48);
    g.sub2_size = word_at(d, 52);
    // A damaged descriptor must not point the flash file system at sectors it does not own, such as
    // the descriptor's and the information page's own.
    const bool power_of_two = (g.flash_size & (g.flash_size - 1)) == 0;
    if (!power_of_two || g.flash_size < kMinFlash || g.flash_size > kMaxFlash) return false;
    if (g.sub1_size % kFlashSector || g.sub2_size % kFlashSector) return false;
    if (uint64_t{g.sub1_size} + g.sub2_size > g.flash_size) return false;
    if (g.factory_address >= g.flash_size) return false;
    if (out) *out = g;
    return true;
}

bool info_page_valid(uint32_t version, uint32_t size) {
    return (version == 1 || version == 2) && size == kInfoPageSize;
}
