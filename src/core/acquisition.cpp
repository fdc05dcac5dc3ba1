// Acquisition and status-thread control used by open and close. No worker or status thread is
// started in this build yet, so the flags that guard these calls stay 0 and there is nothing to stop.
#include "core/acquisition.h"

#include "tqcam/kv.h"

int StopAcquisitionForClose(_DEVICE*) {
    return KV_SUCCESS;
}

int StartCameraStatus(_DEVICE*, int) {
    return KV_SUCCESS;
}
