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

MutexRecord* make_mutex() {
    auto* m = new (std::nothrow) MutexRecord{};
    if (!m) {
        errno = ENOMEM;
        return nullptr;
    }
    m->kind = HandleKind::Mutex;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&m->freed, &attr);
    pthread_condattr_destroy(&attr);
    if (rc == 0) {
        rc = pthread_mutex_init(&m->guard, nullptr);
        if (rc != 0) pthread_cond_destroy(&m->freed);
    }
    if (rc != 0) {
        delete m;
        errno = rc;
        return nullptr;
    }
    return m;
}

// gettid() is a system call each time; a mutex take needs the id on every call.
pid_t this_thread_id() {
    thread_local pid_t id = gettid();
    return id;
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
        m->owner = 0;
        pthread_cond_signal(&m->freed);
    }
    pthread_mutex_unlock(&m->guard);
    return 1;
}

uint32_t mutex_wait(MutexRecord* m, uint32_t timeout_ms) {
    const pid_t self = this_thread_id();
    pthread_mutex_lock(&m->guard);
    if (m->owner != 0 && m->owner != self) {
        if (timeout_ms == 0) {
            pthread_mutex_unlock(&m->guard);
            return WAIT_TIMEOUT;
        }
        const timespec deadline = monotonic_deadline(timeout_ms);
        do {
            int rc = pthread_cond_clockwait(&m->freed, &m->guard, CLOCK_MONOTONIC, &deadline);
            if (rc != 0 && m->owner != 0 && m->owner != self) {
                pthread_mutex_unlock(&m->guard);
                return WAIT_TIMEOUT;
            }
        } while (m->owner != 0 && m->owner != self);
    }
    m->owner = self;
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
