// GlobalAlloc and VirtualAlloc: 16-byte aligned heap blocks, released with free().
#include "platform/platform.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void* aligned_block(size_t bytes) {
    void* p = nullptr;
    int rc = posix_memalign(&p, 16, bytes ? bytes : 1);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    return p;
}

static_assert(alignof(std::max_align_t) >= 16, "malloc's blocks must be 16-byte aligned");

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Frame-sized blocks are written whole by the first frame after they are allocated: faulting them in by 4 KiB
// pages cost that frame several times a steady one (a 16 MiB frame took 80-100 ms under virtualisation, 10 ms
// in 2 MiB pages). The advice covers the whole 2 MiB pages inside the block only, before any of it is touched.
void advise_huge_pages(void* p, size_t bytes) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice: failure is harmless
}

// A zeroed block. calloc hands out a large block as fresh pages that the kernel has already zeroed, so a frame
// buffer is not written once more before its first use.
void* zeroed_block(size_t bytes) {
    void* p = calloc(bytes ? bytes : 1, 1);
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes >= 2 * kHugePage) advise_huge_pages(p, bytes);
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) return p;
    free(p); // not on this ABI; kept correct anyway
    p = aligned_block(bytes);
    if (p) memset(p, 0, bytes);
    return p;
}

} // namespace

void* GlobalAlloc(int flags, size_t bytes) {
    return (flags & GMEM_ZEROINIT) ? zeroed_block(bytes) : aligned_block(bytes);
}

void* VirtualAlloc(void* address, size_t bytes, int type, int protection) {
    (void)protection;
    if ((type & MEM_RESERVE) && (type & MEM_COMMIT)) return zeroed_block(bytes);
    void* p = address;
    if (type & MEM_RESERVE) p = aligned_block(bytes);
    if (p && (type & MEM_COMMIT)) memset(p, 0, bytes);
    return p;
}
