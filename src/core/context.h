// Camera contexts: binding a handle to the shared _CAMERA, attaching to it, and this process's
// own objects for each mapped context.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/camera.h"
#include "core/camera_ftbl.h"
#include "core/device.h"
#include "core/register_writers.h"
#include "imaging/imaging_alloc.h"
#include "records/averaging_state.h"
#include "records/frame.h"
#include "records/sal_handlers.h"

struct TqProcessRecord;

// What this process keeps for one mapped camera context: its synchronisation objects, heap blocks
// and the family table. A restricted process has its own context mutex and an empty table.
struct CameraLocal {
    CameraFtbl table;
    // The camera's state lock (recursive). It guards what the calls of this process read or change of the
    // camera: the context's settings, modes and stored request, the sensor layer's state, the tq block, and this
    // record's table, frame path, bad-pixel records and heap blocks. It is held by every kv call that reads or
    // changes that state (KvAttach with lock flag 1; flag 0 only where dispatch.h says why), every tq parameter
    // read and write, the tq start's mode set and the first open's set-up (StateLock), the image road as it takes
    // a field, makes its frame record and reads what the merge and its processing need (not while it waits for a
    // field, places the field's lines, processes or copies the frame: frame_processing, or delivers the image), the
    // status thread each round, a worker while it starts and
    // ends, the bus-speed thread while it starts its stream. A worker that streams, a measurement that runs and the
    // libusb thread never take it: they share the field ring (field_ring_mutex), the mode requests (mode_mutex) and
    // fields read and written whole (atomic accesses).
    // One order: the tq API mutex, acquisition_mutex, the tq image calls' turn, a merge under way (waited for), an
    // image in processing (waited for), this lock, mode_mutex, field_ring_mutex, stream_switch_mutex, the device's
    // resource mutex, the frame spin lock. A thread that waits for another thread which takes this lock (a mode the
    // status thread applies, a worker or the status thread to start or end, an image in processing, a merge under way)
    // lets go of it (StateLockReleased); acquisition_mutex is taken so too.
    HANDLE context_mutex;
    HANDLE field_ring_mutex;
    HANDLE mode_mutex;
    HANDLE set_mode_complete; // manual reset
    HANDLE acquisition_mutex; // serialises starting and stopping the worker, bus-speed and status threads (see above)
    // The USB 3.0 controller streams images or test data, never both. The link measurement switches to its test
    // stream and back, and the sensor layer's setters stop and restart the image stream around a change, from other
    // threads: each switch is made holding stream_switch_mutex, and test_stream_on (changed under it) tells the
    // setters to leave the stream to a measurement that holds it (StreamSwitch).
    HANDLE stream_switch_mutex;
    int32_t test_stream_on;
    HANDLE worker_thread;
    HANDLE bus_speed_thread;
    // The status thread this process runs for the camera (changed under the status thread's own record lock), and
    // its wake event (auto-reset): made with an owner's record and never replaced nor closed before it goes, so that
    // a mode request or a start on one handle sets it without that lock while a close on another stops the thread.
    // Every status thread started waits on it; a start or a stop sets it (a restricted process starts none).
    HANDLE status_thread;
    HANDLE status_wake;
    BADPIXEL* bad_pixels;              // the camera's own bad-pixel records (changed under the bindings lock too)
    uint32_t bad_pixel_count;          // records in bad_pixels, the end record included
    BADPIXELSTATISTICS bad_pixel_view; // the camera's list as this process sees it (kvGetBadPixelsList)
    bool said_no_list_to_correct;      // the merges' correction found no list and said so (once per context)
    void* kd_calibration[2];           // GlobalAlloc blocks of the kd family
    // The kd profile reader's lines about black levels the sensor cannot give (a fingerprint of them; 0: none): the
    // bring-up and a profile apply both read the list, and a damaged record is said once while it stays as it is.
    uint64_t kd_damage_said;
    tFLW* current_frame;
    void* processed_frame; // the family's processed frame (CW or CWKV), made by its converters
    // An image in processing without the state lock (FrameProcessing, core/frame_processing.h): the mark (0, or the
    // FramePathUse of the processing: a read of the frame, or a merge's placement), read and changed under the state
    // lock, and the manual-reset event set as it is cleared.
    int32_t frame_processing;
    HANDLE frame_processing_done;
    // The merges under way (FieldMergeHold, core/frame_processing.h), each from its start to the end of its placement,
    // counted under the state lock, and the manual-reset event set as the count falls to 0.
    int32_t field_merges;
    HANDLE field_merges_done;
    // The averaging accumulator of the current frame.
    AveragingState averaging;
    tFLW* plane_buffer; // one Bayer plane of the current frame (header of a frame record, then pixels)
    // Field ring of a running acquisition: made by the worker thread of this (owner) process, under
    // the field-ring mutex; ring_slots entries, each a field record of the worker or null.
    FLD** ring;
    uint32_t ring_slots;
    // Field buffers of the last ring, parked by its stop (park_reserve) for the next start's ready slots
    // (ready_field_buffers), which takes those that fit, cleared, instead of faulting fresh ones in; under the
    // field-ring mutex. Only a worker that makes its buffers ready (fields_made_ready) parks them.
    static constexpr uint32_t kParkedFields = 4;
    tBlockReserve parked_fields[kParkedFields];
    bool fields_made_ready;
    // Manual-reset events of the camera, shared by all its handles in this process and kept until the context is
    // released, so that a consumer waiting on one never meets a closed handle; the workers set and reset them.
    // field_ready and new_mode are made with an owner's record and never replaced: a close or a wait on one handle
    // reads them without a lock while another handle's worker starts (a restricted process has none). The kf worker
    // makes the snapshot events at its first start and stores each whole (atomic accesses): until then
    // kvWaitForEvent finds none.
    HANDLE field_ready;          // set while the ring holds unread fields
    HANDLE new_mode;             // set when data of a newly requested mode arrives
    HANDLE snapshot[2];          // positive and negative snapshot marks (kf family)
    int handles;                 // this process's device handles bound to the context
    bool table_filled;           // a restricted process's table has been filled from the model (under the state lock)
    RegisterWriterSlots writers; // second-generation CCD drivers: filled by their hardware initialisation
    // This process took the owner's role over a context other processes kept using: the camera was
    // brought up before, so its table is filled from the model like a restricted process's.
    bool table_from_model;
    // Head of the circular list of pending mode requests (heap nodes of this owner process),
    // changed under the mode mutex; null when empty.
    tXMODE* mode_list;
    // The sensor abstraction layer's handler slots of a USB 3.0 camera, filled at every open of a handle.
    SAL_Handlers sal_handlers;
    uint32_t sal_filled_type; // sensor type + 1 of the handler set in sal_handlers; 0 before the first binding
    // The tq interface's objects of this process for the camera: made at its first tq open, freed at
    // its last tq close.
    TqProcessRecord* tq;
    // The kd worker's transfer accounting, read by the merges to tell whether a field's transfers may have
    // been reused (atomic accesses): the run its fields belong to (0: none), the sequence number of the
    // transfer it took last, and the transport's ring slots. Unpack buffers the worker replaced wait in a
    // list (kd_retired) until the worker ends.
    int64_t kd_run;
    int64_t kd_taken;
    int64_t kd_transfers;
    void* kd_retired;
    // The consumer's field copy (the field last taken) while its pixels must be kept: taken and not yet merged
    // (held), and read by a merge right now (pinned). Changed under the field-ring mutex; a worker loads `held`
    // without it (atomic accesses). A worker whose fields keep their pixels in the transport's transfers
    // registers `field_taken` (under the ring mutex) to look at each field as it is taken: a field whose
    // transfers were reused before the take loses its pixels there (false), and the take goes on to the next
    // one. The kd and kg workers copy the pixels of a
    // held copy out of the transfers into kd_kept (kd_kept_bytes) when they must reuse them (kd_copy_kept, under
    // the ring mutex): the copy itself, which the consumer reads freely, is left as it is.
    int32_t field_copy_held;
    int32_t field_copy_pinned;
    bool (*field_taken)(_CAMERA* camera, FLD& copy);
    void* kd_kept;
    uint64_t kd_kept_bytes;
    bool kd_copy_kept;
    // Blocks made ready at a mode change for the new mode's first processed frame and bitmap (see
    // tBlockReserve), and what this process made before, by which they are sized: the width and line count of
    // its last processed frame of the camera and the bytes per pixel of its last bitmap (0: none yet). Kept
    // across acquisitions (a stop parks the frame blocks in them); released when this process closes the camera.
    tBlockReserve frame_reserve;
    tBlockReserve bitmap_reserve;
    // A block made ready at the start of an acquisition for the first merged frame of a process that holds none
    // (taken by the merge that makes the record; see ready_first_frame).
    tBlockReserve merged_reserve;
    uint32_t processed_width;
    uint32_t processed_lines;
    uint32_t bitmap_bytes_per_pixel;
};

