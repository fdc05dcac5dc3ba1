// Flash port: sub-array lookup, bounds checks in 64 bits, per-sub-array mutexes, and LOW_FlashInit.
#include "flashfs/mfm_low_kv77.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "flashfs/mfm_context.h"
#include "flashfs/os_api.h"

// Turns addresses counted from the start of a sub-array into absolute ones by adding the row's
// base, and passes them to the installed flash callbacks. FLASH_DriverInit binds the table of
// sub-arrays, then FLASH_Init finds a row by name and readies the device of the same index; until
// then reads, writes and erases are refused. LOW_FlashInit does that step for a volume and copies
// the geometry into its context. Reads and writes of a device share one mutex, while erases take a
// second one.
FLASH_DEVICE FlashDevices[FLASH_DEVICE_COUNT];
// The caller's table is kept by pointer, not copied, so it must outlive every use of the devices.
OEM_SUBARRAY_INFO* oemArrays = nullptr;
uint32_t oemArraysNumber = 0;

namespace {

// Bounds messages go straight to stderr, whatever the trace level.
void report(const char* format, uint32_t count, uint32_t address) {
    char line[256];
    // The formats print the count with %d, hence the cast; a count above 0x7FFFFFFF shows as
    // negative.
    snprintf(line, sizeof line, format, static_cast<int>(count), address);
    fputs(line, stderr);
}

bool device_ready(uint32_t index) {
    return index < FLASH_DEVICE_COUNT && FlashDevices[index].initialised && oemArrays && index < oemArraysNumber;
}

// [address, address + count) lies inside the row, and so does its absolute range.
bool in_row(const OEM_SUBARRAY_INFO& row, uint32_t address, uint32_t count) {
    // Testing the count first keeps the subtraction from wrapping. With a size of 0x10000 and a
    // count of 0x100, the highest address accepted is 0xFF00.
    if (count > row.size || address > row.size - count) return false;
    return static_cast<uint64_t>(row.base) + address + count <= 0x100000000ull;
}

// Accepts powers of two only: 0x10000 & 0xFFFF is 0, while 0x18000 & 0x17FFF is not. Zero is
// refused separately because callers divide by the size.
bool valid_block_size(uint32_t size) {
    return size != 0 && (size & (size - 1)) == 0;
}

} // namespace

// Each mask selects the bit positions whose number contains the value added, so the result is
// exact for a single set bit: 0x40 hits the masks for 2 and 4 and gives 6. Several set bits mix
// their positions (6 gives 3, not 2), so pass powers of two. Zero gives 0.
uint8_t flash_log2(uint32_t v) {
    uint8_t shift = 0;
    if (v & 0xAAAAAAAAu) shift |= 1;
    if (v & 0xCCCCCCCCu) shift |= 2;
    if (v & 0xF0F0F0F0u) shift |= 4;
    if (v & 0xFF00FF00u) shift |= 8;
    if (v & 0xFFFF0000u) shift |= 16;
    return shift;
}

uint32_t FLASH_DriverInit(OEM_SUBARRAY_INFO* sub_arrays, uint32_t count) {
    // Devices of an earlier binding would keep their mutexes forever once the table is cleared.
    for (uint32_t i = 0; i < FLASH_DEVICE_COUNT; ++i)
        FLASH_Shutdown(i);
    oemArrays = sub_arrays;
    oemArraysNumber = count;
    // Leaves every device uninitialised with null mutexes, so each must go through FLASH_Init
    // again.
    memset(FlashDevices, 0, sizeof FlashDevices);
    return 0;
}

uint32_t FLASH_DriverShutdown() {
    // The table stays bound, so FLASH_Init can bring a device back without another
    // FLASH_DriverInit.
    for (uint32_t i = 0; i < FLASH_DEVICE_COUNT; ++i)
        FLASH_Shutdown(i);
    return 0;
}

