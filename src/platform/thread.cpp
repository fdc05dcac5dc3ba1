// Threads: a POSIX thread running the start routine, with a manual-reset done event for waits.
#include "platform/handle.h"

#include <sched.h>

#include <cerrno>
#include <new>

namespace {

// States of life. The wrapper and DetachThread each exchange in their own value, and whichever
// comes second sees the other's and frees the record, so it is freed once.
constexpr int kRunning = 0;
constexpr int kFinished = 1;
constexpr int kDetached = 2;

void free_record(ThreadRecord* t) {
    CloseHandle(t->done);
    delete t;
}

void* thread_wrapper(void* p) {
    auto* t = static_cast<ThreadRecord*>(p);
    uint32_t code = t->start(t->arg);
    // Must precede the exchange: once life is kFinished, DetachThread may free the record and its
    // event. After it, t may be touched only if kDetached was found; the exit code is returned
    // from a local.
    SetEvent(t->done);
    // A detached thread's record belongs to the thread: nobody will join or close it.
    if (t->life.exchange(kFinished) == kDetached) free_record(t);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

// Joins once. A thread cannot close its own handle: the wrapper still needs the record.
int join_once(ThreadRecord* t) {
    // A second pthread_join on one thread is undefined, and both GetExitCodeThread and
    // thread_close come through here.
    if (t->joined) return 1;
    if (pthread_equal(t->thread, pthread_self())) {
        errno = EDEADLK;
        return 0;
    }
    void* result = nullptr;
    int rc = pthread_join(t->thread, &result);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    t->joined = true;
    t->exit_code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return 1;
}

} // namespace

HANDLE CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE start, void* arg, uint32_t flags,
                    uint32_t* thread_id) {
    // These arguments are only logged; the thread still starts at once with default attributes.
    if (security || stack_size || flags) TQ_LOG(4, "Unsupported arguments passed to CreateThread\n");
    (void)thread_id;
    if (!start) {
        errno = EINVAL;
        return nullptr;
    }
    auto* t = new (std::nothrow) ThreadRecord{};
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    t->kind = HandleKind::Thread;
    t->start = start;
    t->arg = arg;
    // Manual reset keeps the event signalled after the thread ends, so one successful wait does
    // not use it up for the next.
    t->done = CreateEvent(nullptr, 1, 0, nullptr);
    if (!t->done) {
        delete t;
        return nullptr;
    }
    int rc = pthread_create(&t->thread, nullptr, thread_wrapper, t);
    errno = rc;
    if (rc != 0) {
        CloseHandle(t->done);
        delete t;
        // Stored again because the cleanup may have changed errno; pthread_create returns its
        // error instead of setting it.
        errno = rc;
        return nullptr;
    }
    return t;
}

int GetExitCodeThread(HANDLE handle, uint32_t* code) {
    auto* t = handle_as<ThreadRecord>(handle, HandleKind::Thread);
    if (!t || !code) return 0;
    // A zero time-out only polls. A running thread counts as success with STILL_ACTIVE (259), so a
    // start routine that returns 259 gives the same code.
    if (WaitForSingleObject(t->done, 0) != WAIT_OBJECT_0) {
        *code = STILL_ACTIVE;
        errno = EBUSY;
        return 1;
    }
    // The event is set shortly before the thread exits, so this join waits only for the wrapper's
    // last steps. The handle stays open and must still be closed or detached.
    if (!join_once(t)) return 0;
    *code = t->exit_code;
    return 1;
}

HANDLE GetCurrentThread() {
    return kCurrentThreadPseudoHandle;
}

namespace {

// The POSIX thread behind a handle, the pseudo handle included.
bool thread_of(HANDLE handle, pthread_t* out) {
    if (handle == kCurrentThreadPseudoHandle) {
        *out = pthread_self();
        return true;
    }
    auto* t = handle_as<ThreadRecord>(handle, HandleKind::Thread);
    // After a join the pthread_t no longer names a thread, so it must not be passed on.
    if (!t || t->joined) {
        if (t) errno = ESRCH;
        return false;
    }
    *out = t->thread;
    return true;
}

} // namespace

int SetThreadPriority(HANDLE handle, int level) {
    pthread_t thread;
    if (!thread_of(handle, &thread)) return 0;
    int policy;
    sched_param param{};
    switch (level) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
        policy = SCHED_OTHER;
        // SCHED_OTHER accepts only static priority 0, so the six levels from idle to highest all
        // have the same effect.
        param.sched_priority = 0;
        break;
    case THREAD_PRIORITY_TIME_CRITICAL:
        policy = SCHED_FIFO;
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        break;
    default:
        return 0;
    }
    int rc = pthread_setschedparam(thread, policy, &param);
    errno = rc;
    return rc == 0 ? 1 : 0;
}

int GetThreadPriority(HANDLE handle) {
    pthread_t thread;
    if (!thread_of(handle, &thread)) return 0x7FFFFFFF;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(thread, &policy, &param) != 0) return 0x7FFFFFFF;
    return policy == SCHED_RR ? 15 : 0;
}

int DetachThread(HANDLE handle) {
    auto* t = handle_as<ThreadRecord>(handle, HandleKind::Thread);
    if (!t) return 0;
    if (!t->joined) pthread_detach(t->thread);
    // A joined thread has left the wrapper, so the record is freed here. Otherwise finding
    // kFinished means the wrapper is done with it, and finding kRunning leaves the freeing to the
    // wrapper. The caller must not use the handle afterwards.
    if (t->joined || t->life.exchange(kDetached) == kFinished) free_record(t);
    return 1;
}

int IsCurrentThread(HANDLE handle) {
    auto* t = handle_as<ThreadRecord>(handle, HandleKind::Thread);
    return t && pthread_equal(t->thread, pthread_self()) ? 1 : 0;
}

int thread_close(ThreadRecord* t) {
    // Blocks until the start routine returns. On failure, as when a thread closes its own handle,
    // the record stays intact; after a join no thread code can reach it, so life need not be
    // checked.
    if (!join_once(t)) return 0;
    CloseHandle(t->done);
    delete t;
    return 1;
}
