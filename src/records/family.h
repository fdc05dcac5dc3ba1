// Model family numbers, as the camera context and a raw-data snapshot's header carry them.
#pragma once

#include <cstdint>

constexpr int32_t kFamilyKV = 0;
constexpr int32_t kFamilyKB = 1; // kb, kl and nb
constexpr int32_t kFamilyKF = 2;
constexpr int32_t kFamilyKH = 3;
constexpr int32_t kFamilyKD = 5;
constexpr int32_t kFamilyKG = 6;
