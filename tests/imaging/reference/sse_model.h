// Scalar models of the SSE steps the kernels' arithmetic is defined by (saturations, high halves,
// float-to-int conversion), so that the references need no vector code.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ref {

inline int16_t s16(uint16_t v) {
    return static_cast<int16_t>(v);
}
inline uint16_t sat_s16(int64_t v) {
    return static_cast<uint16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}
inline uint16_t sat_u16(int64_t v) {
    return static_cast<uint16_t>(v > 65535 ? 65535 : v < 0 ? 0 : v);
}
inline uint16_t mulhi_u16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((uint32_t{a} * b) >> 16);
}
inline uint16_t mulhi_s16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(static_cast<int32_t>(s16(a) * s16(b)) >> 16);
}
inline uint16_t avg_u16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((uint32_t{a} + b + 1) >> 1);
}
inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
// Logical right shift of a 16-bit lane by a 64-bit count (counts above 15 clear the lane).
inline uint16_t srl16(uint16_t v, uint64_t count) {
    return count > 15 ? 0 : static_cast<uint16_t>(v >> count);
}
// Arithmetic right shift of a 32-bit lane by a 64-bit count (counts above 31 leave the sign).
inline int32_t sra32(int32_t v, uint64_t count) {
    return v >> (count > 31 ? 31 : count);
}
// Signed 16-bit value packed to a byte with unsigned saturation.
inline uint8_t packus(uint16_t v) {
    const int16_t x = s16(v);
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}
// Float to int32 rounding half to even; NaN and values out of range give INT32_MIN.
inline int32_t cvt_round(float f) {
    if (std::isnan(f) || f >= 2147483648.0f || f < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(std::nearbyint(f));
}
// The reciprocal estimate the kernels use, for the same bits on any processor.
inline float rcp_estimate(float f) {
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(f)));
}

inline uint16_t rd16(const void* base, ptrdiff_t byte_offset) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + byte_offset, 2);
    return v;
}
inline void wr16(void* base, ptrdiff_t byte_offset, uint16_t v) {
    std::memcpy(static_cast<uint8_t*>(base) + byte_offset, &v, 2);
}

} // namespace ref
