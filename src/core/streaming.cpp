// Streaming calls of the family workers: transfers set up, started, waited for and taken over the
// transport's streaming operations.
#include "core/acquisition.h"
#include "core/dispatch.h"
#include "transport/qlets.h"

namespace {

// Reported when the chunk-size read fails or yields 0, so a caller that divides by the size does
// not meet a zero.
constexpr uint32_t kDefaultChunkSize = 2048;
constexpr uint32_t kMinTransfers = 3;
constexpr uint32_t kMaxTransfers = 32;

// The start of image or data streaming: resources, transfers, then the camera's stream, each
// step undone when a later one fails.
int start_streaming(void* handle, _CAMERA* camera, uint32_t packets, uint32_t a, uint32_t b, uint32_t transfers,
                    bool data_stream) {
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kvStartImageAcquisition\n");
    // Both bounds are allowed: 3 and 32 pass, while 2 and 33 are refused before the device is
    // touched.
    if (transfers < kMinTransfers || transfers > kMaxTransfers) return KV_ERR_INVALID_ARG;
    auto* h = static_cast<_DEVICE*>(handle);
    DeviceFtbl& t = h->ftbl;
    // The flag picks only this last entry; resources and transfers are set up the same way for
    // both kinds of stream.
    auto start_stream = data_stream ? t.StartDataStream : t.StartVideoStream;
    // The two undo entries are checked along with the forward ones before the first step, so a
    // failure halfway can always be rolled back.
    if (!t.CalculateResources || !t.InitResources || !t.StartImageAcquisition || !t.FreeResources ||
        !t.StopImageAcquisition || !start_stream)
        return KV_ERR_NOT_SUPPORTED;
    if (int rc = t.CalculateResources(h, camera, packets)) return rc;
    // A failure up to here returns without FreeResources; the undo begins with the next step.
    if (int rc = t.InitResources(h, camera, 0, a, b)) return rc;
    if (int rc = t.StartImageAcquisition(h, camera, transfers)) {
        t.FreeResources(h, camera);
        return rc;
    }
    // The camera's stream comes last, when the transfers are already started. If it fails, the
    // steps are undone in reverse: acquisition stops before its resources are freed.
    if (int rc = start_stream(h, 0, camera)) {
        t.StopImageAcquisition(h, camera);
        t.FreeResources(h, camera);
        return rc;
    }
    return KV_SUCCESS;
}

// Nothing here records which kind of stream was started, so the caller must stop with the same
// kind; the flag alone picks the stop entry.
int stop_streaming(void* handle, _CAMERA* camera, bool data_stream) {
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kv77StopImageStreaming\n");
    auto* h = static_cast<_DEVICE*>(handle);
    DeviceFtbl& t = h->ftbl;
    auto stop_stream = data_stream ? t.StopDataStream : t.StopVideoStream;
    // The stream's own stop entry is optional and is skipped when null; these two are required.
    if (!t.StopImageAcquisition || !t.FreeResources) return KV_ERR_NOT_SUPPORTED;
    // A camera that has gone cannot be told to stop.
    if (t.IsDeviceExist && t.IsDeviceExist(h) == 0 && stop_stream) stop_stream(h);
    // The resources are freed even when stopping fails, and the caller gets the status of the
    // stop, not of the freeing.
    const int status = t.StopImageAcquisition(h, camera);
    t.FreeResources(h, camera);
    return status;
}

} // namespace

// The answer for a wait that ended without data: the presence code once the camera has gone.
int wait_failure_answer(void* handle) {
    // Zero means present. That must not be passed on as the answer, since the caller would read it
    // as success, so it becomes KV_ERR_NO_DATA.
    const int presence = kvIsDeviceExist(handle);
    return presence != 0 ? presence : KV_ERR_NO_DATA;
}

extern "C" {

TQ_API int kvStartImageStreaming(void* handle, void* camera, uint32_t packets, uint32_t a, uint32_t b,
                                 uint32_t transfers) {
    HandleCall call(handle);
    return start_streaming(handle, static_cast<_CAMERA*>(camera), packets, a, b, transfers, false);
}

TQ_API int kvStopImageStreaming(void* handle, void* camera) {
    HandleCall call(handle);
    return stop_streaming(handle, static_cast<_CAMERA*>(camera), false);
}

TQ_API int kvStartDataStreaming(void* handle, void* camera, uint32_t packets, uint32_t a, uint32_t b,
                                uint32_t transfers) {
    HandleCall call(handle);
    return start_streaming(handle, static_cast<_CAMERA*>(camera), packets, a, b, transfers, true);
}

TQ_API int kvStopDataStreaming(void* handle, void* camera) {
    HandleCall call(handle);
    return stop_streaming(handle, static_cast<_CAMERA*>(camera), true);
}

TQ_API int kvWaitForImage(void* handle, void* camera, uint32_t timeout_ms) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kv77WaitForImage : dwTimeout=%d\n", static_cast<int>(timeout_ms));
    auto* h = static_cast<_DEVICE*>(handle);
    if (!h->ftbl.WaitForImage) return KV_ERR_NOT_SUPPORTED;
    // The entry answers with a wait code, not a KV status, so it is translated below; anything but
    // signalled or timed out goes through the presence check.
    const uint32_t r = h->ftbl.WaitForImage(h, static_cast<_CAMERA*>(camera), timeout_ms);
    if (r == WAIT_OBJECT_0) return KV_SUCCESS;
    if (r == WAIT_TIMEOUT) return KV_ERR_TIMEOUT;
    return wait_failure_answer(handle);
}

TQ_API int kvAcquireFirstImage(void* handle, void* camera, void** buffer) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kv77AcquireImage\n");
    auto* h = static_cast<_DEVICE*>(handle);
    auto* c = static_cast<_CAMERA*>(camera);
    const int status = h->ftbl.AcquireFirstImage ? h->ftbl.AcquireFirstImage(h, c) : KV_ERR_NOT_SUPPORTED;
    // A failed acquire clears the caller's pointer, so an earlier frame's address is not taken for
    // a new one. A refused handle returns sooner and leaves it untouched.
    if (buffer) *buffer = status == KV_SUCCESS && c ? c->pTransferBuffer : nullptr;
    return status;
}

TQ_API int kvAcquireImage(void* handle, void** buffer) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    TQ_LOG(2, "kv77AcquireImage\n");
    // The context comes from the handle here, as the caller passes none.
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    const int status = call_entry(a.dev()->ftbl.AcquireImage, a.dev(), a.cam());
    if (buffer) *buffer = status == KV_SUCCESS ? a.cam()->pTransferBuffer : nullptr;
    return status;
}

TQ_API int kvGetStreamingChunkSize(void* handle, uint32_t* size) {
    HandleCall call(handle);
    if (!size) return KV_ERR_INVALID_ARG;
    TQ_LOG(2, "kvGetStreamingChunkSize\n");
    KvAttach a(handle, 0);
    if (!a) return KV_ERR_NO_CONTEXT;
    uint32_t value = 0;
    // On failure the size is still set to 2048 while the error is returned, so callers must check
    // the status to tell a read value from the fallback.
    const int status = call_entry(a.dev()->ftbl.ReadQlet, a.dev(), kQletChunkSize, &value);
    *size = status == KV_SUCCESS && value != 0 ? value : kDefaultChunkSize;
    return status;
}

} // extern "C"
