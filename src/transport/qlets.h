// Qlet (camera register) addresses that every transport answers and the core reads.
#pragma once

#include <cstdint>

constexpr uint32_t kQletFpgaVersion = 10;
constexpr uint32_t kQletModel = 0x4830;     // the four-character model code (model_code)
constexpr uint32_t kQletSerial = 0x4858;    // the camera's serial number
constexpr uint32_t kQletHardware = 0x485A;  // the hardware revision
constexpr uint32_t kQletChunkSize = 0x48BC; // streaming packet size: 1024 on a SuperSpeed link, else 512
