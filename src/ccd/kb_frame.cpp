// kb frame assembly. Stand-ins until the frame path is built: no frame is merged.
#include "ccd/kb.h"

int kb_UpdateFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_UpdateBayerFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_UpdateFrameBufferShading(_CAMERA*, tFLW*&, FLD*, int16_t*, int16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
// An answer, not a status: no frame is ever complete.
int kb_IsFrameComplete(_DEVICE*, _CAMERA*) {
    return 0;
}
int kb_GetFieldInfo(_DEVICE*, _CAMERA*, FIELDINFO*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetRawPixel(_DEVICE*, _CAMERA*, uint32_t, uint32_t, uint16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetRawPixelEx(_DEVICE*, _CAMERA*, uint32_t, uint32_t, uint16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_GetMeans(_CAMERA*, uint32_t, uint32_t, uint32_t, uint32_t, float*) {
    return KV_ERR_NOT_SUPPORTED;
}
