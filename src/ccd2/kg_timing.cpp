// kg timing description: the reset, the reading and the geometry check on the kg work areas (nb's reader
// with the kg link bandwidth and the per-mode reductions), and the named-sequence lookups.
#include <algorithm>

#include "ccd2/kg.h"
#include "core/camera.h"

int kg_InitCCDparams(_DEVICE* h, _CAMERA* camera) {
    // The link bandwidth (iBusSpeed) is the hardware initialisation's and stays as it is.
    return nb_InitCCDparams(h, camera);
}

int kg_ParseCCDparams(_DEVICE* h, _CAMERA* camera, const char* text) {
    const int rc = nb_ParseCCDparams(h, camera, text);
    if (rc != KV_SUCCESS) return rc;
    const int32_t speed = nb_state(camera)->dwBusSpeed;
    if (speed > 0) camera->iBusSpeed = speed;
    return KV_SUCCESS;
}

int kg_CheckCCDparams(_DEVICE*, _CAMERA* camera) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    nb_CheckModes(camera, false);
    const int count = std::clamp(camera->ModeCnt, 0, kModeRecords);
    for (int i = 0; i < count; ++i) {
        KBMODE& m = camera->modes[i];
        m.effSkpX = std::max(m.dwSkpX, m.dwBinX);
        m.effSkpY = std::max(m.dwSkpY, m.dwBinY);
    }
    return KV_SUCCESS;
}

int getTWORK_Number(const tkgTWORK* work, const char* name) {
    return work ? work->getTS(name) : -1;
}

double getTWORK_Time(const tkgTWORK* work, const char* name) {
    return work ? work->getT(name, work->tgFreq) : 1.0;
}
