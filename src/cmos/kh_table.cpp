// The kh family table: the kf table with the kh frame merges (virtual USB 2.0 CMOS cameras).
#include "cmos/families.h"
#include "cmos/kf.h"
#include "core/context.h"
#include "tqcam/kv.h"

namespace {

// No sensor stands behind a kh camera to read out mirrored: the flips are codes it does not have, refused on a write
// and a read as on the other cameras that cannot flip, rather than taken and read back while the picture stays.
bool is_flip(uint32_t code) {
    return code == KV_EXT_FLIP_VERTICAL || code == KV_EXT_FLIP_HORIZONTAL;
}

int kh_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value) {
    return is_flip(code) ? KV_ERR_INVALID_ARG : kf_SetExtention(h, camera, code, value);
}

int kh_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value) {
    return is_flip(code) ? KV_ERR_INVALID_ARG : kf_GetExtention(h, camera, code, value);
}

} // namespace

int kh_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    kf_InitFtbl(h, camera);
    CameraFtbl* table = family_table(h);
    if (!table) return KV_ERR_NO_CONTEXT;
    table->UpdateFrameBuffer = kh_UpdateFrameBuffer;
    table->UpdateBayerFrameBuffer = kh_UpdateBayerFrameBuffer;
    table->SetExtention = kh_SetExtention;
    table->GetExtention = kh_GetExtention;
    return 0;
}
