// The camera's own bad-pixel list: totals and texts in the shared camera context, records in this process's
// side record; and the calls that set, get and release a list.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/bad_pixel_list.h"
#include "core/context.h"
#include "imaging/bad_pixels.h"
#include "platform/platform.h"

bool is_own_list(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list) {
    return !list || list == &camera->badPixels || (local && list == &local->bad_pixel_view);
}

tBadPixelRecords bad_pixel_records(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list) {
    tBadPixelRecords r;
    if (is_own_list(camera, local, list)) {
        // The pointer slot in the camera context is never read: another process may have written it.
        r.own = true;
        r.records = local ? local->bad_pixels : nullptr;
        r.count = r.records ? local->bad_pixel_count : 0;
        return r;
    }
    r.records = list->records;
    r.count = r.records ? list->record_count : 0;
    // A copy of this process's view still points at the camera's array: never walk past its end.
    if (local && r.records && r.records == local->bad_pixels) {
        r.own = true;
        r.count = std::min(r.count, local->bad_pixel_count);
    }
    return r;
}

namespace {

// The view kvGetBadPixelsList hands out: the shared totals with this process's records.
void refresh_view(const _CAMERA* camera, CameraLocal* local) {
    local->bad_pixel_view = camera->badPixels;
    local->bad_pixel_view.records = local->bad_pixels;
    local->bad_pixel_view.record_count = local->bad_pixels ? local->bad_pixel_count : 0;
}

// Makes `records` the camera's array and answers the one it replaces. Callers hold the state lock; the array also
// changes under the bindings lock, under which alone a release on a handle without a context looks at it
// (camera_keeps_bad_pixels).
BADPIXEL* swap_own_records(CameraLocal* local, BADPIXEL* records, uint32_t count) {
    auto bindings = lock_camera_bindings();
    BADPIXEL* old = local->bad_pixels;
    local->bad_pixels = records;
    local->bad_pixel_count = records ? count : 0;
    return old;
}

void drop_own_records(CameraLocal* local) {
    free(swap_own_records(local, nullptr, 0));
}

} // namespace

void install_own_list(_CAMERA* camera, CameraLocal* local, BADPIXELSTATISTICS* list) {
    free(swap_own_records(local, list->records, list->record_count));
    camera->badPixels = *list;
    camera->badPixels.records = nullptr; // the array is this process's alone
    list->records = nullptr;
    refresh_view(camera, local);
}

extern "C" {

TQ_API int kvSetBadPixelsList(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    if (!local) return KV_ERR_NO_CONTEXT;
    if (list && is_own_list(camera.get(), local, list)) {
        refresh_view(camera.get(), local); // the camera's list given back to it
        return KV_SUCCESS;
    }
    BADPIXELSTATISTICS next{};
    const tBadPixelRecords from = list ? bad_pixel_records(camera.get(), local, list) : tBadPixelRecords{};
    if (from.records && from.count > 0) {
        if (from.count > kMaxBadPixelRecords) {
            TQ_LOG(4, "kvSetBadPixelsList: %u records refused, at most %u\n", from.count, kMaxBadPixelRecords);
            return KV_ERR_INVALID_ARG;
        }
        // The copy is made before the old array goes, so a list built on the camera's records copies safely.
        auto* copy = static_cast<BADPIXEL*>(malloc(size_t{from.count} * sizeof(BADPIXEL)));
        if (!copy) return KV_ERR_NO_MEMORY;
        memcpy(copy, from.records, size_t{from.count} * sizeof(BADPIXEL));
        next = *list;
        next.records = copy;
        next.record_count = from.count;
    }
    install_own_list(camera.get(), local, &next);
    return KV_SUCCESS;
}

TQ_API int kvGetBadPixelsList(void* handle, BADPIXELSTATISTICS** list) {
    HandleCall call(handle);
    if (!list) return KV_ERR_INVALID_ARG;
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    if (!local) return KV_ERR_NO_CONTEXT;
    refresh_view(camera.get(), local);
    *list = &local->bad_pixel_view;
    return KV_SUCCESS;
}

TQ_API int kvReleaseBadPixelsList(void* handle, BADPIXELSTATISTICS* list) {
    HandleCall call(handle);
    ContextGuard camera(handle, 1);
    if (!camera) {
        // A list the caller parsed before its handle closed (or another thread closed it) is the caller's memory:
        // it goes all the same, unless it is a camera's own list or its records are an array a camera of this process
        // still keeps.
        if (list && !camera_keeps_bad_pixels(list)) {
            free(list->records);
            list->records = nullptr;
        }
        return KV_ERR_NO_CONTEXT;
    }
    CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    if (!local) return KV_ERR_NO_CONTEXT;
    if (bad_pixel_records(camera.get(), local, list).own) {
        drop_own_records(local);
        if (list && list != &camera->badPixels) list->records = nullptr;
        refresh_view(camera.get(), local);
        return KV_SUCCESS;
    }
    free(list->records);
    list->records = nullptr;
    return KV_SUCCESS;
}

} // extern "C"
