// The kf bus-speed test thread. Not in this build yet: it answers 12.
#include "cmos/kf.h"

uint32_t kf_BusSpeedThread(void*) {
    return KV_ERR_NOT_SUPPORTED;
}
