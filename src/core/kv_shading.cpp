// kvInitializeShading and kvCalculateShading: shading planes for a camera's live frames.
#include <algorithm>
#include <cstdint>

#include "core/catalogue.h"
#include "core/dispatch.h"
#include "imaging/shading_planes.h"

namespace {

// A live kv call's steps before its work: handle and access checks, argument checks, then the context without its
// lock.
template <typename Check, typename Work> int with_camera(void* handle, Check arguments_ok, Work work) {
    if (int rc = kv_check_handle(handle)) return rc;
    if (!arguments_ok()) return KV_ERR_INVALID_ARG;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    return work(*a.cam());
}

} // namespace

extern "C" {

TQ_API int kvInitializeShading(void* handle, KVSHADING* shading, uint32_t width, uint32_t lines, int32_t offset,
                               int32_t gain) {
    HandleCall call(handle);
    const auto arguments_ok = [&] { return shading != nullptr; };
    return with_camera(handle, arguments_ok, [&](_CAMERA&) {
        if (int rc = allocate_shading_planes(*shading, width, lines)) return rc;
        fill_shading_planes(*shading, uint64_t{width} * lines, static_cast<int16_t>(offset),
                            static_cast<int16_t>(gain));
        return KV_SUCCESS;
    });
}

TQ_API int kvCalculateShading(void* handle, KVSHADING* shading, uint32_t width, uint32_t lines, const uint16_t* dark,
                              const uint16_t* flat) {
    HandleCall call(handle);
    const auto arguments_ok = [&] { return shading && shading_frames_ok(width, lines, dark, flat); };
    return with_camera(handle, arguments_ok, [&](_CAMERA& camera) {
        tShadingPass pass{kLiveGainBits, true, 0};
        // A model's dark and black columns at the start of each half line may be left uncorrected.
        if (model_has(camera.dwModelCode, kShadingKeepsDarkColumns)) {
            const int64_t border = (static_cast<int64_t>(camera.Hdummy) + camera.HblackRight) / 2;
            pass.unityBorder = static_cast<uint32_t>(std::clamp<int64_t>(border, 0, UINT32_MAX));
        }
        return calculate_shading(*shading, width, lines, dark, flat, pass);
    });
}

} // extern "C"
