// Processed-frame and bitmap allocations through the platform allocators, with the failure seam, and the
// reserves made ready at a mode change.
#include "imaging/imaging_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

std::atomic<int> g_fail_next{0};
thread_local size_t t_last_size = 0;
thread_local unsigned t_count = 0;

// Takes one injected failure if any is pending.
bool injected_failure() {
    int n = g_fail_next.load(std::memory_order_relaxed);
    while (n > 0)
        if (g_fail_next.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    return false;
}

} // namespace

void* processed_frame_alloc(size_t bytes) {
    t_last_size = bytes;
    ++t_count;
    if (injected_failure()) return nullptr;
    return GlobalAlloc(GMEM_ZEROINIT, bytes);
}

void* bitmap_buffer_alloc(size_t bytes) {
    t_last_size = bytes;
    ++t_count;
    if (injected_failure()) return nullptr;
    // Reserved and committed in one call: the zeroed pages come from the kernel, not from a pass over them.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, 4);
}

void imaging_fail_next_allocations(int count) {
    g_fail_next.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

size_t imaging_last_allocation_size() {
    return t_last_size;
}

unsigned imaging_allocation_count() {
    return t_count;
}

namespace {

// A block fits a request of `bytes` when it is at least that large and at most twice as large.
bool fits(size_t block_bytes, size_t bytes) {
    return block_bytes >= bytes && block_bytes / 2 <= bytes;
}

// Clears a parked block, whose pages are in already: a pass over them costs no fault.
void clear_parked(tBlockReserve& r) {
    if (!r.parked) return;
    std::memset(r.block, 0, r.bytes);
    r.parked = false;
}

} // namespace

bool ready_reserve(tBlockReserve& r, size_t bytes) {
    if (r.block && (r.parked ? fits(r.bytes, bytes) : r.bytes == bytes)) {
        clear_parked(r);
        return true;
    }
    release_reserve(r);
    r.block = processed_frame_alloc(bytes);
    if (!r.block) return false;
    FaultInZeroedBlock(r.block, bytes);
    r.bytes = bytes;
    return true;
}

void* take_reserve(tBlockReserve* r, size_t bytes) {
    if (!r || !r->block) return nullptr;
    const bool taken = fits(r->bytes, bytes);
    if (taken) clear_parked(*r);
    void* block = r->block;
    *r = {};
    if (taken) return block;
    free(block);
    return nullptr;
}

void release_reserve(tBlockReserve& r) {
    free(r.block);
    r = {};
}

void park_reserve(tBlockReserve& r, void* block, size_t bytes) {
    if (!block) return;
    if (r.block || bytes == 0) {
        free(block);
        return;
    }
    r = {block, bytes, true};
}
