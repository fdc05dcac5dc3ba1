// GlobalAlloc and VirtualAlloc: 16-byte aligned heap blocks, released with free().
#include "platform/platform.h"

#include <cerrno>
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

} // namespace

void* GlobalAlloc(int flags, size_t bytes) {
    void* p = aligned_block(bytes);
    if (p && (flags & GMEM_ZEROINIT)) memset(p, 0, bytes);
    return p;
}

void* VirtualAlloc(void* address, size_t bytes, int type, int protection) {
    (void)protection;
    void* p = address;
    if (type & MEM_RESERVE) p = aligned_block(bytes);
    if (p && (type & MEM_COMMIT)) memset(p, 0, bytes);
    return p;
}
