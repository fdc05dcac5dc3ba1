// Fuzz target: a whole timing text parsed into a fresh kb camera context and completed.
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "core/context.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/virtual_b274.h"
#include "tqcam/kv.h"

namespace {

// One virtual camera for the whole run; its context is put back to the state after opening
// before every input, so each input meets a fresh context, and before the camera is closed.
struct Camera {
    Camera() {
        if (!b274.open()) return;
        camera = b274.device()->camera;
        kb_InitFtbl(b274.device(), camera);
        pristine.assign(reinterpret_cast<const uint8_t*>(camera),
                        reinterpret_cast<const uint8_t*>(camera) + sizeof(_CAMERA));
    }
    ~Camera() {
        if (camera) reset();
    }
    void reset() { memcpy(static_cast<void*>(camera), pristine.data(), pristine.size()); }
    VirtualB274 b274;
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> pristine;
};

} // namespace

int fuzz_timing_text(const uint8_t* data, size_t size) {
    static Camera cam;
    if (!cam.camera) return 0;
    cam.reset();
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    _DEVICE* h = cam.b274.device();
    kbInitCCDparams(cam.camera);
    if (kb_ParseCCDparams(h, cam.camera, text.data()) == KV_SUCCESS) kb_CheckCCDparams(h, cam.camera, false);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_timing_text)
