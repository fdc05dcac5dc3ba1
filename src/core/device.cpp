// The set of live device handles of this process, and the per-device resource lock.
#include "core/device.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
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

// A live handle and the calls inside it.
struct LiveHandle {
    const _DEVICE* handle;
    int calls;              // calls inside that a close waits for
    bool closing;           // a close has begun: no new call is let in
    std::thread::id closer; // the thread that closes it
};

// Handles are looked up here before anything is read through them, so a stale or foreign pointer
// is refused like a handle with a bad marker. The lock is taken last: nothing is called under it.
std::mutex g_live_lock;
std::condition_variable g_calls_left; // a call left a closing handle
// Never destroyed: threads of open cameras may still check handles while the process exits.
std::vector<LiveHandle>* g_live_handles;
std::vector<LiveHandle>& live_handles() {
    if (!g_live_handles) g_live_handles = new std::vector<LiveHandle>;
    return *g_live_handles;
}

LiveHandle* find_live(const void* handle) {
    for (LiveHandle& e : live_handles())
        if (e.handle == handle) return &e;
    return nullptr;
}

// The handles this thread is inside (or works for); the innermost last. Only this thread reads them. A fixed
// array with no destructor: a close run by a static destructor at exit comes after this thread's thread-local
// objects are destroyed, and must still find it usable. Calls nest on a handle only once (an inner call on the
// same handle adds nothing), so the depth is the number of handles one call reaches through.
struct Pass {
    const void* handle;
    bool counted;
};
struct PassStack {
    static constexpr int kDepth = 64;
    Pass items[kDepth];
    int count;
    const Pass* begin() const { return items; }
    const Pass* end() const { return items + count; }
    bool push(const Pass& p) {
        if (count == kDepth) return false;
        items[count++] = p;
        return true;
    }
};
static_assert(std::is_trivially_destructible_v<PassStack>);
thread_local PassStack t_passes;

bool has_pass(const void* handle) {
    for (const Pass& p : t_passes)
        if (p.handle == handle) return true;
    return false;
}

void drop_pass(const void* handle) {
    for (int i = t_passes.count - 1; i >= 0; --i)
        if (t_passes.items[i].handle == handle) {
            for (int j = i + 1; j < t_passes.count; ++j)
                t_passes.items[j - 1] = t_passes.items[j];
            --t_passes.count;
            return;
        }
}

bool may_use(const LiveHandle& e, const void* handle) {
    return !e.closing || e.closer == std::this_thread::get_id() || has_pass(handle);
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

// Handles belong to the process that opened them. A forked child starts with none: every call on a handle it
// inherited is refused at its check, as on a closed handle, and reaches none of the parent's camera state, locks or
// threads; its close releases nothing of the parent's. The set and its locks are made anew: a thread of the parent
// may have held them at the fork, changing the set. The parent's set stays where it is, unused (its pages are
// the child's copy).
void forget_parent_handles() {
    g_live_handles = new (std::nothrow) std::vector<LiveHandle>;
    pthread_mutex_init(g_live_lock.native_handle(), nullptr);
    pthread_cond_init(g_calls_left.native_handle(), nullptr);
    pthread_mutex_init(g_alloc_lock.native_handle(), nullptr);
    g_open_device_handles.store(0);
}

const int g_handles_fork_handler = pthread_atfork(nullptr, nullptr, forget_parent_handles);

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
    (void)g_handles_fork_handler;
    if (!handle || handle == no_device()) return false;
    std::lock_guard hold(g_live_lock);
    const LiveHandle* e = find_live(handle);
    return e && static_cast<const _DEVICE*>(handle)->marker == kDeviceMarker && may_use(*e, handle);
}

void device_register(_DEVICE* h) {
    std::lock_guard hold(g_live_lock);
    live_handles().push_back(LiveHandle{h, 0, false, {}});
    g_open_device_handles.store(static_cast<int>(live_handles().size()));
}

void device_unregister(_DEVICE* h) {
    std::lock_guard hold(g_live_lock);
    auto& v = live_handles();
    v.erase(std::remove_if(v.begin(), v.end(), [h](const LiveHandle& e) { return e.handle == h; }), v.end());
    h->marker = 0;
    g_open_device_handles.store(static_cast<int>(v.size()));
}

HandleCall::HandleCall(const void* handle) : handle_(handle) {
    if (!handle || handle == no_device() || has_pass(handle)) return; // the outer call is inside already
    std::lock_guard hold(g_live_lock);
    LiveHandle* e = find_live(handle);
    if (!e || !may_use(*e, handle)) return; // shut out: the handle's checks refuse it
    counted_ = !e->closing;
    if (!t_passes.push(Pass{handle, counted_})) {
        // Deeper than any call goes: the call runs unrecorded rather than be refused.
        TQ_LOG(5, "handle calls nested deeper than %d\n", PassStack::kDepth);
        counted_ = false;
        return;
    }
    if (counted_) ++e->calls;
    passed_ = true;
}

HandleCall::~HandleCall() {
    if (!passed_) return;
    drop_pass(handle_);
    if (!counted_) return;
    std::lock_guard hold(g_live_lock);
    // Gone when this call closed the handle itself.
    if (LiveHandle* e = find_live(handle_)) {
        --e->calls;
        if (e->closing) g_calls_left.notify_all();
    }
}

HandleThread::HandleThread(const void* handle) : handle_(handle) {
    pushed_ = t_passes.push(Pass{handle, false});
}

HandleThread::~HandleThread() {
    if (pushed_) drop_pass(handle_);
}

bool handle_close_begin(const void* handle) {
    std::lock_guard hold(g_live_lock);
    LiveHandle* e = find_live(handle);
    if (!e) return false;
    if (e->closing) return e->closer == std::this_thread::get_id();
    e->closing = true;
    e->closer = std::this_thread::get_id();
    return true;
}

void handle_close_wait(const void* handle) {
    int own = 0; // the closing thread's own call, when it closes from inside one
    for (const Pass& p : t_passes)
        own += p.handle == handle && p.counted;
    std::unique_lock hold(g_live_lock);
    g_calls_left.wait(hold, [&] {
        const LiveHandle* e = find_live(handle);
        return !e || e->calls <= own;
    });
}

bool handle_closing(const void* handle) {
    std::lock_guard hold(g_live_lock);
    const LiveHandle* e = find_live(handle);
    return e && e->closing;
}

int device_calls_inside(const void* handle) {
    std::lock_guard hold(g_live_lock);
    const LiveHandle* e = find_live(handle);
    return e ? e->calls : 0;
}

int LockResourceAccess(_DEVICE* h) {
    return LockResourceMutex(h ? h->resource_mutex : nullptr, h);
}

int unLockResourceAccess(_DEVICE* h) {
    return unLockResourceMutex(h ? h->resource_mutex : nullptr, h);
}
