// The writer side of the field ring: field buffers, the hand-over to the consumer, and the start and end
// of a family's worker thread around its own loop.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/field_ring.h"
#include "core/frame_processing.h"
#include "records/family.h"

namespace {

constexpr uint32_t kRingMutexWaitMs = 1000;
constexpr uint64_t kFieldSlack = 128; // room after the largest field for the unpack kernels' last group
constexpr uint64_t kKernelReach = 32; // the unpack kernels may write this far past their end
constexpr uint64_t kPixelAlign = 64;
constexpr uint32_t kEndPauseMs = 50; // the last transfers of a stopped source come in
constexpr uint32_t kMinRing = 3, kMaxRing = 128, kDefaultRing = 4;
// Slots whose buffers a starting worker makes ready: the default ring whole; a larger ring's further slots are made
// by their first fields, so that a ring of many slots that a prompt consumer never fills takes no memory for them.
constexpr uint32_t kReadySlots = kDefaultRing;

uint32_t ring_slots_for(const _CAMERA* camera, uint32_t asked) {
    if (asked) return asked;
    const uint32_t slots = camera->dwRingSize;
    return slots < kMinRing || slots > kMaxRing ? kDefaultRing : slots;
}

} // namespace

uint64_t field_buffer_bytes(const _CAMERA* camera) {
    const uint64_t h = camera->Hfield > 0 ? static_cast<uint64_t>(camera->Hfield) : 0;
    const uint64_t v = camera->Vfield > 0 ? static_cast<uint64_t>(camera->Vfield) : 0;
    const uint64_t bytes = sizeof(FLD) + kFieldSlack + h * v * 2;
    return bytes > kMaxBufferBytes ? 0 : bytes;
}

int ensure_field_buffer(FLD*& slot, uint64_t bytes, bool* created) {
    if (grow_aligned_record(slot, bytes, kPixelAlign, created)) return KV_SUCCESS;
    TQ_LOG(5, "WorkerThread: no field buffer of %llu bytes\n", static_cast<unsigned long long>(bytes));
    return KV_ERR_NO_MEMORY;
}

tFLW* frame_of(const _DEVICE* h) {
    CameraLocal* local = camera_local(h);
    return local ? local->current_frame : nullptr;
}

uint64_t field_pixel_room(const FLD& field) {
    // The pixels start at most one alignment step after the header of the buffer they lie in.
    const uint64_t skip = sizeof(FLD) + kPixelAlign;
    const uint64_t capacity = field.capacity > 0 ? static_cast<uint64_t>(field.capacity) : 0;
    return capacity > skip + kKernelReach ? capacity - skip - kKernelReach : 0;
}

uint32_t field_ring_size(const _CAMERA* camera, CameraLocal& local) {
    MutexGuard ring(local.field_ring_mutex, INFINITE);
    return ring_slots_for(camera, 0);
}

int open_field_ring(_CAMERA* camera, CameraLocal& local, uint32_t slots) {
    // The events come with the owner's record (make_local_objects): only a record without them has none.
    if (!local.field_ready || !local.new_mode) return KV_ERR_NO_MEMORY;
    ResetEvent(local.new_mode);
    MutexGuard ring(local.field_ring_mutex, INFINITE);
    if (!ring.held()) return KV_ERR_NO_MEMORY;
    release_field_ring(local);
    // Read under the ring mutex: kvSetNumberFieldBuffers stores the size under it while no ring exists.
    slots = ring_slots_for(camera, slots);
    camera->dwRingSize = slots;
    camera->dwRingWrite = camera->dwRingRead = 0;
    drop_field_copy_hold(local);
    local.ring = static_cast<FLD**>(calloc(slots, sizeof(FLD*)));
    if (!local.ring) {
        release_field_ring(local);
        return KV_ERR_NO_MEMORY;
    }
    local.ring_slots = slots;
    ResetEvent(local.field_ready);
    return KV_SUCCESS;
}

