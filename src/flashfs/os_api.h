// Operating-system port of the flash file system: mutexes, memory, clock and task stubs, reached through
// a table of replaceable function pointers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The file system always waits with the longest time-out (about 49.7 days).
constexpr uint32_t OS_WAIT_FOREVER = 0xFFFFFFFFu;

uint32_t OS_Initialize();
uint32_t OS_Terminate();

// Results: 1 success, 0 failure. A mutex argument is the address of the handle field.
uint32_t OS_Mutex_Create(HANDLE* mutex, uint8_t initial_owner, const char* name);
uint32_t OS_Mutex_Destroy(HANDLE* mutex);
uint32_t OS_Mutex_Pend(HANDLE* mutex, uint32_t timeout_ms);
uint32_t OS_Mutex_Release(HANDLE* mutex);

uint32_t OS_Sem_Create(void** sem, uint32_t initial_count);
uint32_t OS_Sem_Destroy(void** sem);
uint32_t OS_Sem_Pend(void** sem, uint32_t timeout_ms);
uint32_t OS_Sem_Release(void** sem);

uint32_t OS_IRQ_Disable();
uint32_t OS_IRQ_Enable();

void* OS_Mem_Malloc(uint32_t size);
void* OS_Mem_Calloc(uint32_t count, uint32_t size);
void OS_Mem_Free(void* block);

uint32_t OS_Task_Create(void* task);
uint32_t OS_Task_Destroy(void* task);
uint32_t OS_Task_GetCurrent();
uint32_t OS_Task_GetPriority(void* task);
uint32_t OS_Task_SetPriority(void* task, uint32_t priority);

// Seconds since 1970 (low 32 bits), from the platform clock seam; 1.
uint32_t OS_GetSystemTime(uint32_t* seconds);

void invalidate_d_cache_line();
void drain_write_buffer();

// The table through which the whole file system allocates, frees and locks. Tests replace entries
// (for example OS_Mem_Malloc_FuncPtr to fail a chosen allocation).
extern uint32_t (*OS_MutexCreate_FuncPtr)(HANDLE*, uint8_t, const char*);
extern uint32_t (*OS_MutexDestroy_FuncPtr)(HANDLE*);
extern uint32_t (*OS_MutexPend_FuncPtr)(HANDLE*, uint32_t);
extern uint32_t (*OS_MutexRelease_FuncPtr)(HANDLE*);
extern uint32_t (*OS_SemCreate_FuncPtr)(void**, uint32_t);
extern uint32_t (*OS_SemDestroy_FuncPtr)(void**);
extern uint32_t (*OS_SemPend_FuncPtr)(void**, uint32_t);
extern uint32_t (*OS_SemRelease_FuncPtr)(void**);
extern uint32_t (*OS_IRQ_Disable_FuncPtr)();
extern uint32_t (*OS_IRQ_Enable_FuncPtr)();
extern void (*OS_Mem_Free_FuncPtr)(void*);
extern void* (*OS_Mem_Malloc_FuncPtr)(uint32_t);
extern uint32_t (*OS_Task_Create_FuncPtr)(void*);
extern uint32_t (*OS_Task_Destroy_FuncPtr)(void*);
extern uint32_t (*OS_Task_GetCurrent_FuncPtr)();
extern uint32_t (*OS_Task_GetPriority_FuncPtr)(void*);
extern uint32_t (*OS_Task_SetPriority_FuncPtr)(void*, uint32_t);

// Zeroed block through OS_Mem_Malloc_FuncPtr; nullptr when the allocation fails.
void* ffs_alloc_zeroed(uint32_t size);
template <typename T> T* ffs_new() {
    return static_cast<T*>(ffs_alloc_zeroed(sizeof(T)));
}
inline void ffs_free(void* block) {
    if (block) OS_Mem_Free_FuncPtr(block);
}

// Holds a file-system mutex for a scope. A wait that fails (a mutex that was never created) has
// already printed its message; the scope then runs unguarded, as the port's callers always have.
class FfsLock {
  public:
    explicit FfsLock(HANDLE* mutex) : mutex_(mutex), held_(OS_MutexPend_FuncPtr(mutex, OS_WAIT_FOREVER) == 1) {}
    ~FfsLock() { release(); }
    FfsLock(const FfsLock&) = delete;
    FfsLock& operator=(const FfsLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) OS_MutexRelease_FuncPtr(mutex_);
        held_ = false;
    }
    void acquire() {
        if (!held_) held_ = OS_MutexPend_FuncPtr(mutex_, OS_WAIT_FOREVER) == 1;
    }

  private:
    HANDLE* mutex_;
    bool held_;
};
