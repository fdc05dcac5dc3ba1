// Library attach and detach, the attached-process count in shared memory, and the process-wide locks.
#include "platform/platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::atomic<int> g_open_device_handles{0};

namespace {

constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;
constexpr uint32_t DLL_THREAD_ATTACH = 2;
constexpr uint32_t DLL_THREAD_DETACH = 3;

constexpr rlim_t kMaxOpenFiles = 10240;
constexpr uint32_t kEnumLockWaitMs = 1000;
constexpr uint32_t kResourceLockWaitMs = 5000;

constexpr int kAttachedSlots = 256;

// The map every process with the library loaded shares: the 16-byte record, then the ids of the
// processes counted, so that a process killed without detaching stops counting.
struct SharedDataMap {
    uint64_t marker;   // 0x400000, written by the creator; nothing reads it
    uint32_t attached; // live processes that have the library loaded
    uint32_t zero;
    int32_t pids[kAttachedSlots]; // 0: free
};

InterProcessDataRecord InterProcessData;
HANDLE hData;
SharedDataMap* SharedData;

// The enumeration lock also spans processes: the open-handle counts it guards live in shared
// camera contexts. Depth counts this thread's nested takes; the file lock is held from 1 to 0.
LockFile g_enum_lock_file{"tqcam_InterEnumMutex"};
int g_enum_depth;

void raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > kMaxOpenFiles ? kMaxOpenFiles : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Takes the file lock within what is left of the lock's wait. A file that cannot be used (another user's) leaves
// the lock to this process's mutex.
bool take_enum_file_lock(uint32_t start_ms) {
    const uint32_t spent = timeGetTime() - start_ms;
    return g_enum_lock_file.take(spent < kEnumLockWaitMs ? kEnumLockWaitMs - spent : 0) != 0;
}

// Drops the attachments of processes that have ended, adds (or removes) one of this process (each
// library loaded in it attaches once) and recounts; answers the count.
uint32_t recount_attached(bool attach) {
    const int32_t self = static_cast<int32_t>(getpid());
    bool done = false;
    uint32_t live = 0;
    for (int32_t& slot : SharedData->pids) {
        std::atomic_ref<int32_t> pid(slot);
        const int32_t p = pid.load();
        if (p != 0 && p != self && process_ended(p)) pid.store(0);
        if (!done && !attach && p == self) {
            pid.store(0);
            done = true;
        } else if (!done && attach && pid.load() == 0) {
            pid.store(self);
            done = true;
        }
        if (pid.load() != 0) ++live;
    }
    std::atomic_ref<uint32_t>(SharedData->attached).store(live);
    return live;
}

void process_attach() {
    TQ_LOG(2, "DLLMain: DLL_PROCESS_ATTACH\r\n");
    raise_open_file_limit();
    hData = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedDataMap),
                              "tqcam_SharedDataMap");
    const bool existed = errno == ERROR_ALREADY_EXISTS;
    const int map_errno = errno;
    InterProcessData.process_mutex = CreateMutex(nullptr, 0, "tqcam_InterProcessMutex");
    InterProcessData.enum_mutex = CreateMutex(nullptr, 0, "tqcam_InterEnumMutex");
    InterProcessData.word = 0;
    if (!hData) {
        TQ_LOG(4, "CreateFileMapping failed = 0x%x\r\n", map_errno);
        return;
    }
    SharedData = static_cast<SharedDataMap*>(MapViewOfFile(hData, 0, 0, 0, 0));
    if (!SharedData) {
        TQ_LOG(4, "Error mapping SharedData = 0x%x\r\n", errno);
        return;
    }
    TQ_LOG(2, "SharedData = 0x%x\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(SharedData)));
    if (!existed) {
        // The new object is zero-filled already; clearing it again could erase another
        // process's count made in the meantime.
        TQ_LOG(2, "Creating process...\r\n");
        std::atomic_ref<uint64_t>(SharedData->marker).store(0x400000, std::memory_order_relaxed);
    }
    // The enumeration lock spans processes: attachments change one at a time.
    const bool locked = LockMultipleProcessAccess(1) == 1;
    recount_attached(true);
    if (locked) unLockMultipleProcessAccess(1);
}

