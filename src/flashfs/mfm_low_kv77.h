// Flash port of the flash file system: bounds-checked, serialised access to the sub-arrays through the
// three flash callbacks, and the volume geometry derived from it.
#pragma once

#include <cstdint>

#include "flashfs/kvfs_config.h"
#include "platform/platform.h"

struct MFM_CONTEXT;

// Filled by FLASH_Init for LOW_FlashInit.
struct FLASH_GEOMETRY {
    uint32_t alignment;       // 256
    uint32_t nand_page_size;  // 0 on NOR
    uint32_t nand_spare_size; // 0 on NOR
    uint32_t block_size;      // kv77_block_size
    uint16_t block_count;     // sub-array size / block size
    uint8_t reserved_one;     // 1, not read
    uint8_t flash_type;       // 0 NOR
};

struct FLASH_DEVICE {
    HANDLE access_mutex; // reads and programs
    HANDLE erase_mutex;  // erases
    uint8_t initialised;
};

constexpr uint32_t FLASH_DEVICE_COUNT = 3; // "kerrnel", "kvf1", "kvf2"
constexpr uint32_t FLASH_ALIGNMENT = 256;

// Volume geometry limits: a header count per block fits 16 bits, and a volume needs one block in
// service and the spare.
constexpr uint32_t FLASH_MIN_BLOCK_SIZE = 0x1000;
constexpr uint32_t FLASH_MAX_BLOCK_SIZE = 0x100000;
constexpr uint32_t FLASH_MIN_BLOCKS = 2;
constexpr uint32_t FLASH_MAX_BLOCKS = 0xFFFE;

extern FLASH_DEVICE FlashDevices[FLASH_DEVICE_COUNT];
extern OEM_SUBARRAY_INFO* oemArrays;
extern uint32_t oemArraysNumber;

uint32_t FLASH_DriverInit(OEM_SUBARRAY_INFO* sub_arrays, uint32_t count);
uint32_t FLASH_DriverShutdown();
uint32_t FLASH_Init(const char* name, uint32_t* index, FLASH_GEOMETRY* geometry);
uint32_t FLASH_Shutdown(uint32_t index);
// Removes the flash callbacks and the device handle they receive, once the accesses under way through them have
// ended: every later access fails.
void FLASH_RemoveFunctions();
uint32_t FLASH_Read(uint32_t index, void* buffer, uint32_t address, uint32_t count);
uint32_t FLASH_Write(uint32_t index, const void* data, uint32_t address, uint32_t count);
uint32_t FLASH_Erase(uint32_t index, uint32_t address);
uint32_t FLASH_Copy(uint32_t index, uint32_t destination, uint32_t source, uint32_t count, void* buffer,
                    uint16_t buffer_size);

// NAND page operations: no flash of this system is NAND; always 4.
uint32_t FLASH_CopyPage(uint32_t index, uint32_t destination_page, uint32_t source_page);
uint32_t FLASH_ReadSpare(uint32_t index, uint32_t page, void* buffer);
uint32_t FLASH_WriteSpare(uint32_t index, uint32_t page, const void* data);
uint32_t FLASH_WritePage(uint32_t index, uint32_t page, const void* data, const void* spare);

// Initialises the named sub-array's flash device and sets the context's geometry. 2 (and nothing
// initialised) for a geometry the volume format cannot hold.
uint32_t LOW_FlashInit(MFM_CONTEXT* context, const char* name);

// log2 of a power of two, formed from bit tests.
uint8_t flash_log2(uint32_t power_of_two);
