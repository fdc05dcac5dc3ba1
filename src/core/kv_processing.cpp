// kv calls for filter and CE settings, frame processing, bitmaps and the colour-management stubs.
#include <cstdlib>
#include <cstring>

#include "core/dispatch.h"
#include "core/frame_processing.h"

namespace {

// Stores filter, level and bitmap-format settings in the camera record, and passes frame
// processing and bitmap retrieval to entries of the attached device's table. A setting call
// changes only the record; the table entries are handed that same record, so settings go in before
// the pass meant to use them. Calls that touch the record attach to the context first and return
// an error if that fails. Processing and retrieval also wait for the frame path to go idle before
// they enter the table.
constexpr uint32_t kMaxLevel = 0x3FFF;
constexpr int32_t kMaxBitmapFormat = 2; // 0 BGRA, 1 BGR, 2 planar

} // namespace

extern "C" {

TQ_API int kvSetupFilter(void* handle, const KVFILTER* filter) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!filter) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // Replaces the whole filter, including the matrix and gains that the two default calls write,
    // so whichever call comes last wins.
    memcpy(&a.cam()->filter, filter, sizeof(KVFILTER));
    return KV_SUCCESS;
}

TQ_API int kvGetFilter(void* handle, KVFILTER* filter) {
    HandleCall call(handle);
    if (!filter) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    memcpy(filter, &a.cam()->filter, sizeof(KVFILTER));
    return KV_SUCCESS;
}

TQ_API int kvApplyDefaultColorCorrectionMatrix(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    _CAMERA* c = a.cam();
    // The 3x3 default fills the top left and the rest becomes identity: [1][3] gets 0.0 and [3][3]
    // gets 1.0. Values left in the fourth row or column by an earlier filter are overwritten.
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            c->filter.matrix[r][col] = (r < 3 && col < 3) ? c->defaultMatrix[r][col] : (r == 3 && col == 3 ? 1.0 : 0.0);
    return KV_SUCCESS;
}

TQ_API int kvApplyDefaultWhiteBalance(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    _CAMERA* c = a.cam();
    // Only the three gains change; the matrix and the other filter settings stay as they were.
    c->filter.red_gain = c->defaultWB[0];
    c->filter.green_gain = c->defaultWB[1];
    c->filter.blue_gain = c->defaultWB[2];
    return KV_SUCCESS;
}

TQ_API int kvSetupCE(void* handle, uint32_t black, uint32_t white) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // Levels above the limit are clamped, not rejected: 20000 is stored as 16383 and the call
    // still succeeds.
    a.cam()->ceBlack = black > kMaxLevel ? kMaxLevel : black;
    a.cam()->ceWhite = white > kMaxLevel ? kMaxLevel : white;
    return KV_SUCCESS;
}

TQ_API int kvSetBitmapFormat(void* handle, int32_t format) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    // The type is signed, so both ends need a test. A rejected format leaves the stored one
    // unchanged.
    if (format < 0 || format > kMaxBitmapFormat) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    a.cam()->iBitmapFormat = format;
    return KV_SUCCESS;
}

TQ_API int kvProcessFrame(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    // The pass replaces the processed frame, which an image in processing on another thread still fills.
    wait_frame_path_idle(a.dev());
    return call_entry(a.table().ProcessFrame, a.dev(), a.cam());
}

TQ_API int kvRetrieveBitmapAdv(void* handle, KVGETBITMAP* bitmap, const KVGETBITMAPOPT* options) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_path_idle(a.dev()); // the processed frame is read whole, as one pass left it
    // The entry takes a non-const pointer, hence the cast; it must not write through it when the
    // caller's options are a const object.
    return call_entry(a.table().RetrieveBitmapAdv, a.dev(), a.cam(), bitmap, const_cast<KVGETBITMAPOPT*>(options));
}

TQ_API int kvRetrieveBitmapDn(void* handle, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    if (!bitmap || !options) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_path_idle(a.dev());
    return call_entry(a.table().RetrieveBitmapDn, a.dev(), a.cam(), bitmap, options, noise);
}

// Colour management is not done by this library: the calls only validate the handle.
TQ_API int kvInitCMS(void* handle, void*, void*, void*) {
    HandleCall call(handle);
    return kv_check_handle(handle);
}
TQ_API int kvUninitCMS(void* handle) {
    HandleCall call(handle);
    return kv_check_handle(handle);
}
TQ_API int kvApplyPCS(void* handle, void*) {
    HandleCall call(handle);
    return kv_check_handle(handle);
}

// Gives 1 for a current frame with no lost packets and 0 for lost packets or no frame. Handle and
// context errors come back through the same int, so a nonzero result alone does not mean a good
// buffer.
TQ_API int kvIsBufferOK(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    const tFLW* frame = a.local().current_frame;
    if (!frame) return 0;
    if (frame->lostPackets == 0) {
        TQ_LOG(2, "kvIsBufferOK\n");
        return 1;
    }
    TQ_LOG(3, "kvIsBufferOK : packets lost %d !!!\n", static_cast<int>(frame->lostPackets));
    return 0;
}

// The buffer must come from the malloc family, as it goes to free. Clearing the caller's pointer
// makes a second call with the same variable a harmless success.
TQ_API int kvFreeBitmap(void*, void** buffer) {
    if (!buffer) return KV_ERR_INVALID_ARG;
    if (*buffer) {
        free(*buffer);
        *buffer = nullptr;
    }
    TQ_LOG(2, "GlobalFree in kvFreeBitmap\n");
    return KV_SUCCESS;
}

} // extern "C"
