// The tq interface's per-camera state: reaching the shared setup block, this process's record and the API mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/camera.h"
#include "core/tq_device_setup.h"
#include "platform/platform.h"

// One buffer the interface allocated for the caller under buffer policy 1.
struct TqUserBuffer {
    TqUserBuffer* prev;
    void* buffer;
    TqUserBuffer* next;
    uint32_t size;
};

// What this process keeps for the tq interface of one camera; the block's pointer slots stay zero, so a
// delivered image always lies in the calling process's memory.
struct TqProcessRecord {
    HANDLE api_mutex = nullptr;  // recursive; serialises this process's parameter writes and mode sets on the camera
    uint32_t opens = 0;          // this process's tq opens not yet closed
    void* bitmap_data = nullptr; // the processed image's buffer (the bitmap request's data)
    // The raw image's buffer under buffer policy 0: the frame's samples are copied here, as the frame itself goes
    // with the next merge or the stop while the image stays the caller's until the next image call.
    void* raw_data = nullptr;
    size_t raw_bytes = 0;
    TqUserBuffer* user_buffers = nullptr; // head of the caller's buffer list
    uint32_t images_running = 0;          // tqGetImage calls inside the road; the last close waits for them
    std::atomic<bool> closing{false};     // the last close began: no image call enters, none waits for its turn
    // One image call at a time: the road fills the shared bitmap buffer and request, and two calls racing on
    // them would each allocate the buffer and lose one.
    std::mutex image_turn_mutex;
    std::condition_variable image_turn_free;
    bool image_turn_taken = false;
    // The gain limits (minimum, maximum, "ag_max_limit"): a range read refreshes them without the API mutex.
    std::mutex gain_limits_mutex;
};

// The handle's setup block: attaches without the context lock and releases at once. Null without a context.
TQ_DEVICE_SETUP* tqGetContext(void* handle);
// This process's record of the camera, or null before its first tq open.
TqProcessRecord* tq_process_record(TQ_DEVICE_SETUP* setup);
// Makes (or counts one more open of) this process's record; false when no mutex could be made.
bool tq_process_record_open(TQ_DEVICE_SETUP* setup);
// One open fewer; at the last one the close waits for running image calls, then the record, its mutex,
// bitmap and user buffers go.
void tq_process_record_close(TQ_DEVICE_SETUP* setup);

// Records of this process not yet freed, over all its cameras (tests).
size_t tq_process_records_alive();

// An image call enters this process's record (null when the process has none: not open) and leaves it.
TqProcessRecord* tq_image_enter(TQ_DEVICE_SETUP* setup);
void tq_image_leave(TqProcessRecord* record);
// Inside the record, an image call on `handle` waits up to timeout_ms for its turn (false when it did not come,
// or the handle's close or the record's began meanwhile) and gives it back when done.
bool tq_image_take_turn(TqProcessRecord* record, const void* handle, uint32_t timeout_ms);
void tq_image_give_turn(TqProcessRecord* record);
// Image calls of this process waiting for their turn on the camera look again (a close ends those of its handle).
void tq_wake_image_turns(TQ_DEVICE_SETUP* setup);
// The gain limits of the block held for a scope (nothing is held when the process has no record): a refresh
// reads the camera's range and stores it in one step, and a check against the maximum is not undone by a
// refresh between it and the store.
class GainLimitsLock {
  public:
    explicit GainLimitsLock(TQ_DEVICE_SETUP* setup);
    ~GainLimitsLock() = default;
    GainLimitsLock(const GainLimitsLock&) = delete;
    GainLimitsLock& operator=(const GainLimitsLock&) = delete;

  private:
    std::unique_lock<std::mutex> hold_;
};
// Frees every buffer and node of the record's user-buffer list.
void ReleaseBuffers(TqProcessRecord* record);

// flag 0: 1 without taking anything. Otherwise waits for the API mutex: 1 when taken, 0 on time-out or error.
int BlockIt(int flag, TQ_DEVICE_SETUP* setup);
void UnBlockIt(int flag, TQ_DEVICE_SETUP* setup);
// Test setting: how long BlockIt waits (5000 ms by default).
void tq_set_block_wait_ms(uint32_t ms);

// The API mutex held for a scope.
class ApiLock {
  public:
    explicit ApiLock(TQ_DEVICE_SETUP* setup) : setup_(setup), held_(BlockIt(1, setup) == 1) {}
    ~ApiLock() {
        if (held_) UnBlockIt(1, setup_);
    }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;
    bool held() const { return held_; }

  private:
    TQ_DEVICE_SETUP* setup_;
    bool held_;
};

// Handle-bound writes change settings the owner process relies on: a restricted handle gets 52.
int tq_check_write_access(void* handle);
