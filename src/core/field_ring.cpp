// The field ring between the family worker and the consumer, and the merge and frame calls.
#include <atomic>
#include <cstring>
#include <optional>

#include "core/acquisition.h"
#include "core/bad_pixel_list.h"
#include "core/dispatch.h"
#include "core/field_ring.h"
#include "core/first_frame.h"
#include "core/frame_processing.h"
#include "core/line_placement.h"
#include "imaging/shading_fit.h"

namespace {

constexpr uint32_t kRingMutexWaitMs = 200;
constexpr uint32_t kMinRing = 3;
constexpr uint32_t kMaxRing = 128;
constexpr uint32_t kMaxPlane = 3;

bool acquiring(const _CAMERA* c) {
    return std::atomic_ref<int32_t>(const_cast<_CAMERA*>(c)->bAcquisitionRunning).load() != 0;
}

bool ring_empty(const _CAMERA* c) {
    return c->dwRingRead == c->dwRingWrite;
}

// Copies the oldest unread field into the context's field copy; advances the read index if asked, over the
// slots of the ring the worker made. Under the ring mutex. The copy is held until it is merged: a worker whose
// fields keep their pixels in the transport's transfers keeps them meanwhile. The hold is published before the
// worker's look at the copy, so that either the worker sees the hold or the look sees transfers already reused.
// False when the look found them reused (the copy then names no pixels and is not held).
bool copy_oldest(KvAttach& a, bool take) {
    _CAMERA* c = a.cam();
    CameraLocal& local = a.local();
    const uint32_t slots = local.ring_slots;
    memcpy(c->fieldCopy, local.ring[c->dwRingRead], sizeof c->fieldCopy);
    if (take) c->dwRingRead = (c->dwRingRead + 1) % (slots ? slots : 1);
    std::atomic_ref<int32_t>(local.field_copy_held).store(1);
    std::atomic_ref<int32_t>(local.field_copy_pinned).store(0);
    if (!local.field_taken || local.field_taken(c, *reinterpret_cast<FLD*>(c->fieldCopy))) return true;
    drop_field_copy_hold(local);
    return false;
}

// A ring the worker has made, held by its mutex while the object lives.
class RingLock {
  public:
    explicit RingLock(KvAttach& a) : guard_(a.local().field_ring_mutex, kRingMutexWaitMs) {}
    bool held() const { return guard_.held(); }

  private:
    MutexGuard guard_;
};

// A merge places the field it was handed, and may let go of the state lock between its start and the end of its
// placement (for an image in processing, then for the placement itself). A take and a look at the oldest unread field
// rewrite the consumer's field copy, which is the field a merge is handed as a rule; and a worker that writes its
// fields into the ring's own buffers keeps off the slot of the field taken last only until the next one is taken (or
// the queue is emptied). Each of those calls waits for the merges under way first.
void wait_field_merged(KvAttach& a) {
    wait_field_merges_done(a.dev());
}

// A merge of the field copy pins it while the family reads its pixels (a worker waits before it reuses them),
// and ends its hold. Other fields are merged as they are. ok() is false when the ring mutex was not had.
class FieldCopyPin {
  public:
    FieldCopyPin(KvAttach& a, const FLD* field)
        : local_(a.local()),
          pinned_(field == reinterpret_cast<const FLD*>(a.cam()->fieldCopy) && local_.field_ring_mutex) {
        if (!pinned_) return;
        MutexGuard ring(local_.field_ring_mutex, kRingMutexWaitMs);
        if (!ring.held()) {
            pinned_ = ok_ = false;
            return;
        }
        const int32_t held = std::atomic_ref<int32_t>(local_.field_copy_held).load();
        std::atomic_ref<int32_t>(local_.field_copy_pinned).store(held);
    }
    ~FieldCopyPin() {
        if (!pinned_) return;
        MutexGuard ring(local_.field_ring_mutex, INFINITE);
        drop_field_copy_hold(local_);
    }
    FieldCopyPin(const FieldCopyPin&) = delete;
    FieldCopyPin& operator=(const FieldCopyPin&) = delete;
    bool ok() const { return ok_; }