constexpr int kDevLinkEntries = 16;

struct DevLinkEntry {
    uint32_t serial;
    int32_t in_use;
    HANDLE mapping;
    _CAMERA* camera;
    CameraLocal local;
};

// The processes that map a camera context, kept after it in the same shared object so that a process
// that died without closing is discounted: its handles and its tq opens stop counting and its mapping
// stops keeping the object. Changed under the enumeration lock (tq opens: under the camera's open lock).
struct ContextUser {
    int32_t pid;      // 0: free
    int32_t handles;  // this process's open handles of the camera
    int32_t tq_opens; // this process's tq opens of the camera not yet closed
};
constexpr int kContextUsers = 64;
// Bytes of the shared object: the context, then the table of its users.
constexpr size_t kContextObjectSize = sizeof(_CAMERA) + kContextUsers * sizeof(ContextUser);

int kvCreateCameraContext(void* handle, uint32_t serial);
_CAMERA* kvAcquireCameraContext(void* handle, int lock);
int kvReleaseCameraContext(void* handle, _CAMERA* camera, int lock);
void kvCleanupCameraContext(void* handle);
void SetPCAMERAdefaults(_CAMERA* camera);

// The frame path's buffers of this process: the frame record, the processed frame and the plane
// buffer, released and cleared. Callers hold the context lock (or own the record alone).
void release_frame_buffers(CameraLocal& local);
// The same at a stop of a camera whose frames are sized by its mode (not a kv camera, whose processed frame is no
// CW): the frame record's and the processed frame's blocks are parked in the merged and the frame reserve (see
// park_reserve) for the next start, the reserves kept, the rest released. Callers hold the context lock.
void park_frame_buffers(CameraLocal& local);
// The field ring's buffers and the ring itself, released and cleared.
void release_field_ring(CameraLocal& local);
// The same at a stop: the first buffers (up to kParkedFields, in the parked places still empty) are parked for
// the next start, the rest released. Under the field-ring mutex.
void park_field_ring(CameraLocal& local);
// The parked field buffers, released. Under the field-ring mutex, or with the record owned alone.
void release_parked_fields(CameraLocal& local);

