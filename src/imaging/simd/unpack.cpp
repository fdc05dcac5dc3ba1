// Unpack kernels: grouped packing (16 high bytes per 16 pixels, then the low bits) to 16-bit pixels.
#include <emmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

// The low bits of a group's 16 pixels sit in the low byte of each output word, the high byte beside them;
// the word is then shifted right once, so each pixel's low bits are first lined up at the top of its low byte.

// Shifts each 16-bit lane left by N (right by -N).
template <int N> inline __m128i shift16(__m128i v) {
    if constexpr (N > 0) {
        return _mm_slli_epi16(v, N);
    } else if constexpr (N < 0) {
        return _mm_srli_epi16(v, -N);
    } else {
        return v;
    }
}

// Low bit pair of pixel i (bits 2(i%4)+1..2(i%4) of byte i/4 of `pairs`) at bits Top+1..Top of byte i, other
// bits 0, for two groups at once: the pair bytes of the first group in bytes 0..3 of `pairs`, of the second in
// bytes 4..7. Four copies of the bytes, each shifted to line up one pixel's pair (a 16-bit shift by at most 6
// leaves the bits it lines up within their byte), interleaved so that byte i comes from copy i%4.
template <int Top> inline void pair_bytes2(__m128i pairs, __m128i& first, __m128i& second) {
    const __m128i a0 = shift16<Top>(pairs), a1 = shift16<Top - 2>(pairs);
    const __m128i a2 = shift16<Top - 4>(pairs), a3 = shift16<Top - 6>(pairs);
    const __m128i x = _mm_unpacklo_epi8(a0, a1), y = _mm_unpacklo_epi8(a2, a3);
    const __m128i mask = _mm_set1_epi8(static_cast<char>(3 << Top));
    first = _mm_and_si128(_mm_unpacklo_epi16(x, y), mask);
    second = _mm_and_si128(_mm_unpackhi_epi16(x, y), mask);
}
template <int Top> inline __m128i pair_bytes(__m128i pairs) {
    __m128i first, second;
    pair_bytes2<Top>(pairs, first, second);
    return first;
}

// Nibble of pixel i (low nibble of byte i/2 for even i, high nibble for odd i) at bits 7..4 of byte i.
inline __m128i nibble_bytes(__m128i bytes8) {
    return _mm_and_si128(_mm_unpacklo_epi8(_mm_slli_epi16(bytes8, 4), bytes8), _mm_set1_epi8(static_cast<char>(0xF0)));
}

template <int Depth> struct Group {
    static constexpr size_t bytes = Depth == 8 ? 16 : Depth == 10 ? 20 : Depth == 12 ? 24 : 28;

    // Pixels 0..7 and 8..15 of the group at s.
    static inline void unpack(const uint8_t* s, __m128i& a, __m128i& b) {
        const __m128i high = load(s);
        if constexpr (Depth == 8) {
            const __m128i zero = _mm_setzero_si128();
            a = _mm_unpacklo_epi8(high, zero);
            b = _mm_unpackhi_epi8(high, zero);
        } else {
            __m128i low; // the low bits of each pixel at the top of its byte
            if constexpr (Depth == 10) {
                low = pair_bytes<6>(load32(s + 16));
            } else if constexpr (Depth == 12) {
                low = nibble_bytes(load64(s + 16));
            } else {
                low = _mm_or_si128(nibble_bytes(load64(s + 16)), pair_bytes<2>(load32(s + 24)));
            }
            widen(low, high, a, b);
        }
    }

    // Pixels 0..7, 8..15 of the group at s (a, b) and of the group after it (c, d). At 10 and 14 bits the pair
    // bytes of both groups are lined up in one register: the shifts and interleaves serve 32 pixels at once.
    static inline void unpack2(const uint8_t* s, __m128i& a, __m128i& b, __m128i& c, __m128i& d) {
        if constexpr (Depth == 10 || Depth == 14) {
            constexpr size_t pairs_at = Depth == 10 ? 16 : 24;
            __m128i low0, low1;
            pair_bytes2<Depth == 10 ? 6 : 2>(_mm_unpacklo_epi32(load32(s + pairs_at), load32(s + bytes + pairs_at)),
                                             low0, low1);
            if constexpr (Depth == 14) {
                low0 = _mm_or_si128(low0, nibble_bytes(load64(s + 16)));
                low1 = _mm_or_si128(low1, nibble_bytes(load64(s + bytes + 16)));
            }
            widen(low0, load(s), a, b);
            widen(low1, load(s + bytes), c, d);
        } else {
            unpack(s, a, b);
            unpack(s + bytes, c, d);
        }
    }

  private:
    // The low bits at the top of each low byte beside the high byte, shifted down once.
    static inline void widen(__m128i low, __m128i high, __m128i& a, __m128i& b) {
        constexpr int down = 16 - Depth;
        a = _mm_srli_epi16(_mm_unpacklo_epi8(low, high), down);
        b = _mm_srli_epi16(_mm_unpackhi_epi8(low, high), down);
    }
};

