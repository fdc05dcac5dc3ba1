// Recursive mutexes with timed waits (monotonic), and the per-process table of ten named mutexes.
#include "platform/handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr int kNamedSlots = 10;

struct NamedSlot {
    uint32_t usage; // mtxsusage: 0 = free
    char name[1024];
    HANDLE mutex;
};

// The table is per process: two processes that name a mutex alike get two mutexes.
pthread_mutex_t mtxsmutex = PTHREAD_MUTEX_INITIALIZER;
NamedSlot mtxs[kNamedSlots];

// The record's guard and condition variable, new; 0 or the failing call's error.
int init_guard(MutexRecord* m) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&m->freed, &attr);
    pthread_condattr_destroy(&attr);
    if (rc == 0) {
        rc = pthread_mutex_init(&m->guard, nullptr);
        if (rc != 0) pthread_cond_destroy(&m->freed);
    }
    return rc;
}

MutexRecord* make_mutex() {
    auto* m = new (std::nothrow) MutexRecord{};
    if (!m) {
        errno = ENOMEM;
        return nullptr;
    }
    m->kind = HandleKind::Mutex;
    if (const int rc = init_guard(m)) {
        delete m;
        errno = rc;
        return nullptr;
    }
    return m;
}

// gettid() is a system call each time; a mutex take needs the id on every call. A forked child's thread starts
// with its parent thread's id here, and takes its own (named_mutexes_after_fork).
thread_local pid_t t_thread_id;

pid_t this_thread_id() {
    if (!t_thread_id) t_thread_id = gettid();
    return t_thread_id;
}

} // namespace

HANDLE CreateMutex(void* security, int initial_owner, const char* name) {
    if (security) TQ_LOG(4, "Unsupported arguments passed to CreateMutex\n");
    pthread_mutex_lock(&mtxsmutex);
    if (name) {
        for (auto& slot : mtxs) {
            if (slot.usage != 0 && strcmp(slot.name, name) == 0) {
                ++slot.usage;
                HANDLE existing = slot.mutex;
                pthread_mutex_unlock(&mtxsmutex);
                return existing;
            }
        }
    }
    MutexRecord* m = make_mutex();
    if (!m) {
        pthread_mutex_unlock(&mtxsmutex);
        return nullptr;
    }
    if (initial_owner) {
        m->owner = this_thread_id();
        m->depth = 1;
    }
    if (name) {
        int free_slot = -1;
        for (int i = 0; i < kNamedSlots && free_slot < 0; ++i)
            if (mtxs[i].usage == 0) free_slot = i;
        if (free_slot >= 0) {
            NamedSlot& slot = mtxs[free_slot];
            slot.usage = 1;
            strncpy(slot.name, name, sizeof slot.name - 1);
            slot.name[sizeof slot.name - 1] = '\0';
            slot.mutex = m;
            m->slot = static_cast<uint8_t>(free_slot + 1);
        } else {
            TQ_LOG(4, "Exceeded maximum number of named mutexes!!!\n");
        }
    }
    pthread_mutex_unlock(&mtxsmutex);
    return m;
}

int ReleaseMutex(HANDLE handle) {
    auto* m = handle_as<MutexRecord>(handle, HandleKind::Mutex);
    if (!m) return 0;
    pthread_mutex_lock(&m->guard);
    if (m->owner != this_thread_id()) {
        pthread_mutex_unlock(&m->guard);
        errno = EPERM;
        return 0;
    }
    if (--m->depth == 0) {
        if (MutexWaiter* next = m->first_waiter) {
            m->owner = next->thread;
            m->first_waiter = next->next;
            if (!m->first_waiter) m->last_waiter = nullptr;
            next->handed = true;
            pthread_cond_broadcast(&m->freed);
        } else {
            m->owner = 0;
            pthread_cond_signal(&m->freed);
        }
    }
    pthread_mutex_unlock(&m->guard);
    return 1;
}

