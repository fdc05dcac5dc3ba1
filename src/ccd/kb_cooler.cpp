// kb cooling control. Stand-ins until cooling is built: the status thread polls the cooler, so it
// answers success; temperatures and cooling settings are not supported yet.
#include "ccd/kb.h"

int kb_Cooler(_DEVICE*, _CAMERA*) {
    return KV_SUCCESS;
}
int kb_SetCooling(_DEVICE*, int, float) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetTemperature(_DEVICE*, uint32_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetTemperatureEx(_DEVICE*, float*, float*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_CalibrateTemperature(_DEVICE*, float, float) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_CalibrateTemperature2P(_DEVICE*, float, float) {
    return KV_ERR_NOT_SUPPORTED;
}
