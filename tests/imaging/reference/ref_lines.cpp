// References of the unpack, line-split, readout, shading and copy kernels, one pixel at a time.
#include <cstring>

#include "reference/reference.h"
#include "reference/sse_model.h"

namespace ref {
namespace {

// Pixel i of grouped packing at the given depth.
uint16_t packed_pixel(const uint8_t* s, size_t i, int depth) {
    // Sixteen pixels share one group: 16 high bytes, then their low bits, 2 bytes per extra bit of
    // depth. Pixel 37 at 12 bits lies in group 2, which starts at byte 48, with j = 5: its high
    // byte is byte 53 and its nibble the upper half of byte 48 + 16 + 2 = 66.
    const size_t group_bytes = depth == 8 ? 16 : depth == 10 ? 20 : depth == 12 ? 24 : 28;
    const uint8_t* g = s + (i / 16) * group_bytes;
    const unsigned j = i % 16;
    const unsigned high = g[j];
    // Bit pairs (10 and 14 bit) and nibbles (12 and 14 bit) follow the 16 high bytes.
    const size_t pairs_at = depth == 10 ? 16 : 24;
    const unsigned pair = (depth == 10 || depth == 14) ? (g[pairs_at + j / 4] >> (2 * (j % 4))) & 3 : 0;
    const unsigned nibble = (depth == 12 || depth == 14) ? (g[16 + j / 2] >> (4 * (j % 2))) & 0xF : 0;
    switch (depth) {
    case 8:
        return static_cast<uint16_t>(high);
    case 10:
        return static_cast<uint16_t>(high << 2 | pair);
    case 12:
        return static_cast<uint16_t>(high << 4 | nibble);
    default:
        // The three fields fill bits 13 to 6, 5 to 2 and 1 to 0 without overlap, so high 0xFF,
        // nibble 0xF and pair 3 give 0x3FFF.
        return static_cast<uint16_t>(high << 6 | nibble << 2 | pair);
    }
}

void unpack(const void* source, void* destination, void* destination_end, int depth) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(destination), e = reinterpret_cast<uintptr_t>(destination_end);
    // The destination range alone sets the pixel count, so the source has to reach the low bits of
    // the last group touched. An end at or before the start writes nothing, and an odd last byte
    // is left alone.
    if (!source || !destination || e <= b) return;
    const size_t n = (e - b) / 2;
    for (size_t i = 0; i < n; ++i)
        wr16(destination, 2 * static_cast<ptrdiff_t>(i), packed_pixel(static_cast<const uint8_t*>(source), i, depth));
}

// The sat_off and sat pair clamps the result to 0..32767 - sat when both are equal. With both
// 16384, t = 20000 saturates to 32767 and ends as 16383, while t = -10 gives 16374 and ends as 0.
// The difference and the shift wrap at 16 bits instead of saturating, so an input below its offset
// becomes a negative factor.
uint16_t shade_word(uint16_t in, uint16_t off, uint16_t gain, int k, uint16_t sat_off, uint16_t sat) {
    const uint16_t d = static_cast<uint16_t>(in - off);
    const uint16_t v = static_cast<uint16_t>(d << k);
    const uint16_t t = mulhi_s16(v, gain);
    const uint16_t a = sat_s16(int64_t{s16(t)} + s16(sat_off));
    return sat_u16(int64_t{a} - sat);
}

void shade(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains, int bytes,
           const uint16_t* sat_off, const uint16_t* sat, int k) {
    if (!destination || !source || bytes < 2) return;
    // Each pixel is read before it is written and depends on no other pixel, so destination and
    // source may be the same line.
    for (ptrdiff_t i = 0; i < bytes / 2; ++i)
        wr16(destination, 2 * i,
             shade_word(rd16(source, 2 * i), offsets[i], static_cast<uint16_t>(gains[i]), k, sat_off[0], sat[0]));
}

void split(void* destination, const void* source, int stride, int length, bool wide) {
    if (!destination || !source || length <= 0 || stride < 0) return;
    uint8_t* d = static_cast<uint8_t*>(destination);
    // The length counts destination bytes in both modes, so the 8-bit form reads length / 2 source
    // bytes. With stride 64, pixel 5 goes to byte 32 + 4.
    for (ptrdiff_t x = 0; x < length / 2; ++x) {
        const uint16_t v = wide ? rd16(source, 2 * x) : static_cast<const uint8_t*>(source)[x];
        wr16(x % 2 ? d + stride / 2 : d, 2 * (x / 2), v);
    }
}

} // namespace

void U8_16_x64(const void* s, void* d, void* e) {
    unpack(s, d, e, 8);
}
void U10_16_x64(const void* s, void* d, void* e) {
    unpack(s, d, e, 10);
}
void U12_16_x64(const void* s, void* d, void* e) {
    unpack(s, d, e, 12);
}
void U14_16_x64(const void* s, void* d, void* e) {
    unpack(s, d, e, 14);
}

