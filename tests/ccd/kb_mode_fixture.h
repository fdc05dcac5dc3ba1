// The mode-engine tests' camera: the fake kb camera with a small synthetic timing text whose
// clock makes one tick a microsecond, so that program durations can be worked out by hand.
//
// Sequences (ticks = microseconds; pattern address = low byte of the start, 256 + 2 per sequence):
//   H1US 1 (0x00), H10US 10 (0x02), SWP1 5 (0x04), SWP2 10 (0x06), SWP4 20 (0x08), SWP8 40 (0x0A),
//   HSWP 20 (0x0C), RD1 100 (0x0E), RP0 50 (0x10), RP1 50 (0x12), RP2 50 (0x14)
// Modes: 0 one field 16 x 8, 1 two fields 16 x 8, 2 three fields 16 x 12; VblackT 2, VgapT 1,
// VgapB 1, RP_offs 2 us, Htotal 28 after completion; Vfield 20.
#pragma once

#include <cstring>
#include <string>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/kb_mode.h"
#include "core/context.h"
#include "support/capture_stderr.h"

namespace kbmodes {

inline const char* const kSyntheticText = R"(; synthetic kb timing text
-Hactive = 20
-Vactive = 12
-MinGap = 2
-Vfield = 20
-NCR = 0
-MinVsub = 6
-MaxVsub = 14
-MinGain = 0
-MaxGain = 34
-GainCnt = 3
-AFE = 9970
-kVsub = 18
:ModeCnt = 0
:description = one field
:ModeCnt = 1
:description = two fields
:ModeCnt = 2
:description = three fields
:ModeCnt = 0
:dwCx = 16 16 16
:dwCy = 8 8 12
:dwFields = 1 2 3
:dwBinX = 1 1 1
:dwBinY = 1 1 1
:TG_Freq = 1000000 1000000 1000000
:RP_offs = 0.000002 0.000002 0.000002
:HblackL = 4 4 4
:HSSEL = 0 0 0
:FSEL = 0 0 0
:RP0 = RP0 RP0 RP0
:RP1 = RP1 RP1 RP1
:RP2 = RP2 RP2 RP2
:RD = RD1 RD1 RD1
:HSWP = HSWP HSWP HSWP
:HW_BinX = 1 1 1
:HW_BinY = 1 1 1
:VblackT = 2 2 2
:VgapT = 1 1 1
:VgapB = 1 1 1
:DefVsub = 10 10 10
:DefGain = 6 6 6
:OBclamp = 64 64 64
:HW_MB = 65536 65536 65536
:Dac0 = 180 180 180
:Dac1 = 90 90 90
:ModeCnt = 3
:HScnt = 0
:H1LOC = 0 32 1
:H2LOC = 32 0 1
:HLLOC = 0 32 1
:RGLOC = 0 8 1
:SHLOC = 24 56 0
:HDS = 3 3 3 3 3 3
:HS = 0 0
:HScnt = 1
:APatCnt = 0
:HTO = 4 24 0 0 0 0
:HTE = 4 24 0 0 0 0
:CT = 2 6 0
:PT = 0 10
:AFldCnt = 0
:SCP = 0 4 12 0 0 0 0 0 0
:SEL = 0 0 0 0 0 0 0 0 0
:PBM = 0 10 0 0 0 0
:HSyn0 = 20 0
/H1US 4 1
.10000 FFFFF FFFFF FFFFF
/H10US 4 10
.10000 00009 FFFFF FFFFF
/SWP1 4 5
.10000 00004 FFFFF FFFFF
/SWP2 4 10
.10000 00009 FFFFF FFFFF
/SWP4 4 20
.10000 00013 FFFFF FFFFF
/SWP8 4 40
.10000 00027 FFFFF FFFFF
/HSWP 4 20
.10000 00013 FFFFF FFFFF
/RD1 4 100
.10000 00063 FFFFF FFFFF
/RP0 4 50
.10000 00031 FFFFF FFFFF
/RP1 4 50
.10000 00031 FFFFF FFFFF
/RP2 4 50
.10000 00031 FFFFF FFFFF
)";

// Pattern addresses of the synthetic sequences.
enum Pattern : uint32_t {
    kH1US = 0x00,
    kH10US = 0x02,
    kSWP1 = 0x04,
    kSWP2 = 0x06,
    kSWP4 = 0x08,
    kSWP8 = 0x0A,
    kHSWP = 0x0C,
    kRD1 = 0x0E,
    kRP0 = 0x10,
    kRP1 = 0x12,
    kRP2 = 0x14,
};

// A B274 handle with the fake camera, the synthetic text parsed and the bring-up's defaults:
// free run, GPIO mode 3, 12-bit output, 100 packets per transfer buffer; the fake's chunk size
// 3072 leaves 3056 payload bytes. AFE tracking and the mode-changed flag start clear, so that a
// request composes one run of its frame loop.
class KbModes : public kbfake::KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        if (HasFatalFailure()) return;
        std::string text = kSyntheticText;
        {
            tqtest::CaptureStderr quiet; // the readout fitting reports every RD sequence
            ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
        }
        ASSERT_EQ(camera->ModeCnt, 3);
        ASSERT_EQ(camera->modes[0].Htotal, 28);
        ASSERT_EQ(camera->Vfield, 20);
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        camera->GPIOMode[0] = 3;
        camera->dwOutBits = 12;
        camera->iPPTB = 100;
        camera->bDoCCCD = 1;
        camera->bAfeTrack = 0;
        camera->bModeChanged = 0;
        local = camera_local(h);
        kbfake::device() = kbfake::Device{};
        kbfake::install(h);
    }
    void TearDown() override {
        xm_set_allocator(nullptr);
        KbCamera::TearDown();
    }
    // A named sequence "SHT" (3 us) after the others.
    void add_shutter_sequence() {
        KBSEQ& s = camera->Seq[camera->nSeq++];
        s = KBSEQ{};
        strcpy(s.name, "SHT");
        s.start = 278;
        s.words = 4;
        s.ticks = 3;
    }
    // Makes mode 2 compose beyond the 128 steps of a program: three fields, every dump sequence
    // in every block, the frame loop twice and an electronic shutter cutting steps. A queued
    // request gets the same.
    void oversize(tXMODE* request = nullptr) {
        camera->modes[2].Vskip = 15;
        camera->Vfield = 35;
        camera->bAfeTrack = 1;
        camera->bModeChanged = 1;
        camera->NCR = 1;
        add_shutter_sequence();
        if (request) {
            request->mode.Vskip = 15;
            request->bAfeTrack = 1;
            request->bModeChanged = 1;
        }
    }
    tXMODE* head() const { return local->mode_list; }
    int queued() const {
        int n = 0;
        if (tXMODE* p = local->mode_list) do {
                ++n;
                p = p->pNext;
            } while (p != local->mode_list && n < 1000);
        return n;
    }
    CameraLocal* local = nullptr;
};

// True when the event is set (polled, no wait).
inline bool signalled(HANDLE e) {
    return WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
}

} // namespace kbmodes
