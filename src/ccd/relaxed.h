// Relaxed whole-value access to fields of the shared camera context that a status thread and callers'
// threads use without a lock (the cooling state, the kl tuning and temperatures).
#pragma once

#include <atomic>

template <typename T> T relaxed_load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T> void relaxed_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
