// The kh family table: the kf table with the kh frame merges (virtual USB 2.0 CMOS cameras).
#include "cmos/families.h"
#include "cmos/kf.h"
#include "core/context.h"

int kh_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    kf_InitFtbl(h, camera);
    CameraFtbl* table = family_table(h);
    if (!table) return KV_ERR_NO_CONTEXT;
    table->UpdateFrameBuffer = kh_UpdateFrameBuffer;
    table->UpdateBayerFrameBuffer = kh_UpdateBayerFrameBuffer;
    return 0;
}
