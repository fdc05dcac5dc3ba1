// The benchmark program's own heap entry points: each counts the block for its thread, then hands the request to
// glibc's allocator, so that a benchmark can show how many blocks an operation allocates. Blocks are released by
// glibc's free as usual.
#include "alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Static thread storage of the executable: reading it never allocates, so the entry points may use it.
constinit thread_local uint64_t t_allocations = 0;

bool power_of_two(size_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

uint64_t tqbench::thread_allocations() {
    return t_allocations;
}

// Exported from the executable, so that every library of the process (libstdc++'s operator new included) calls
// these in place of glibc's.
#define TQ_HEAP_ENTRY extern "C" __attribute__((visibility("default")))

TQ_HEAP_ENTRY void* malloc(size_t size) noexcept {
    ++t_allocations;
    return __libc_malloc(size);
}

TQ_HEAP_ENTRY void* calloc(size_t count, size_t size) noexcept {
    ++t_allocations;
    return __libc_calloc(count, size);
}

TQ_HEAP_ENTRY void* realloc(void* block, size_t size) noexcept {
    ++t_allocations;
    return __libc_realloc(block, size);
}

TQ_HEAP_ENTRY void* memalign(size_t alignment, size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

TQ_HEAP_ENTRY void* aligned_alloc(size_t alignment, size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

TQ_HEAP_ENTRY int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
    if (!block || !power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    ++t_allocations;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *block = p;
    return 0;
}
