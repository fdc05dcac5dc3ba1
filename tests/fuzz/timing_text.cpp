// Fuzz target: a whole timing text parsed into a fresh kb camera context and completed; a text the bring-up's check
// accepts goes on to its first image: mode 0 requested and uploaded, the test pattern's fields of one frame merged,
// processed and cut into the mode's bitmap, which must be the mode's size.
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "ccd/kj.h"
#include "core/context.h"
#include "core/field_ring.h"
#include "records/packet_header.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/virtual_b274.h"
#include "tqcam/kv.h"

namespace {

constexpr uint64_t kMaxImageSamples = 1 << 22; // larger frames are checked, not taken: each input stays cheap
constexpr int kMaxImageFields = 8;

// The first image of mode 0 of a text the check accepted. Every step must succeed and the bitmap be the mode's.
void first_image(_DEVICE* h, _CAMERA* camera) {
    const KBMODE& m = camera->modes[0];
    if (uint64_t{m.dwCx} * m.dwCy > kMaxImageSamples || field_buffer_bytes(camera) > (kMaxImageSamples * 4)) return;
    CameraLocal* local = camera_local(h);
    if (!local) return;
    // A mode whose sequences the text lacks is refused at its request, as documented: no image to take.
    if (kb_SetMode(h, camera, 1000, 0, nullptr, 0, 0, 0, 0) != KV_SUCCESS) return;
    if (kb_LoadTG(h, camera) != KV_SUCCESS) abort();
    // The camera's frame path is this target's own for the call, put back after.
    static FLD* field = nullptr;
    static tFLW* frame = nullptr;
    static void* processed = nullptr;
    OwnFramePath own(local, frame, processed);
    IH header{};
    header.byFlags = static_cast<uint8_t>(12 | kIHFirstOfTransfer);
    bool complete = false;
    for (int i = 0; i < kMaxImageFields && !complete; ++i, ++header.iFrame) {
        if (kj_CheckFieldBuffer(camera, field, &header) != KV_SUCCESS) abort();
        kj_U12_16(camera, field, &header);
        if (kb_UpdateFrameBuffer(camera, local->current_frame, field) != KV_SUCCESS) abort();
        complete = kb_IsFrameComplete(h, camera) == 1;
    }
    if (!complete) abort(); // a frame whose fields never complete it
    if (kb_ProcessFrame(h, camera) != KV_SUCCESS) abort();
    KVGETBITMAP bitmap{};
    KVGETBITMAPOPT options{0, 0, 0, 1};
    if (kb_RetrieveBitmapAdv(h, camera, &bitmap, &options) != KV_SUCCESS || bitmap.dwWidth != m.dwCx ||
        bitmap.dwHeight != m.dwCy)
        abort();
    kvFreeBitmap(h, &bitmap.pData);
}

} // namespace

int fuzz_timing_text(const uint8_t* data, size_t size) {
    static PristineB274 cam([](_DEVICE* h, _CAMERA* camera) { kb_InitFtbl(h, camera); });
    if (!cam.camera) return 0;
    cam.reset();
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    _DEVICE* h = cam.b274.device();
    kbInitCCDparams(cam.camera);
    if (kb_ParseCCDparams(h, cam.camera, text.data()) != KV_SUCCESS) return 0;
    kb_CheckCCDparams(h, cam.camera, false);
    if (kb_CheckTimingText(cam.camera, text.c_str(), kKbTextRowBuffer, kKbCcdBounds) == KV_SUCCESS)
        first_image(h, cam.camera);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_timing_text)
