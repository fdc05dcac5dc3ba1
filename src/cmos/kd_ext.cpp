// kd extension codes. Not in this build yet: each answers 12 (not supported).
#include "cmos/kd.h"

int kd_SetExtention(_DEVICE*, _CAMERA*, uint32_t, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_GetExtention(_DEVICE*, _CAMERA*, uint32_t, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_SetExtentionDouble(_DEVICE*, _CAMERA*, uint32_t, double) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_GetExtentionDouble(_DEVICE*, _CAMERA*, uint32_t, double*) {
    return KV_ERR_NOT_SUPPORTED;
}
