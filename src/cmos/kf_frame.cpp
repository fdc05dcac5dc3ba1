// The kf and kh frame merges. Not in this build yet: each answers 12.
#include "cmos/kf.h"

int kf_UpdateFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_UpdateBayerFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kf_UpdateFrameBufferShading(_CAMERA*, tFLW*&, FLD*, int16_t*, int16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kh_UpdateFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kh_UpdateBayerFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}
