// Camera-kept files on "kvf1": bracket, whole-file reads, crash-safe replacement, and host copies.
#include "core/camera_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "flashfs/ifm.h"
#include "platform/platform.h"
#include "tqcam/kvfs.h"

namespace {

const char* const kNewSuffix = ".new";

bool file_exists(const std::string& path) {
    IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_RDONLY, 0);
    if (!f) return false;
    IFM_Close(f);
    return true;
}

// The bytes the volume can hold at all; a stored size above it is damage, not a file to read.
uint64_t volume_bytes() {
    KVFS_STAT stat{};
    if (kvfsStat(kProfileVolume, &stat, sizeof stat) != 0) return UINT64_MAX;
    return uint64_t{stat.free_bytes} + stat.dirty_bytes + stat.used_bytes;
}

std::mutex g_prefix_lock;
std::string g_prefix = "/tmp/tqcam_";

} // namespace

CameraFiles::CameraFiles(void* handle, Release release) : release_(release) {
    int rc = kvfsInit(handle);
    if (rc != 0) {
        TQ_LOG(5, "kvfsInit failed (%d)\n", rc);
        return;
    }
    bound_ = true;
    rc = kvfsMount(kProfileVolume);
    if (rc != 0) {
        TQ_LOG(5, "kvfsMount failed (%d)\n", rc);
        return;
    }
    mounted_ = true;
}

CameraFiles::~CameraFiles() {
    if (!mounted_ && release_ == Release::WhenMounted) return;
    if (!bound_ && release_ == Release::WhenBound) return;
    kvfsUnmount(kProfileVolume);
    kvfsClose();
}

CameraFiles::ReadResult CameraFiles::read(const std::string& path, size_t spare, TextBuffer* text, size_t* size,
                                          std::string* opened) {
    std::string name = path;
    IFM_FILE* f = IFM_Open(name.c_str(), IFM_O_RDONLY, 0);
    if (!f && ifm_thread_errno() == IFM_ERR_NOT_FOUND) {
        name = path + kNewSuffix;
        f = IFM_Open(name.c_str(), IFM_O_RDONLY, 0);
    }
    if (!f) {
        // Only an absent file is no error; one the volume cannot open is not read.
        if (ifm_thread_errno() == IFM_ERR_NOT_FOUND) return ReadResult::NotFound;
        TQ_LOG(5, "Cannot open '%s' (%u)\n", name.c_str(), ifm_thread_errno());
        return ReadResult::Failed;
    }
    if (opened) *opened = name;
    ReadResult result = ReadResult::Failed;
    IFM_STAT stat{};
    const int rc = IFM_Fstat(f, &stat);
    if (rc != 0) {
        TQ_LOG(5, "Fstat failed (%d)\n", rc);
    } else if (stat.size > volume_bytes()) {
        TQ_LOG(5, "File '%s' claims %u bytes, more than its volume holds\n", name.c_str(), stat.size);
    } else {
        TextBuffer buffer(static_cast<char*>(std::malloc(size_t{stat.size} + spare)));
        if (!buffer) {
            result = ReadResult::NoMemory;
        } else {
            const int got = stat.size == 0 ? 0 : IFM_Read(f, buffer.get(), stat.size);
            if (got != static_cast<int>(stat.size)) {
                TQ_LOG(5, "Read failed req:%d, ret:%d\n", static_cast<int>(stat.size), got);
            } else {
                std::memset(buffer.get() + stat.size, 0, spare);
                *text = std::move(buffer);
                *size = stat.size;
                result = ReadResult::Found;
            }
        }
    }
    IFM_Close(f);
    return result;
}

void CameraFiles::settle(const std::string& path) {
    const std::string fresh = path + kNewSuffix;
    if (!file_exists(fresh)) return;
    // A closed "<path>.new" is whole: beside the old file it never replaced it (the old one stays); alone,
    // the old one was already deleted and the rename is what is left to do.
    if (file_exists(path))
        IFM_Unlink(fresh.c_str());
    else
        IFM_Rename(fresh.c_str(), path.c_str());
}

bool CameraFiles::replace(const std::string& path, const char* text, size_t length) {
    settle(path);
    const std::string fresh = path + kNewSuffix;
    IFM_FILE* f = IFM_Open(fresh.c_str(), IFM_O_WRITE_NEW, 0);
    if (!f) {
        TQ_LOG(5, "Error creating camera profile file '%s'\n", path.c_str());
        return false;
    }
    const int wrote = length == 0 ? 0 : IFM_Write(f, text, static_cast<uint32_t>(length));
    const bool whole = wrote == static_cast<int>(length);
    if (!whole) TQ_LOG(5, "Write failed req:%d, ret:%d\n", static_cast<int>(length), wrote);
    const bool closed = IFM_Close(f) == 0;
    if (!whole || !closed) {
        IFM_Unlink(fresh.c_str()); // a new file that was not committed is gone already; nothing else to keep
        return false;
    }
    if (IFM_Unlink(path.c_str()) != 0 && file_exists(path)) {
        TQ_LOG(5, "Cannot delete '%s'; it is kept\n", path.c_str());
        IFM_Unlink(fresh.c_str());
        return false;
    }
    // From here the new text is what a reader finds, under either name.
    if (IFM_Rename(fresh.c_str(), path.c_str()) != 0)
        TQ_LOG(5, "Rename of '%s' failed; the text stays in '%s'\n", fresh.c_str(), path.c_str());
    return true;
}

std::string camera_file_path(const char* name) {
    return std::string(kProfileVolume) + "/" + name;
}

std::string host_copy_prefix() {
    std::lock_guard<std::mutex> lock(g_prefix_lock);
    return g_prefix;
}

void set_host_copy_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(g_prefix_lock);
    g_prefix = prefix.empty() ? "/tmp/tqcam_" : prefix;
}

bool write_host_copy(const std::string& path, const char* text, size_t length, bool append) {
    // The folder is shared and the name predictable: never follow a planted link, never block on a
    // planted FIFO, and write only into this user's own plain file.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
    if (fd < 0) {
        TQ_LOG(5, "Cannot open host copy '%s' (%s)\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
    if (!ok) TQ_LOG(5, "Host copy '%s' is not this user's own regular file; not written\n", path.c_str());
    if (ok && !append && ftruncate(fd, 0) != 0) ok = false;
    size_t done = 0;
    while (ok && done < length) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TQ_LOG(5, "Write failed req:%d, ret:%d\n", static_cast<int>(length), static_cast<int>(done));
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}
