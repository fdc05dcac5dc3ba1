// GlobalAlloc and VirtualAlloc: 16-byte aligned heap blocks, released with free(); faulting a zeroed block in.
#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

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

void FaultInZeroedBlock(void* block, size_t bytes) {
    if (!block || bytes == 0) return;
    static const uintptr_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<uintptr_t>(p) : uintptr_t{4096};
    }();
    const uintptr_t first = reinterpret_cast<uintptr_t>(block);
    const uintptr_t last = first + bytes; // one past
    // A write of the zero the block already holds, once a page: a read would map the shared zero page only.
    volatile unsigned char* bytes_of = static_cast<unsigned char*>(block);
    const auto touch = [&](uintptr_t from, uintptr_t to) {
        for (uintptr_t at = from; at < to; at = (at & ~(page - 1)) + page)
            bytes_of[at - first] = 0;
    };
#ifdef MADV_POPULATE_WRITE
    // One call maps the whole pages inside the block instead of a trap per page; the kernel writes nothing into
    // them that a fault would not.
    const uintptr_t begin = (first + page - 1) & ~(page - 1), end = last & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
    // Every page is still written once from here: under a hypervisor that shadows the page tables, a page the
    // kernel mapped costs its first user write an exit of its own, which counts as no fault (the first image of
    // a populated 30 MB working set took 5 to 30 times a steady one's CPU time, all of it stalls in the kernels).
    touch(first, last);
}
