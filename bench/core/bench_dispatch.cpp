// A kv call into a family entry, with and without the context lock, against a bare indirect
// call under a recursive pthread mutex.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "core/context.h"
#include "tqcam/kv.h"

namespace {

// Does nothing but return 0, so the time measured is that of reaching it. OpenCamera opens a
// camera and puts this function into two slots of its family table, and the two kv benchmarks then
// call those slots through the public interface. The baseline calls the same function through a
// pointer, between locking and unlocking its own mutex.
int entry(_DEVICE*, _CAMERA*) {
    return 0;
}

struct OpenCamera {
    OpenCamera() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        // The table is looked up from the open handle, so the slots can only be replaced after
        // kvInitialize has succeeded.
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(handle));
        t->PingTrigger = entry; // attaches without the lock
        t->ResetCamera = entry; // attaches with the lock
    }
    ~OpenCamera() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
    }
    void* handle = KV_NO_DEVICE;
};

void kv_call_lock0_ours(benchmark::State& state) {
    OpenCamera cam;
    for (auto _ : state)
        benchmark::DoNotOptimize(kvPingTrigger(cam.handle));
}

void kv_call_lock1_ours(benchmark::State& state) {
    OpenCamera cam;
    for (auto _ : state)
        benchmark::DoNotOptimize(kvResetCamera(cam.handle));
}

void kv_call_baseline(benchmark::State& state) {
    pthread_mutex_t m;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m, &attr);
    // The volatile pointer is read again each round, which keeps the compiler from inlining the
    // call.
    int (*volatile fn)(_DEVICE*, _CAMERA*) = entry;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::DoNotOptimize(fn(nullptr, nullptr));
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}

BENCHMARK(kv_call_lock0_ours)->Name("core/kv_call_lock0/ours");
BENCHMARK(kv_call_baseline)->Name("core/kv_call_lock0/baseline");
BENCHMARK(kv_call_lock1_ours)->Name("core/kv_call_lock1/ours");
BENCHMARK(kv_call_baseline)->Name("core/kv_call_lock1/baseline");

} // namespace
