// The set of live device handles of this process, and the per-device resource lock.
#include "core/device.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TQ_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQ_LEAK_CHECKER 1
#endif
#endif
#ifdef TQ_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Handles are looked up here before anything is read through them, so a stale or foreign pointer
// is refused like a handle with a bad marker.
std::mutex g_live_lock;
// Never destroyed: threads of open cameras may still check handles while the process exits.
std::vector<const _DEVICE*>& live_handles() {
    static auto* handles = new std::vector<const _DEVICE*>;
    return *handles;
}

// Each handle takes the next page of a reserved address range; a closed handle's page goes back to the
// system while its addresses stay reserved, so they are never handed out again and a stale pointer
// cannot pass the live-set check as a newer handle. A used-up range is left reserved and a new one taken.
constexpr size_t kHandlePage = 4096;
constexpr size_t kHandleRange = size_t{1} << 30; // 262144 handles
static_assert(sizeof(_DEVICE) <= kHandlePage);

std::mutex g_alloc_lock;
uint8_t* g_range;
size_t g_range_used;

// The leak checker does not look into mappings: a live handle's page is one of its roots, so what
// only a handle points to (its transport context) is not taken for a leak.
void track_page(void* page, bool live) {
#ifdef TQ_LEAK_CHECKER
    if (live)
        __lsan_register_root_region(page, kHandlePage);
    else
        __lsan_unregister_root_region(page, kHandlePage);
#else
    (void)page;
    (void)live;
#endif
}

void* reserve(void* at, size_t bytes) {
    const int fixed = at ? MAP_FIXED : 0;
    return mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | fixed, -1, 0);
}

} // namespace

_DEVICE* device_alloc() {
    std::lock_guard hold(g_alloc_lock);
    if (!g_range || g_range_used == kHandleRange) {
        void* range = reserve(nullptr, kHandleRange);
        if (range == MAP_FAILED) return nullptr;
        g_range = static_cast<uint8_t*>(range);
        g_range_used = 0;
    }
    uint8_t* page = g_range + g_range_used;
    if (mprotect(page, kHandlePage, PROT_READ | PROT_WRITE) != 0) return nullptr;
    g_range_used += kHandlePage;
    track_page(page, true);
    return new (page) _DEVICE{};
}

void device_free(_DEVICE* h) {
    if (!h) return;
    track_page(h, false);
    reserve(h, kHandlePage); // drops the page's memory; the address stays taken
}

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
