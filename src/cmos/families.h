// Table functions of the CMOS families.
#pragma once

#include "tqcam/tq_export.h"

struct _DEVICE;
struct _CAMERA;

int kf_InitFtbl(_DEVICE* h, _CAMERA* camera); // kb + kf (USB 2.0)
int kh_InitFtbl(_DEVICE* h, _CAMERA* camera); // kf + kh
int kd_InitFtbl(_DEVICE* h, _CAMERA* camera); // kh + kd (USB 3.0)

// The kf and kh cameras' EEPROM bad-pixel list (exported writer; the caller holds the camera context) and the
// points it can hold.
extern "C" TQ_API int kf_SaveBadPixelsList(_DEVICE* h, _CAMERA* camera);
int kf_GetMaxBPLSize(_DEVICE* h);
