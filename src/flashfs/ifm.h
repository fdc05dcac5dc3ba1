// File interface by path: error numbers, the handle registry, the volume adapter's operation table and
// volume table, and the internal IFM calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_context.h"
#include "tqcam/kvfs.h"

// ---- Error numbers (ifm_state) -------------------------------------------------------------------------

constexpr uint32_t IFM_ERR_NOT_FOUND = 1; // also a bad directory handle or search record
constexpr uint32_t IFM_ERR_BAD_HANDLE = 2;
constexpr uint32_t IFM_ERR_F000 = 3;
constexpr uint32_t IFM_ERR_BUSY = 4;
constexpr uint32_t IFM_ERR_EXISTS = 5;
constexpr uint32_t IFM_ERR_FILE_DIR = 6;
constexpr uint32_t IFM_ERR_INVALID = 7;
constexpr uint32_t IFM_ERR_NO_STREAM = 8;
constexpr uint32_t IFM_ERR_FULL = 9;
constexpr uint32_t IFM_ERR_NO_MEMORY = 10;
constexpr uint32_t IFM_ERR_NO_VOLUME = 11;
constexpr uint32_t IFM_ERR_DAMAGED = 12;
constexpr uint32_t IFM_ERR_NOT_MOUNTED = 13;
constexpr uint32_t IFM_ERR_OTHER = 14;
constexpr uint32_t IFM_ERR_NOT_SUPPORTED = 15;
constexpr uint32_t IFM_ERR_TOO_LONG = 16;
constexpr uint32_t IFM_ERR_NOT_EMPTY = 17;
constexpr uint32_t IFM_ERR_F01D = 18;

// Process-wide, written on failure only and never cleared. Atomic: any thread may fail at any time, and
// the number read may be another thread's.
extern std::atomic<uint32_t> IFM_Errno;
extern std::atomic<uint32_t> IFM_ExtendedErrno;

// The error number of a file-manager status.
uint32_t ifm_translate(uint32_t status);
// A failed volume operation: both numbers (and this thread's own copy of the status).
void IFM_Do_Translation(uint32_t status);
// A failed check of the interface itself: the error number only.
void ifm_set_errno(uint32_t error);
// The status of this thread's last failed volume operation (for decisions the process-wide number
// cannot be trusted with).
uint32_t ifm_thread_status();
// The error number of this thread's last failure (0 after ifm_clear_thread_errno and none since).
uint32_t ifm_thread_errno();
void ifm_clear_thread_errno();

// ---- Volume adapter (ifm_adapter) ----------------------------------------------------------------------

struct V_MFM_API_T;

// Search state of a listing: its own copy of the path, the file manager's search record, the found
// file's information record, and whether the next Readdir starts the search again.
struct V_SEARCH_STATE {
    char* path;
    MFM_SEARCH search;
    MFM_FILE_INFO info;
    uint8_t restart;
};

// Handles. They are reached only through the registry: a pointer a caller passes is looked up, never
// dereferenced, until the registry knows it.
struct IFM_FILE {
    uint32_t stream;
    const V_MFM_API_T* operations;
    MFM_CONTEXT* context;
    uint32_t volume; // row of the volume table
    uint32_t epoch;  // the volume's unmount count when opened
};

struct IFM_DIR {
    IFM_DIRENT* entry;
    V_SEARCH_STATE* state;
    const V_MFM_API_T* operations;
    MFM_CONTEXT* context;
    uint32_t volume;
    uint32_t epoch;
};