uint32_t FLASH_Init(const char* name, uint32_t* index, FLASH_GEOMETRY* geometry) {
    if (!name || !oemArrays) return FFS_StatusNoSubArray;
    // FLASH_DEVICE_COUNT stands for "not found", as no usable row reaches it. The search stops at
    // the first match, so of two rows with the same name the earlier one is used.
    uint32_t row = FLASH_DEVICE_COUNT;
    const uint32_t rows = oemArraysNumber < FLASH_DEVICE_COUNT ? oemArraysNumber : FLASH_DEVICE_COUNT;
    for (uint32_t i = 0; i < rows && row == FLASH_DEVICE_COUNT; ++i) {
        if (oemArrays[i].name && strcmp(oemArrays[i].name, name) == 0) row = i;
    }
    if (row == FLASH_DEVICE_COUNT) return FFS_StatusNoSubArray;

    // The block count is a 16-bit division by the block size: refuse what it cannot represent
    // before anything is set up.
    if (geometry) {
        // For example, 0x10000000 bytes in blocks of 0x1000 would be 0x10000 blocks, which the
        // 16-bit count would store as 0.
        if (!valid_block_size(kv77_block_size) || oemArrays[row].size / kv77_block_size > 0xFFFF)
            return FFS_StatusBadArgument;
    }

    FLASH_DEVICE& dev = FlashDevices[row];
    if (dev.initialised) FLASH_Shutdown(row);
    if (!dev.access_mutex && !OS_MutexCreate_FuncPtr(&dev.access_mutex, 0, nullptr)) return FFS_StatusMutexCreate;
    if (!dev.erase_mutex && !OS_MutexCreate_FuncPtr(&dev.erase_mutex, 0, nullptr)) {
        // The device is not marked initialised yet, so FLASH_Shutdown would skip it; the first
        // mutex has to be released here.
        OS_MutexDestroy_FuncPtr(&dev.access_mutex);
        return FFS_StatusMutexCreate;
    }
    if (geometry) {
        geometry->alignment = FLASH_ALIGNMENT;
        geometry->nand_page_size = 0;
        geometry->nand_spare_size = 0;
        geometry->block_size = kv77_block_size;
        // The division drops a partial block at the end: 0x28000 bytes in blocks of 0x10000 give 2
        // blocks.
        geometry->block_count = static_cast<uint16_t>(oemArrays[row].size / kv77_block_size);
        geometry->reserved_one = 1;
        geometry->flash_type = 0;
    }
    if (index) *index = row;
    dev.initialised = 1;
    return 0;
}

// Repeating the call is harmless, since a device not initialised returns 0 at once. The mutexes
// are destroyed without being taken, so no access to the device may be under way.
uint32_t FLASH_Shutdown(uint32_t index) {
    if (index >= FLASH_DEVICE_COUNT) return FFS_StatusBadDevice;
    FLASH_DEVICE& dev = FlashDevices[index];
    if (!dev.initialised) return 0;
    OS_MutexDestroy_FuncPtr(&dev.access_mutex);
    OS_MutexDestroy_FuncPtr(&dev.erase_mutex);
    dev.initialised = 0;
    return 0;
}

void FLASH_RemoveFunctions() {
    // An access holds its device's mutex while it calls through the callbacks: with every mutex held none is under
    // way, and the next one finds no callback.
    std::optional<FfsLock> access[FLASH_DEVICE_COUNT];
    // The locks are optional because an uninitialised device has no mutex to take. They are held
    // until the function returns, after the callbacks are gone.
    std::optional<FfsLock> erase[FLASH_DEVICE_COUNT];
    for (uint32_t i = 0; i < FLASH_DEVICE_COUNT; ++i) {
        if (!FlashDevices[i].initialised) continue;
        access[i].emplace(&FlashDevices[i].access_mutex);
        erase[i].emplace(&FlashDevices[i].erase_mutex);
    }
    kvfsNULLFunctions();
    kvfsDevice = nullptr;
}

uint32_t FLASH_Read(uint32_t index, void* buffer, uint32_t address, uint32_t count) {
    if (!device_ready(index)) return FFS_StatusBadDevice;
    const OEM_SUBARRAY_INFO& row = oemArrays[index];
    if (!in_row(row, address, count)) {
        report("FlashDevRead attempted to access %d bytes of data at %06X\n", count, address);
        return FFS_StatusBadArgument;
    }
    FfsLock lock(&FlashDevices[index].access_mutex);
    // Fetched under the lock into a local, so the pointer tested is the one called. Once the
    // callbacks are removed, the read fails with a status.
    KVFS_FLASH_IO read = ReadEEPROM;
    if (!read || read(kvfsDevice, row.base + address, count, static_cast<uint8_t*>(buffer)) != 0)
        return FFS_StatusReadFailed;
    return 0;
}

// Programs the bytes as given, with no erase beforehand and no read back. INT_WriteHdr_NOR relies
// on this to program the same header twice, clearing its marks the second time.
uint32_t FLASH_Write(uint32_t index, const void* data, uint32_t address, uint32_t count) {
    if (!device_ready(index)) return FFS_StatusBadDevice;
    const OEM_SUBARRAY_INFO& row = oemArrays[index];
    if (!in_row(row, address, count)) {
        report("FlashDevWrite attempted to access %d bytes of data at 0x%x\n", count, address);
        return FFS_StatusBadArgument;
    }
    FfsLock lock(&FlashDevices[index].access_mutex);
    KVFS_FLASH_IO write = WriteEEPROM;
    // The program callback has the transport slot's signature; it only reads the buffer.
    if (!write || write(kvfsDevice, row.base + address, count, static_cast<uint8_t*>(const_cast<void*>(data))) != 0)
        return FFS_StatusWriteFailed;
    return 0;
}

