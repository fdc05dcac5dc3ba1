// kd streaming: worker, bus-speed measurement, dark-side information and packet unpacking. Not in this
// build yet: each answers 12 (not supported).
#include "cmos/kd.h"

uint32_t kd_WorkerThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}

uint32_t kd_BusSpeedThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_DarkSideInfo(_DEVICE*, _CAMERA*, tFLW*) {
    return KV_ERR_NOT_SUPPORTED;
}

int kd_U12_16(_CAMERA*, FLD*&, IH*) {
    return KV_ERR_NOT_SUPPORTED;
}
