// The one pattern of every kv call: handle check, access check, argument checks, attach to the
// camera context (with or without its lock), call the family entry, release on every path.
#pragma once

#include <utility>

#include "core/context.h"
#include "records/frame.h"
#include "tqcam/kv.h"

// Steps 1 and 2: 0, KV_ERR_INVALID_HANDLE for anything but a live handle, KV_ERR_ACCESS when
// another live process owns the camera context.
int kv_check_handle(void* handle);

// Step 4 and the release: attached while the object lives (test with `if (!a) return 20;`). Lock flag 1 holds the
// camera's state lock (CameraLocal::context_mutex) for the call, and every call that reads or changes the camera's
// state attaches so. Flag 0 attaches without it, and only these do: the waits for a field, an event or a new mode
// (kvWaitForField, kvWaitForFieldEx until its field came, kvWaitForEvent, kvWaitForNewMode), which no other call
// must queue behind; the worker's streaming calls (kvAcquireImage, kvGetStreamingChunkSize); kvIsAcquisition, which
// reads the running flag whole; and the calls that start and stop the worker and bus-speed threads, which take the
// lock for their own steps and let it go while they wait for the thread.
class KvAttach {
  public:
    KvAttach(void* handle, int lock);
    ~KvAttach() = default;
    KvAttach(const KvAttach&) = delete;
    KvAttach& operator=(const KvAttach&) = delete;

    explicit operator bool() const { return table_ != nullptr; }
    _DEVICE* dev() const { return static_cast<_DEVICE*>(handle_); }
    _CAMERA* cam() const { return guard_.get(); }
    CameraFtbl& table() const { return *table_; }
    CameraLocal& local() const { return *local_; }

  private:
    void* handle_;
    ContextGuard guard_;
    CameraLocal* local_ = nullptr;
    CameraFtbl* table_ = nullptr;
};

// Calls a family entry, or answers KV_ERR_NOT_SUPPORTED when the family leaves it empty.
template <typename F, typename... A> int call_entry(F fn, A&&... args) {
    return fn ? fn(std::forward<A>(args)...) : KV_ERR_NOT_SUPPORTED;
}

// How a wait for the camera's last mode request ended.
enum class ModeWait {
    Applied,   // the camera reports it applied
    TimedOut,  // the status thread runs and has not applied it within the wait: a later round may
    Unapplied, // no status thread runs: the request stays queued until one starts, and nothing applies it before
    Closed,    // a close of the handle began: the call ends rather than hold the close up
};
// Waits for the camera to apply the last mode request (kvIsSetModeComplete): 1000 looks, 1 ms apart, each as long as
// the family's own look takes. A wait that nothing can end by an applied request ends as soon as it sees that: once the
// status thread has stopped, or the handle's close has begun. The state lock the caller holds is let go for the wait.
ModeWait wait_set_mode_complete(void* handle);
// The status a wait's end stands for: 0 applied, KV_ERR_TIMEOUT, KV_ERR_STATUS_THREAD (as kvSetMode answers when no
// status thread runs), KV_ERR_INVALID_HANDLE (the handle closed under the call).
int mode_wait_status(ModeWait end);

// How a process that does not own a camera fills its own family table on first use.
using TableFiller = void (*)(_DEVICE* h, _CAMERA* camera);
void set_restricted_table_filler(TableFiller filler); // nullptr restores the model table's filler
void fill_restricted_table(_DEVICE* h, _CAMERA* camera);

// Re-derivation of the bad-pixel correction after a mode change (kvEvaluateCorrectionPixels).
using CorrectionEvaluator = int (*)(void* handle, BADPIXELSTATISTICS* statistics, int colour);
int evaluate_correction(void* handle, BADPIXELSTATISTICS* statistics, int colour);
void set_correction_evaluator(CorrectionEvaluator evaluator); // nullptr restores kvEvaluateCorrectionPixels
