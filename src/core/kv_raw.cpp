// kvRetrieveRaw and kvReleaseRaw: a raw-data snapshot of the camera's current frame, and its release.
#include <algorithm>
#include <cstdlib>

#include "core/dispatch.h"
#include "core/frame_processing.h"
#include "core/raw_values.h"
#include "imaging/raw_snapshot.h"
#include "platform/platform.h"

namespace {

// Takes a snapshot of the current frame once its merge has been waited for. The camera settings
// and an upper bound on the sample count are gathered into one value struct, which goes to
// raw::take_snapshot with the frame pointer. Negative dimensions count as zero, so they cannot
// turn into huge unsigned factors in that bound.
uint32_t non_negative(int32_t v) {
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

// The largest snapshot a camera's frames can give, in samples.
uint64_t bound_samples(const _CAMERA& c) {
    // Widening the first factor makes the whole product 64-bit.
    if (c.iModelFamily == kFamilyKV)
        return uint64_t{non_negative(c.Htotal)} * non_negative(c.Fields) * non_negative(c.Vtotal);
    const KBMODE* tallest = nullptr;
    // Clamping the count keeps the scan inside the mode array; on equal heights the first mode
    // stays.
    for (int i = 0; i < std::clamp(c.ModeCnt, 0, kModeRecords); ++i)
        if (!tallest || c.modes[i].Vtotal > tallest->Vtotal) tallest = &c.modes[i];
    uint64_t samples = 0;
    if (tallest) {
        // Two bytes a sample, rounded up to a multiple of 128: Htotal 1000 gives 2000, then 2048
        // bytes, or 1024 samples a line.
        const uint64_t line_bytes = (uint64_t{non_negative(tallest->Htotal)} * 2 + 127) & ~uint64_t{127};
        samples = uint64_t{non_negative(tallest->Vtotal)} * line_bytes / 2;
    }
    const uint64_t buffers = uint64_t{non_negative(c.Htotal)} * non_negative(c.Fields) * non_negative(c.Vfield);
    // With no modes, samples is 0 and the buffer product alone sets the bound.
    return std::max(samples, buffers);
}

int kbRetrieveRaw(void* handle, _CAMERA* camera, void** snapshot, uint32_t* size) {
    if (!camera || !size) return KV_ERR_INVALID_ARG;
    const CameraLocal* local = camera_local(static_cast<_DEVICE*>(handle));
    return raw::take_snapshot(snapshot_values(*camera), local ? local->current_frame : nullptr, snapshot, size);
}

// Releases with free, so a snapshot may be passed in only once.
int kbReleaseRaw(void* snapshot) {
    if (!snapshot) return KV_ERR_NO_FRAME;
    free(snapshot);
    return KV_SUCCESS;
}

} // namespace

raw::tCameraValues snapshot_values(const _CAMERA& c) {
    raw::tCameraValues v{};
    v.family = c.iModelFamily;
    v.Horigin = c.Horigin;
    v.Vorigin = c.Vorigin;
    v.Hdummy = c.Hdummy;
    v.HblackRight = c.HblackRight;
    v.Fields = c.Fields;
    v.filter = c.filter;
    v.ceBlack = c.ceBlack;
    v.ceWhite = c.ceWhite;
    v.maxSamples = bound_samples(c);
    return v;
}

extern "C" {

TQ_API int kvRetrieveRaw(void* handle, void** snapshot, uint32_t* size) {
    HandleCall call(handle);
    if (!size) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    wait_frame_merged(a.dev()); // the snapshot copies the frame's samples
    if (a.cam()->iModelFamily != kFamilyKV) return kbRetrieveRaw(handle, a.cam(), snapshot, size);
    return raw::take_snapshot(snapshot_values(*a.cam()), a.local().current_frame, snapshot, size);
}

TQ_API int kvReleaseRaw(void* snapshot) {
    return kbReleaseRaw(snapshot);
}

} // extern "C"
