// kvEvaluateCorrectionPixels: the correction pixels of a bad-pixel list chosen for the camera's current mode.
#include "core/bad_pixel_list.h"
#include "core/context.h"
#include "imaging/bad_pixels.h"
#include "platform/platform.h"

namespace {

// The record of the current mode in the mode table; with the alternate bank on, the bank's records start
// at the bank start index. Null when the index is outside the table.
const KBMODE* current_mode_record(const _CAMERA* camera, uint32_t mode) {
    int64_t index = mode;
    if (alt_mode_bank(camera)) index -= camera->iModeBankStart;
    if (index < 0 || index >= kModeRecords) return nullptr;
    return &camera->modes[index];
}

bool holds_pixels(const tBadPixelRecords& r) {
    for (uint32_t i = 0; i < r.count; ++i)
        if (!(r.records[i].kind & BP_END)) return true;
    return false;
}

} // namespace

extern "C" TQ_API int kvEvaluateCorrectionPixels(void* handle, BADPIXELSTATISTICS* list, int colour) {
    HandleCall call(handle);
    // One hold from the mode read to the records written: two evaluations, or a mode change between the read and
    // the writes, would otherwise choose pixels for two modes into the same records.
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    SETMODE request{};
    request.wVersion = 3;
    request.wSize = sizeof request;
    if (int rc = kvGetModeEx(handle, &request)) return rc;
    const uint32_t mode = request.dwMode;
    KVMODE descriptor{};
    if (int rc = kvGetModeDescriptor(handle, mode, &descriptor)) return rc;
    uint32_t skip_x = 0, skip_y = 0;
    int skipping = 0;
    if (int rc = kvGetModeSkipping(handle, mode, &skip_x, &skip_y, &skipping)) return rc;
    int64_t step = skipping ? skip_x : descriptor.dwBinX;
    if (step == 0) {
        // Mode values come from timing texts, which may be outside input.
        TQ_LOG(3, "kvEvaluateCorrectionPixels: mode %u has a step of 0, taken as 1\n", mode);
        step = 1;
    }

    const CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    const tBadPixelRecords r = bad_pixel_records(camera.get(), local, list);
    // Lists of columns or clusters only are evaluated too, not just those that announce points.
    if (!holds_pixels(r)) return KV_SUCCESS;
    const KBMODE* record = current_mode_record(camera.get(), mode);
    if (!record) {
        TQ_LOG(4, "kvEvaluateCorrectionPixels: mode %u has no record in the mode table\n", mode);
        for (uint32_t i = 0; i < r.count; ++i)
            r.records[i].n = 0;
        return KV_ERR_INVALID_ARG;
    }

    // Active-area lists count from the sensor's first pixel, the others from the image origin.
    const int64_t ox = camera->bActiveArea ? 0 : camera->Horigin;
    const int64_t oy = camera->bActiveArea ? 0 : camera->Vorigin;
    return choose_correction_pixels(r.records, r.count, record->Htotal, record->Vtotal, ox, oy, step, colour != 0,
                                    mode);
}
