// SAL mode application: new modes, exposure, gain and window pushed to the sensor. Not in this build
// yet: every operation answers 12 (not supported) and changes nothing.
#include "sal/sal.h"
#include "tqcam/kv.h"

int SAL_KD_TQCAM_SetMode2Device(_DEVICE*, _CAMERA*, tXMODE*) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetMode(_DEVICE*, _CAMERA*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetExposure(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetOffsetX(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetOffsetY(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetWidth(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetHeight(_DEVICE*, _CAMERA*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int SAL_KD_TQCAM_SetGain(_DEVICE*, _CAMERA*, float) {
    return KV_ERR_NOT_SUPPORTED;
}
