// The packet header IH that heads every packet of the kb, kf, kd and kg streams (wire format, little-endian),
// and its one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Packet header (wire format, little-endian, at the start of every packet).
struct IH {
    uint32_t dwIndex;   // position of the packet within its field; 0 for the field's first packet
    uint32_t dwBusTime; // camera time of the field: bytes 0 and 2 exchanged, seconds from bit 17, 1/8000 s in 4-16
    uint8_t byFlags;    // bits 0-3 bits per pixel (0: no valid data), bit 7 first packet of a transfer
    uint8_t bySlot;     // XModeRing slot of the request the field was taken with
    uint16_t wStatus;   // status mark: read by the kf and kd families only
    int32_t iFrame;     // camera frame counter; negative: no valid data
};
static_assert(sizeof(IH) == 16, "IH layout");
static_assert(offsetof(IH, dwIndex) == 0);
static_assert(offsetof(IH, dwBusTime) == 4);
static_assert(offsetof(IH, byFlags) == 8);
static_assert(offsetof(IH, bySlot) == 9);
static_assert(offsetof(IH, wStatus) == 10);
static_assert(offsetof(IH, iFrame) == 12);

constexpr uint8_t kIHDepthMask = 0x0F;
constexpr uint8_t kIHFirstOfTransfer = 0x80;

// Packets lie at any byte offset of a transfer: their headers are read through a copy.
inline IH read_header(const void* packet) {
    IH h;
    std::memcpy(&h, packet, sizeof h);
    return h;
}
