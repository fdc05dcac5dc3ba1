// The kf packet stream: header check, descrambling and unpack, and the worker thread. Not in this build
// yet: each answers 12.
#include "cmos/kf.h"

int kf_U12_16(_CAMERA*, FLD*&, IH*) {
    return KV_ERR_NOT_SUPPORTED;
}
uint32_t kf_WorkerThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}
