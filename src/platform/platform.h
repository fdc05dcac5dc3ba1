// Win32-style platform layer over POSIX: handles, waits, threads, mappings, logging, clock, INI, resources.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Handles -------------------------------------------------------------------------------------------

struct HandleRecord;
typedef HandleRecord* HANDLE;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu; // -1
constexpr uint32_t INFINITE = 0xFFFFFFFFu;    // not special: about 49.7 days
constexpr uint32_t STILL_ACTIVE = 259;
constexpr int ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t PAGE_READWRITE = 4;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

typedef uint32_t (*LPTHREAD_START_ROUTINE)(void* arg);

HANDLE CreateMutex(void* security, int initial_owner, const char* name);
int ReleaseMutex(HANDLE mutex);
// From now on the mutex serves its waiters in the order they came (call it before the mutex is used): a holder
// that lets go hands it to the first waiter, so that a thread taking it again and again keeps no other out.
void MutexServeInTurn(HANDLE mutex);
// Levels of a mutex the calling thread holds: 0 when it is free or another thread holds it (or the handle is
// not a mutex).
uint32_t MutexHeldLevels(HANDLE mutex);
HANDLE CreateEvent(void* security, int manual_reset, int initial_state, const char* name);
int SetEvent(HANDLE event);
int ResetEvent(HANDLE event);
HANDLE CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE start, void* arg, uint32_t flags,
                    uint32_t* thread_id);
int GetExitCodeThread(HANDLE thread, uint32_t* code);
// A handle that stands for the calling thread in SetThreadPriority and GetThreadPriority.
#define kCurrentThreadPseudoHandle (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))
HANDLE GetCurrentThread();
int SetThreadPriority(HANDLE thread, int level);
int GetThreadPriority(HANDLE thread);
uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeout_ms);
// A wait whose time-out runs on the clock seam (checked every step_ms), for long waits that
// tests run in virtual time. Answers as WaitForSingleObject.
uint32_t WaitPolled(HANDLE handle, uint32_t timeout_ms, uint32_t step_ms);
int CloseHandle(HANDLE handle);
// Gives up a thread handle without waiting: the thread frees its record when it ends. For a
// thread that will not end in time, or for a thread letting go of its own handle.
int DetachThread(HANDLE thread);
// 1 when the calling thread is the handle's thread.
int IsCurrentThread(HANDLE thread);
HANDLE CreateFileMapping(HANDLE file, void* security, uint32_t protection, uint32_t size_high, uint32_t size_low,
                         const char* name);
void* MapViewOfFile(HANDLE mapping, uint32_t access, uint32_t offset_high, uint32_t offset_low, size_t bytes);

// RAII hold of a mutex HANDLE taken with WaitForSingleObject; released on every path.
class MutexGuard {
  public:
    MutexGuard(HANDLE mutex, uint32_t timeout_ms)
        : mutex_(mutex), held_(mutex && WaitForSingleObject(mutex, timeout_ms) == WAIT_OBJECT_0) {}
    ~MutexGuard() {
        if (held_) ReleaseMutex(mutex_);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    bool held() const { return held_; }

  private:
    HANDLE mutex_;
    bool held_;
};

// ---- Shared-memory names -------------------------------------------------------------------------------

// Prefix that keeps the shared objects of parallel test processes apart ("" in normal use).
const char* shm_prefix();
// "/<prefix><name>" as shm_open expects it; the name is cut to 254 characters.
std::string shm_object_path(const char* name);
// Removes a shared-memory object made by CreateFileMapping with this name; 0 on success.
int shm_unlink_name(const char* name);

// ---- Processes -----------------------------------------------------------------------------------------

// Whether the process with this id has ended: none has the id, or it has exited and only waits to be reaped (a
// zombie, whose id still answers a signal). A process whose state cannot be read counts as running.
bool process_ended(pid_t pid);

// ---- Lock files ----------------------------------------------------------------------------------------

// A lock across the processes of one user: flock on "/dev/shm/<prefix><name>.<uid>", a regular file of the user
// with mode 0600, never reached through a symlink. The file lives only while a process holds it: the holder
// removes it as it lets go, and a taker whose file was removed while it waited takes the one that replaced it.
// Nothing is left behind once the last process lets go, and a process that still uses the lock never holds it
// beside another.
class LockFile {
  public:
    explicit constexpr LockFile(const char* name) : name_(name) {}
    // 1 held; 0 not taken within wait_ms (polled through the clock seam); -1 the file cannot be used (logged).
    int take(uint32_t wait_ms);
    // As take, waiting as long as another process holds it.
    int take();
    // Removes the file and lets go; nothing when not held. Only the holder calls it.
    void release();

