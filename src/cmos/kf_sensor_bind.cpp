// Binders of the USB 2.0 sensor drivers. The MT9P031 and MT9J003 drivers are not in this build
// yet, so the sensor operations stay empty and the transports skip them.
#include "cmos/kf_sensor.h"

void KF_MT9P_InitFtbl(_DEVICE*) {}
void KF_MT9J_InitFtbl(_DEVICE*) {}
