// Whether a caller's shading planes reach over every line a merge corrects with them.
#pragma once

#include <cstdint>

#include "records/frame.h"
#include "tqcam/kv.h"

// Bytes per line of a kb-layout frame record: a line of `htotal` 16-bit samples rounded up to 128 bytes.
uint64_t frame_line_pitch(int64_t htotal);

// True when the record's planes hold at least `lines` lines of `pitch_pixels` entries, so that a merge that
// indexes them by the frame's own pitch reads only inside them; otherwise false with a log line naming `caller`.
bool shading_covers(const KVSHADING& record, uint64_t pitch_pixels, uint64_t lines, const char* caller);

// The same for the kb-layout frame a field is merged into: the pitch of its mode's line and its readout's lines.
bool shading_covers_field(const KVSHADING& record, const FLD& field, const char* caller);