  private:
    int take_within(uint32_t wait_ms, bool wait_for_ever);
    const char* name_;
    int fd_ = -1;
    char path_[192] = {};
};

// ---- Logging -------------------------------------------------------------------------------------------

// 0 to 4; each log site prints only while TraceLevel is below its gate.
extern std::atomic<uint8_t> TraceLevel;

int DbgPrt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Gate values: 1 lock traces (level 0 only), 2 traces, 3 notices, 4 warnings, 5 always.
#define TQ_LOG(below, ...)                                                                                             \
    do {                                                                                                               \
        if (TraceLevel.load(std::memory_order_relaxed) < (below)) DbgPrt(__VA_ARGS__);                                 \
    } while (0)

// ---- Memory --------------------------------------------------------------------------------------------

constexpr int GMEM_ZEROINIT = 0x40;
constexpr int MEM_COMMIT = 0x1000;
constexpr int MEM_RESERVE = 0x2000;

void* GlobalAlloc(int flags, size_t bytes);
void* VirtualAlloc(void* address, size_t bytes, int type, int protection);
// Faults in every page of a zeroed block now (its contents stay zero), so that the first pass that writes it
// does not pay for the page faults.
void FaultInZeroedBlock(void* block, size_t bytes);
// Copies up to `bytes` from a block a caller handed over without its length; answers how many bytes it could read,
// fewer when the block ends at a page the process may not read (nothing faults).
size_t copy_from_caller(void* destination, const void* source, size_t bytes);

// ---- Time ----------------------------------------------------------------------------------------------

uint32_t timeGetTime();
void Sleep(uint32_t ms);
double getSysTime();
double RDTSC(double start_seconds);
double CYCLE_TIMES(uint32_t stamp);
int time2asc(char* buffer, size_t size, double seconds);

// The clock seam: every sleep-and-poll loop reads time and sleeps through it, so tests can run
// long waits in virtual time. Blocking waits on handles always use the real monotonic clock.
struct PlatformClock {
    uint64_t (*wall_us)();      // wall-clock microseconds since the epoch
    void (*sleep_ms)(uint32_t); // sleeps (or advances virtual time) by this many milliseconds
};
const PlatformClock& platform_clock();
void platform_set_clock(const PlatformClock* clock); // nullptr restores the real clock

// ---- Strings, modules, resources -----------------------------------------------------------------------

void RemoveBackSlashesString(const char* source, char* destination);

typedef void* HMODULE;
int GetModuleHandleEx(uint32_t flags, const void* address, HMODULE* module);
const char* resource_name(int id);
size_t SizeofResource(HMODULE module, int id);
const void* LoadResource(HMODULE module, int id);

// ---- Configuration -------------------------------------------------------------------------------------

// The Resources folder (config.ini, override files), always ending in '/'.
std::string resources_folder();

// A text file read whole through one descriptor: a FIFO of that name (which must not hold the open up), a folder,
// a device such as /dev/zero (which would feed the read without end) or a link to one is no such file. 0 with the
// file's text; an errno value (ENOENT: no such file); kNotRegularFile; kFileTooLarge (above max_bytes); or
// kFileCutShort with what it held when the file shrank while it was read (after a failed read, the errno value
// with what was read before it). *st, when given, tells what the name named once it was opened (zero when it
// could not be opened).
constexpr int kNotRegularFile = -1, kFileTooLarge = -2, kFileCutShort = -3;
int read_regular_file(const char* path, size_t max_bytes, std::vector<char>& text, struct stat* st = nullptr);

// Whether an INI file can be read: a regular file of a bounded size (a FIFO, a folder or a device of that name, or a
// link to one, is none, and the INI reads give their defaults).
bool ini_file_readable(const char* path);
int GetPrivateProfileInt(const char* section, const char* key, int default_value, const char* path);
int GetPrivateProfileString(const char* section, const char* key, const char* default_text, char* out, size_t size,
                            const char* path);

constexpr const char* kConfigSection = "BrimCode\\kv77api";
constexpr int kRegNotConfigured = 1234;

int GetRegInt(const char* section, const char* key, int default_value, int hive);
// A config.ini key read with the 1234 convention: absent or 1234 gives the family's default.
int GetRegIntOrDefault(const char* key, int family_default);

// ---- Bit spin lock -------------------------------------------------------------------------------------

int Lock(uint32_t& word, int bit, uint32_t timeout_ms);
void unLock(uint32_t& word, int bit);

// ---- Library lifecycle and process-wide locks ----------------------------------------------------------

struct InterProcessDataRecord {
    HANDLE process_mutex; // "tqcam_InterProcessMutex": created and closed with the library
    HANDLE enum_mutex;    // "tqcam_InterEnumMutex"
    uint32_t word;        // 0
};

int DllMain(void* instance, uint32_t reason, void* reserved);
InterProcessDataRecord* RetInterProcessData();
int LockMultipleProcessAccess(int flag);
int unLockMultipleProcessAccess(int flag);

// Resource mutex of one device: the body of LockResourceAccess / unLockResourceAccess.
int LockResourceMutex(HANDLE mutex, const void* device);
int unLockResourceMutex(HANDLE mutex, const void* device);

// Device handles this process holds; detach keeps the process-wide mutexes while any is open,
// because worker threads may still run while the process exits.
extern std::atomic<int> g_open_device_handles;

// True in a process forked while its parent had cameras open (and in the forks of such a process): the parent's
// cameras, their threads and its USB state are not this process's, so it lists and opens none. A fork waits for
// the listing, open or close in progress in the process; the child starts with the library's mutexes free.
bool forked_with_cameras();
