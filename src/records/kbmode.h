// KBMODE: one readout mode of a timing text (64 per camera context). Its first fields are the
// kv interface's KVMODE and KVMODEX.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/kv.h"

// Lines a mode's line total (Vtotal) holds past the rows its readout fills, as the kb timing completes a mode
// (kb, kl, kf and kh; the nb timing adds none): frame records and raw-data snapshots hold them.
constexpr int32_t kKbModeSpareLines = 3;

// Dark-border areas and black rectangle used for the black-level statistics of a mode.
struct KBMODE_DSP {
    int32_t LDO, LDN; // left dark offset and count
    int32_t LBO, LBN; // left black
    int32_t RBO, RBN; // right black
    int32_t RDO, RDN; // right dark
    int32_t BL0, BL1; // black rectangle lines [BL0, BL1)
    int32_t BC0, BC1; // and columns [BC0, BC1)
    double QTH;       // hot-pixel threshold
    double black_src; // weights of the black-level mix: left/right,
    double black_mux; // then dark lines/border
};

struct KBMODE {
    uint32_t dwCx;
    uint32_t dwCy;
    uint32_t dwFields;
    uint32_t dwBinX;
    uint32_t dwBinY;
    uint32_t kvMosaic;
    uint32_t dwRDO;
    uint32_t minCy;
    uint32_t swBinX;
    uint32_t swBinY;
    char description[64];
    int32_t Hshift;
    int32_t SynPos;
    int32_t HblackL;
    int32_t HgapL;
    int32_t Horigin;
    int32_t HgapR;
    int32_t HblackR;
    int32_t Htotal;
    int32_t Vtotal;
    int32_t Vskip;
    int32_t VblackT;
    int32_t VgapT;
    int32_t Vorigin;
    int32_t VgapB;
    int32_t VblackB;
    int32_t VdummyB;
    double TG_Freq; // Hz
    double RP_offs; // seconds
    char RP2[16];
    char RP1[16];
    char RP0[16];
    char RPF[16];
    char RD[16];
    char HSWP[16];
    char SWP[16];
    int32_t HW_BinY;
    int32_t HW_BinX;
    int32_t RD_BinY;
    double Clamp[4];
    double Gain[4];  // dB per gain column
    double Vsub[4];  // volts per gain column
    int32_t MULT[4]; // 65536 = 1
    double DefGainOffs;
    int32_t DOTune;
    double savedGain;
    double savedVsub;
    int32_t Dac0, Dac1, Dac2, Dac3;
    KBMODE_DSP dsp;
    int32_t HSSEL;
    int32_t FSEL;
    int32_t CH_REV;
    uint32_t HW_Aux;
    uint32_t dwSkpX;
    uint32_t dwSkpY;
    int32_t Hactive;
    int32_t Vactive;
    int32_t Frequency;
    int32_t VactvStart;
    int32_t HactvStart;
    int32_t defBL;
    int32_t BusyDelay;
    uint32_t effSkpX;
    uint32_t effSkpY;
};

static_assert(sizeof(KBMODE) == 608, "KBMODE layout");
static_assert(offsetof(KBMODE, VdummyB) + sizeof(int32_t) == sizeof(KVMODEX), "KVMODEX is the KBMODE prefix");
static_assert(offsetof(KBMODE, description) == offsetof(KVMODEX, description));
static_assert(offsetof(KBMODE, Htotal) == offsetof(KVMODEX, Htotal));
static_assert(offsetof(KBMODE, TG_Freq) == 168);
static_assert(offsetof(KBMODE, Clamp) == 312);
static_assert(offsetof(KBMODE, dsp) == 472);
static_assert(offsetof(KBMODE, effSkpY) == 600);

// Whether a region of width x height at (x, y) lies inside a mode of cx x cy pixels. Compared as differences, so
// that a huge offset cannot wrap a sum past the test.
constexpr bool region_inside(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t cx, uint32_t cy) {
    return width <= cx && height <= cy && x <= cx - width && y <= cy - height;
}
