// The camera state lock: holds for a scope, the let-go around waits on other threads, and the checks.
#include <execinfo.h>

#include <cstdlib>

#include "core/context.h"

namespace {

HANDLE state_mutex(const void* handle) {
    if (!device_is_valid(handle)) return nullptr;
    const CameraLocal* local = camera_local(static_cast<const _DEVICE*>(handle));
    return local ? local->context_mutex : nullptr;
}

// Waits for the mutex without limit, keeping its place among the waiters; false only when the wait failed outright.
bool take_without_limit(HANDLE mutex) {
    for (;;) {
        const uint32_t r = WaitForSingleObject(mutex, INFINITE);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_TIMEOUT) return false;
    }
}

// The calls that led here go to the standard error stream with the line: they name the path that broke the rule.
[[noreturn]] void lock_rule_broken(const char* what) {
    TQ_LOG(5, "camera state lock: %s\n", what);
    void* frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
    abort();
}

} // namespace

StateLock::StateLock(const void* handle) : mutex_(state_mutex(handle)) {
    lock();
}

void StateLock::lock() {
    if (!held_ && mutex_) held_ = take_without_limit(mutex_);
}

void StateLock::unlock() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
}

StateLockReleased::StateLockReleased(const void* handle) {
    if (!device_is_valid(handle)) return;
    const CameraLocal* local = camera_local(static_cast<const _DEVICE*>(handle));
    if (!local || !local->context_mutex) return;
#ifndef NDEBUG
    // Taking the state lock back while one of these is held would turn the lock order round.
    if (MutexHeldLevels(local->mode_mutex) || MutexHeldLevels(local->field_ring_mutex))
        lock_rule_broken("let go for a wait while the mode or field-ring mutex is held");
#endif
    mutex_ = local->context_mutex;
    levels_ = MutexHeldLevels(mutex_);
    for (uint32_t i = 0; i < levels_; ++i)
        ReleaseMutex(mutex_);
}

StateLockReleased::~StateLockReleased() {
    if (levels_ == 0) return;
    if (!take_without_limit(mutex_)) return;
    for (uint32_t i = 1; i < levels_; ++i)
        WaitForSingleObject(mutex_, 0); // held already: taken at once
}

bool state_locked(const _CAMERA* camera) {
    const CameraLocal* local = camera_local_of(camera);
    return !local || !local->context_mutex || MutexHeldLevels(local->context_mutex) > 0;
}

void check_state_locked(const _CAMERA* camera) {
    if (!state_locked(camera)) lock_rule_broken("the camera's state is used without it");
}

void check_state_unlocked(const _DEVICE* h) {
    const CameraLocal* local = camera_local(h);
    if (local && MutexHeldLevels(local->context_mutex)) lock_rule_broken("held across a wait for a field or thread");
}
