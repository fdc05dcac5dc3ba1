// Bad-pixel correction: the frame element accessors of both layouts.
#include "imaging/bad_pixels.h"

namespace {

// In the split layout a line holds its even columns first, then its odd ones: with width 8, column
// 5 of row 2 is 2 + 4 + 16 = 22. The halves stay disjoint only for an even width.
size_t element_index(int64_t column, int64_t width, int64_t row, bool linear) {
    const int64_t in_line = linear ? column : column / 2 + (column & 1 ? width / 2 : 0);
    return static_cast<size_t>(in_line + width * row);
}

} // namespace

uint32_t pixPeek(int64_t column, int64_t width, int64_t row, const void* data, bool linear, bool eight_bit) {
    const size_t i = element_index(column, width, row, linear);
    return eight_bit ? static_cast<const uint8_t*>(data)[i] : static_cast<const uint16_t*>(data)[i];
}

void pixPoke(int64_t column, int64_t width, int64_t row, uint32_t value, void* data, bool linear, bool eight_bit) {
    const size_t i = element_index(column, width, row, linear);
    // The casts keep the low bits without clamping, so 300 would be stored as 44 in 8 bits; a mean
    // of elements of the same size always fits.
    if (eight_bit)
        static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(value);
    else
        static_cast<uint16_t*>(data)[i] = static_cast<uint16_t>(value);
}