void process_detach() {
    TQ_LOG(2, "DLLMain: DLL_PROCESS_DETACH\r\n");
    if (SharedData) {
        TQ_LOG(2, "nAttachedProcess = 0x%x\n", std::atomic_ref<uint32_t>(SharedData->attached).load());
        const bool locked = LockMultipleProcessAccess(1) == 1;
        if (recount_attached(false) == 0) shm_unlink_name("tqcam_SharedDataMap");
        if (locked) unLockMultipleProcessAccess(1);
    }
    if (hData) CloseHandle(hData);
    hData = nullptr;
    SharedData = nullptr;
    // Threads of open cameras may still run while the process exits; they keep their locks.
    if (g_open_device_handles.load() == 0) {
        if (InterProcessData.process_mutex) CloseHandle(InterProcessData.process_mutex);
        if (InterProcessData.enum_mutex) CloseHandle(InterProcessData.enum_mutex);
        InterProcessData.process_mutex = nullptr;
        InterProcessData.enum_mutex = nullptr;
    }
}

} // namespace

int DllMain(void* instance, uint32_t reason, void* reserved) {
    (void)reserved;
    TQ_LOG(2, "hInstance = 0x%x\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(instance)));
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        process_attach();
        break;
    case DLL_PROCESS_DETACH:
        process_detach();
        break;
    case DLL_THREAD_ATTACH:
        TQ_LOG(2, "DLLMain: DLL_THREAD_ATTACH\r\n");
        break;
    case DLL_THREAD_DETACH:
        TQ_LOG(2, "DLLMain: DLL_THREAD_DETACH\r\n");
        break;
    default:
        break;
    }
    return 1;
}

extern "C" {
__attribute__((constructor)) void dll_init() {
    shm_prefix(); // read the environment at load
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) void dll_fini() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}
}

InterProcessDataRecord* RetInterProcessData() {
    return &InterProcessData;
}

int LockMultipleProcessAccess(int flag) {
    TQ_LOG(1, "LockMultipleProcessAccess\n");
    if (!flag) return 1;
    HANDLE m = InterProcessData.enum_mutex;
    if (!m) {
        TQ_LOG(4, "LockMultipleProcessAccess enumeration mutex doesn't exist\n");
        return 0;
    }
    const uint32_t start = timeGetTime();
    if (WaitForSingleObject(m, kEnumLockWaitMs) != WAIT_OBJECT_0) return 0;
    if (g_enum_depth == 0 && !take_enum_file_lock(start)) {
        ReleaseMutex(m);
        return 0;
    }
    ++g_enum_depth;
    return 1;
}

int unLockMultipleProcessAccess(int flag) {
    if (flag) {
        HANDLE m = InterProcessData.enum_mutex;
        if (!m) {
            TQ_LOG(4, "unLockMultipleProcessAccess enumeration mutex doesn't exist\n");
            return 0;
        }
        // Only the holder may release; another thread's call must not drop the holder's file lock.
        if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 0;
        const bool held = g_enum_depth > 0;
        if (held && --g_enum_depth == 0) g_enum_lock_file.release();
        ReleaseMutex(m); // the probe above
        if (held) ReleaseMutex(m);
    }
    TQ_LOG(1, "unLockMultipleProcessAccess\n");
    return 1;
}

int LockResourceMutex(HANDLE mutex, const void* device) {
    const auto id = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    TQ_LOG(1, "%d: LockResourceAccess enter %08X %08X\n", static_cast<int>(timeGetTime()), id(mutex), id(device));
    if (!mutex) {
        TQ_LOG(4, "unLockMultipleProcessAccess resource lock mutex doesn't exist\n");
        return 0;
    }
    const uint32_t r = WaitForSingleObject(mutex, kResourceLockWaitMs);
    if (r == WAIT_OBJECT_0) {
        TQ_LOG(1, "%d:LockResourceAccess exit %08X\n", static_cast<int>(timeGetTime()), id(mutex));
        return 1;
    }
    if (r == WAIT_TIMEOUT) {
        TQ_LOG(4, "TEL Timeout Mutex %08X\n", id(mutex));
        TQ_LOG(1, "%d: LockResourceAccess Timeout %08X\n", static_cast<int>(timeGetTime()), id(mutex));
        return 0;
    }
    TQ_LOG(1, "%d: LockResourceAccess %08X %08X error %d %d\n", static_cast<int>(timeGetTime()), id(mutex), id(device),
           static_cast<int>(r), errno);
    return 0;
}

int unLockResourceMutex(HANDLE mutex, const void* device) {
    (void)device;
    const auto id = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    TQ_LOG(1, "%d:unLockResourceAccess enter %08X\n", static_cast<int>(timeGetTime()), id(mutex));
    if (mutex) ReleaseMutex(mutex);
    TQ_LOG(1, "%d:unLockResourceAccess exit %08X\n", static_cast<int>(timeGetTime()), id(mutex));
    return 1;
}
