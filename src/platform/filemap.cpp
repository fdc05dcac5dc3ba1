// Shared-memory file mappings: POSIX shared memory objects, private to the user (0600), size-checked.
#include "platform/handle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

// Opens the object, creating it when absent. *created tells which happened.
int open_or_create(const std::string& path, bool* created) {
    // O_CREAT without O_EXCL would open an existing object without telling that it was there,
    // hence two separate opens. Another round is needed only when the object vanishes between
    // them.
    for (;;) {
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = shm_open(path.c_str(), O_RDWR, 0600);
        if (fd >= 0) {
            *created = false;
            return fd;
        }
        if (errno != ENOENT) return -1; // removed in the meantime: try again
    }
}

} // namespace

HANDLE CreateFileMapping(HANDLE file, void* security, uint32_t protection, uint32_t size_high, uint32_t size_low,
                         const char* name) {
    // These arguments are logged and otherwise ignored; only a missing name or a zero low size
    // ends the call.
    if (file != INVALID_HANDLE_VALUE || security || protection != PAGE_READWRITE || size_high != 0)
        TQ_LOG(4, "Unsupported arguments passed to CreateFileMapping\n");
    if (!name || size_low == 0) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = shm_object_path(name);
    bool created = false;
    int fd = open_or_create(path, &created);
    if (fd < 0) return nullptr;

    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // errno is kept aside here and in the failure paths below, as close may overwrite the
        // cause the caller is to see.
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    // Another user's object could be a trap laid under a predictable name.
    if (st.st_uid != geteuid()) {
        TQ_LOG(4, "Shared memory %s belongs to another user\n", path.c_str());
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    // Size 0: the creator has not sized it yet, so this attach sizes it (to the same length).
    if (created || st.st_size == 0) {
        if (ftruncate(fd, size_low) != 0) {
            int e = errno;
            // Only an object made by this call is removed again; one that was attached to may be
            // in use by others.
            if (created) shm_unlink(path.c_str());
            close(fd);
            errno = e;
            return nullptr;
        }
    } else if (static_cast<uint64_t>(st.st_size) != size_low) {
        // The length must match exactly. An object of 4096 bytes mapped as 8192 would map without
        // an error, but touching the second page would raise SIGBUS.
        TQ_LOG(4, "Shared memory %s has %lld bytes, expected %u\n", path.c_str(), static_cast<long long>(st.st_size),
               size_low);
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    void* address = mmap(nullptr, size_low, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    auto* f = new (std::nothrow) FileMappingRecord{};
    if (!f) {
        munmap(address, size_low);
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->kind = HandleKind::FileMapping;
    f->fd = fd;
    f->address = address;
    f->length = size_low;
    // Set on success too, so that the caller can tell a new, zero-filled object from one that was
    // there before. An attach that did the sizing itself also reports ERROR_ALREADY_EXISTS.
    errno = created ? 0 : ERROR_ALREADY_EXISTS;
    return f;
}

// Makes no new mapping: every call returns the one address CreateFileMapping mapped, covering the
// whole length. The pointer is good until the handle is closed.
void* MapViewOfFile(HANDLE handle, uint32_t access, uint32_t offset_high, uint32_t offset_low, size_t bytes) {
    if (access || offset_high || offset_low || bytes) TQ_LOG(4, "Unsupported arguments passed to MapViewOfFile\n");
    auto* f = handle_as<FileMappingRecord>(handle, HandleKind::FileMapping);
    return f ? f->address : nullptr;
}

// Ends every view handed out for this handle. The object's name is not unlinked, so its contents
// stay for other processes and for a later CreateFileMapping of the same name and size.
int mapping_close(FileMappingRecord* f) {
    munmap(f->address, f->length);
    close(f->fd);
    delete f;
    return 1;
}
