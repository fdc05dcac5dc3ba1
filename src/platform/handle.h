// The records behind HANDLE: one kind tag, then the fields of that kind.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

enum class HandleKind : uint32_t { Event = 0, Mutex = 1, Thread = 2, FileMapping = 3 };

struct HandleRecord {
    HandleKind kind;
};

struct EventRecord : HandleRecord {
    pthread_mutex_t lock;
    pthread_cond_t cond; // CLOCK_MONOTONIC
    uint32_t count;      // 0 clear; manual-reset events hold at most 1
    uint32_t waiters;    // threads inside a wait; a close while any waits is refused
    bool manual;
};

// A thread waiting for a mutex, in the mutex's queue (on the waiter's stack).
struct MutexWaiter {
    pid_t thread;
    MutexWaiter* next;
    bool handed; // the holder let go and made this thread the owner
};

// A recursive lock with a timed wait, built from a mutex and a monotonic condition variable so
// that every step is visible to ThreadSanitizer (which does not see pthread_mutex_clocklock).
// A mutex that serves its waiters in turn (MutexServeInTurn) queues them: a holder that lets go
// hands the lock to the first, so that a thread taking it again and again keeps no other out.
struct MutexRecord : HandleRecord {
    pthread_mutex_t guard; // protects owner, depth and the queue
    pthread_cond_t freed;  // CLOCK_MONOTONIC; signalled when the lock is free, broadcast when it is handed on
    pid_t owner;           // thread id of the holder, 0 when free
    uint32_t depth;        // levels the holder has taken
    uint8_t slot;          // 0 unnamed, 1..10 slot of the named-mutex table
    bool in_turn;          // waiters are served in the order they came
    MutexWaiter* first_waiter;
    MutexWaiter* last_waiter;
};

struct ThreadRecord : HandleRecord {
    pthread_t thread;
    LPTHREAD_START_ROUTINE start;
    void* arg;
    HANDLE done; // manual-reset event, set when the start routine returns
    bool joined;
    uint32_t exit_code;
    std::atomic<int> life; // running, finished, or detached (the thread frees the record)
};

struct FileMappingRecord : HandleRecord {
    int fd;
    void* address;
    size_t length;
};

// The record when the handle is non-null and of the given kind; else null with errno 22.
template <typename Record> Record* handle_as(HANDLE h, HandleKind kind);

// Wait primitives shared by the kinds; answers 0, 258 or -1 as WaitForSingleObject does.
uint32_t event_wait(EventRecord* e, uint32_t timeout_ms);
uint32_t mutex_wait(MutexRecord* m, uint32_t timeout_ms);
int event_close(EventRecord* e);
int mutex_close(MutexRecord* m);
int thread_close(ThreadRecord* t);
int mapping_close(FileMappingRecord* f);

// Absolute CLOCK_MONOTONIC deadline this many milliseconds from now.
timespec monotonic_deadline(uint32_t timeout_ms);

// In a forked child (its only thread): the named mutexes free, their table's lock new, and the thread's own id
// taken afresh. The child has none of the parent's other threads, so whatever they held is held by nobody.
void named_mutexes_after_fork();
