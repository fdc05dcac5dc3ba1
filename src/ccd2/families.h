// Table functions of the second-generation CCD drivers.
#pragma once

struct _DEVICE;
struct _CAMERA;

int nb_InitFtbl(_DEVICE* h, _CAMERA* camera); // kl + nb timing
int kg_InitFtbl(_DEVICE* h, _CAMERA* camera); // nb + kg link stream, kd services