// The operation table of a volume. Results: as the file interface returns them (-1 or NULL with the
// error numbers set on failure).
struct V_MFM_API_T {
    int (*Open)(MFM_CONTEXT* context, const char* path, int mode, uint16_t attributes);
    int (*Close)(MFM_CONTEXT* context, uint32_t stream);
    int (*Read)(MFM_CONTEXT* context, uint32_t stream, void* buffer, uint32_t count);
    int (*Write)(MFM_CONTEXT* context, uint32_t stream, const void* buffer, uint32_t count);
    int (*Fsync)(MFM_CONTEXT* context, uint32_t stream);
    int (*Mkdir)(MFM_CONTEXT* context, const char* path, uint16_t mode);
    int (*Rmdir)(MFM_CONTEXT* context, const char* path);
    int (*Lseek)(MFM_CONTEXT* context, uint32_t stream, int32_t offset, int origin);
    int (*Ftell)(MFM_CONTEXT* context, uint32_t stream);
    int (*Ftruncate)(MFM_CONTEXT* context, uint32_t stream, uint32_t size);
    int (*Stat)(MFM_CONTEXT* context, const char* path, IFM_STAT* status);
    int (*Fstat)(MFM_CONTEXT* context, uint32_t stream, IFM_STAT* status);
    int (*Chmod)(MFM_CONTEXT* context, const char* path, uint16_t mode);
    int (*Fchmod)(MFM_CONTEXT* context, uint32_t stream, uint16_t mode);
    int (*Unlink)(MFM_CONTEXT* context, const char* path);
    int (*Rename)(MFM_CONTEXT* context, const char* old_path, const char* new_path);
    IFM_DIR* (*Opendir)(MFM_CONTEXT* context, const char* path);
    IFM_DIRENT* (*Readdir)(MFM_CONTEXT* context, IFM_DIR* dir);
    void (*Rewinddir)(IFM_DIR* dir);
    int (*Closedir)(IFM_DIR* dir);
    int (*Utime)(MFM_CONTEXT* context, const char* path, const uint32_t* times);
    uint8_t (*Ioctl)(MFM_CONTEXT* context, void* argument, uint32_t size, void* output, uint32_t output_size,
                     void* extra, uint8_t command);
    void (*ContextInit)(MFM_CONTEXT* context);
};
extern const V_MFM_API_T V_MFM_API;

struct IFM_VOLUME_ROW {
    const char* name;
    const V_MFM_API_T* operations;
    MFM_CONTEXT* context;
};
constexpr uint32_t IFM_VOLUME_COUNT = 2;
extern IFM_VOLUME_ROW IFM_VolumeLT[IFM_VOLUME_COUNT];
extern MFM_CONTEXT V_MFM_Context[IFM_VOLUME_COUNT];
extern const char* const IFM_MFM_Names[IFM_VOLUME_COUNT];

// A volume's gate: file and listing calls pass it shared, mount, unmount and format alone, so that a
// handle's check against the unmount count and its use are one step. Waiting unmounts go first.
class VolumeGate {
  public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};
VolumeGate& ifm_volume_gate(uint32_t volume);
// Unmounts of the volume so far (handles opened before the last one are stale).
uint32_t ifm_volume_epoch(uint32_t volume);
void ifm_volume_unmounted(uint32_t volume);

class SharedGate {
  public:
    explicit SharedGate(uint32_t volume) : gate_(ifm_volume_gate(volume)) { gate_.lock_shared(); }
    ~SharedGate() { gate_.unlock_shared(); }
    SharedGate(const SharedGate&) = delete;
    SharedGate& operator=(const SharedGate&) = delete;

  private:
    VolumeGate& gate_;
};
class ExclusiveGate {
  public:
    explicit ExclusiveGate(uint32_t volume) : gate_(ifm_volume_gate(volume)) { gate_.lock(); }
    ~ExclusiveGate() { gate_.unlock(); }
    ExclusiveGate(const ExclusiveGate&) = delete;
    ExclusiveGate& operator=(const ExclusiveGate&) = delete;

  private:
    VolumeGate& gate_;
};

// The text after a path's last '/'.
const char* IFM_Get_Name_From_Path(const char* path);

// ---- Handle registry (ifm_state) -----------------------------------------------------------------------

void ifm_register_file(IFM_FILE* file);
// Copies a live handle; false for a pointer the registry does not know (nothing is read through it).
bool ifm_lookup_file(const IFM_FILE* file, IFM_FILE* copy);
// Removes a live handle; false when it was not (or no longer) registered.
bool ifm_unregister_file(const IFM_FILE* file);
void ifm_register_dir(IFM_DIR* dir);
bool ifm_lookup_dir(const IFM_DIR* dir, IFM_DIR* copy);
bool ifm_unregister_dir(const IFM_DIR* dir);
// Live handles (for tests).
size_t ifm_live_handles();

// ---- Internal IFM calls (ifm_api) ----------------------------------------------------------------------

int IFM_Lseek(IFM_FILE* file, int32_t offset, int origin);
int IFM_Ftell(IFM_FILE* file);
int IFM_Ftruncate(IFM_FILE* file, uint32_t size);
int IFM_Fsync(IFM_FILE* file);
int IFM_Fchmod(IFM_FILE* file, uint16_t mode);
int IFM_Stat(const char* path, IFM_STAT* status);
int IFM_Chmod(const char* path, uint16_t mode);
int IFM_Rename(const char* old_path, const char* new_path);
int IFM_Utime(const char* path, const uint32_t* times);
void IFM_Rewinddir(IFM_DIR* dir);
int IFM_Initialize(const IM_OS_INIT_OPTS* options);
int IFM_Terminate();
void IFM_HandleError();
// 1 when either volume is mounted.
bool ifm_any_volume_mounted();
