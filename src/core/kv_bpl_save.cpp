// kvSaveBadPixelsList: the camera's own bad-pixel list written back through the family's save operation.
#include "core/dispatch.h"
#include "tqcam/kv.h"

extern "C" TQ_API int kvSaveBadPixelsList(void* handle) {
    HandleCall call(handle);
    // A restricted process never writes the camera.
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return call_entry(a.table().SaveBadPixelsList, a.dev(), a.cam());
}
