// The kb packet stream: the checks that start a field from the packet header IH (records/packet_header.h).
#pragma once

#include <cstdint>

#include "core/field_ring.h"
#include "records/frame.h"
#include "records/packet_header.h"

struct _CAMERA;

// The header check: bits per pixel not 0, a frame number that is not negative, a mode slot whose ring entry
// is in use, and a first output byte inside the largest field (64-bit arithmetic).
bool kb_IsNormalPH(const _CAMERA* camera, const IH* header);
// Starts a field in a ring slot from its first packet: the buffer (made or enlarged), the mode copy of the
// packet's slot, timestamp, frame number, flags. 0, or 15 when the buffer cannot be had (the slot is empty).
int kb_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* first);
