// The camera status thread: every 100 ms it checks that the camera is attached and runs the
// family's LoadTG and Cooler operations on a handle of its own.
#pragma once

struct _DEVICE;

// Starts the thread for the handle's camera unless this process runs one: 0 once it runs, its
// exit code when it ended before, 15 when it cannot be created, 52 in a process that does not own
// the camera (the owner's thread serves it). It waits on the camera's wake event (CameraLocal).
int camera_status_start(_DEVICE* h);
// Stops the thread this process recorded for the camera, if any; 0. Called on the thread itself
// (its own close), it lets the thread go instead of waiting for it. Starts and stops take turns under the
// camera's acquisition mutex, with the caller's hold of the state lock let go.
int camera_status_stop(_DEVICE* h);
// Whether this process recorded a status thread for the handle's camera.
bool camera_status_recorded(const _DEVICE* h);
