// Fuzz target: a bad-pixel list parsed on a camera with a small mode table, its correction pixels
// evaluated for the current mode and one correction pass run on a frame.
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "fuzz/fuzz_target.h"
#include "records/frame.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kPitch = 256; // bytes: 128 pixels a line
constexpr uint32_t kLines = 64;

// Only entries 0 and 1 of the mode table are filled in, so higher numbers are refused. The copy
// takes the first sizeof(KVMODE) bytes of the entry and relies on that part having the same
// layout.
int get_mode_descriptor(_DEVICE*, _CAMERA* camera, uint32_t mode, KVMODE* descriptor) {
    if (mode >= 2) return KV_ERR_INVALID_ARG;
    memcpy(descriptor, &camera->modes[mode], sizeof *descriptor);
    return KV_SUCCESS;
}

int get_mode_skipping(_DEVICE*, _CAMERA* camera, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* skipping) {
    if (mode >= 2) return KV_ERR_INVALID_ARG;
    *skip_x = camera->modes[mode].dwSkpX;
    *skip_y = camera->modes[mode].dwSkpY;
    // Callers may pass null here when they do not need this result.
    if (skipping) *skipping = 0;
    return KV_SUCCESS;
}

int get_mode_ex(_DEVICE*, _CAMERA*, SETMODE* request) {
    request->dwMode = 0;
    return KV_SUCCESS;
}

// A camera with two modes (unbinned and binned by 2) and a small frame to correct.
struct BplCamera {
    BplCamera() : pixels(size_t{kPitch} * kLines / 2) {
        // If this fails, camera stays null, and the fuzz target checks for that before using
        // anything else.
        if (kvInitialize("B274", 0x800080, &handle) != KV_SUCCESS) return;
        auto* h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        // Mode 0 is 128 by 64 with binning 1, and mode 1 is 64 by 32 with binning 2.
        for (uint32_t m = 0; m < 2; ++m) {
            KBMODE& r = camera->modes[m];
            r.dwCx = 128 >> m;
            r.dwCy = kLines >> m;
            r.dwFields = 1;
            r.dwBinX = r.dwBinY = r.HW_BinX = r.HW_BinY = 1u << m;
            r.dwSkpX = r.dwSkpY = 1;
            r.Htotal = 128;
            r.Vtotal = static_cast<int32_t>(kLines);
        }
        camera->Vfield = kLines;
        CameraFtbl* t = family_table(h);
        t->GetModeDescriptor = get_mode_descriptor;
        t->GetModeSkipping = get_mode_skipping;
        t->GetModeEx = get_mode_ex;
        // The frame points into pixels, and the camera is given the address of the frame, so this
        // object must stay where it was built.
        frame.data = pixels.data();
        frame.pitch = kPitch;
        frame.currentField = 0;
        frame.fields[0].mode.mode = camera->modes[0];
        frame.fields[0].mode.dwTotalLines = kLines;
        frame.fields[0].mode.dwOutWidth = 128;
        frame.fields[0].mode.dwOutLines = kLines;
        camera_local(h)->current_frame = &frame;
    }
    void* handle = KV_NO_DEVICE;
    _CAMERA* camera = nullptr;
    std::vector<uint16_t> pixels;
    tFLW frame{};
};

} // namespace

int fuzz_bad_pixel_list(const uint8_t* data, size_t size) {
    // Built on the first input and kept for later ones, because setting up a camera each time
    // would be slow. The frame is not reset between inputs.
    static BplCamera cam;
    if (!cam.camera) return 0;
    // The input has no terminator, and the copy supplies one. A zero byte inside the input ends
    // the text early.
    std::string text(reinterpret_cast<const char*>(data), size);
    for (int colour = 0; colour < 2; ++colour) {
        BADPIXELSTATISTICS list{};
        if (kvParseBadPixelsList(cam.handle, text.c_str(), &list, colour) == KV_SUCCESS) {
            // The pixels are evaluated for the current mode before the correction pass uses the
            // list.
            kvEvaluateCorrectionPixels(cam.handle, &list, colour);
            kb_CorrectBadPixels(cam.handle, &list);
        }
        // Runs after a failed parse too, so each pass gives its list back before the next starts
        // with an empty one.
        kvReleaseBadPixelsList(cam.handle, &list);
    }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_bad_pixel_list)
