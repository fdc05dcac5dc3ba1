// Shading kernels: per 16-bit sample ((in - offset) << k) * gain >> 16, then pedestal 16 and a 12-bit limit.
#include <emmintrin.h>

#include "imaging/simd/simd_util.h"
#include "tqcam/kernels.h"

namespace {

using namespace tq::simd;

struct ShadingConsts {
    __m128i sat_off, sat;
};

// The signed-saturated add of 0x7010 followed by the unsigned-saturated subtraction of 0x7000 clamps
// t + 16 to 0..4095 for every t the product can give.
template <int Shift> inline __m128i correct(__m128i in, __m128i off, __m128i gain, const ShadingConsts& c) {
    const __m128i v = _mm_slli_epi16(_mm_sub_epi16(in, off), Shift);
    const __m128i t = _mm_mulhi_epi16(v, gain);
    return _mm_subs_epu16(_mm_adds_epi16(t, c.sat_off), c.sat);
}

template <int Shift, bool Stream>
inline void bulk(uint8_t*& d, const uint8_t*& s, const uint8_t*& o, const uint8_t*& g, int& words,
                 const ShadingConsts& c) {
    for (; words >= 32; words -= 32) {
        for (int k = 0; k < 64; k += 16)
            store<Stream>(d + k, correct<Shift>(load(s + k), load(o + k), load(g + k), c));
        d += 64;
        s += 64;
        o += 64;
        g += 64;
    }
}

// 32 samples per bulk step, then 8-sample steps, then the last samples through a small buffer so that
// neither reads nor writes pass the byte count.
template <int Shift>
void shade(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains, int bytes,
           const uint16_t* sat_off, const uint16_t* sat) {
    if (!destination || !source || !offsets || !gains || !sat_off || !sat || bytes < 2) return;
    const ShadingConsts c{load(sat_off), load(sat)};
    int words = bytes / 2;
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    const uint8_t* o = reinterpret_cast<const uint8_t*>(offsets);
    const uint8_t* g = reinterpret_cast<const uint8_t*>(gains);
    // In place the line has just been read into the cache: streaming it back out would only evict it.
    if (d != s && stream_pays(d, static_cast<size_t>(bytes))) {
        bulk<Shift, true>(d, s, o, g, words, c);
        streamed();
    } else {
        bulk<Shift, false>(d, s, o, g, words, c);
    }
    for (; words >= 8; words -= 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), correct<Shift>(load(s), load(o), load(g), c));
        d += 16;
        s += 16;
        o += 16;
        g += 16;
    }
    if (words) {
        alignas(16) uint8_t ts[16] = {}, to[16] = {}, tg[16] = {};
        std::memcpy(ts, s, words * 2);
        std::memcpy(to, o, words * 2);
        std::memcpy(tg, g, words * 2);
        store_partial(d, correct<Shift>(load(ts), load(to), load(tg), c), words * 2);
    }
}

} // namespace

extern "C" {

TQ_API void xmmcpyshading_x64(void* destination, const void* source, const uint16_t* offsets, const int16_t* gains,
                              int bytes, const uint16_t* sat_off, const uint16_t* sat) {
    shade<2>(destination, source, offsets, gains, bytes, sat_off, sat);
}

TQ_API void xmmcpyColorShading_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                                   const uint16_t* sat_off, const uint16_t* sat) {
    shade<2>(line, line, offsets, gains, bytes, sat_off, sat);
}

TQ_API void xmmcpyColorShadingRaw_x64(void* line, const uint16_t* offsets, const int16_t* gains, int bytes,
                                      const uint16_t* sat_off, const uint16_t* sat) {
    shade<4>(line, line, offsets, gains, bytes, sat_off, sat);
}

} // extern "C"
