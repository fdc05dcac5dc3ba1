// Flash file system entry points: the process binding (one call at a time, one owner thread) and the mount,
// unmount, statistics, format and close of the bound flash's volumes. Core binds a camera's flash (kvfsInit).
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "flashfs/ifm.h"
#include "flashfs/kvfs_binding.h"
#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "platform/platform.h"
#include "tqcam/kvfs.h"

namespace {

// How long a call waits for another thread's binding (on the clock seam).
constexpr uint32_t kBindingWaitMs = 10000;

// Mount options of every mount.
constexpr uint16_t kOpenStreams = 3;
constexpr uint32_t kReservedSize = 0x40000;

// The process's binding: one call at a time, and between calls the thread whose kvfsInit succeeded
// keeps it. Waiting threads are served in turn.
class Binding {
  public:
    // Takes the binding for one call; false after waiting 10 s for another thread's, or once `closing(handle)` says
    // the handle the call is for is closing.
    bool enter(const void* handle = nullptr, bool (*closing)(const void*) = nullptr) {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock hold(mutex_);
        if (holder_ == me) {
            in_call_ = true;
            return true;
        }
        waiting_.push_back(me);
        const uint32_t start = timeGetTime();
        while (holder_ != std::thread::id() || waiting_.front() != me) {
            if (timeGetTime() - start >= kBindingWaitMs || (closing && closing(handle))) {
                waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
                return false;
            }
            hold.unlock();
            Sleep(1);
            hold.lock();
        }
        waiting_.pop_front();
        holder_ = me;
        in_call_ = true;
        return true;
    }
    // Ends a call; the calling thread keeps the binding when `bound` (a kvfsInit bound a camera's flash: a session of
    // the binding that its device's close did not end).
    void leave(bool bound) {
        std::lock_guard hold(mutex_);
        bound_ = bound;
        in_call_ = false;
        if (bound) revoked_ = false;
        if (!bound) holder_ = std::thread::id();
    }
    // The close of `device`: once no call is under way, the binding is taken from its holder for the close's own
    // steps. -1 when the flash bound last is another device's (nothing taken); 1 when a session of `device` was
    // bound or a volume mounted, 0 when the flash is `device`'s without a session.
    int take_for_close(const _DEVICE* device) {
        std::unique_lock hold(mutex_);
        while (in_call_) {
            hold.unlock();
            Sleep(1);
            hold.lock();
        }
        if (!device || kvfsDevice != device) return -1;
        const bool session = bound_ || ifm_any_volume_mounted();
        holder_ = std::this_thread::get_id();
        in_call_ = true;
        return session ? 1 : 0;
    }
    // The end of the close's steps: the binding is free, and when a session was bound its calls answer their failure
    // until a kvfsClose ends it or a kvfsInit binds again.
    void end_close(bool session) {
        std::lock_guard hold(mutex_);
        holder_ = std::thread::id();
        bound_ = false;
        in_call_ = false;
        if (session) revoked_ = true;
    }
    // A session's device was closed under it (the calling thread holds the binding for a call).
    bool revoked() {
        std::lock_guard hold(mutex_);
        return revoked_;
    }
    void end_revoked() {
        std::lock_guard hold(mutex_);
        revoked_ = false;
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
    bool in_call_ = false; // a call holds the binding now
    bool revoked_ = false;
    std::deque<std::thread::id> waiting_;
};

Binding& binding() {
    static Binding b;
    return b;
}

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

KvfsCall::KvfsCall() : entered_(binding().enter()), keep_(entered_ && binding().bound()) {
    if (!entered_) TQ_LOG(5, "kvfs: the flash file system stayed bound by another thread\n");
}

KvfsCall::KvfsCall(const void* handle, bool (*closing)(const void*))
    : entered_(binding().enter(handle, closing)), keep_(entered_ && binding().bound()) {
    if (!entered_) TQ_LOG(5, "kvfs: the flash file system stayed bound by another thread\n");
}

KvfsCall::~KvfsCall() {
    if (entered_) binding().leave(keep_);
}

void kvfs_device_closing(const _DEVICE* device) {
    Binding& b = binding();
    const int taken = b.take_for_close(device);
    if (taken < 0) return;
    // The volumes go while the device still reaches its flash: what an open file has written is committed.
    if (taken > 0) {
        for (const char* volume : IFM_MFM_Names) {
            if (volume_command(volume, IFM_IOCTL_UNMOUNT) != 1)
                TQ_LOG(5, "kvfs: volume '%s' could not be unmounted at its camera's close\n", volume);
        }
    }
    FLASH_RemoveFunctions();
    b.end_close(taken > 0);
}

int kvfsMount(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume || binding().revoked()) return 1;
    const uint8_t result = request_command(volume, IFM_IOCTL_MOUNT);
    if (result == 1) return 0;
    TQ_LOG(5, "IOCTL_INIT '%s' failed, status=%d\n", volume, result);
    // The callers neither unmount nor close after a failed mount: with nothing mounted the binding goes.
    if (!ifm_any_volume_mounted()) call.unbind();
    return 1;
}

int kvfsUnmount(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume || binding().revoked()) return 3;
    return volume_command(volume, IFM_IOCTL_UNMOUNT) == 1 ? 0 : 3;
}

int kvfsStat(const char* volume, void* record, uint32_t size) {
    KvfsCall call;
    if (!call.entered() || !volume || !record || size < sizeof(KVFS_STAT) || binding().revoked()) return 11;
    uint32_t filled = 0;
    return volume_command(volume, IFM_IOCTL_STATISTICS, record, size, &filled) == 1 ? 0 : 11;
}

int kvfsFormat(const char* volume) {
    KvfsCall call;
    if (!call.entered() || !volume || binding().revoked()) return 3;
    if (volume_command(volume, IFM_IOCTL_UNMOUNT) != 1) return 3;
    if (request_command(volume, IFM_IOCTL_FORMAT) != 1) return 2;
    if (request_command(volume, IFM_IOCTL_MOUNT) != 1) return 1;
    return 0;
}

int kvfsClose(void) {
    KvfsCall call;
    if (!call.entered()) return 3;
    if (binding().revoked()) {
        // The session ended with its camera's close: this ends it for its caller too.
        binding().end_revoked();
        return 3;
    }
    for (const char* volume : IFM_MFM_Names) {
        if (volume_command(volume, IFM_IOCTL_UNMOUNT) != 1) return 3;
    }
    kvfsNULLFunctions();
    call.unbind();
    return 0;
}
