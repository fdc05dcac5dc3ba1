// Table functions of the CMOS families.
#pragma once

struct _DEVICE;
struct _CAMERA;

int kf_InitFtbl(_DEVICE* h, _CAMERA* camera); // kb + kf (USB 2.0)
int kh_InitFtbl(_DEVICE* h, _CAMERA* camera); // kf + kh
int kd_InitFtbl(_DEVICE* h, _CAMERA* camera); // kh + kd (USB 3.0)
