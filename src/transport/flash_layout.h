// The layout of a USB 3.0 camera's SPI NOR flash: its erase and program units,
// the address range, and the areas the camera keeps for itself (flash
// descriptor, device information page).
#pragma once

#include <cstdint>

constexpr uint32_t kFlashAddressLimit = 1u << 24; // 24-bit flash addresses
constexpr uint32_t kFlashSector = 0x10000;
constexpr uint32_t kFlashPage = 256;        // a page program wraps inside one page
constexpr uint32_t kFlashProgramPiece = 64; // bytes per page-program command
constexpr uint32_t kFlashDescriptorAddress = 0x40000;
constexpr uint32_t kFlashDescriptorSize = 96;
constexpr uint32_t kInfoPageAddress = 0x50000;
constexpr uint32_t kInfoPageSize = 304;
constexpr uint32_t kInfoModelOffset = 8;
constexpr uint32_t kInfoSerialOffset = 12;
constexpr uint32_t kInfoHardwareOffset = 16;
constexpr uint32_t kInfoValueOffset = 286;
