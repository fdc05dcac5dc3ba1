// The nb driver's table: the kl table with nb's TG upload, hardware initialisation and mode requests.
#include "ccd/families.h"
#include "ccd2/families.h"
#include "ccd2/nb.h"
#include "core/context.h"

int nb_InitFtbl(_DEVICE* h, _CAMERA* camera) {
    if (int rc = kl_InitFtbl(h, camera)) return rc;
    CameraFtbl& t = *family_table(h);
    t.LoadTG = nb_LoadTG;
    t.InitHardware = nb_InitHardware;
    t.SetMode = nb_SetMode;
    return 0;
}
