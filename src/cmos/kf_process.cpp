// kf_ProcessFrame: the current frame of a kf, kh or kd camera into its processed frame.
#include "cmos/kf_process.h"

#include "core/catalogue.h"
#include "core/context.h"
#include "core/frame_processing.h"
#include "imaging/process_frame.h"

bool kf_starts_one_line_later(uint32_t model) {
    return model_has(model, kFirstLineLater);
}

int kf_process_frame(const _CAMERA& camera, const tFLW* frame, void*& processed, tBlockReserve* reserve,
                     const _DEVICE* h) {
    if (!frame) return KV_ERR_NO_FRAME;
    if (camera.bLinearLayout) return KV_ERR_RAW_FRAME;
    // The settings are read under the camera's lock; the pass runs without it, and a write meanwhile applies to the
    // next frame.
    const KVFILTER filter = camera.filter;
    const uint32_t black = camera.ceBlack, white = camera.ceWhite;
    const int later = kf_starts_one_line_later(camera.dwModelCode) ? 1 : 0;
    FrameProcessing processing(h);
    return process_kb_layout(filter, black, white, frame, processed, later, reserve);
}

int kf_ProcessFrame(_DEVICE* h, _CAMERA* camera) {
    CameraLocal* local = camera_local(h);
    if (!camera || !local) return KV_ERR_NO_CONTEXT;
    // The first processed frame takes the block made ready when the acquisition started.
    return kf_process_frame(*camera, local->current_frame, local->processed_frame, &local->frame_reserve, h);
}
