// File interface state: the error numbers and their translation from file-manager statuses, and the
// registry of live file and directory handles.
#include <mutex>
#include <unordered_set>

#include "flashfs/ifm.h"

// Keeps the latest error as process-wide atomics and as per-thread copies, and records which file
// and directory handles are live. IFM_Do_Translation stores a file-manager status together with
// its error number, while ifm_set_errno stores an error number that has no status behind it.
// Handles are registered once filled, looked up before use and unregistered before their memory
// goes; one mutex guards both sets.
std::atomic<uint32_t> IFM_Errno{0};
std::atomic<uint32_t> IFM_ExtendedErrno{0};

namespace {

// Per thread, so that IFM_Close can judge the outcome of its own call.
thread_local uint32_t t_last_status = 0;
thread_local uint32_t t_errno = 0;

// Handles are plain addresses here: membership is all the registry answers.
std::mutex g_registry_mutex;
// Built on first use, which makes it independent of static initialisation order. The returned
// reference may be used only with g_registry_mutex held.
std::unordered_set<const void*>& files() {
    static std::unordered_set<const void*> set;
    return set;
}
std::unordered_set<const void*>& dirs() {
    static std::unordered_set<const void*> set;
    return set;
}

} // namespace

// Several statuses share one error number: 0xF009 and 0xF00C both become IFM_ERR_NOT_FOUND. A
// status without a case becomes IFM_ERR_OTHER.
uint32_t ifm_translate(uint32_t status) {
    switch (status) {
    case FFS_StatusBadArgument:
    case FFS_StatusInvalidName:
    case 0xF00E:
    case 0xF01B:
        return IFM_ERR_INVALID;
    case 3:
        return IFM_ERR_NO_MEMORY;
    case FFS_StatusNameTooLong:
    case FFS_StatusComponentTooLong:
        return IFM_ERR_TOO_LONG;
    case FFS_StatusBadBlockTable:
    case FFS_StatusSpareMismatch:
    case FFS_StatusDamaged:
    case FFS_StatusTargetConflict:
    case FFS_StatusSpareConflict:
    case FFS_StatusTooFewBlocks:
    case FFS_StatusUnformatted:
        return IFM_ERR_DAMAGED;
    case FFS_StatusMediaFull:
        return IFM_ERR_FULL;
    case FFS_StatusNotFound:
    case FFS_StatusParentNotFound:
    case 0xF009:
    case 0xF00C:
    case 0xF00F:
        return IFM_ERR_NOT_FOUND;
    case 0xF000:
        return IFM_ERR_F000;
    case FFS_StatusNotEmpty:
        return IFM_ERR_NOT_EMPTY;
    case FFS_StatusExists:
        return IFM_ERR_EXISTS;
    case 0xF006:
    case FFS_StatusBadStream:
        return IFM_ERR_BAD_HANDLE;
    case FFS_StatusFileOpen:
        return IFM_ERR_BUSY;
    case FFS_StatusFileDirMismatch:
        return IFM_ERR_FILE_DIR;
    case FFS_StatusNotMounted:
        return IFM_ERR_NOT_MOUNTED;
    case FFS_StatusNoStream:
        return IFM_ERR_NO_STREAM;
    case 0xF01D:
        return IFM_ERR_F01D;
    default:
        return IFM_ERR_OTHER;
    }
}

void IFM_Do_Translation(uint32_t status) {
    t_last_status = status;
    t_errno = ifm_translate(status);
    // Relaxed order is enough because the numbers publish no other data.
    IFM_Errno.store(t_errno, std::memory_order_relaxed);
    IFM_ExtendedErrno.store(status, std::memory_order_relaxed);
}

void ifm_set_errno(uint32_t error) {
    t_errno = error;
    IFM_Errno.store(error, std::memory_order_relaxed);
}

uint32_t ifm_thread_errno() {
    return t_errno;
}

void ifm_clear_thread_errno() {
    // The process-wide number stays readable.
    t_errno = 0;
}

uint32_t ifm_thread_status() {
    return t_last_status;
}

void ifm_register_file(IFM_FILE* file) {
    std::lock_guard hold(g_registry_mutex);
    files().insert(file);
}

bool ifm_lookup_file(const IFM_FILE* file, IFM_FILE* copy) {
    std::lock_guard hold(g_registry_mutex);
    // The address is not dereferenced until it is found. Copying under the lock keeps a closing
    // thread, which must unregister first, from freeing the handle midway.
    if (!file || !files().count(file)) return false;
    *copy = *file;
    return true;
}

bool ifm_unregister_file(const IFM_FILE* file) {
    std::lock_guard hold(g_registry_mutex);
    // True for exactly one caller per registration; that caller may free the handle.
    return file && files().erase(file) == 1;
}

void ifm_register_dir(IFM_DIR* dir) {
    std::lock_guard hold(g_registry_mutex);
    dirs().insert(dir);
}

bool ifm_lookup_dir(const IFM_DIR* dir, IFM_DIR* copy) {
    std::lock_guard hold(g_registry_mutex);
    if (!dir || !dirs().count(dir)) return false;
    *copy = *dir;
    return true;
}

bool ifm_unregister_dir(const IFM_DIR* dir) {
    std::lock_guard hold(g_registry_mutex);
    return dir && dirs().erase(dir) == 1;
}

size_t ifm_live_handles() {
    // One lock covers both sizes, so the sum describes a single moment.
    std::lock_guard hold(g_registry_mutex);
    return files().size() + dirs().size();
}