// This process's record of the context bound to a handle; null when none.
CameraLocal* camera_local(const _DEVICE* h);

// Holds the stream switch of a handle's camera (CameraLocal::stream_switch_mutex) for one switch of the stream; a
// handle of a process that does not own the context has none and switches unguarded, as it did before.
class StreamSwitch {
  public:
    explicit StreamSwitch(const _DEVICE* h);
    ~StreamSwitch();
    StreamSwitch(const StreamSwitch&) = delete;
    StreamSwitch& operator=(const StreamSwitch&) = delete;
    // A link measurement holds the stream: the image stream is not to be stopped or started.
    bool test_stream_on() const { return local_ && std::atomic_ref<int32_t>(local_->test_stream_on).load() != 0; }
    void set_test_stream(bool on) {
        if (local_) std::atomic_ref<int32_t>(local_->test_stream_on).store(on ? 1 : 0);
    }

  private:
    CameraLocal* local_ = nullptr;
    bool held_ = false;
};
// This process's record of a mapped camera context, for operations that get only the context.
CameraLocal* camera_local_of(const _CAMERA* camera);
// The lock under which this process binds contexts to handles and releases their records. A field that a close
// on another thread clears (the tq record) is read and changed under it, and so is the camera's bad-pixel array
// (CameraLocal::bad_pixels, changed under the state lock too). It comes after the state lock: it is taken while the
// state lock is held, and nothing that holds it takes the state lock.
std::unique_lock<std::mutex> lock_camera_bindings();
// camera_local_of for a caller that holds lock_camera_bindings().
CameraLocal* camera_local_of_locked(const _CAMERA* camera);
// Whether `list` is a camera's own list of this process (its view or its record in the camera context) or its records
// are the bad-pixel array a camera of this process keeps as its own: its records are then not the caller's to free.
// Decided under the bindings lock, for a caller that holds no camera's state lock.
bool camera_keeps_bad_pixels(const BADPIXELSTATISTICS* list);
// The family table this process uses for the handle's camera (never null for a bound handle).
CameraFtbl* family_table(const _DEVICE* h);
// Unbinds the handle from its context after a failed open or on close. `last_user`: no handle of
// any process is left, so the shared object goes too.
void unbind_camera_context(_DEVICE* h, bool last_user);
// One more (delta 1) or one fewer (-1) open handle of this process on the handle's camera, in this
// process's count and in the context's; answers the handles left in all live processes. Called
// under the enumeration lock.
int32_t count_context_handle(_DEVICE* h, int delta);
// Drops the handles and tq opens of processes that ended without closing them from the context's
// counts. Called under the enumeration lock.
void discount_dead_users(_CAMERA* camera);
// One more (delta 1) or one fewer (-1) tq open of this process on the camera, recorded beside its
// handles so that the opens of a process that dies stop counting. Called under the camera's open lock.
void count_tq_open(_CAMERA* camera, int delta);
// Test helper: number of DevLink entries in use.
int devlink_entries_in_use();

