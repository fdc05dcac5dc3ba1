// The register-writer entries through which the second-generation CCD drivers reach a camera's device
// address space; each process keeps its own (function pointers are never shared between processes).
#pragma once

#include <cstdint>

struct _DEVICE;

struct RegisterWriterSlots {
    int (*AFE_Write)(_DEVICE* h, const uint8_t* packet); // 5 bytes
    int (*Bit_Write)(_DEVICE* h, int line, int value);
    int (*B4_Write)(_DEVICE* h, int index, int value);
    int (*M51_Read)(_DEVICE* h, uint32_t address, uint32_t length, void* buffer);
    int (*M51_Write)(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer);
    int (*X51_Write)(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer);
    int (*FRAM_Write)(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer);
    int (*FR18_Write)(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer);
};
static_assert(sizeof(RegisterWriterSlots) == 8 * sizeof(void*), "eight writer entries");
