// The process-wide flash binding: callbacks, device handle, block size and sub-array table.
#include "flashfs/kvfs_config.h"

#include "flashfs/mfm_low_kv77.h"

// Holds the one set of flash callbacks, device handle, block size and sub-array rows that the
// process uses. Nothing here locks, so callers must not change it while a flash operation runs.
KVFS_FLASH_IO ReadEEPROM = nullptr;
KVFS_FLASH_IO WriteEEPROM = nullptr;
KVFS_FLASH_ERASE EraseEEPROM = nullptr;
struct _DEVICE* kvfsDevice = nullptr;
uint32_t kv77_block_size = 0x1000;

const char IFM_Kernel_Name[] = "kerrnel";

// Rows are rewritten by index, so their order matters. Initially "kvf1" covers 0x20000 up to
// 0x40000, where "kvf2" begins.
OEM_SUBARRAY_INFO OEM_SubArrayInfo[OEM_SubArrayCount] = {
    {IFM_Kernel_Name, 0, 0, 0x20000, 0x8000000, 8, 0},
    {"kvf1", 0, 0x20000, 0x20000, 0, 8, 0},
    {"kvf2", 0, 0x40000, 0x40000, 0, 8, 0},
};

void kvfsSetConfig(struct _DEVICE* device, uint32_t reserved0, uint32_t base0, uint32_t size0, uint32_t reserved1,
                   uint32_t base1, uint32_t size1, uint32_t reserved2, uint32_t base2, uint32_t size2) {
    // Comes first, so that the device is shut down before its handle and addresses change.
    FLASH_Shutdown(0);
    kvfsDevice = device;
    const uint32_t words[OEM_SubArrayCount][3] = {
        {reserved0, base0, size0}, {reserved1, base1, size1}, {reserved2, base2, size2}};
    for (uint32_t row = 0; row < OEM_SubArrayCount; ++row) {
        OEM_SubArrayInfo[row].reserved = words[row][0];
        OEM_SubArrayInfo[row].base = words[row][1];
        OEM_SubArrayInfo[row].size = words[row][2];
    }
}

void kvfsSetFunctions(KVFS_FLASH_IO read, KVFS_FLASH_IO write, KVFS_FLASH_ERASE erase, uint32_t block_size) {
    ReadEEPROM = read;
    WriteEEPROM = write;
    EraseEEPROM = erase;
    kv77_block_size = block_size;
}

void kvfsNULLFunctions() {
    // Only the callbacks go; the device handle stays, and take_for_close still compares against
    // it.
    ReadEEPROM = nullptr;
    WriteEEPROM = nullptr;
    EraseEEPROM = nullptr;
}
