// C-level line copies: forwarders to the kernels, the plain readout loops and the whole-frame reorder.
#include "imaging/line_copy.h"

#include <cstring>

#include "tqcam/kernels.h"

namespace {

// Copying through memcpy means the base needs no 2-byte alignment. The index counts words, so
// index 3 reads bytes 6 and 7.
inline uint16_t word_at(const void* base, ptrdiff_t index) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + 2 * index, 2);
    return v;
}

inline void put_word(void* base, ptrdiff_t index, uint16_t v) {
    std::memcpy(static_cast<uint8_t*>(base) + 2 * index, &v, 2);
}

} // namespace

// The two constants differ by 16, the offset left in each shaded sample, and 0x7FFF - 0x7000 =
// 4095 gives the upper limit.
void fill_shading_consts(tShadingConsts& c) {
    for (int i = 0; i < 8; ++i) {
        c.shaSatOff[i] = 0x7010;
        c.shaSat[i] = 0x7000;
    }
}

void xmmcpyColor(void* destination, const void* source, int stride, int length) {
    xmmcpyColor_x64(destination, source, stride, length);
}

void xmmcpyColor8to16(void* destination, const void* source, int stride, int length) {
    xmmcpyColor8to16_x64(destination, source, stride, length);
}

// The readout delivers pixels alternately from both ends of the line, so each group of four fills
// two columns at the left and two at the right. With length 32 there are 16 pixels in 4 groups:
// group 0 goes to columns 0, 15, 1 and 14, group 3 to 6, 9, 7 and 8, where the ends meet.
void xmmcpyColor2CH_C(void* destination, const void* source, int stride, int length) {
    if (!destination || !source || length <= 0 || stride < 0) return;
    const ptrdiff_t n = length / 2;
    uint8_t* even = static_cast<uint8_t*>(destination);
    uint8_t* odd = even + stride / 2;
    for (ptrdiff_t i = 0; i < n / 4; ++i) {
        put_word(even, i, word_at(source, 4 * i));
        put_word(odd, n / 2 - 1 - i, word_at(source, 4 * i + 1));
        put_word(odd, i, word_at(source, 4 * i + 2));
        put_word(even, n / 2 - 1 - i, word_at(source, 4 * i + 3));
    }
}

// Each group of eight words holds four pixels for either line, so length counts four bytes per
// column. The source must not overlap the two lines, because words are written out of source
// order.
void xmmcpyColor4CH_C(void* first, void* second, const void* source, int stride, int length) {
    if (!first || !second || !source || length <= 0 || stride < 0) return;
    const ptrdiff_t n = length / 4;
    uint8_t* e1 = static_cast<uint8_t*>(first);
    uint8_t* o1 = e1 + stride / 2;
    uint8_t* e2 = static_cast<uint8_t*>(second);
    uint8_t* o2 = e2 + stride / 2;
    for (ptrdiff_t i = 0; i < n / 4; ++i) {
        const ptrdiff_t s = 8 * i;
        put_word(e1, i, word_at(source, s + 0));
        put_word(o1, n / 2 - 1 - i, word_at(source, s + 1));
        put_word(e2, i, word_at(source, s + 2));
        put_word(o2, n / 2 - 1 - i, word_at(source, s + 3));
        put_word(o1, i, word_at(source, s + 4));
        put_word(e1, n / 2 - 1 - i, word_at(source, s + 5));
        put_word(o2, i, word_at(source, s + 6));
        put_word(e2, n / 2 - 1 - i, word_at(source, s + 7));
    }
}

int xmmcpyColor4CHFI(void* scratch, void* frame, int width, int height) {
    if (height <= 0) return 0;
    if (!scratch || !frame) return 0;
    const ptrdiff_t w = width > 0 ? width : 0;
    // The scratch copy comes first because each pair of source lines spreads over a top and a
    // bottom line, overwriting frame lines still to be read.
    std::memcpy(scratch, frame, static_cast<size_t>(w) * height * 2);
    int c = 0;
    for (; c < height; c += 2) {
        const ptrdiff_t top = c / 2;
        const ptrdiff_t bottom = height - 1 - c / 2;
        if (top == bottom) {
            // Odd height: the middle line has only the last scratch line left to come from.
            const ptrdiff_t s = (height - 1) * w;
            // At width 8, words 0, 2, 4, 6 go to columns 0 to 3 and words 1, 3, 5, 7 to columns 7
            // down to 4.
            for (ptrdiff_t j = 0; j < w / 2; ++j) {
                put_word(frame, top * w + j, word_at(scratch, s + 2 * j));
                put_word(frame, top * w + w - 1 - j, word_at(scratch, s + 2 * j + 1));
            }
            continue;
        }
        const ptrdiff_t s = 2 * w * top;
        for (ptrdiff_t j = 0; j < w / 2; ++j) {
            put_word(frame, top * w + j, word_at(scratch, s + 4 * j));
            put_word(frame, top * w + w - 1 - j, word_at(scratch, s + 4 * j + 1));
            put_word(frame, bottom * w + j, word_at(scratch, s + 4 * j + 2));
            put_word(frame, bottom * w + w - 1 - j, word_at(scratch, s + 4 * j + 3));
        }
    }
    return c;
}

void xmmcpyshading(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains, int bytes) {
    tShadingConsts c;
    fill_shading_consts(c);
    xmmcpyshading_x64(destination, source, offsets, gains, bytes, c.shaSatOff, c.shaSat);
}

void xmmcpyColorShading(void* line, const int16_t* offsets, const int16_t* gains, int bytes) {
    tShadingConsts c;
    fill_shading_consts(c);
    // The cast only presents the offset words as unsigned to the kernel; their bits stay the same.
    xmmcpyColorShading_x64(line, reinterpret_cast<const uint16_t*>(offsets), gains, bytes, c.shaSatOff, c.shaSat);
}

void xmmcpyColorShadingRaw(void* line, const uint16_t* offsets, const int16_t* gains, int bytes) {
    tShadingConsts c;
    fill_shading_consts(c);
    xmmcpyColorShadingRaw_x64(line, offsets, gains, bytes, c.shaSatOff, c.shaSat);
}

void xmmcpy(void* destination, const void* source, size_t bytes) {
    xmmcpy_x64(destination, source, bytes);
}
