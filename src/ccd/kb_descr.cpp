// Mode descriptors of the kb family: KVMODE, KVMODEX and the skipping of a mode.
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/field_ring.h"

namespace {

constexpr uint32_t kRdoCompanion = 0x20;
constexpr uint32_t kModeWaitMs = 5000;

// The record that answers for a listed mode: its alternate while the alternate-mode switch is on.
// Null when the mode is not listed or its alternate lies beyond the table.
const KBMODE* listed_mode(const _CAMERA* camera, uint32_t mode) {
    const int32_t count = camera->ModeCnt < 0 ? 0 : (camera->ModeCnt > kModeRecords ? kModeRecords : camera->ModeCnt);
    if (mode >= static_cast<uint32_t>(count)) return nullptr;
    const KBMODE* r = &camera->modes[mode];
    if ((r->dwRDO & kRdoCompanion) && alt_mode_bank(camera)) {
        const uint32_t alternate = mode + static_cast<uint32_t>(count);
        if (alternate >= static_cast<uint32_t>(kModeRecords)) return nullptr;
        r = &camera->modes[alternate];
    }
    return r;
}

} // namespace

int kb_GetModeDescriptor(_DEVICE*, _CAMERA* camera, uint32_t mode, KVMODE* descriptor) {
    const KBMODE* r = listed_mode(camera, mode);
    if (!r || !descriptor) return KV_ERR_INVALID_ARG;
    static_assert(sizeof(KVMODE) == 7 * sizeof(uint32_t));
    memcpy(descriptor, r, sizeof(KVMODE));
    return KV_SUCCESS;
}

int kb_GetModeDescriptorEx(_DEVICE*, _CAMERA* camera, uint32_t mode, KVMODEX* descriptor) {
    const KBMODE* r = listed_mode(camera, mode);
    if (!r || !descriptor) return KV_ERR_INVALID_ARG;
    memcpy(descriptor, r, sizeof(KVMODEX));
    return KV_SUCCESS;
}

// The mode the current frame was taken with; before the first frame, the selected mode's own record.
int kb_GetCurrentModeDescriptorEx(_DEVICE* h, _CAMERA* camera, KVMODEX* descriptor) {
    if (!descriptor) return KV_ERR_INVALID_ARG;
    {
        // The worker releases the frame record under the context lock when it ends.
        ContextGuard context(h, 1);
        const tFLW* frame = context ? frame_of(h) : nullptr;
        if (const FLD* f = frame ? current_field(*frame) : nullptr) {
            memcpy(descriptor, &f->mode.mode, sizeof(KVMODEX));
            return KV_SUCCESS;
        }
    }
    uint32_t index;
    {
        ModeLock lock(h, camera, kModeWaitMs, "GetCurrentModeDescriptorEx dwLoadTGTimeout\r\n", 5);
        if (lock.status() == KV_ERR_TIMEOUT) return KV_ERR_TIMEOUT;
        index = camera->dwModeIndex;
    }
    memcpy(descriptor, &camera->modes[index < static_cast<uint32_t>(kModeRecords) ? index : 0], sizeof(KVMODEX));
    return KV_SUCCESS;
}

int kb_GetModeSkipping(_DEVICE*, _CAMERA* camera, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* differs) {
    const KBMODE* r = listed_mode(camera, mode);
    if (!r) return KV_ERR_INVALID_ARG;
    uint32_t x = r->dwSkpX, y = r->dwSkpY;
    if (x == 0 || y == 0) x = y = 1;
    if (skip_x) *skip_x = x;
    if (skip_y) *skip_y = y;
    // Only the vertical comparison is reported.
    if (differs) *differs = (r->dwSkpY != 0 && r->dwSkpY != r->dwBinY) ? 1 : 0;
    return KV_SUCCESS;
}