  private:
    CameraLocal& local_;
    bool pinned_;
    bool ok_ = true;
};

// A wait for a field ends as at a stop once the acquisition stopped or the handle's close began.
bool waiting_may_go_on(KvAttach& a) {
    return acquiring(a.cam()) && !handle_closing(a.dev());
}

uint32_t wait_event(HANDLE event, uint32_t timeout_ms) {
    return event ? WaitForSingleObject(event, timeout_ms) : WAIT_FAILED;
}

// The three merges share their steps: the family's merge, then dark-side statistics and the
// black level; a failed merge answers its own code and nothing after it runs.
template <typename Merge>
int merge(void* handle, const FLD* field, bool arguments_ok, bool correct, Merge merge_entry) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!arguments_ok) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    int result;
    {
        // Held before the first wait lets go of the lock: a take or a look meanwhile would rewrite the field copy.
        FieldMergeHold hold(a.dev());
        // The merge writes the frame (and may move it) that an image in processing on another thread still reads.
        wait_frame_path_idle(a.dev());
        FieldCopyPin pin(a, field);
        if (!pin.ok()) return KV_ERR_TIMEOUT;
        // The family's merge places the field's lines without the lock, so that a call on another thread that reads
        // or writes the camera meanwhile waits for no merge.
        MergePlacement placement(a.dev());
        result = merge_entry(a);
    }
    if (result != KV_SUCCESS) return result;
    tFLW* frame = a.local().current_frame;
    if (a.table().DarkSideInfo && frame) a.table().DarkSideInfo(a.dev(), a.cam(), frame);
    if (frame) a.cam()->dwBlackLevel = black_level_word(frame->blackLevel);
    if (correct && a.cam()->bDoBPC) result = correct_merged_frame(a);
    if (result == KV_SUCCESS) run_averaging_step(a.cam());
    return result;
}

} // namespace

void drop_field_copy_hold(CameraLocal& local) {
    std::atomic_ref<int32_t>(local.field_copy_pinned).store(0);
    std::atomic_ref<int32_t>(local.field_copy_held).store(0);
}

extern "C" {

TQ_API int kvIsFieldReady(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!acquiring(a.cam())) return KV_ERR_NOT_ACQUIRING;
    RingLock ring(a);
    if (!ring.held()) return KV_ERR_TIMEOUT;
    return ring_empty(a.cam()) || !a.local().ring ? KV_ERR_NO_DATA : KV_SUCCESS;
}

TQ_API int kvWaitForField(void* handle, uint32_t timeout_ms) {
    HandleCall call(handle);
    TQ_LOG(2, "kvWaitForField : dwTimeout=%d\n", static_cast<int>(timeout_ms));
    if (int rc = kv_check_handle(handle)) return rc;
    uint32_t r;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        assert_state_unlocked(a.dev());
        if (!waiting_may_go_on(a)) return KV_ERR_NOT_ACQUIRING;
        r = wait_event(a.local().field_ready, timeout_ms);
        if (!waiting_may_go_on(a)) return KV_ERR_NOT_ACQUIRING;
    }
    if (r == WAIT_OBJECT_0) return KV_SUCCESS;
    if (r == WAIT_TIMEOUT) return KV_ERR_TIMEOUT;
    return wait_failure_answer(handle);
}

TQ_API int kvAcquireField(void* handle, FLD** field) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!field) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *field = nullptr;
    wait_field_merged(a);
    RingLock ring(a);
    if (!ring.held()) return KV_ERR_TIMEOUT;
    int result = KV_ERR_NO_DATA;
    while (!ring_empty(a.cam()) && a.local().ring) {
        if (copy_oldest(a, true)) {
            *field = reinterpret_cast<FLD*>(a.cam()->fieldCopy);
            result = KV_SUCCESS;
            break;
        }
        // The transport wrote over its pixels while it waited (the ring holds more fields than the transfer
        // buffers do): the next one is newer.
        TQ_LOG(2, "kvAcquireField: field %d overwritten before it was taken\n",
               static_cast<int>(reinterpret_cast<const FLD*>(a.cam()->fieldCopy)->frameNumber));
    }
    if (ring_empty(a.cam()) && a.local().field_ready) ResetEvent(a.local().field_ready);
    return result;
}

