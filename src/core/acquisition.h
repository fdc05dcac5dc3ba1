// Acquisition and camera status thread control, as the open and close paths use them.
#pragma once

struct _DEVICE;

// Stops a running acquisition of the handle's camera; answers the worker's last status.
int StopAcquisitionForClose(_DEVICE* h);
// Starts (start non-zero) or stops the camera status thread of the handle's camera.
int StartCameraStatus(_DEVICE* h, int start);