// Attach/release bracket of a kv call: the context or null, released on every path.
class ContextGuard {
  public:
    ContextGuard(void* handle, int lock)
        : handle_(handle), lock_(lock), camera_(kvAcquireCameraContext(handle, lock)) {}
    ~ContextGuard() {
        if (camera_) kvReleaseCameraContext(handle_, camera_, lock_);
    }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    _CAMERA* get() const { return camera_; }
    _CAMERA* operator->() const { return camera_; }
    explicit operator bool() const { return camera_ != nullptr; }

  private:
    void* handle_;
    int lock_;
    _CAMERA* camera_;
};

// The camera state lock (CameraLocal::context_mutex, the lock kvAcquireCameraContext takes with lock flag 1) held
// for a scope. unlock() and lock() let it go and take it again inside the scope, around a wait.
class StateLock {
  public:
    explicit StateLock(const void* handle);
    ~StateLock() { unlock(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // Takes the lock, waiting without limit; a lock held already is not taken twice.
    void lock();
    void unlock();
    bool held() const { return held_; }

  private:
    HANDLE mutex_;
    bool held_ = false;
};

// Every level of the state lock that the calling thread holds, let go for a scope and taken back at its end: for
// a wait on another thread that takes the lock. The thread must hold none of the locks that come after it.
class StateLockReleased {
  public:
    explicit StateLockReleased(const void* handle);
    ~StateLockReleased();
    StateLockReleased(const StateLockReleased&) = delete;
    StateLockReleased& operator=(const StateLockReleased&) = delete;

  private:
    HANDLE mutex_ = nullptr;
    uint32_t levels_ = 0;
};

// Whether the calling thread holds the camera's state lock (true for a camera this process has no record of:
// nothing of it is guarded here).
bool state_locked(const _CAMERA* camera);
// In builds with assertions, stops the process with a line when the calling thread does not hold the camera's state
// lock: where a camera's state is read or changed outside a call that takes it, the missing lock shows at once rather
// than as a rare race.
void check_state_locked(const _CAMERA* camera);
inline void assert_state_locked(const _CAMERA* camera) {
#ifndef NDEBUG
    check_state_locked(camera);
#else
    (void)camera;
#endif
}
// In builds with assertions, stops the process with a line when the calling thread holds a level of the state lock:
// before a wait that other threads' calls must not queue behind.
void check_state_unlocked(const _DEVICE* h);
inline void assert_state_unlocked(const _DEVICE* h) {
#ifndef NDEBUG
    check_state_unlocked(h);
#else
    (void)h;
#endif
}