TQ_API int kvGetFieldInfo(void* handle, FIELDINFO* info) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    // The version and size words are the least a record has; the field number always follows them.
    if (!info || info->wSize < 8) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "kvGetFieldInfo\n");
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!acquiring(a.cam())) return KV_ERR_NOT_ACQUIRING;
    return call_entry(a.table().GetFieldInfo, a.dev(), a.cam(), info);
}

TQ_API int kvWaitForFieldEx(void* handle, uint32_t timeout_ms, FIELDINFO* info) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    // The version and size words are the least a record has.
    if (!info || info->wSize < 8) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "kvWaitForField : dwTimeout=%d\n", static_cast<int>(timeout_ms));
    uint32_t r;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        assert_state_unlocked(a.dev());
        if (!waiting_may_go_on(a)) return KV_ERR_NOT_ACQUIRING;
        r = wait_event(a.local().field_ready, timeout_ms);
        if (!waiting_may_go_on(a)) return KV_ERR_NOT_ACQUIRING;
        if (r == WAIT_OBJECT_0) {
            StateLock state(handle); // the wait is over: the field copy and its description are camera state
            if (!a.table().GetFieldInfo) return KV_ERR_NOT_SUPPORTED;
            // The look rewrites the field copy: a merge that was handed it places it first.
            wait_field_merged(a);
            {
                // A reset or a stop may have emptied the ring since the event was set.
                RingLock ring(a);
                if (!ring.held()) return KV_ERR_TIMEOUT;
                if (ring_empty(a.cam()) || !a.local().ring) return KV_ERR_NO_DATA;
                copy_oldest(a, false);
            }
            return a.table().GetFieldInfo(a.dev(), a.cam(), info);
        }
    }
    if (r == WAIT_TIMEOUT) return KV_ERR_TIMEOUT;
    return wait_failure_answer(handle);
}

TQ_API int kvWaitForEvent(void* handle, int32_t selector, uint32_t timeout_ms) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (selector < 0) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "kvWaitForEvent : dwTimeout=%d\n", static_cast<int>(timeout_ms));
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    assert_state_unlocked(a.dev());
    if (selector > 1) return KV_ERR_INVALID_ARG;
    // Made by the kf worker's first start, which may run now.
    HANDLE event = std::atomic_ref<HANDLE>(a.local().snapshot[selector]).load(std::memory_order_acquire);
    if (!event) return KV_ERR_WAIT_FAILED;
    ResetEvent(event);
    const uint32_t r = WaitForSingleObject(event, timeout_ms);
    return r == WAIT_OBJECT_0 ? KV_SUCCESS : r == WAIT_TIMEOUT ? KV_ERR_TIMEOUT : KV_ERR_WAIT_FAILED;
}

TQ_API int kvWaitForNewMode(void* handle, uint32_t timeout_ms) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kvWaitForNewMode : dwTimeout=%d\n", static_cast<int>(timeout_ms));
    uint32_t r = WAIT_FAILED;
    {
        KvAttach a(handle, 0);
        if (!a) return KV_ERR_NO_CONTEXT;
        assert_state_unlocked(a.dev());
        if (acquiring(a.cam())) r = wait_event(a.local().new_mode, timeout_ms);
    }
    if (r == WAIT_OBJECT_0) return KV_SUCCESS;
    if (r == WAIT_TIMEOUT) return KV_ERR_TIMEOUT;
    return wait_failure_answer(handle);
}

TQ_API int kvResetFieldBuffersQueue(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_field_merged(a);
    RingLock ring(a);
    if (!ring.held()) return KV_ERR_TIMEOUT;
    a.cam()->dwRingRead = a.cam()->dwRingWrite;
    if (a.local().field_ready) ResetEvent(a.local().field_ready);
    return KV_SUCCESS;
}

TQ_API int kvSetNumberFieldBuffers(void* handle, uint32_t count) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (count < kMinRing || count > kMaxRing) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (acquiring(a.cam())) return KV_ERR_BUSY;
    // A starting worker reads the size under the ring mutex as it makes its ring, before it reports running:
    // once that ring exists, it runs with the size it was made with.
    RingLock ring(a);
    if (!ring.held()) return KV_ERR_TIMEOUT;
    if (a.local().ring) return KV_ERR_BUSY;
    a.cam()->dwRingSize = count;
    return KV_SUCCESS;
}

