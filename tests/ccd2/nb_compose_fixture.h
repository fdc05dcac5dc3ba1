// A scratch camera context with L814.TM read and checked, the link geometry of a 5056-byte packet, and
// the scratch work area copied from the upload area: the base of the nb composition tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ccd2/nb.h"

namespace nbtest {

struct L814Compose {
    _CAMERA* c = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    tnbTWORK* w = nullptr;
    L814Compose() {
        std::ifstream in(TQ_L814_TEXT);
        std::stringstream text;
        text << in.rdbuf();
        nb_InitCCDparams(nullptr, c);
        EXPECT_EQ(nb_ParseCCDparams(nullptr, c, text.str().c_str()), 0);
        nb_CheckCCDparams(nullptr, c);
        c->iPayload = 5040;
        c->iPPTB = c->iPPTBInitial = 100;
        nb_state(c)->linkBandwidth = 40320000;
        w = &nb_state(c)->work[kNbScratch];
        *w = nb_state(c)->work[kNbUpload];
    }
    ~L814Compose() { free(c); }
    L814Compose(const L814Compose&) = delete;
    L814Compose& operator=(const L814Compose&) = delete;

    // A request for `mode` at 12 bits, its whole height, phase flags 0x800 on both sides and the PIV times
    // P0 18, P1 7, P2 29, T1 5 and T2 21 ms.
    tXMODE request(int mode, double exposure_s, uint32_t trigger = 0, uint32_t flip = 0) const {
        tXMODE x{};
        x.mode = c->modes[mode];
        x.dwModeIndex = static_cast<uint32_t>(mode);
        x.dwBitDepth = 12;
        x.dVsub = x.mode.Vsub[0];
        x.dGain = x.mode.Gain[0];
        x.dExposure = exposure_s;
        x.dwOutLines = x.mode.dwCy;
        x.dwOutWidth = x.mode.dwCx;
        x.dwStepFlagsNew = x.dwStepFlagsOld = 0x800;
        x.dwTriggerMode = trigger;
        x.dwTrigTag = flip;
        x.dNbTiming[kNbPiv0] = 18e-3;
        x.dNbTiming[kNbPiv1] = 7e-3;
        x.dNbTiming[kNbPiv2] = 29e-3;
        x.dNbTiming[kNbPiv3] = 5e-3;
        x.dNbTiming[kNbPiv4] = 21e-3;
        return x;
    }
};

} // namespace nbtest