template <int Depth, bool Stream> inline void two_groups(const uint8_t*& s, uint8_t*& d) {
    __m128i a, b, c, e;
    Group<Depth>::unpack2(s, a, b, c, e);
    store<Stream>(d, a);
    store<Stream>(d + 16, b);
    store<Stream>(d + 32, c);
    store<Stream>(d + 48, e);
    s += 2 * Group<Depth>::bytes;
    d += 64;
}

template <int Depth, bool Stream> inline void one_group(const uint8_t*& s, uint8_t*& d) {
    __m128i a, b;
    Group<Depth>::unpack(s, a, b);
    store<Stream>(d, a);
    store<Stream>(d + 16, b);
    s += Group<Depth>::bytes;
    d += 32;
}

// Head group up to a 64-byte boundary with ordinary stores, the bulk two groups at a time (with streaming
// stores where they pay), then whole groups, then the last group converted in registers and stored up to the
// end only.
template <int Depth> void unpack_line(const void* source, void* destination, void* destination_end) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t end_addr = reinterpret_cast<uintptr_t>(destination_end);
    if (!source || !destination || end_addr <= begin) return;
    size_t pixels = (end_addr - begin) / 2;
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(destination);
    if (pixels >= 16 && (begin & 63) != 0) {
        one_group<Depth, false>(s, d);
        pixels -= 16;
    }
    if (stream_pays(d, end_addr - begin)) {
        for (; pixels >= 32; pixels -= 32)
            two_groups<Depth, true>(s, d);
        streamed();
    }
    for (; pixels >= 32; pixels -= 32)
        two_groups<Depth, false>(s, d);
    for (; pixels >= 16; pixels -= 16)
        one_group<Depth, false>(s, d);
    if (pixels) {
        __m128i a, b;
        Group<Depth>::unpack(s, a, b);
        if (pixels > 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
            store_partial(d + 16, b, (pixels - 8) * 2);
        } else {
            store_partial(d, a, pixels * 2);
        }
    }
}

// The word masks of the kv unpack: xm the even pixels' high byte, xml and xmh their low nibbles.
struct KvMasks {
    __m128i xm, xml, xmh;
};

// 96-byte blocks of four groups from `pos` (the even-half offset; `end` the end of its even half).
template <bool Stream>
void kv_blocks(const uint8_t* s, uint8_t* base, uint64_t h, uint64_t pos, uint64_t end, uint32_t blocks,
               const KvMasks& m) {
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t n = 0; n < blocks; ++n, pos += 64) {
        if (pos >= end) {
            pos += h;
            end += 2 * h;
        }
        uint8_t* even = advance(base, static_cast<ptrdiff_t>(pos));
        uint8_t* odd = advance(even, static_cast<ptrdiff_t>(h));
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g, s += 24) {
            const __m128i high = load(s);
            const __m128i nib = _mm_unpacklo_epi8(load64(s + 16), zero);
            const __m128i e = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(high, m.xm), 4), _mm_and_si128(nib, m.xml));
            const __m128i o =
                _mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(high, 8), 4), _mm_srli_epi16(_mm_and_si128(nib, m.xmh), 4));
            store<Stream>(even + 16 * g, e);
            store<Stream>(odd + 16 * g, o);
        }
    }
}

} // namespace

extern "C" {

TQ_API void U8_16_x64(const void* source, void* destination, void* destination_end) {
    unpack_line<8>(source, destination, destination_end);
}

TQ_API void U10_16_x64(const void* source, void* destination, void* destination_end) {
    unpack_line<10>(source, destination, destination_end);
}

TQ_API void U12_16_x64(const void* source, void* destination, void* destination_end) {
    unpack_line<12>(source, destination, destination_end);
}

TQ_API void U14_16_x64(const void* source, void* destination, void* destination_end) {
    unpack_line<14>(source, destination, destination_end);
}

// Four 12-bit groups per 96-byte block: even pixels of each group go to the even half (64 bytes for the
// block), odd pixels to the odd half H bytes further; a block that starts at the end of an even half moves
// on to the next line's even half.
TQ_API void kvU12_16_x64(const void* source, void* frame, const KV_U12_16_PARAMS* params) {
    if (!source || !frame || !params) return;
    const uint64_t h = params->half_line;
    if (h == 0) return;
    const uint64_t line = params->start / (2 * h);
    const uint64_t within = params->start % (2 * h);
    const uint64_t pos = line * 2 * h + within / 2; // byte offset of the even-half pointer from the frame base
    const KvMasks m{load(params->xm), load(params->xml), load(params->xmh)};
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* base = static_cast<uint8_t*>(frame);
    if ((h & 15) == 0 && (pos & 15) == 0 && stream_pays(base, size_t{params->blocks} * 128)) { // 64 + 64 bytes
        kv_blocks<true>(s, base, h, pos, line * 2 * h + h, params->blocks, m);
        streamed();
    } else {
        kv_blocks<false>(s, base, h, pos, line * 2 * h + h, params->blocks, m);
    }
}

} // extern "C"