TQ_API int kvGetNumberFieldBuffers(void* handle, uint32_t* count) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!count) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *count = a.cam()->dwRingSize;
    return KV_SUCCESS;
}

TQ_API int kvSetAcquisitionBufferSize(void* handle, uint32_t size) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SetAcquisitionBufferSize, a.cam(), size);
}

TQ_API int kvEnableDataPacking(void* handle, int32_t flag) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    a.cam()->bDataPacking = flag;
    return KV_SUCCESS;
}

TQ_API int kvUpdateFrame(void* handle, FLD* field) {
    HandleCall call(handle);
    return merge(handle, field, field != nullptr, true, [field](KvAttach& a) {
        return call_entry(a.table().UpdateFrameBuffer, a.cam(), a.local().current_frame, field);
    });
}

TQ_API int kvUpdateBayerFrame(void* handle, FLD* field) {
    HandleCall call(handle);
    return merge(handle, field, field != nullptr, false, [field](KvAttach& a) {
        return call_entry(a.table().UpdateBayerFrameBuffer, a.cam(), a.local().current_frame, field);
    });
}

TQ_API int kvUpdateFrameShading(void* handle, FLD* field, KVSHADING* shading) {
    HandleCall call(handle);
    return merge(handle, field, field && shading, false, [field, shading](KvAttach& a) {
        // The merge indexes the planes by the frame's own pitch and lines: a record made for a smaller mode
        // would be read past its end. (A kv field carries its geometry block: lines of lineLength samples.)
        const int32_t family = a.cam()->iModelFamily;
        if (family == kFamilyKV) {
            const tKVBLOCK& b = field->kvBlock;
            const uint64_t lines = uint64_t{b.fieldLines} * (b.fieldCount ? b.fieldCount : 1);
            if (!shading_covers(*shading, b.lineLength, lines, "kvUpdateFrameShading")) return KV_ERR_INVALID_ARG;
        } else if (family == kFamilyKD) {
            // kd frames are the request's image: W pixels a line at the 128-byte pitch, H + 2 lines.
            const tXMODE& x = field->mode;
            if (!shading_covers(*shading, frame_line_pitch(x.dwOutWidth) / 2, uint64_t{x.dwOutLines} + 2,
                                "kvUpdateFrameShading"))
                return KV_ERR_INVALID_ARG;
        } else if (!shading_covers_field(*shading, *field, "kvUpdateFrameShading")) {
            return KV_ERR_INVALID_ARG;
        } else if (!merge_within_lines(*a.cam(), *field, shading->lines)) {
            TQ_LOG(3, "kvUpdateFrameShading: shading planes of %u lines do not reach the gap rows of the frame\n",
                   shading->lines);
            return KV_ERR_INVALID_ARG;
        }
        return call_entry(a.table().UpdateFrameBufferShading, a.cam(), a.local().current_frame, field, shading->offsets,
                          shading->gains);
    });
}

TQ_API int kvAverageFrame(void* handle, KVAVERAGE* parameters) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!parameters) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    a.cam()->averaging = *parameters;
    return KV_SUCCESS;
}

TQ_API int kvIsFrameComplete(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().IsFrameComplete, a.dev(), a.cam());
}

TQ_API int kvRetrieveFrame(void* handle, KVGETFRAME* frame) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!frame) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().RetrieveFrame, a.dev(), a.cam(), frame);
}

TQ_API int kvRetrieveFrameEx(void* handle, KVGETFRAMEEX* frame) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!frame) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().RetrieveFrameEx, a.dev(), a.cam(), frame);
}

TQ_API int kvRetrieveFrameBayerEx(void* handle, KVGETFRAMEEX* frame) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!frame) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().RetrieveFrameBayerEx, a.dev(), a.cam(), frame);
}

TQ_API int kvRetrieveFramePlaneEx(void* handle, KVGETFRAMEEX* frame, uint32_t plane) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!frame || plane > kMaxPlane) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_merged(a.dev()); // the plane is copied out of the frame
    return call_entry(a.table().RetrieveFramePlaneEx, a.dev(), a.cam(), frame, plane);
}

TQ_API int kvRetrieveFrameType(void* handle, int32_t* type) {
    HandleCall call(handle);
    if (!type) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *type = a.cam()->iFrameType;
    return KV_SUCCESS;
}

