// Fuzz target: a whole nb timing text read into a fresh camera context, its geometry and checks, then a trial
// composition of every usable mode as free run, triggered idle and exposure, and PIV; a text bring-up accepts goes
// on to mode 0's first frame (one field of packets, merged, processed and cut into the mode's bitmap, which must be
// the mode's size). Then the same text read the kg way, with both kg programs and the AFE block of every usable
// mode after every other.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_stream.h"
#include "ccd2/kg.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "core/device.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/virtual_b274.h"
#include "records/packet_header.h"
#include "sal/sal.h"
#include "tqcam/kv.h"

namespace nbfuzz {
namespace {

void kg_path(_CAMERA* camera, const std::string& text) {
    memset(static_cast<void*>(camera), 0, sizeof(_CAMERA));
    camera->iBusSpeed = kKgBusSpeed;
    kg_InitCCDparams(nullptr, camera);
    if (kg_ParseCCDparams(nullptr, camera, text.c_str()) != KV_SUCCESS) return;
    kg_CheckCCDparams(nullptr, camera);
    SAL_ctx_t ctx{nullptr, camera, kSensorKgCCD};
    tkgTWORK* up = SAL_KG_GetTWORK(&ctx, kNbUpload);
    const tkgTWORK start = *up;
    for (int m = 0; m < camera->ModeCnt; ++m) {
        if (!nb_ModeUsable(camera, static_cast<uint32_t>(m))) continue;
        for (int p = 0; p < camera->ModeCnt; ++p) {
            if (!nb_ModeUsable(camera, static_cast<uint32_t>(p))) continue;
            tXMODE& x = camera->XModeCurrent;
            x = tXMODE{};
            x.mode = camera->modes[m];
            x.dwModeIndex = static_cast<uint32_t>(m);
            x.dwOutWidth = static_cast<uint32_t>(SAL_KG_GetfullresCX(&ctx, 0));
            x.dwOutLines = x.mode.dwCy;
            x.dwEffBitDepth = 12;
            x.dExposure = 0.01;
            x.dGain = x.mode.Gain[0];
            x.dVsub = x.mode.Vsub[0];
            x.dClamp = x.mode.Clamp[0];
            camera->XModePrevious = x;
            camera->XModePrevious.mode = camera->modes[p];
            camera->XModePrevious.dwModeIndex = static_cast<uint32_t>(p);
            camera->XModePrevious.dVsub = camera->modes[p].Vsub[0];
            *up = start;
            SAL_KG_CalculateTG(&ctx, up);
            SAL_KG_CalculateTG_Trig(&ctx, up);
            SAL_KG_LoadAR(&ctx, up, 0);
        }
    }
}

constexpr int32_t kPayload = 5040, kHeader = 16;
constexpr uint64_t kMaxFrameSamples = 1 << 20; // larger frames are composed, not streamed: each input stays cheap

// Mode 0 as bring-up requests it, in ring slot 0: one field of packets (zero samples) unpacked into a field buffer,
// merged, processed and cut into the whole mode's bitmap, which must be the mode's size.
void first_frame(_DEVICE* h, _CAMERA* camera) {
    tXMODE& x = camera->XModeRing[0];
    x = tXMODE{};
    nb_BuildRequest(camera, x, 0, 0, 0, 0, 0, 0);
    x.bySlot = 0;
    x.iSeq = 0;
    const KBMODE& m = x.mode;
    if (uint64_t(m.Htotal) * x.dwFieldLines > kMaxFrameSamples) return;
    CameraLocal* local = camera_local(h);
    if (!local) return;
    // The camera's frame path is this target's own for the call: the process's other targets keep records of theirs
    // in it, which are put back after.
    static FLD* field = nullptr;
    static tFLW* frame = nullptr;
    static void* processed = nullptr;
    OwnFramePath own(local, frame, processed);
    IH ih{};
    ih.byFlags = static_cast<uint8_t>(x.dwBitDepth & kIHDepthMask);
    if (!kb_IsNormalPH(camera, &ih) || kb_CheckFieldBuffer(camera, field, &ih) != KV_SUCCESS) abort();
    // Room before the packet: the unpack puts the bytes a packet carried over in front of the next payload.
    constexpr size_t kFront = 64;
    std::vector<uint8_t> bytes(kFront + kHeader + kPayload, 0);
    auto* packet = reinterpret_cast<IH*>(bytes.data() + kFront);
    camera->iLastPacket = -1;
    camera->iCarried = 0;
    for (uint32_t index = 0;; ++index) {
        if (index > (1u << 20)) abort(); // a field that never completes
        ih.dwIndex = index;
        if (!kb_IsNormalPH(camera, &ih)) abort(); // a packet of the field past the largest field
        memcpy(packet, &ih, sizeof ih);
        if (kb_U12_16(camera, field, packet) == 1) break;
    }
    if (kb_UpdateFrameBuffer(camera, local->current_frame, field) != KV_SUCCESS) abort();
    if (kb_ProcessFrame(h, camera) != KV_SUCCESS) abort();
    KVGETBITMAP bm{};
    KVGETBITMAPOPT options{};
    if (kb_RetrieveBitmapAdv(h, camera, &bm, &options) != KV_SUCCESS || bm.dwWidth != m.dwCx || bm.dwHeight != m.dwCy)
        abort();
    kvFreeBitmap(h, &bm.pData);
}

} // namespace
} // namespace nbfuzz

