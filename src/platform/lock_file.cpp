// Lock files: flock on a per-user file in /dev/shm that lives only while a process holds it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace {

// Opens (or creates) the file: private to the user, a regular file, never reached through a symlink.
int open_lock_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TQ_LOG(4, "Cannot open lock file %s: %d\n", path, errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        TQ_LOG(4, "Lock file %s belongs to another user\n", path);
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the locked file is still the one the path names: the holder before removed it as it let go.
bool still_named(int fd, const char* path) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The descriptors of the lock files this process holds. A forked child gets copies of them, and a copy keeps the
// lock's open file alive, and with it the lock, after the parent let go: the child would wait for ever for a lock it
// holds itself without knowing. The child closes its copies (the parent's lock stays the parent's).
constexpr int kHeldSlots = 64;
std::atomic<int> g_held[kHeldSlots];

void note_held(int fd) {
    for (std::atomic<int>& slot : g_held) {
        int free_slot = 0; // slots hold fd + 1: zero-initialised means free
        if (slot.compare_exchange_strong(free_slot, fd + 1)) return;
    }
}

void note_let_go(int fd) {
    for (std::atomic<int>& slot : g_held) {
        int held = fd + 1;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

void close_inherited_lock_files() {
    for (std::atomic<int>& slot : g_held) {
        const int held = slot.exchange(0);
        if (held) close(held - 1);
    }
}

const int g_lock_files_fork_handler = pthread_atfork(nullptr, nullptr, close_inherited_lock_files);

} // namespace

int LockFile::take() {
    (void)g_lock_files_fork_handler;
    return take_within(0, true);
}

int LockFile::take(uint32_t wait_ms) {
    return take_within(wait_ms, false);
}

int LockFile::take_within(uint32_t wait_ms, bool wait_for_ever) {
    snprintf(path_, sizeof path_, "/dev/shm/%s%s.%u", shm_prefix(), name_, static_cast<unsigned>(geteuid()));
    const uint32_t start = timeGetTime();
    for (;;) {
        const int fd = open_lock_file(path_);
        if (fd < 0) return -1;
        for (;;) {
            if (flock(fd, wait_for_ever ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) break;
            const int error = errno;
            if (error == EINTR) continue;
            const bool timed_out = error == EWOULDBLOCK && timeGetTime() - start >= wait_ms;
            if (error != EWOULDBLOCK || timed_out) {
                close(fd);
                return timed_out ? 0 : -1;
            }
            Sleep(1);
        }
        if (still_named(fd, path_)) {
            fd_ = fd;
            note_held(fd);
            return 1;
        }
        close(fd); // a removed file: the lock now lives in the one that replaced it
    }
}

void LockFile::release() {
    if (fd_ < 0) return;
    // Removed while still held, so that no process can lock this file after us and believe it holds the lock.
    unlink(path_);
    note_let_go(fd_);
    close(fd_);
    fd_ = -1;
}
