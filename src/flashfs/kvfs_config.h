// Process-wide binding of the flash file system to one camera's flash: the three flash callbacks, the
// device handle they receive, the erase block size and the sub-array table.
#pragma once

#include <cstdint>

#include "tqcam/kvfs.h"

// The device handle is only passed through to the callbacks; its layout does not matter here.
struct _DEVICE;

// Transport flash operations (the signatures of the DeviceFtbl slots); addresses are absolute flash
// addresses; 0 = success.
typedef int (*KVFS_FLASH_IO)(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer);
typedef int (*KVFS_FLASH_ERASE)(struct _DEVICE* device, uint32_t address, uint32_t size);

extern KVFS_FLASH_IO ReadEEPROM;
extern KVFS_FLASH_IO WriteEEPROM;
extern KVFS_FLASH_ERASE EraseEEPROM;
extern struct _DEVICE* kvfsDevice;
extern uint32_t kv77_block_size; // erase block size of all sub-arrays, bytes; 0x1000 until bound

// One flash sub-array.
struct OEM_SUBARRAY_INFO {
    const char* name; // looked up by exact comparison
    uint32_t reserved;
    uint32_t base; // absolute flash address of the first byte
    uint32_t size;
    uint32_t word_a; // 0x8000000 in the "kerrnel" row, 0 in the volume rows; not read
    uint32_t word_b; // 8; not read
    uint32_t reserved2;
};

constexpr uint32_t OEM_SubArrayCount = 3;
extern OEM_SUBARRAY_INFO OEM_SubArrayInfo[OEM_SubArrayCount]; // rows "kerrnel", "kvf1", "kvf2"
extern const char IFM_Kernel_Name[];

// Options of the file interface's initialisation.
struct IM_OS_INIT_OPTS {
    uint32_t version; // 1
    OEM_SUBARRAY_INFO* sub_arrays;
    uint32_t sub_array_count;
};

// Mount options and mount request (the record of the mount and format commands, 16 bytes): the public
// records.
using IM_OPTS = IM_opts;
using IM_INIT_OPTS = IM_init_opts;

// Shuts flash device 0 down, then stores the device handle and the reserved word, base and size of
// rows 0, 1 and 2.
void kvfsSetConfig(struct _DEVICE* device, uint32_t reserved0, uint32_t base0, uint32_t size0, uint32_t reserved1,
                   uint32_t base1, uint32_t size1, uint32_t reserved2, uint32_t base2, uint32_t size2);
void kvfsSetFunctions(KVFS_FLASH_IO read, KVFS_FLASH_IO write, KVFS_FLASH_ERASE erase, uint32_t block_size);
void kvfsNULLFunctions();
