// Flash file system entry points: binding one camera's flash (geometry checks, transport slots) and the
// mount, unmount, statistics, format and close of its volumes, one call at a time and one owner thread.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/device.h"
#include "flashfs/ifm.h"
#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "tqcam/kvfs.h"
#include "transport/flash_layout.h"

namespace {

// How long a call waits for another thread's binding (on the clock seam).
constexpr uint32_t kBindingWaitMs = 10000;

constexpr int kStatusContext = 20;
constexpr int kStatusRestricted = 52;

// Mount options of every mount.
constexpr uint16_t kOpenStreams = 3;
constexpr uint32_t kReservedSize = 0x40000;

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

// The process's binding: one call at a time, and between calls the thread whose kvfsInit succeeded
// keeps it. Waiting threads are served in turn.
class Binding {
  public:
    // Takes the binding for one call; false after waiting 10 s for another thread's.
    bool enter() {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock hold(mutex_);
        if (holder_ == me) return true;
        waiting_.push_back(me);
        const uint32_t start = timeGetTime();
        while (holder_ != std::thread::id() || waiting_.front() != me) {
            if (timeGetTime() - start >= kBindingWaitMs) {
                waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
                return false;
            }
            hold.unlock();
            Sleep(1);
            hold.lock();
        }
        waiting_.pop_front();
        holder_ = me;
        return true;
    }
    // Ends a call; the calling thread keeps the binding when `bound`.
    void leave(bool bound) {
        std::lock_guard hold(mutex_);
        bound_ = bound;
        if (!bound) holder_ = std::thread::id();
    }
    // Whether the calling thread (the holder) owns the binding.
    bool bound() {
        std::lock_guard hold(mutex_);
        return bound_;
    }

  private:
    std::mutex mutex_;
    std::thread::id holder_;
    bool bound_ = false;
    std::deque<std::thread::id> waiting_;
};

Binding& binding() {
    static Binding b;
    return b;
}

// One entry point's hold of the binding.
class KvfsCall {
  public:
    KvfsCall() : entered_(binding().enter()), keep_(entered_ && binding().bound()) {
        if (!entered_) TQ_LOG(5, "kvfs: the flash file system stayed bound by another thread\n");
    }
    ~KvfsCall() {
        if (entered_) binding().leave(keep_);
    }
    KvfsCall(const KvfsCall&) = delete;
    KvfsCall& operator=(const KvfsCall&) = delete;
    bool entered() const { return entered_; }
    void bind() { keep_ = true; }
    void unbind() { keep_ = false; }

  private:
    bool entered_;
    bool keep_;
};

uint8_t volume_command(const char* name, uint8_t command, void* output = nullptr, uint32_t output_size = 0,
                       void* extra = nullptr) {
    return static_cast<uint8_t>(
        IFM_Ioctl(const_cast<char*>(name), sizeof(IM_init_opts), output, output_size, extra, command));
}

uint8_t request_command(const char* name, uint8_t command) {
    IM_opts options{};
    options.max_open_streams = kOpenStreams;
    options.reserved_size = kReservedSize;
    IM_init_opts request{name, &options};
    return static_cast<uint8_t>(IFM_Ioctl(&request, sizeof request, nullptr, 0, nullptr, command));
}

} // namespace

int kvfsInit(void* handle) {
    KvfsCall call;
    if (!call.entered()) return 1;
    ContextGuard camera(handle, 0);
    if (!camera) return kStatusContext;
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

int kvfsMount(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume) return 1;
    const uint8_t result = request_command(volume, IFM_IOCTL_MOUNT);
    if (result == 1) return 0;
    TQ_LOG(5, "IOCTL_INIT '%s' failed, status=%d\n", volume, result);
    // The callers neither unmount nor close after a failed mount: with nothing mounted the binding goes.
    if (!ifm_any_volume_mounted()) call.unbind();
    return 1;
}

int kvfsUnmount(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume) return 3;
    return volume_command(volume, IFM_IOCTL_UNMOUNT) == 1 ? 0 : 3;
}

int kvfsStat(const char* volume, void* record, uint32_t size) {
    KvfsCall call;
    if (!call.entered() || !volume || !record || size < sizeof(KVFS_STAT)) return 11;
    uint32_t filled = 0;
    return volume_command(volume, IFM_IOCTL_STATISTICS, record, size, &filled) == 1 ? 0 : 11;
}

int kvfsFormat(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume) return 3;
    if (volume_command(volume, IFM_IOCTL_UNMOUNT) != 1) return 3;
    if (request_command(volume, IFM_IOCTL_FORMAT) != 1) return 2;
    if (request_command(volume, IFM_IOCTL_MOUNT) != 1) return 1;
    return 0;
}

int kvfsClose(void) {
    KvfsCall call;
    if (!call.entered()) return 3;
    for (const char* volume : IFM_MFM_Names) {
        if (volume_command(volume, IFM_IOCTL_UNMOUNT) != 1) return 3;
    }
    kvfsNULLFunctions();
    call.unbind();
    return 0;
}