uint32_t MutexHeldLevels(HANDLE handle) {
    // A question, not a use: no errno for a missing handle.
    if (!handle || handle == INVALID_HANDLE_VALUE || handle->kind != HandleKind::Mutex) return 0;
    auto* m = static_cast<MutexRecord*>(handle);
    pthread_mutex_lock(&m->guard);
    const uint32_t levels = m->owner == this_thread_id() ? m->depth : 0;
    pthread_mutex_unlock(&m->guard);
    return levels;
}

void MutexServeInTurn(HANDLE handle) {
    auto* m = handle_as<MutexRecord>(handle, HandleKind::Mutex);
    if (!m) return;
    pthread_mutex_lock(&m->guard);
    m->in_turn = true;
    pthread_mutex_unlock(&m->guard);
}

namespace {

// Under the guard: waits until the lock is free and takes it; false at the deadline.
bool wait_until_free(MutexRecord* m, pid_t self, const timespec& deadline) {
    while (m->owner != 0) {
        const int rc = pthread_cond_clockwait(&m->freed, &m->guard, CLOCK_MONOTONIC, &deadline);
        if (rc != 0 && m->owner != 0) return false;
    }
    m->owner = self;
    return true;
}

void leave_queue(MutexRecord* m, MutexWaiter* me) {
    MutexWaiter* before = nullptr;
    for (MutexWaiter* w = m->first_waiter; w; before = w, w = w->next) {
        if (w != me) continue;
        (before ? before->next : m->first_waiter) = w->next;
        if (m->last_waiter == w) m->last_waiter = before;
        return;
    }
}

// Under the guard: waits at the end of the queue until a holder hands the lock on; false at the deadline.
bool wait_in_turn(MutexRecord* m, pid_t self, const timespec& deadline) {
    MutexWaiter me{self, nullptr, false};
    (m->last_waiter ? m->last_waiter->next : m->first_waiter) = &me;
    m->last_waiter = &me;
    while (!me.handed) {
        const int rc = pthread_cond_clockwait(&m->freed, &m->guard, CLOCK_MONOTONIC, &deadline);
        if (rc != 0 && !me.handed) {
            leave_queue(m, &me);
            return false;
        }
    }
    return true;
}

} // namespace

uint32_t mutex_wait(MutexRecord* m, uint32_t timeout_ms) {
    const pid_t self = this_thread_id();
    pthread_mutex_lock(&m->guard);
    if (m->owner == 0 && !m->first_waiter) m->owner = self; // free, and nobody waits in turn
    if (m->owner != self) {
        bool taken = false;
        if (timeout_ms != 0) {
            const timespec deadline = monotonic_deadline(timeout_ms);
            taken = m->in_turn ? wait_in_turn(m, self, deadline) : wait_until_free(m, self, deadline);
        }
        if (!taken) {
            pthread_mutex_unlock(&m->guard);
            return WAIT_TIMEOUT;
        }
    }
    ++m->depth;
    pthread_mutex_unlock(&m->guard);
    return WAIT_OBJECT_0;
}

int mutex_close(MutexRecord* m) {
    pthread_mutex_lock(&mtxsmutex);
    if (m->slot != 0) {
        NamedSlot& slot = mtxs[m->slot - 1];
        if (slot.usage > 0 && --slot.usage == 0) {
            slot.mutex = nullptr;
            slot.name[0] = '\0';
            m->slot = 0;
        }
    }
    const bool destroy = m->slot == 0;
    pthread_mutex_unlock(&mtxsmutex);
    if (destroy) {
        pthread_cond_destroy(&m->freed);
        pthread_mutex_destroy(&m->guard);
        delete m;
    }
    return 1;
}

void named_mutexes_after_fork() {
    t_thread_id = gettid();
    pthread_mutex_init(&mtxsmutex, nullptr);
    for (NamedSlot& slot : mtxs) {
        if (slot.usage == 0 || !slot.mutex) continue;
        // Whatever a thread of the parent held or waited for is gone with the thread: the lock is free, the queue
        // empty, and the guard and condition variable are new (the old ones may count waiters that are not here).
        auto* m = static_cast<MutexRecord*>(slot.mutex);
        init_guard(m);
        m->owner = 0;
        m->depth = 0;
        m->first_waiter = m->last_waiter = nullptr;
    }
}
