// kvParseBadPixelsList: a list text read for the camera, made its own list or handed to the caller.
#include <cstdlib>

#include "core/bad_pixel_list.h"
#include "core/context.h"
#include "imaging/bad_pixels.h"

namespace {

// Rows of a bad column: for the kv family a frame's recorded lines, for the others the tallest field.
int64_t column_height(const _CAMERA* camera) {
    if (camera->iModelFamily == kFamilyKV) return int64_t{camera->Vrecord} * camera->Fields;
    return camera->Vfield;
}

} // namespace

extern "C" TQ_API int kvParseBadPixelsList(void* handle, const char* text, BADPIXELSTATISTICS* list, int colour) {
    HandleCall call(handle);
    if (!text || !list) return KV_ERR_INVALID_ARG;
    int rc;
    {
        ContextGuard camera(handle, 1);
        if (!camera) return KV_ERR_NO_CONTEXT;
        CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
        if (!local) return KV_ERR_NO_CONTEXT;
        camera->bActiveArea = 0;
        BADPIXELSTATISTICS parsed{};
        parsed.colour = colour ? 1 : 0;
        tBplCamera c;
        c.x_offset = camera->BPL_Xoff;
        c.y_offset = camera->BPL_Yoff;
        c.column_height = column_height(camera.get());
        rc = parse_bad_pixel_text(text, c, &parsed);
        if (c.active_area) camera->bActiveArea = 1;
        if (c.do_bpc_read) camera->bDoBPC = c.do_bpc;
        if (rc != KV_SUCCESS) {
            free(parsed.records);
            parsed = BADPIXELSTATISTICS{};
            parsed.colour = colour ? 1 : 0;
        }
        if (is_own_list(camera.get(), local, list))
            install_own_list(camera.get(), local, &parsed);
        else
            *list = parsed;
    }
    if (rc != KV_SUCCESS) return rc;
    return kvEvaluateCorrectionPixels(handle, list, colour);
}
