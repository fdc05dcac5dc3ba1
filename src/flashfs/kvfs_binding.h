// The flash file system's process binding: one kvfs entry point at a time, and between calls the thread whose
// kvfsInit bound a camera's flash keeps it; waiting threads are served in turn, each for at most 10 s.
#pragma once

struct _DEVICE;

// The close of a device handle, before the handle goes: when the flash bound last is its camera's through this
// handle, the mounted volumes are unmounted and the flash callbacks removed, so that no later call reaches the
// handle; a session bound then answers its calls' failures (kvfsMount 1, kvfsUnmount 3, kvfsStat 11, kvfsFormat 3,
// kvfsClose 3, which ends it) until a kvfsInit binds again.
void kvfs_device_closing(const _DEVICE* device);

// One entry point's hold of the binding.
class KvfsCall {
  public:
    KvfsCall();
    // A call for a device handle: its wait for another thread's binding ends also when `closing(handle)` turns true
    // (the handle's close began).
    KvfsCall(const void* handle, bool (*closing)(const void* handle));
    ~KvfsCall();
    KvfsCall(const KvfsCall&) = delete;
    KvfsCall& operator=(const KvfsCall&) = delete;
    // False when another thread kept the binding past the wait (logged).
    bool entered() const { return entered_; }
    // The calling thread keeps the binding after this call.
    void bind() { keep_ = true; }
    // The binding goes with the end of this call.
    void unbind() { keep_ = false; }

  private:
    bool entered_;
    bool keep_;
};
