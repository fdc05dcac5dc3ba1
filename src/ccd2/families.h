// Table functions of the second-generation CCD drivers, and the kg handler set the catalogue hands to the sensor
// layer.
#pragma once

struct _DEVICE;
struct _CAMERA;
struct SAL_Handlers;

int nb_InitFtbl(_DEVICE* h, _CAMERA* camera); // kl + nb timing
int kg_InitFtbl(_DEVICE* h, _CAMERA* camera); // nb + kg link stream, kd services
// The kg CCD timing code's handlers of the sensor layer's sensor type 5 (slots 0 to 7 and 9 to 22).
void SAL_Fill_Handlers_KG(SAL_Handlers* handlers);
