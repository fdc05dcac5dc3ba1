// Events: a count under a mutex and a monotonic condition variable. Manual-reset events are binary
// (set or clear); auto-reset events count their sets and lose one per successful wait.
#include "platform/handle.h"

#include <cerrno>
#include <new>

namespace {

// Takes the mutex for a scope and gives it back on every way out, so the early returns below need
// no unlock of their own.
struct Locked {
    explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    pthread_mutex_t& m_;
};

} // namespace

// Security and name are only logged: the event is made all the same, without a name. A failure
// returns null with the cause in errno and undoes the steps already taken.
HANDLE CreateEvent(void* security, int manual_reset, int initial_state, const char* name) {
    if (security || name) TQ_LOG(4, "Unsupported arguments passed to CreateEvent\n");
    auto* e = new (std::nothrow) EventRecord{};
    if (!e) {
        errno = ENOMEM;
        return nullptr;
    }
    e->kind = HandleKind::Event;
    e->manual = manual_reset != 0;
    e->count = initial_state ? 1 : 0;

    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        rc = pthread_cond_init(&e->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        delete e;
        errno = rc;
        return nullptr;
    }
    rc = pthread_mutex_init(&e->lock, nullptr);
    if (rc != 0) {
        pthread_cond_destroy(&e->cond);
        delete e;
        errno = rc;
        return nullptr;
    }
    return e;
}

int SetEvent(HANDLE handle) {
    auto* e = handle_as<EventRecord>(handle, HandleKind::Event);
    if (!e) return 0;
    Locked hold(e->lock);
    if (e->manual) {
        // The count stays at 1 until ResetEvent, so everyone waiting now and every later wait gets
        // through; setting it twice changes nothing.
        e->count = 1;
        pthread_cond_broadcast(&e->cond);
    } else {
        // Sets add up: three sets with nobody waiting let three waits through. The count stops at
        // its maximum, since a wrap to 0 would read as clear and lose them all.
        if (e->count != UINT32_MAX) ++e->count;
        pthread_cond_signal(&e->cond);
    }
    return 1;
}

int ResetEvent(HANDLE handle) {
    auto* e = handle_as<EventRecord>(handle, HandleKind::Event);
    if (!e) return 0;
    Locked hold(e->lock);
    e->count = 0;
    return 1;
}

uint32_t event_wait(EventRecord* e, uint32_t timeout_ms) {
    const timespec deadline = monotonic_deadline(timeout_ms);
    Locked hold(e->lock);
    ++e->waiters;
    // Checked in a loop because a wake-up may be spurious, or another waiter may have taken the
    // count first. A count already there is taken without sleeping, which makes a time-out of 0 a
    // plain poll.
    while (e->count == 0) {
        int rc = pthread_cond_clockwait(&e->cond, &e->lock, CLOCK_MONOTONIC, &deadline);
        // The count is looked at again after a time-out: a set that came in just as the time ran
        // out is still a success.
        if (rc != 0 && e->count == 0) {
            --e->waiters;
            return WAIT_TIMEOUT;
        }
    }
    if (!e->manual) --e->count;
    --e->waiters;
    return WAIT_OBJECT_0;
}

int event_close(EventRecord* e) {
    {
        // The inner block lets go of the mutex before it is destroyed below; destroying a locked
        // mutex is undefined. A refused close leaves the event usable.
        Locked hold(e->lock);
        if (e->waiters != 0) {
            errno = EBUSY;
            return 0;
        }
    }
    pthread_cond_destroy(&e->cond);
    int rc = pthread_mutex_destroy(&e->lock);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    delete e;
    return 1;
}
