// The kl family table: the kb table with the in-camera cooler's operations and extension codes.
#include "ccd/families.h"
#include "ccd/kb.h"
#include "ccd/kl.h"
#include "core/context.h"

int kl_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    if (int rc = kb_InitFtbl(h, camera)) return rc;
    CameraFtbl& t = *family_table(h);
    t.SetExtention = kl_SetExtention;
    t.GetExtention = kl_GetExtention;
    t.Cooler = kl_Cooler;
    t.GetTemperatureEx = kl_GetTemperatureEx;
    return 0;
}
