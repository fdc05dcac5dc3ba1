// A part's memory kept in a shared file mapping.
#include "sim/parts/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tqsim {

namespace {

// Bytes left before the process cuts its own power; negative: never.
std::atomic<int64_t>& bytes_to_kill() {
    // The initialiser runs once, on the first call, so one count serves all stores of the process
    // and a later change of the environment has no effect.
    static std::atomic<int64_t> left{[] {
        const char* v = getenv("TQSIM_KILL_AFTER_BYTES");
        return v && *v ? static_cast<int64_t>(strtoll(v, nullptr, 10)) : int64_t{-1};
    }()};
    return left;
}

} // namespace

std::unique_ptr<FileStore> FileStore::open(const std::string& path, std::vector<uint8_t>& image, std::string* error) {
    std::unique_ptr<FileStore> s(new FileStore);
    s->path_ = path;
    s->size_ = image.size();
    bool created = false;
    // O_EXCL makes the check for an existing file and its creation one step, so created is true
    // only for the process that made the file.
    s->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (s->fd_ >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        s->fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (s->fd_ < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    // The lock first: a second process must not even look at a memory another one is changing.
    if (flock(s->fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = path + ": held by another process";
        return nullptr;
    }
    struct stat st {};
    if (fstat(s->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return nullptr;
    }
    if (created) {
        size_t done = 0;
        while (done < image.size()) {
            const ssize_t n = ::write(s->fd_, image.data() + done, image.size() - done);
            if (n <= 0) {
                *error = path + ": cannot write the image";
                // A partly written file would fail the size check on the next open, so it is
                // removed.
                unlink(path.c_str());
                return nullptr;
            }
            done += static_cast<size_t>(n);
        }
    } else if (static_cast<uint64_t>(st.st_size) != image.size()) {
        *error = path + ": " + std::to_string(st.st_size) + " bytes, not " + std::to_string(image.size());
        return nullptr;
    }
    void* map = mmap(nullptr, s->size_, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_, 0);
    if (map == MAP_FAILED) {
        *error = path + ": cannot map it";
        return nullptr;
    }
    s->map_ = static_cast<uint8_t*>(map);
    // A new file already equals the image; an existing one overrides it.
    if (!created) std::memcpy(image.data(), s->map_, s->size_);
    return s;
}

FileStore::~FileStore() {
    if (map_) munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_); // drops the lock
}

void FileStore::store(size_t offset, const uint8_t* from, size_t n) {
    // Volatile keeps the bytes as separate stores in address order, so a kill leaves an exact
    // prefix of the data.
    volatile uint8_t* to = map_ + offset;
    std::atomic<int64_t>& left = bytes_to_kill();
    // Bytes that would fall past the end of the mapping are dropped without an error.
    for (size_t i = 0; i < n && offset + i < size_; ++i) {
        // With a limit of 3, the count reads 3, 2 and 1 for the bytes that are stored; the fourth
        // finds 0 and the process dies before storing it. A negative count is not decremented, so
        // it stays off.
        if (left.load(std::memory_order_relaxed) >= 0 && left.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
        to[i] = from[i];
    }
}

} // namespace tqsim
