// The benchmark program's own heap entry points: each counts the block for its thread, then hands the request to
// glibc's allocator, so that a benchmark can show how many blocks an operation allocates. Blocks are released by
// glibc's free as usual. A sanitizer build keeps the sanitizer's allocator and counts nothing.
#include "alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

// Static thread storage of the executable: reading it never allocates, so the entry points may use it.
constinit thread_local uint64_t t_allocations = 0;

} // namespace

uint64_t tqbench::thread_allocations() {
    return t_allocations;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

bool tqbench::allocations_counted() {
    return false;
}

#else

bool tqbench::allocations_counted() {
    return true;
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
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

// The alignment must be a power of two and a multiple of the pointer size, as glibc's own entry requires.
TQ_HEAP_ENTRY int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) return EINVAL;
    ++t_allocations;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *block = p;
    return 0;
}

#endif
