// Fuzz target: a whole timing text parsed into a fresh kb camera context and completed.
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "core/context.h"
#include "fuzz/fuzz_target.h"
#include "tqcam/kv.h"

namespace {

// One virtual camera for the whole run; its context is put back to the state after opening
// before every input, so each input meets a fresh context.
struct Camera {
    Camera() {
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        camera = static_cast<_DEVICE*>(handle)->camera;
        kb_InitFtbl(static_cast<_DEVICE*>(handle), camera);
        pristine.assign(reinterpret_cast<const uint8_t*>(camera),
                        reinterpret_cast<const uint8_t*>(camera) + sizeof(_CAMERA));
    }
    void reset() { memcpy(static_cast<void*>(camera), pristine.data(), pristine.size()); }
    void* handle = KV_NO_DEVICE;
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> pristine;
};

} // namespace

int fuzz_timing_text(const uint8_t* data, size_t size) {
    static Camera cam;
    if (!cam.camera) return 0;
    cam.reset();
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    auto* h = static_cast<_DEVICE*>(cam.handle);
    kbInitCCDparams(cam.camera);
    if (kb_ParseCCDparams(h, cam.camera, text.data()) == KV_SUCCESS) kb_CheckCCDparams(h, cam.camera, false);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_timing_text)
