// kf device services: LED, trigger, readiness, resets, extension codes, temperature, factory information,
// register reads, GPIO and the EEPROM bad-pixel list reader. Not in this build yet: each answers 12.
#include "cmos/kf.h"

int kf_SetLED(_DEVICE*, _CAMERA*, uint32_t, LED) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_PingTrigger(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_ResetCamera(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_SetExtention(_DEVICE*, _CAMERA*, uint32_t, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_GetExtention(_DEVICE*, _CAMERA*, uint32_t, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_GetExtentionDouble(_DEVICE*, _CAMERA*, uint32_t, double*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_IsReady(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_GetTemperatureEx(_DEVICE*, float*, float*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_ParseBadPixelsListNFFS(_DEVICE*, _CAMERA*, char*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_CreateBadPixelsList(_CAMERA*, char*, char*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_GetFactoryInfo(_DEVICE*, char*, char*, char*, char*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_ReadReg(_DEVICE*, _CAMERA*, uint32_t, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_SetGPIO(_DEVICE*, _CAMERA*, uint32_t, GPIO) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_GetGPIO(_DEVICE*, _CAMERA*, uint32_t, uint32_t*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
