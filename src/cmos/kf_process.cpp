// kf_ProcessFrame: the current frame of a kf, kh or kd camera into its processed frame.
#include "cmos/kf_process.h"

#include "core/context.h"
#include "imaging/process_frame.h"

namespace {

constexpr uint32_t model(const char (&c)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(c[0])) | static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24;
}

constexpr uint32_t kLateFirstLine[] = {model("KH9V"), model("KH9P"), model("TLU3"), model("KD42"),
                                       model("KD26"), model("KD46"), model("KD2C"), model("KD4C")};

} // namespace

bool kf_starts_one_line_later(uint32_t model_code) {
    for (uint32_t m : kLateFirstLine)
        if (m == model_code) return true;
    return false;
}

int kf_process_frame(const _CAMERA& camera, const tFLW* frame, void*& processed) {
    if (!frame) return KV_ERR_NO_FRAME;
    if (camera.bLinearLayout) return KV_ERR_RAW_FRAME;
    return process_kb_layout(camera.filter, camera.ceBlack, camera.ceWhite, frame, processed,
                             kf_starts_one_line_later(camera.dwModelCode) ? 1 : 0);
}

int kf_ProcessFrame(_DEVICE* h, _CAMERA* camera) {
    CameraLocal* local = camera_local(h);
    if (!camera || !local) return KV_ERR_NO_CONTEXT;
    return kf_process_frame(*camera, local->current_frame, local->processed_frame);
}
