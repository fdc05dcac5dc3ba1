// The set of live device handles of this process, and the per-device resource lock.
#include "core/device.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Handles are looked up here before anything is read through them, so a stale or foreign pointer
// is refused like a handle with a bad marker.
std::mutex g_live_lock;
// Never destroyed: threads of open cameras may still check handles while the process exits.
std::vector<const _DEVICE*>& live_handles() {
    static auto* handles = new std::vector<const _DEVICE*>;
    return *handles;
}

} // namespace

bool device_is_valid(const void* handle) {
    if (!handle || handle == no_device()) return false;
    std::lock_guard hold(g_live_lock);
    auto& v = live_handles();
    auto* h = static_cast<const _DEVICE*>(handle);
    return std::find(v.begin(), v.end(), h) != v.end() && h->marker == kDeviceMarker;
}

void device_register(_DEVICE* h) {
    std::lock_guard hold(g_live_lock);
    live_handles().push_back(h);
    g_open_device_handles.store(static_cast<int>(live_handles().size()));
}

void device_unregister(_DEVICE* h) {
    std::lock_guard hold(g_live_lock);
    auto& v = live_handles();
    v.erase(std::remove(v.begin(), v.end(), h), v.end());
    h->marker = 0;
    g_open_device_handles.store(static_cast<int>(v.size()));
}

int LockResourceAccess(_DEVICE* h) {
    return LockResourceMutex(h ? h->resource_mutex : nullptr, h);
}

int unLockResourceAccess(_DEVICE* h) {
    return unLockResourceMutex(h ? h->resource_mutex : nullptr, h);
}
