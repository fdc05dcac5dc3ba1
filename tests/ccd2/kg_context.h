// A kg camera context without a device for the kg timing code's unit tests: a small timing text read into
// it (one unit per microsecond), both mode copies set to its mode 0, and the SAL context over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ccd2/kg.h"
#include "core/camera.h"
#include "core/device.h"
#include "sal/sal.h"

namespace kgtest {

// Sequences at TG addresses 256 (H1US) to 261 (RP0), the readout after them; 1 MHz, so ticks are us.
// Spliced, the previous readout "RD10" lands at address 262 and the current "RD11" at 264.
constexpr const char* kSmallText = R"(-NCR = 0
-Hactive = 100
-Vactive = 8
:ModeCnt = 0
:dwCx = 100
:dwCy = 6
:dwFields = 1
:dwBinX = 1
:dwBinY = 1
:TG_Freq = 1000000
:RP_offs = 0.000002
:RD = RD1
:SWP = SWP1
:HSWP = HSWP
:RP0 = RP0
:HW_BinX = 1
:HW_BinY = 1
:RD_BinY = 1
:VblackT = 1
:VblackB = 1
:CH_REV = 0
:ModeCnt = 1
:HScnt = 0
:HS = 0 0
:HScnt = 1
:APatCnt = 0
:HTO = 0 0 0 0 0 0
:AFldCnt = 0
:SEL = 0 0 0 0 0 0 0 0 0
/H1US 2 1
.00000 FFFFF
/H10US 2 10
.00000 FFFFF
/SHT 2 2
.20000 FFFFF
/SWP1 2 5
.01000 FFFFF
/HSWP 2 20
.00000 FFFFF
/RP0 2 30
.00000 FFFFF
/RD1 4 9
.01000 00002 00008 FFFFF
)";

class KgContext : public ::testing::Test {
  protected:
    void SetUp() override {
        camera_ = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        ASSERT_NE(camera_, nullptr);
        ctx_ = SAL_ctx_t{nullptr, camera_, kSensorKgCCD};
        ASSERT_EQ(kg_InitCCDparams(nullptr, camera_), 0);
        ASSERT_EQ(kg_ParseCCDparams(nullptr, camera_, kSmallText), 0);
        ASSERT_EQ(kg_CheckCCDparams(nullptr, camera_), 0);
        // 100 pixels x 2 bytes at 1 MHz over 100 Mbit/s: 16 ticks a line on the link.
        camera_->iBusSpeed = 100;
        tXMODE& x = camera_->XModeCurrent;
        x.mode = camera_->modes[0];
        x.dwModeIndex = 0;
        x.dwOutWidth = 100;
        x.dwOutY = 1;
        x.dwOutLines = 4;
        x.mode.Vskip = 1;
        x.dwEffBitDepth = 12;
        x.bDirectUpdate = 1; // no restart unless a test asks for one
        camera_->XModePrevious = x;
    }
    void TearDown() override { free(camera_); }
    tXMODE& copy0() { return camera_->XModeCurrent; }
    tXMODE& copy1() { return camera_->XModePrevious; }
    tkgTWORK& up() { return *SAL_KG_GetTWORK(&ctx_, kNbUpload); }

    _CAMERA* camera_ = nullptr;
    SAL_ctx_t ctx_{};
};

} // namespace kgtest
