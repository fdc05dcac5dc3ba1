// kd frame assembly: the merges of fields into frames. Not in this build yet: each answers 12.
#include "cmos/kd.h"

int kd_UpdateFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_UpdateBayerFrameBuffer(_CAMERA*, tFLW*&, FLD*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_UpdateFrameBufferShading(_CAMERA*, tFLW*&, FLD*, int16_t*, int16_t*) {
    return KV_ERR_NOT_SUPPORTED;
}