TQ_API int kvGetMeans(void* handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!means) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    if (!a.table().GetMeans) return KV_ERR_NOT_SUPPORTED;
    wait_frame_merged(a.dev()); // the samples of one frame, not of one being merged
    return a.table().GetMeans(a.cam(), x, y, width, height, means);
}

TQ_API int kvGetBlackLevel(void* handle, uint32_t* level) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!level) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    *level = a.cam()->dwBlackLevel;
    return KV_SUCCESS;
}

TQ_API int kvGetRawPixel(void* handle, uint32_t x, uint32_t y, uint16_t* value) {
    HandleCall call(handle);
    if (!value) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_merged(a.dev()); // a sample of a frame merged whole
    return call_entry(a.table().GetRawPixel, a.dev(), a.cam(), x, y, value);
}

TQ_API int kvGetRawPixelEx(void* handle, uint32_t x, uint32_t y, uint16_t* value) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!value) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_merged(a.dev()); // a sample of a frame merged whole
    return call_entry(a.table().GetRawPixelEx, a.dev(), a.cam(), x, y, value);
}

} // extern "C"

namespace {

// Whether the frame a retrieval describes now is the one it described earlier: its samples, number, extent and
// readout (whose sample width sizes a copy).
bool same_frame(const KVGETFRAMEEX& now, const KVGETFRAMEEX& described) {
    return now.pData == described.pData && now.dwFrame == described.dwFrame && now.dwPitch == described.dwPitch &&
           now.dwLines == described.dwLines && now.dwRDO == described.dwRDO;
}

// Runs `use` on the current frame under the context lock while `retrieve` still describes the frame `described`
// (a stop, or a stop and a start, may have come between): 0 once it ran; 36, with a line saying what the frame
// was to be used for, when another frame took its place; or the retrieval's code.
int with_described_frame(void* handle, int (*CameraFtbl::*retrieve)(_DEVICE*, _CAMERA*, KVGETFRAMEEX*),
                         const KVGETFRAMEEX& described, const char* use_name, const std::function<void()>& use) {
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // Looked at once no image is in processing: a wait after the look would let a merge replace the frame unseen.
    wait_frame_path_idle(a.dev());
    KVGETFRAMEEX now{};
    if (int rc = call_entry(a.table().*retrieve, a.dev(), a.cam(), &now)) return rc;
    if (!same_frame(now, described)) {
        TQ_LOG(3, "tqGetImage: frame %u replaced before %s\n", described.dwFrame, use_name);
        return KV_ERR_NO_FRAME;
    }
    use();
    return KV_SUCCESS;
}

} // namespace

int copy_bayer_frame(void* handle, const KVGETFRAMEEX& described, void* destination, size_t bytes) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!destination && bytes) return KV_ERR_INVALID_ARG;
    // Equal to the current frame, `described` names its samples. The copy runs without the camera's lock, the frame
    // kept for it as for an image in processing.
    return with_described_frame(handle, &CameraFtbl::RetrieveFrameBayerEx, described, "its raw copy", [&] {
        FrameProcessing copying(static_cast<_DEVICE*>(handle));
        if (bytes) memcpy(destination, described.pData, bytes);
    });
}

int read_processed_frame(void* handle, const KVGETFRAMEEX& described, const std::function<void()>& read) {
    if (int rc = kv_check_handle(handle)) return rc;
    return with_described_frame(handle, &CameraFtbl::RetrieveFrameEx, described, "the automatic controls read it",
                                read);
}

uint32_t stream_request_bits(void* handle) {
    if (kv_check_handle(handle)) return 0;
    KvAttach a(handle, 0);
    if (!a) return 0;
    const std::optional<tXMODE> request = newest_request(a.cam(), a.local());
    return request ? request->dwEffBitDepth : 0;
}

bool stream_request_mirror(void* handle, bool* lines, bool* columns) {
    if (!lines || !columns || kv_check_handle(handle)) return false;
    KvAttach a(handle, 0);
    if (!a) return false;
    const std::optional<tXMODE> request = newest_request(a.cam(), a.local());
    if (!request) return false;
    *lines = request->wMirrorLines != 0;
    *columns = request->wMirrorColumns != 0;
    return true;
}
