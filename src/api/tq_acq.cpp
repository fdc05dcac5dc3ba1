// Acquisition through the tq interface: the mode set that starts the stream, and its stop.
#include "api/tq_device.h"
#include "api/tq_image.h"
#include "api/tq_modes.h"
#include "api/tq_setup.h"
#include "core/acquisition.h"
#include "core/context.h"
#include "core/device.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

extern "C" {

TQ_API int tqStartAcquisition(void* handle) {
    HandleCall call(handle);
    // A closed handle, or a kv handle (no open of this interface).
    if (handle == KV_NO_DEVICE || !tq_handle_is_open(handle)) return KV_ERR_INVALID_HANDLE;
    TQ_DEVICE_SETUP* s = tqGetContext(handle);
    if (!s) return KV_ERR_NO_CONTEXT;
    uint32_t bytes_per_pixel = 0;
    {
        // The mode is set afresh so the stream starts with the block's settings; a second start runs the same
        // steps and the camera then answers that it is already acquiring. Under the lock, so that a format or
        // mode written meanwhile neither mixes with the one set here nor is overwritten by it.
        ApiLock lock(s);
        StateLock state(handle);
        SetParams(handle, s);
        if (int rc = reapply_mode(handle, s)) return rc;
        // The image format says which buffers the first image needs: they are made ready before the stream starts.
        bytes_per_pixel = tq_prepare_image_path(handle, s);
    }
    return start_acquisition(handle, FirstFrameUse{bytes_per_pixel != 0, bytes_per_pixel});
}

TQ_API int tqStopAcquisition(void* handle) {
    HandleCall call(handle);
    // A kv caller's own handle is none of this interface's: its stream is left to it.
    if (!tq_handle_is_open(handle)) return KV_ERR_INVALID_HANDLE;
    kvStopAcquisition(handle);
    return KV_SUCCESS;
}

} // extern "C"
