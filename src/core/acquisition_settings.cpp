// The acquisition settings of the tq block that the sensor layer reads.
#include "core/acquisition_settings.h"

#include "core/tq_device_setup.h"

AcquisitionSettings acquisition_settings(const _CAMERA* camera) {
    const TQ_DEVICE_SETUP& s = tq_device_setup(camera);
    return {s.dwTriggerSelector, s.dwAcqTimingMode, s.dwFrameBurstCount};
}