void ready_field_buffers(_CAMERA* camera, CameraLocal& local) {
    const uint64_t bytes = field_buffer_bytes(camera);
    uint32_t empty = 0;
    // The last ring's buffers, parked by its stop: taken back below where they fit, released otherwise.
    std::vector<tBlockReserve> parked;
    {
        MutexGuard ring(local.field_ring_mutex, kRingMutexWaitMs);
        if (!ring.held() || !local.ring) return;
        for (uint32_t i = 0; i < std::min(local.ring_slots, kReadySlots); ++i)
            empty += local.ring[i] ? 0 : 1;
        local.fields_made_ready = true;
        for (tBlockReserve& r : local.parked_fields)
            if (r.block) {
                parked.push_back(r);
                r = {};
            }
    }
    // Made and faulted in, or cleared, without the mutex: the consumer's calls do not wait for the pages.
    std::vector<FLD*> made;
    for (tBlockReserve& r : parked) {
        const uint64_t capacity = r.bytes;
        if (bytes == 0 || made.size() >= empty) {
            release_reserve(r); // no slot wants it
            continue;
        }
        void* ready = take_reserve(&r, static_cast<size_t>(bytes)); // null (and released) when it does not fit
        FLD* field = nullptr;
        if (ready) grow_aligned_record(field, bytes, kPixelAlign, nullptr, &ready, capacity);
        free(ready); // not taken
        if (field) made.push_back(field);
    }
    if (bytes == 0 || empty == 0) return;
    for (uint32_t i = static_cast<uint32_t>(made.size()); i < empty; ++i) {
        FLD* field = nullptr;
        if (ensure_field_buffer(field, bytes, nullptr) != KV_SUCCESS) break;
        FaultInZeroedBlock(field, static_cast<size_t>(bytes));
        made.push_back(field);
    }
    MutexGuard ring(local.field_ring_mutex, kRingMutexWaitMs);
    if (ring.held() && local.ring)
        for (uint32_t i = 0; i < std::min(local.ring_slots, kReadySlots) && !made.empty(); ++i)
            if (!local.ring[i]) {
                local.ring[i] = made.back();
                made.pop_back();
            }
    for (FLD* field : made)
        free(field);
}

bool hand_over_field(_CAMERA* camera, CameraLocal& local) {
    MutexGuard ring(local.field_ring_mutex, kRingMutexWaitMs);
    if (!ring.held()) {
        TQ_LOG(2, "WorkerThread: field dropped, ring mutex not had\n");
        return false;
    }
    const uint32_t n = local.ring_slots;
    const uint32_t w = camera->dwRingWrite;
    if (n != 0 && (w + 2) % n != camera->dwRingRead) {
        const uint32_t next = (w + 1) % n;
        camera->dwRingWrite = next;
        // The consumer took that slot's field long ago; its losses were counted then.
        if (local.ring[next]) local.ring[next]->lostPackets = 0;
    }
    SetEvent(local.field_ready);
    return true;
}

bool hand_over_field_newest(_CAMERA* camera, CameraLocal& local, bool keep_newest) {
    MutexGuard ring(local.field_ring_mutex, kRingMutexWaitMs);
    if (!ring.held()) {
        TQ_LOG(2, "WorkerThread: field dropped, ring mutex not had\n");
        return false;
    }
    const uint32_t n = local.ring_slots;
    if (n == 0) return false;
    TQ_LOG(2, "Wi w=%d r=%d\n", static_cast<int>(camera->dwRingWrite), static_cast<int>(camera->dwRingRead));
    const uint32_t w = (camera->dwRingWrite + 1) % n;
    camera->dwRingWrite = w;
    if (w == camera->dwRingRead) camera->dwRingRead = keep_newest ? (w + n - 1) % n : (w + 1) % n;
    TQ_LOG(2, "Wo w=%d r=%d\n", static_cast<int>(camera->dwRingWrite), static_cast<int>(camera->dwRingRead));
    if (local.field_ready) SetEvent(local.field_ready);
    return true;
}

