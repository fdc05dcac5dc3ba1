// LFSR: the kf payload descrambler table, built at compile time; the camera's FPGA model includes it too.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint16_t kLfsrSeed = 0xACE1;
inline constexpr int kLfsrWords = 512;

// One step of the sequence: shift left, the top bit dropped, bit 0 the exclusive-or of bits 15, 14, 12
// and 3 (x^16 + x^15 + x^13 + x^4 + 1, a maximal-length polynomial: 65535 words before it repeats).
constexpr uint16_t lfsr_next(uint16_t w) {
    const unsigned feedback = ((w >> 15) ^ (w >> 14) ^ (w >> 12) ^ (w >> 3)) & 1u;
    return static_cast<uint16_t>((w << 1) | feedback);
}

constexpr std::array<uint16_t, kLfsrWords> make_lfsr() {
    std::array<uint16_t, kLfsrWords> t{};
    t[0] = kLfsrSeed;
    for (int i = 1; i < kLfsrWords; ++i)
        t[i] = lfsr_next(t[i - 1]);
    return t;
}

// Word i descrambles the i-th 16-bit word of every packet payload.
inline constexpr std::array<uint16_t, kLfsrWords> LFSR = make_lfsr();
