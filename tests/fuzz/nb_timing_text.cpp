// Fuzz target: a whole nb timing text read into a fresh context, its geometry and checks, then a trial
// composition of every usable mode as free run, triggered idle and exposure, and PIV; then the same text
// read the kg way, with both kg programs and the AFE block of every usable mode after every other.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccd2/kg.h"
#include "ccd2/nb.h"
#include "core/device.h"
#include "sal/sal.h"
#include "fuzz/fuzz_target.h"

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

} // namespace

int fuzz_nb_timing_text(const uint8_t* data, size_t size) {
    static _CAMERA* camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    if (!camera) return 0;
    memset(static_cast<void*>(camera), 0, sizeof(_CAMERA));
    std::string text(reinterpret_cast<const char*>(data), size); // the reader stops at the first NUL
    nb_InitCCDparams(nullptr, camera);
    if (nb_ParseCCDparams(nullptr, camera, text.c_str()) != KV_SUCCESS) return 0;
    nb_CheckCCDparams(nullptr, camera);
    camera->iPayload = 5040;
    camera->iPPTB = camera->iPPTBInitial = 100;
    NbState* nb = nb_state(camera);
    nb->linkBandwidth = 40320000;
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
    kg_path(camera, text);
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_nb_timing_text)
