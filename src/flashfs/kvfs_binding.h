// The flash file system's process binding: one kvfs entry point at a time, and between calls the thread whose
// kvfsInit bound a camera's flash keeps it; waiting threads are served in turn, each for at most 10 s.
#pragma once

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
