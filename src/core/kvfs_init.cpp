// kvfsInit: binds the flash file system to one camera's flash, after checking the camera (owner, family) and
// that its flash geometry can carry the volumes without touching the areas the camera keeps for itself.
#include <cstdint>

#include "core/context.h"
#include "core/device.h"
#include "flashfs/ifm.h"
#include "flashfs/kvfs_binding.h"
#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "tqcam/kvfs.h"
#include "transport/flash_layout.h"

namespace {

constexpr int kStatusContext = 20;
constexpr int kStatusRestricted = 52;

// Flash areas a volume must never cover: a format would erase the camera's identity.
struct Protected {
    uint32_t address;
    uint32_t bytes;
};
constexpr Protected kProtectedAreas[] = {
    {kFlashDescriptorAddress, kFlashDescriptorSize},
    {kInfoPageAddress, kInfoPageSize},
};

struct Volume {
    uint64_t base;
    uint64_t size;
};

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
    return a < b_end && b < a_end;
}

// Why a camera's flash geometry cannot carry the volumes, or nullptr when it can.
const char* geometry_problem(const _CAMERA* camera) {
    const int64_t flash_size = camera->flashSize;
    const uint64_t block = static_cast<uint32_t>(camera->flashEraseBlock);
    if (camera->flashEraseBlock <= 0 || (block & (block - 1)) != 0 || block < FLASH_MIN_BLOCK_SIZE ||
        block > FLASH_MAX_BLOCK_SIZE)
        return "erase block size not a power of two from 4 KiB to 1 MiB";
    if (flash_size <= 0 || camera->flashSub1Size < 0 || camera->flashSub2Size < 0 || camera->flashSub3Start < 0 ||
        camera->flashSub3Size < 0)
        return "flash size or sub-array not set";
    const Volume volumes[2] = {
        {static_cast<uint64_t>(camera->flashSub1Size), static_cast<uint64_t>(camera->flashSub2Size)},
        {static_cast<uint64_t>(camera->flashSub3Start), static_cast<uint64_t>(camera->flashSub3Size)},
    };
    for (const Volume& v : volumes) {
        if (v.size == 0) continue; // an absent volume
        if (v.base % block != 0 || v.size % block != 0) return "volume not aligned to erase blocks";
        if (v.base + v.size > static_cast<uint64_t>(flash_size) ||
            v.base + v.size > static_cast<uint64_t>(kFlashAddressLimit))
            return "volume beyond the flash";
        const uint64_t blocks = v.size / block;
        if (blocks < FLASH_MIN_BLOCKS || blocks > FLASH_MAX_BLOCKS) return "volume of too few or too many blocks";
        for (const Protected& p : kProtectedAreas) {
            const uint64_t first = p.address / block * block;
            const uint64_t end = (static_cast<uint64_t>(p.address) + p.bytes + block - 1) / block * block;
            if (overlaps(v.base, v.base + v.size, first, end))
                return "volume on the flash descriptor or information page";
        }
    }
    if (volumes[0].size && volumes[1].size &&
        overlaps(volumes[0].base, volumes[0].base + volumes[0].size, volumes[1].base,
                 volumes[1].base + volumes[1].size))
        return "volumes overlap";
    return nullptr;
}

} // namespace

int kvfsInit(void* handle) {
    // Inside the handle: its close waits for this call, and ends the call's waits.
    HandleCall inside(handle);
    // The flash geometry is camera state, which kvDetectEEPROMsizeUSB30 may be recording on another thread: it is
    // read under the camera's state lock, taken before the binding as the camera's own savers take it.
    ContextGuard camera(handle, 1);
    if (!camera) return kStatusContext;
    KvfsCall call(handle, handle_closing);
    if (!call.entered()) return 1;
    auto* h = static_cast<_DEVICE*>(handle);
    // Two processes allocating on one flash would destroy each other's volumes.
    if (h->access == kAccessRestricted) return kStatusRestricted;
    if (camera->iModelFamily == kFamilyKF) return 1;
    if (ifm_any_volume_mounted()) {
        TQ_LOG(5, "kvfsInit: a volume is still mounted\n");
        return 1;
    }
    if (camera->flashSize == 0 && (!h->ftbl.DetectEEPROMsize || h->ftbl.DetectEEPROMsize(h) != 0)) return 1;
    if (const char* problem = geometry_problem(camera.get())) {
        TQ_LOG(5, "kvfsInit: flash of camera %08X cannot hold the volumes: %s\n", h->serial, problem);
        return 1;
    }
    const uint32_t kernel = static_cast<uint32_t>(camera->flashSub1Size);
    kvfsSetConfig(h, 0, 0, kernel, 0, kernel, static_cast<uint32_t>(camera->flashSub2Size), 0,
                  static_cast<uint32_t>(camera->flashSub3Start), static_cast<uint32_t>(camera->flashSub3Size));
    IM_OS_INIT_OPTS options{1, OEM_SubArrayInfo, OEM_SubArrayCount};
    const int result = IFM_Initialize(&options) == 0 ? 0 : 1;
    kvfsSetFunctions(h->ftbl.ReadEEPROM, h->ftbl.WriteEEPROM, h->ftbl.EraseEEPROM,
                     static_cast<uint32_t>(camera->flashEraseBlock));
    if (result == 0) call.bind();
    return result;
}
