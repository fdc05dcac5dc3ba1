// WaitForSingleObject and CloseHandle: dispatch on the kind stored in the handle record.
#include "platform/handle.h"

#include <cerrno>
#include <ctime>

// The special values are compared before the kind is read, as they point to no record. The kind
// tag is all that justifies the downcast, so each record must carry the kind that matches its
// type.
template <typename Record> Record* handle_as(HANDLE h, HandleKind kind) {
    if (!h || h == INVALID_HANDLE_VALUE || h == kCurrentThreadPseudoHandle || h->kind != kind) {
        errno = EINVAL;
        return nullptr;
    }
    return static_cast<Record*>(h);
}

// The template's body is in this file while the header only declares it, so other files link to
// these instances. A new record type needs a line here.
template EventRecord* handle_as<EventRecord>(HANDLE, HandleKind);
template MutexRecord* handle_as<MutexRecord>(HANDLE, HandleKind);
template ThreadRecord* handle_as<ThreadRecord>(HANDLE, HandleKind);
template FileMappingRecord* handle_as<FileMappingRecord>(HANDLE, HandleKind);

// The nanoseconds are carried into the seconds, because a timed wait rejects a tv_nsec of a full
// second or more. With 1500 ms from a tv_nsec of 700000000, ns is 1200000000: tv_sec grows by 1 +
// 1 and tv_nsec becomes 200000000.
timespec monotonic_deadline(uint32_t timeout_ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + static_cast<uint64_t>(timeout_ms % 1000) * 1000000u;
    ts.tv_sec += static_cast<time_t>(timeout_ms / 1000 + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return ts;
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeout_ms) {
    if (!handle || handle == INVALID_HANDLE_VALUE || handle == kCurrentThreadPseudoHandle) {
        errno = EINVAL;
        return WAIT_FAILED;
    }
    switch (handle->kind) {
    case HandleKind::Event:
        return event_wait(static_cast<EventRecord*>(handle), timeout_ms);
    case HandleKind::Mutex:
        return mutex_wait(static_cast<MutexRecord*>(handle), timeout_ms);
    case HandleKind::Thread:
        // Waiting for a thread is waiting for its done event. That event is manual-reset, so any
        // number of waits succeed once the thread has finished.
        return event_wait(static_cast<EventRecord*>(static_cast<ThreadRecord*>(handle)->done), timeout_ms);
    default:
        return WAIT_FAILED;
    }
}

int CloseHandle(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE || handle == kCurrentThreadPseudoHandle) {
        errno = EINVAL;
        return 0;
    }
    switch (handle->kind) {
    case HandleKind::Event:
        return event_close(static_cast<EventRecord*>(handle));
    case HandleKind::Mutex:
        return mutex_close(static_cast<MutexRecord*>(handle));
    case HandleKind::Thread:
        return thread_close(static_cast<ThreadRecord*>(handle));
    case HandleKind::FileMapping:
        return mapping_close(static_cast<FileMappingRecord*>(handle));
    }
    return 0;
}

// Polls with a zero time-out and sleeps in between, so that the waiting follows the replaceable
// platform clock, which event_wait's own deadline does not. The handle is tried at least once,
// even with a timeout_ms of 0.
uint32_t WaitPolled(HANDLE handle, uint32_t timeout_ms, uint32_t step_ms) {
    const uint32_t start = timeGetTime();
    for (;;) {
        const uint32_t r = WaitForSingleObject(handle, 0);
        if (r != WAIT_TIMEOUT) return r;
        // The unsigned difference stays right when the millisecond count wraps: from 0xFFFFFFF0 to
        // 0x10 is 32 ms.
        if (timeGetTime() - start >= timeout_ms) return WAIT_TIMEOUT;
        // A step of 0 becomes 1, since Sleep(0) merely yields and the loop would spin.
        Sleep(step_ms ? step_ms : 1);
    }
}
