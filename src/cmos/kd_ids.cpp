// kd factory information and user id. Not in this build yet: each answers 12.
#include "cmos/kd.h"

int kd_GetFactoryInfo(_DEVICE*, char*, char*, char*, char*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_GetDeviceUserID(_DEVICE*, char*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_SetDeviceUserID(_DEVICE*, const char*) {
    return KV_ERR_NOT_SUPPORTED;
}
