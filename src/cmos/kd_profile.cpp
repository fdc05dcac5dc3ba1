// kd binary profile, factory information and user id. Not in this build yet: the writers and readers
// answer 12; the profile parse answers 0, so a camera is brought up with its defaults.
#include "cmos/kd.h"

int kd_CreateProfile(_DEVICE*, _CAMERA*, char*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_ParseProfileNFFS(_DEVICE*, char*) {
    return KV_SUCCESS;
}

int kd_GetFactoryInfo(_DEVICE*, char*, char*, char*, char*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_GetDeviceUserID(_DEVICE*, char*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_SetDeviceUserID(_DEVICE*, const char*) {
    return KV_ERR_NOT_SUPPORTED;
}
