// Operating-system port over the platform layer: named recursive mutexes, malloc, the clock seam.
#include "flashfs/os_api.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Backs the file system's port interface with platform mutexes, the C heap and the platform clock,
// while the start-up, semaphore, interrupt and task calls only return fixed values. Callers such
// as FfsLock, ffs_free and ffs_alloc_zeroed go through the function pointers near the end, so
// replacing an entry redirects them without touching the functions here. Mutex calls take the
// address of the handle field, whose null value means there is no mutex.
uint32_t OS_Initialize() {
    return 1;
}
uint32_t OS_Terminate() {
    return 1;
}

uint32_t OS_Mutex_Create(HANDLE* mutex, uint8_t initial_owner, const char* name) {
    assert(mutex != nullptr);
    HANDLE h = CreateMutex(nullptr, initial_owner, name);
    if (!h) return 0; // the handle field stays as it was (NULL)
    *mutex = h;
    return 1;
}

uint32_t OS_Mutex_Destroy(HANDLE* mutex) {
    assert(mutex != nullptr);
    // A null handle is skipped, so destroying the same field twice still returns 1.
    if (*mutex) CloseHandle(*mutex);
    *mutex = nullptr;
    return 1;
}

// A mutex that was never created (or already destroyed) fails the wait instead of guarding nothing;
// the file manager turns that into "not mounted".
uint32_t OS_Mutex_Pend(HANDLE* mutex, uint32_t timeout_ms) {
    assert(mutex != nullptr);
    if (!*mutex) {
        fputs("Uninitialized mutex used in OS_Mutex_Pend\n", stderr);
        return 0;
    }
    const uint32_t rc = WaitForSingleObject(*mutex, timeout_ms);
    // A time-out also counts as failure, so 0 means the caller must not release; FfsLock keeps
    // this result in held_ for that reason.
    if (rc != WAIT_OBJECT_0) {
        TQ_LOG(5, "OS_Mutex_Pend: wait failed (%u)\n", rc);
        return 0;
    }
    return 1;
}

uint32_t OS_Mutex_Release(HANDLE* mutex) {
    assert(mutex != nullptr);
    if (!*mutex) {
        fputs("Uninitialized mutex used in OS_Mutex_Release\n", stderr);
        return 0;
    }
    if (!ReleaseMutex(*mutex)) {
        TQ_LOG(5, "OS_Mutex_Release: the mutex is not held by this thread\n");
        return 0;
    }
    return 1;
}

// The semaphore calls leave their arguments untouched and never block, so a successful pend gives
// no exclusion.
uint32_t OS_Sem_Create(void**, uint32_t) {
    return 1;
}
uint32_t OS_Sem_Destroy(void**) {
    return 1;
}
uint32_t OS_Sem_Pend(void**, uint32_t) {
    return 1;
}
uint32_t OS_Sem_Release(void**) {
    return 1;
}

uint32_t OS_IRQ_Disable() {
    return 0;
}
uint32_t OS_IRQ_Enable() {
    return 0;
}

void* OS_Mem_Malloc(uint32_t size) {
    return malloc(size);
}
void* OS_Mem_Calloc(uint32_t count, uint32_t size) {
    return calloc(count, size);
}
void OS_Mem_Free(void* block) {
    free(block);
}

uint32_t OS_Task_Create(void*) {
    return 1;
}
uint32_t OS_Task_Destroy(void*) {
    return 1;
}
uint32_t OS_Task_GetCurrent() {
    return 0;
}
// Fixed answer: a value passed to OS_Task_SetPriority is not stored and never shows up here.
uint32_t OS_Task_GetPriority(void*) {
    return 0xFFFF;
}
uint32_t OS_Task_SetPriority(void*, uint32_t) {
    return 1;
}

uint32_t OS_GetSystemTime(uint32_t* seconds) {
    // Whole microseconds are divided down, dropping the fraction: 2,500,000 gives 2. A null
    // pointer skips the store and still returns 1.
    if (seconds) *seconds = static_cast<uint32_t>(platform_clock().wall_us() / 1000000u);
    return 1;
}

void invalidate_d_cache_line() {}
void drain_write_buffer() {}

// Each entry starts with the address of a function above, a constant initialiser, so the table is
// usable even from constructors of static objects.
uint32_t (*OS_MutexCreate_FuncPtr)(HANDLE*, uint8_t, const char*) = OS_Mutex_Create;
uint32_t (*OS_MutexDestroy_FuncPtr)(HANDLE*) = OS_Mutex_Destroy;
uint32_t (*OS_MutexPend_FuncPtr)(HANDLE*, uint32_t) = OS_Mutex_Pend;
uint32_t (*OS_MutexRelease_FuncPtr)(HANDLE*) = OS_Mutex_Release;
uint32_t (*OS_SemCreate_FuncPtr)(void**, uint32_t) = OS_Sem_Create;
uint32_t (*OS_SemDestroy_FuncPtr)(void**) = OS_Sem_Destroy;
uint32_t (*OS_SemPend_FuncPtr)(void**, uint32_t) = OS_Sem_Pend;
uint32_t (*OS_SemRelease_FuncPtr)(void**) = OS_Sem_Release;
uint32_t (*OS_IRQ_Disable_FuncPtr)() = OS_IRQ_Disable;
uint32_t (*OS_IRQ_Enable_FuncPtr)() = OS_IRQ_Enable;
void (*OS_Mem_Free_FuncPtr)(void*) = OS_Mem_Free;
void* (*OS_Mem_Malloc_FuncPtr)(uint32_t) = OS_Mem_Malloc;
uint32_t (*OS_Task_Create_FuncPtr)(void*) = OS_Task_Create;
uint32_t (*OS_Task_Destroy_FuncPtr)(void*) = OS_Task_Destroy;
uint32_t (*OS_Task_GetCurrent_FuncPtr)() = OS_Task_GetCurrent;
uint32_t (*OS_Task_GetPriority_FuncPtr)(void*) = OS_Task_GetPriority;
uint32_t (*OS_Task_SetPriority_FuncPtr)(void*, uint32_t) = OS_Task_SetPriority;

void* ffs_alloc_zeroed(uint32_t size) {
    // Allocating through the pointer and clearing by hand, instead of calling OS_Mem_Calloc, lets
    // a replaced allocator see this request too.
    void* p = OS_Mem_Malloc_FuncPtr(size);
    if (p) memset(p, 0, size);
    return p;
}
