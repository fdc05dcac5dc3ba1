// One NOR flash bound as "kvf1" behind the flash callbacks.
#include "fuzz/flash_volume.h"

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace fuzzflash {
namespace {

constexpr uint32_t kBase = kBlockSize; // the volume starts one block into the flash
// The callbacks find the flash through this one pointer, so only one Volume may live at a time.
tqtest::NorFlash* g_flash;

// Turns a device address into an offset in the model: 4096 becomes 0. The lower bound is tested
// first because the unsigned subtraction would wrap for smaller addresses.
int read(struct _DEVICE*, uint32_t address, uint32_t count, uint8_t* buffer) {
    return address >= kBase && g_flash->read(address - kBase, count, buffer) ? 0 : 2;
}
int write(struct _DEVICE*, uint32_t address, uint32_t count, uint8_t* buffer) {
    return address >= kBase && g_flash->program(address - kBase, count, buffer) ? 0 : 3;
}
int erase(struct _DEVICE*, uint32_t address, uint32_t size) {
    return address >= kBase && g_flash->erase(address - kBase, size) ? 0 : 3;
}

} // namespace

Volume::Volume(std::vector<uint8_t> image) {
    image.resize(kBlockSize * kBlocks, 0xFF);
    flash_ = std::make_unique<tqtest::NorFlash>(std::move(image), kBlockSize);
    // Set before the callbacks are registered, so a driver call cannot meet a null flash.
    g_flash = flash_.get();
    kvfsSetFunctions(read, write, erase, kBlockSize);
    FLASH_DriverInit(OEM_SubArrayInfo, OEM_SubArrayCount);
    kvfsSetConfig(nullptr, 0, 0, kBlockSize, 0, kBase, kBlocks * kBlockSize, 0, 0, 0);
}

// Unmounts while the callbacks still work, then unbinds them; the flash itself is freed after this
// body, as a member.
Volume::~Volume() {
    unmount();
    FLASH_DriverShutdown();
    kvfsNULLFunctions();
    g_flash = nullptr;
}

// Drops an earlier mount first, which invalidates the pointer it returned. The Volume keeps
// ownership of the context, and a failed init is torn down through the same unmount.
MFM_CONTEXT* Volume::mount() {
    unmount();
    context_ = new MFM_CONTEXT{};
    IM_OPTS options{};
    options.max_open_streams = 3;
    options.reserved_size = 0x40000;
    IM_INIT_OPTS request{"kvf1", &options};
    if (MFM_Init(context_, &request) != 0) {
        unmount();
        return nullptr;
    }
    return context_;
}

// Does nothing without a context, so repeated calls are harmless. The mutex handles are stored in
// the context, so they are destroyed after the terminate and before the delete.
void Volume::unmount() {
    if (!context_) return;
    MFM_Terminate(context_);
    for (HANDLE* m : {&context_->pbt_mutex, &context_->dlt_mutex, &context_->ost_mutex, &context_->flt_mutex,
                      &context_->frag_write_mutex, &context_->reclaim_mutex})
        OS_Mutex_Destroy(m);
    delete context_;
    context_ = nullptr;
}

} // namespace fuzzflash
