// The camera's own bad-pixel list as this process holds it: totals and texts in the shared camera context,
// records in this process's side record.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _CAMERA;
struct CameraLocal;
class KvAttach;

// The records a call works on: a caller's list, or the camera's own list (NULL, the record in the camera
// context, or this process's view of it), whose array belongs to this process alone.
struct tBadPixelRecords {
    BADPIXEL* records = nullptr; // null: no records
    uint32_t count = 0;          // records, the end record included
    bool own = false;            // the camera's own list
};
bool is_own_list(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list);
tBadPixelRecords bad_pixel_records(const _CAMERA* camera, const CameraLocal* local, const BADPIXELSTATISTICS* list);
// Makes the parsed or copied list the camera's own: its totals and texts into the camera context, its
// array into this process's side record (the old array is freed). `list` loses its array.
void install_own_list(_CAMERA* camera, CameraLocal* local, BADPIXELSTATISTICS* list);

// The correction that config.ini's "DoBPC" asks of every merged frame, with the camera's own list. A camera without
// a list has nothing to correct: its frames stay as they are, and one log line says so.
int correct_merged_frame(KvAttach& a);
