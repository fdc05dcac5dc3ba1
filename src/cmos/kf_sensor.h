// Binders of the USB 2.0 sensor drivers: fill the sensor operations of a device's transport context.
#pragma once

struct _DEVICE;

void KF_MT9P_InitFtbl(_DEVICE* h); // MT9P031 (KF9P)
void KF_MT9J_InitFtbl(_DEVICE* h); // MT9J003 (KF9J)