void close_frame_path(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    ContextGuard context(h, 1);
    // An image in processing keeps the frame, the processed frame and their blocks until it is done.
    wait_frame_path_idle(h);
    {
        MutexGuard ring(local.field_ring_mutex, INFINITE);
        // A worker that makes its ring's buffers ready at its start takes them again then; the others make each
        // slot's buffer as its first field comes, and their buffers go.
        if (local.fields_made_ready)
            park_field_ring(local);
        else
            release_field_ring(local);
        camera->dwRingWrite = camera->dwRingRead = 0;
        // The consumer's copy named pixels of the ring: a merge of it now answers "no frame".
        static_assert(offsetof(FLD, data) == 0);
        std::memset(camera->fieldCopy, 0, sizeof(uint16_t*));
        drop_field_copy_hold(local);
        local.field_taken = nullptr;
    }
    // The next start takes the frame blocks again instead of faulting fresh ones in page by page; kv frames are
    // sized by their fields, and no start makes their blocks ready.
    if (camera->iModelFamily == kFamilyKV)
        release_frame_buffers(local);
    else
        park_frame_buffers(local);
    if (local.field_ready) SetEvent(local.field_ready);
    if (local.new_mode) SetEvent(local.new_mode);
}

namespace {

// The camera context (without its lock) and this process's side record that a worker runs on; a null
// camera when either is missing (the context is then released again).
struct WorkerHold {
    _CAMERA* camera;
    CameraLocal* local;
};

WorkerHold attach_worker(_DEVICE* h) {
    _CAMERA* camera = kvAcquireCameraContext(h, 0);
    if (!camera) return {nullptr, nullptr};
    CameraLocal* local = camera_local(h);
    if (!local) {
        kvReleaseCameraContext(h, camera, 0);
        return {nullptr, nullptr};
    }
    return {camera, local};
}

// A worker that could not start: its priority back, `result` kept as the worker's result, the context
// released, and the start status written last (the starter may close the handle as soon as it sees it).
void report_worker_failure(_DEVICE* h, _CAMERA* camera, int saved_priority, int result) {
    SetThreadPriority(GetCurrentThread(), saved_priority);
    camera->iWorkerResult = result;
    std::atomic_ref<int32_t> status(camera->iWorkerStartStatus);
    kvReleaseCameraContext(h, camera, 0);
    status = result;
}

// The end of a worker that ran, once its source is stopped: a pause for the last transfers, the running flag
// cleared, the frame path closed, the start status kept as the worker's result and the context released.
void finish_worker(_DEVICE* h, _CAMERA* camera, CameraLocal& local) {
    Sleep(kEndPauseMs);
    std::atomic_ref<int32_t>(camera->bAcquisitionRunning) = 0;
    close_frame_path(h, camera, local);
    camera->iWorkerResult = std::atomic_ref<int32_t>(camera->iWorkerStartStatus).load();
    std::atomic_ref<int32_t>(h->worker_running) = 0;
    kvReleaseCameraContext(h, camera, 0);
}

} // namespace

uint32_t run_field_worker(_DEVICE* h, const FieldSource& source) {
    const auto [camera, local] = attach_worker(h);
    if (!camera) return KV_ERR_NO_CONTEXT;
    const int saved_priority = GetThreadPriority(GetCurrentThread());
    int result;
    {
        // The start reads and sets the camera's state: under the state lock, which the starter let go of while it
        // waits for this report. The streaming loop runs without it.
        StateLock state(h);
        camera->iPPTBInUse = camera->iPPTB;
        result = source.start ? source.start(h, camera) : KV_SUCCESS;
        const bool started = result == KV_SUCCESS;
        if (started) {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            result = open_field_ring(camera, *local, source.slots);
        }
        // Everything is undone before the status is reported.
        if (result != KV_SUCCESS && started && source.stop) source.stop(h, camera);
        camera->iLastPacket = kNoPacketYet;
        camera->iCarried = 0;
    }
    if (result != KV_SUCCESS) {
        report_worker_failure(h, camera, saved_priority, result);
        return 0;
    }
    std::atomic_ref<int32_t>(h->worker_running) = 1;
    std::atomic_ref<int32_t>(camera->bAcquisitionRunning) = 1;
    TQ_LOG(2, "WorkerThread is up\n");
    source.run(h, camera, *local);

    TQ_LOG(2, "WorkerThread is down\n");
    SetThreadPriority(GetCurrentThread(), saved_priority);
    if (source.stop) source.stop(h, camera);
    finish_worker(h, camera, *local);
    return 0;
}