void kvU12_16_x64(const void* source, void* frame, const KV_U12_16_PARAMS* p) {
    if (!source || !frame || !p || p->half_line == 0) return;
    const uint64_t h = p->half_line;
    const uint64_t line = p->start / (2 * h);
    uint64_t even = line * 2 * h + (p->start % (2 * h)) / 2;
    uint64_t end = line * 2 * h + h;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* f = static_cast<uint8_t*>(frame);
    for (uint32_t n = 0; n < p->blocks; ++n) {
        if (even >= end) {
            even += h;
            end += 2 * h;
        }
        for (int g = 0; g < 4; ++g, s += 24)
            for (int j = 0; j < 8; ++j) {
                const uint16_t ev = static_cast<uint16_t>(s[2 * j] << 4 | (s[16 + j] & 0x0F));
                const uint16_t od = static_cast<uint16_t>(s[2 * j + 1] << 4 | s[16 + j] >> 4);
                wr16(f, static_cast<ptrdiff_t>(even) + 16 * g + 2 * j, ev);
                wr16(f, static_cast<ptrdiff_t>(even + h) + 16 * g + 2 * j, od);
            }
        even += 64;
    }
}

void xmmcpyColor_x64(void* d, const void* s, int stride, int length) {
    split(d, s, stride, length, true);
}
void xmmcpyColor8to16_x64(void* d, const void* s, int stride, int length) {
    split(d, s, stride, length, false);
}

void xmmcpyColor2CH(void* destination, const void* source, int stride, int length) {
    if (!destination || !source || length <= 0 || stride < 0) return;
    const ptrdiff_t n = length / 2;
    uint8_t* even = static_cast<uint8_t*>(destination);
    uint8_t* odd = even + stride / 2;
    // Each four source words fill the line from both ends. With n = 16 the first four go to
    // columns 0, 15, 1 and 14. Pixels beyond the last whole four are not copied.
    for (ptrdiff_t i = 0; i < n / 4; ++i) {
        // Left output: columns 2i and 2i + 1; right output: columns n - 1 - 2i and n - 2 - 2i.
        wr16(even, 2 * i, rd16(source, 8 * i));
        wr16(odd, 2 * (n / 2 - 1 - i), rd16(source, 8 * i + 2));
        wr16(odd, 2 * i, rd16(source, 8 * i + 4));
        wr16(even, 2 * (n / 2 - 1 - i), rd16(source, 8 * i + 6));
    }
}

void xmmcpyColor4CH(void* first, void* second, const void* source, int stride, int length) {
    if (!first || !second || !source || length <= 0 || stride < 0) return;
    // The length covers both lines, two bytes per pixel each, so a line gets length / 4 columns.
    const ptrdiff_t n = length / 4;
    uint8_t* lines[2] = {static_cast<uint8_t*>(first), static_cast<uint8_t*>(second)};
    for (ptrdiff_t i = 0; i < n / 4; ++i)
        for (int l = 0; l < 2; ++l) {
            uint8_t* even = lines[l];
            uint8_t* odd = even + stride / 2;
            const ptrdiff_t s = 16 * i + 4 * l; // p0/p2 for the first/second line
            wr16(even, 2 * i, rd16(source, s));
            wr16(odd, 2 * (n / 2 - 1 - i), rd16(source, s + 2));
            wr16(odd, 2 * i, rd16(source, s + 8));
            wr16(even, 2 * (n / 2 - 1 - i), rd16(source, s + 10));
        }
}

void xmmcpyshading_x64(void* d, const void* s, const uint16_t* o, const int16_t* g, int bytes, const uint16_t* a,
                       const uint16_t* b) {
    // With k = 2 a gain of 16384 returns the difference unchanged, as long as it stays below 8192
    // and the shifted word remains positive.
    shade(d, s, o, g, bytes, a, b, 2);
}
void xmmcpyColorShading_x64(void* l, const uint16_t* o, const int16_t* g, int bytes, const uint16_t* a,
                            const uint16_t* b) {
    shade(l, l, o, g, bytes, a, b, 2);
}
void xmmcpyColorShadingRaw_x64(void* l, const uint16_t* o, const int16_t* g, int bytes, const uint16_t* a,
                               const uint16_t* b) {
    // With k = 4 the unchanged difference needs a gain of 4096 and has to stay below 2048.
    shade(l, l, o, g, bytes, a, b, 4);
}

void xmmcpy_x64(void* d, const void* s, size_t bytes) {
    if (d && s && bytes) std::memcpy(d, s, bytes);
}

} // namespace ref
