// The kf family's own fields of the camera context, kept in the context's familyB region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/camera.h"

struct KfContext {
    // Sensor read-out flips (extension codes 1013 and 1014): the drivers add them to the read mode.
    uint32_t bFlip1013;
    uint32_t bFlip1014;
    // The read-out mirror the sensor was last programmed with, wMirrorLines | wMirrorColumns << 16 (KfMirror),
    // stored and read whole: the stream start writes the read mode again from it.
    uint32_t dwMirrorInForce;
};

static_assert(sizeof(KfContext) <= sizeof(_CAMERA::familyB), "kf fields fit their region");
static_assert(alignof(KfContext) <= 4 && offsetof(_CAMERA, familyB) % alignof(KfContext) == 0);

// The region is zero in a new context, so every field starts at 0.
inline KfContext& kf_context(_CAMERA* camera) {
    return *std::launder(reinterpret_cast<KfContext*>(camera->familyB));
}
inline const KfContext& kf_context(const _CAMERA* camera) {
    return *std::launder(reinterpret_cast<const KfContext*>(camera->familyB));
}
