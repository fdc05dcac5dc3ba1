// The kj test-pattern source of the virtual cameras: a worker that paces ramp fields through the field ring
// in place of a packet stream.
#pragma once

#include <cstdint>

struct _DEVICE;
struct _CAMERA;
struct FLD;
struct IH;

int kj_InitFtbl(_DEVICE* h, _CAMERA* camera);
int kj_IsSetModeComplete(_DEVICE* h, _CAMERA* camera);
uint32_t kj_WorkerThread(void* device);
// Starts a field in a ring slot from the pattern header record: the buffer (made or enlarged; for model
// family 3 filled once when made), the mode copy, frame number and flags. 0; 15 when the buffer cannot be
// had; 9 when there is no request to take the field with (none pending and none applied yet).
int kj_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* header);
// Fills the field with the ramp that starts at the header's frame number; always 0.
int kj_U12_16(_CAMERA* camera, FLD*& field, IH* header);
// Pacing period of a field: whole milliseconds of the exposure, at least 10.
uint32_t kj_period_ms(double exposure_seconds);