uint32_t FLASH_Erase(uint32_t index, uint32_t address) {
    if (!device_ready(index)) return FFS_StatusBadDevice;
    const OEM_SUBARRAY_INFO& row = oemArrays[index];
    const uint32_t block = kv77_block_size;
    // Must come before the alignment test, where a block size of zero would divide by zero.
    if (!valid_block_size(block)) return FFS_StatusBadArgument;
    if (address % block != 0) {
        char line[256];
        snprintf(line, sizeof line, "FlashDevEraseBlock address was not block aligned: %06X\n", address);
        fputs(line, stderr);
        return FFS_StatusBadArgument;
    }
    if (!in_row(row, address, block)) return FFS_StatusBadArgument;
    FfsLock lock(&FlashDevices[index].erase_mutex);
    KVFS_FLASH_ERASE erase = EraseEEPROM;
    if (!erase || erase(kvfsDevice, row.base + address, block) != 0) return FFS_StatusEraseFailed;
    return 0;
}

// Copies through the caller's buffer in pieces. The mutex is taken anew for each read and write,
// so other accesses can come between them.
uint32_t FLASH_Copy(uint32_t index, uint32_t destination, uint32_t source, uint32_t count, void* buffer,
                    uint16_t buffer_size) {
    if (!device_ready(index)) return FFS_StatusBadDevice;
    if (!buffer || buffer_size == 0) return FFS_StatusBadArgument;
    if (count == 0) return 0;
    const OEM_SUBARRAY_INFO& row = oemArrays[index];
    const int64_t distance = static_cast<int64_t>(destination) - static_cast<int64_t>(source);
    // Ranges overlap when their starts are closer than the count: destination 0x100, source 0x180
    // and count 0x100 are 0x80 apart and refused. A distance equal to the count is allowed.
    const bool overlap = (distance < 0 ? -distance : distance) < static_cast<int64_t>(count);
    if (!in_row(row, destination, count) || !in_row(row, source, count) || overlap) {
        report("FlashDevCopy attempted to modify %d bytes of data at 0x%x\n", count, destination);
        report("FlashDevCopy attempted to access %d bytes of data at 0x%x\n", count, source);
        return FFS_StatusBadArgument;
    }
    for (uint32_t done = 0; done < count;) {
        // With a count of 1000 and a 512-byte buffer the pieces are 512 and 488.
        const uint32_t piece = count - done < buffer_size ? count - done : buffer_size;
        uint32_t status = FLASH_Read(index, buffer, source + done, piece);
        if (status == 0) status = FLASH_Write(index, buffer, destination + done, piece);
        // Pieces already written stay on flash when a later one fails.
        if (status != 0) return status;
        done += piece;
    }
    return 0;
}

uint32_t FLASH_CopyPage(uint32_t, uint32_t, uint32_t) {
    return FFS_StatusNotAvailable;
}
uint32_t FLASH_ReadSpare(uint32_t, uint32_t, void*) {
    return FFS_StatusNotAvailable;
}
uint32_t FLASH_WriteSpare(uint32_t, uint32_t, const void*) {
    return FFS_StatusNotAvailable;
}
uint32_t FLASH_WritePage(uint32_t, uint32_t, const void*, const void*) {
    return FFS_StatusNotAvailable;
}

// On success the device stays initialised and the caller shuts it down, as INT_Format does. On
// failure the context is left unchanged.
uint32_t LOW_FlashInit(MFM_CONTEXT* context, const char* name) {
    if (!context) return FFS_StatusBadArgument;
    FLASH_GEOMETRY geometry{};
    uint32_t index = 0;
    const uint32_t status = FLASH_Init(name, &index, &geometry);
    if (status != 0) return status;

    const uint32_t b = geometry.block_size;
    const uint32_t n = geometry.block_count;
    if (b < FLASH_MIN_BLOCK_SIZE || b > FLASH_MAX_BLOCK_SIZE || n < FLASH_MIN_BLOCKS || n > FLASH_MAX_BLOCKS) {
        TQ_LOG(5, "flash volume '%s': %u blocks of %u bytes cannot hold a volume\n", name, n, b);
        FLASH_Shutdown(index);
        return FFS_StatusBadArgument;
    }

    context->flash_device_index = index;
    context->MFM_BlockSize = b;
    context->MFM_BlockCount = static_cast<uint16_t>(n);
    context->flash_type = geometry.flash_type;
    // The shift matches the block size exactly because FLASH_Init accepted only a power of two:
    // 0x10000 gives 16.
    context->MFM_BlockSizeShift = flash_log2(b);
    context->MFM_Alignment = static_cast<uint16_t>(geometry.alignment ? geometry.alignment : 64);
    context->alignment_shift = flash_log2(context->MFM_Alignment);
    // NOR: every block is good; the header size is the sum of the port's two page fields when set.
    context->MFM_GoodBlockCount = static_cast<uint16_t>(n);
    context->nand_page_size = 0;
    context->nand_spare_size = 0;
    // FLASH_Init sets both fields to 0, so the header size becomes MFM_HEADER_BYTES.
    const uint32_t pages = geometry.nand_page_size + geometry.nand_spare_size;
    const uint16_t header = static_cast<uint16_t>(pages != 0 ? pages : MFM_HEADER_BYTES);
    context->MFM_SizeOfFragHeader = header;
    // The block header fills the first slot of a block, so fragment headers start one header size
    // in, where readhdr_nor begins its scan.
    context->first_header_offset = header;
    return 0;
}
