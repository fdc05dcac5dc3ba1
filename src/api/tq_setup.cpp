// The tq interface's per-camera state: the setup block of a handle, this process's record and the API mutex.
#include "api/tq_setup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"

namespace {
std::atomic<uint32_t> g_block_wait_ms{5000};
// Guards the records' running-call counts and their removal, so a close never frees under a running image call.
std::mutex g_images_lock;
std::condition_variable g_images_done;
std::atomic<size_t> g_records_alive{0};
} // namespace

TQ_DEVICE_SETUP* tqGetContext(void* handle) {
    if (handle == KV_NO_DEVICE || !device_is_valid(handle)) return nullptr;
    _CAMERA* camera = kvAcquireCameraContext(handle, 0);
    if (!camera) return nullptr;
    kvReleaseCameraContext(handle, camera, 0);
    return &tq_device_setup(camera);
}

// The record is read under the bindings lock: a last close on another thread clears it under that lock.
TqProcessRecord* tq_process_record(TQ_DEVICE_SETUP* setup) {
    if (!setup) return nullptr;
    auto bindings = lock_camera_bindings();
    CameraLocal* local = camera_local_of_locked(camera_of(setup));
    return local ? local->tq : nullptr;
}

// Opens and closes of one camera run under its open lock, so the record is never made or freed twice.
bool tq_process_record_open(TQ_DEVICE_SETUP* setup) {
    CameraLocal* local = camera_local_of(camera_of(setup));
    if (!local) return false;
    if (!local->tq) {
        HANDLE mutex = CreateMutex(nullptr, 0, nullptr);
        if (!mutex) return false;
        auto* record = new (std::nothrow) TqProcessRecord;
        if (!record) {
            CloseHandle(mutex);
            return false;
        }
        record->api_mutex = mutex;
        g_records_alive.fetch_add(1);
        auto bindings = lock_camera_bindings();
        local->tq = record;
    }
    ++local->tq->opens;
    count_tq_open(camera_of(setup), 1);
    return true;
}

void tq_process_record_close(TQ_DEVICE_SETUP* setup) {
    CameraLocal* local = camera_local_of(camera_of(setup));
    if (!local || !local->tq) return;
    count_tq_open(camera_of(setup), -1);
    if (--local->tq->opens > 0) return;
    // Running image calls end within their own time-outs. The record leaves the context only while none runs,
    // under the bindings lock that an image call enters by, so that no call enters a record being freed.
    TqProcessRecord* record = local->tq;
    // Image calls on the camera's other handles of this process are shut out too, and those waiting for their turn
    // stop waiting: calls that keep entering would hold the close off for ever.
    record->closing = true;
    tq_wake_image_turns(setup);
    for (;;) {
        auto bindings = lock_camera_bindings();
        std::unique_lock hold(g_images_lock);
        if (record->images_running == 0) {
            local->tq = nullptr;
            break;
        }
        bindings.unlock();
        g_images_done.wait(hold, [record] { return record->images_running == 0; });
    }
    free(record->bitmap_data);
    free(record->raw_data);
    ReleaseBuffers(record);
    CloseHandle(record->api_mutex);
    delete record;
    g_records_alive.fetch_sub(1);
}

size_t tq_process_records_alive() {
    return g_records_alive.load();
}

TqProcessRecord* tq_image_enter(TQ_DEVICE_SETUP* setup) {
    if (!setup) return nullptr;
    // Lock order: bindings, then the image calls' lock (as the last close takes them).
    auto bindings = lock_camera_bindings();
    CameraLocal* local = camera_local_of_locked(camera_of(setup));
    if (!local) return nullptr;
    std::lock_guard hold(g_images_lock);
    TqProcessRecord* record = local->tq;
    if (!record || record->closing) return nullptr;
    ++record->images_running;
    return record;
}

void tq_image_leave(TqProcessRecord* record) {
    std::lock_guard hold(g_images_lock);
    if (--record->images_running == 0) g_images_done.notify_all();
}

bool tq_image_take_turn(TqProcessRecord* record, const void* handle, uint32_t timeout_ms) {
    std::unique_lock hold(record->image_turn_mutex);
    const auto closing = [record, handle] { return record->closing || handle_closing(handle); };
    if (!record->image_turn_free.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                          [&] { return !record->image_turn_taken || closing(); }) ||
        closing())
        return false;
    record->image_turn_taken = true;
    return true;
}

void tq_wake_image_turns(TQ_DEVICE_SETUP* setup) {
    // The record stays while the bindings lock is held. Taking the turn mutex orders this wake after a waiter's
    // look at the closing marks, so that it is not lost.
    auto bindings = lock_camera_bindings();
    CameraLocal* local = camera_local_of_locked(camera_of(setup));
    TqProcessRecord* record = local ? local->tq : nullptr;
    if (!record) return;
    { std::lock_guard hold(record->image_turn_mutex); }
    record->image_turn_free.notify_all();
}

void tq_image_give_turn(TqProcessRecord* record) {
    {
        std::lock_guard hold(record->image_turn_mutex);
        record->image_turn_taken = false;
    }
    record->image_turn_free.notify_one();
}

GainLimitsLock::GainLimitsLock(TQ_DEVICE_SETUP* setup) {
    if (TqProcessRecord* record = tq_process_record(setup)) hold_ = std::unique_lock(record->gain_limits_mutex);
}

void ReleaseBuffers(TqProcessRecord* record) {
    for (TqUserBuffer* node = record->user_buffers; node;) {
        TqUserBuffer* next = node->next;
        free(node->buffer);
        free(node);
        node = next;
    }
    record->user_buffers = nullptr;
}

int BlockIt(int flag, TQ_DEVICE_SETUP* setup) {
    if (!flag) return 1;
    TqProcessRecord* record = tq_process_record(setup);
    HANDLE mutex = record ? record->api_mutex : nullptr;
    if (mutex && WaitForSingleObject(mutex, g_block_wait_ms.load()) == WAIT_OBJECT_0) return 1;
    TQ_LOG(1, "%d: tqApi BlockIt Timeout or Error %08X\n", static_cast<int>(timeGetTime()),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
    return 0;
}

void UnBlockIt(int flag, TQ_DEVICE_SETUP* setup) {
    if (!flag) return;
    TqProcessRecord* record = tq_process_record(setup);
    if (record) ReleaseMutex(record->api_mutex);
}

void tq_set_block_wait_ms(uint32_t ms) {
    g_block_wait_ms.store(ms);
}

int tq_check_write_access(void* handle) {
    return static_cast<_DEVICE*>(handle)->access != kAccessOwner ? KV_ERR_ACCESS : KV_SUCCESS;
}
