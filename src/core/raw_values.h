// What a raw-data snapshot keeps of a camera context.
#pragma once

#include "core/camera.h"
#include "imaging/raw_snapshot.h"

// The camera's values a snapshot header holds, and the most samples its frames can hold.
raw::tCameraValues snapshot_values(const _CAMERA& camera);