int fuzz_nb_timing_text(const uint8_t* data, size_t size) {
    using namespace nbfuzz;
    static PristineB274 cam;
    if (!cam.camera) return 0;
    cam.reset();
    _DEVICE* h = cam.b274.device();
    _CAMERA* camera = cam.camera;
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    nb_InitCCDparams(h, camera);
    if (nb_ParseCCDparams(h, camera, text.c_str()) != KV_SUCCESS) return 0;
    nb_CheckCCDparams(h, camera);
    camera->iPayload = kPayload;
    camera->iHeaderSize = kHeader;
    camera->iPPTB = camera->iPPTBInitial = 100;
    NbState* nb = nb_state(camera);
    nb->linkBandwidth = 40320000;
    // What bring-up accepts: the text's checks, an AFE it can write, mode 0 composed as bring-up requests it.
    const bool accepted = nb_RefuseText(camera, text.c_str(), true) == KV_SUCCESS && kb_afe_supported(camera) &&
                          nb_RefuseUncomposable(h, camera, text.c_str(), nullptr) == KV_SUCCESS;
    struct Kind {
        uint32_t trigger, flip;
    };
    const Kind kinds[] = {{0, 0}, {1, 0}, {1, 1}, {1 | 0x20, 1}};
    for (int m = 0; m < camera->ModeCnt; ++m) {
        if (!nb_ModeUsable(camera, static_cast<uint32_t>(m))) continue;
        for (const Kind& k : kinds) {
            tXMODE x{};
            x.mode = camera->modes[m];
            x.dwModeIndex = static_cast<uint32_t>(m);
            x.dwBitDepth = 12;
            x.dExposure = 0.01;
            x.dwOutLines = x.mode.dwCy;
            x.dwTriggerMode = k.trigger;
            x.dwTrigTag = k.flip;
            x.dNbTiming[0] = 18e-3, x.dNbTiming[1] = 7e-3, x.dNbTiming[2] = 29e-3;
            x.dNbTiming[3] = 5e-3, x.dNbTiming[4] = 21e-3;
            nb->work[kNbScratch] = nb->work[kNbUpload];
            SetMode2Device(nullptr, camera, &x, &x, &nb->work[kNbScratch], 1);
        }
    }
    if (accepted) first_frame(h, camera);
    static _CAMERA* kg_camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    if (kg_camera) kg_path(kg_camera, text);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_nb_timing_text)
