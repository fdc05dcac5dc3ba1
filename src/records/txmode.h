// Mode-engine records kept in the camera context: tXMODE, one mode request (a list node, a ring
// entry, a field's mode copy), and tTWORK, the kb timing-generator work area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/kbmode.h"

struct KBSEQ;

constexpr int kXModeRingSlots = 256; // applied requests, named by the packet header's mode slot
constexpr int kAfeRingSlots = 16;    // AFE blocks of the camera's AFE block RAM
constexpr int kAfeBlockBytes = 128;
constexpr int kTGStepSlots = 129; // step array; a program holds at most kTGMaxSteps of them
constexpr int kTGMaxSteps = 128;
// Why a composition was refused: the bits of tTWORK::bOverflow.
constexpr uint32_t kTGOverflowSteps = 1; // a step beyond kTGMaxSteps
constexpr uint32_t kTGOverflowCount = 2; // an end count beyond the step RAM's 24 bits

// Pointers are those of the process that queued the request; a copy in the ring or in a field
// keeps them only for the layout.
struct tXMODE {
    tXMODE* pNext; // circular list of pending requests
    tXMODE* pPrev;
    uint32_t dwTrigRepeat; // nonzero: uploaded again in turn, the request stays queued
    uint32_t dwTrigTag;    // 12-bit tag of the trigger value word
    uint32_t dwTrigPhase;  // 0 free run, 3 armed pre-load, 1 triggered
    KBMODE mode;
    uint32_t dwModeIndex;
    int32_t iSeq;        // -1: a ring slot not in use
    int32_t iNbSeq;      // second-generation CCD driver only
    uint8_t bySlot;      // XModeRing slot once uploaded
    double dExposure;    // seconds
    uint32_t dwExposure; // microseconds
    double dGain;        // dB
    double dVsub;        // volts
    double dClamp;       // AFE clamp level
    int32_t dwMult;
    uint32_t bSkipOldReadout;
    uint32_t bArm;
    uint32_t dwStepFlagsNew; // 0 or 0x800
    uint32_t dwStepFlagsOld; // 0 or 0x800
    uint32_t dwTriggerMode;
    uint32_t bTriggerNeg;
    uint32_t dwFlashMode;
    uint32_t bAfeTrack;
    uint32_t dwLinePos[6]; // AFE field registers 9 to 11
    uint32_t dwRoiX, dwRoiWidth, dwRoiY, dwRoiHeight;
    uint32_t dwBitDepth;
    uint32_t dwOutX;
    uint32_t dwOutWidth;
    uint32_t dwOutY;
    uint32_t dwOutLines;
    uint32_t dwRowShift; // sensor abstraction layer only
    uint32_t dwEffBitDepth;
    uint32_t dwTotalLines;
    uint32_t dwFieldLines;
    uint32_t dwBusBitDepth;
    uint32_t bModeChanged; // this upload restarts the timing generator
    uint32_t bKfChanged;
    uint32_t dwKfColStart, dwKfColCount, dwKfRowStart, dwKfRowCount; // CMOS sensor window
    uint32_t bKfExposureOnly;
    double dNbTiming[6]; // second-generation CCD driver only, seconds
    uint32_t bDirectUpdate;
    // How the read-out flips of a CMOS sensor mirror this request's frames, lines and columns: 0, read in order;
    // n, mirrored, so that what an in-order read-out puts at frame position p lies at n - 1 - p (a position
    // outside the frame was not read out). Set by the drivers that flip (kf, and kd on the EV76C5x0). A kf request
    // not yet applied says only whether it will mirror (1); the driver sets the span when it programs the window.
    uint16_t wMirrorLines;
    uint16_t wMirrorColumns;
};

static_assert(sizeof(tXMODE) == 896, "tXMODE layout");
static_assert(offsetof(tXMODE, dwTrigRepeat) == 16);
static_assert(offsetof(tXMODE, mode) == 32);
static_assert(offsetof(tXMODE, dwModeIndex) == 640);
static_assert(offsetof(tXMODE, iSeq) == 644);
static_assert(offsetof(tXMODE, bySlot) == 652);
static_assert(offsetof(tXMODE, dExposure) == 656);
static_assert(offsetof(tXMODE, dwExposure) == 664);
static_assert(offsetof(tXMODE, dGain) == 672);
static_assert(offsetof(tXMODE, dwMult) == 696);
static_assert(offsetof(tXMODE, bAfeTrack) == 728);
static_assert(offsetof(tXMODE, dwLinePos) == 732);
static_assert(offsetof(tXMODE, dwRoiX) == 756);
static_assert(offsetof(tXMODE, dwOutLines) == 788);
static_assert(offsetof(tXMODE, dwEffBitDepth) == 796);
static_assert(offsetof(tXMODE, dwBusBitDepth) == 808);
static_assert(offsetof(tXMODE, bModeChanged) == 812);
static_assert(offsetof(tXMODE, dwKfColStart) == 820);
static_assert(offsetof(tXMODE, bKfExposureOnly) == 836);
static_assert(offsetof(tXMODE, dNbTiming) == 840);
static_assert(offsetof(tXMODE, bDirectUpdate) == 888);
static_assert(offsetof(tXMODE, wMirrorLines) == 892 && offsetof(tXMODE, wMirrorColumns) == 894);

// Per step of a composed program: its repeat count and the seconds of one pass of its sequence.
struct tSTEPINFO {
    uint32_t repeats;
    double seconds;
};

struct tTWORK {
    int32_t pc;         // steps composed
    int32_t dwTime;     // passes since the last count reset
    int32_t iAfeSlot;   // next AfeRing slot
    int32_t iStepPos;   // next step RAM position
    int32_t iHist;      // next dwHist entry
    int32_t dwHist[16]; // step counts of the last 16 uploads
    uint32_t dwLastTrigMode, dwLastTrigNeg;
    tXMODE* pMode; // the request being composed
    KBSEQ* pSeq;   // the timing text's named sequences
    uint32_t nSeq;
    float fTiming[4];
    uint8_t AfeRing[kAfeRingSlots][kAfeBlockBytes];
    uint32_t Steps[kTGStepSlots][4]; // the camera's step RAM format, four little-endian words a step
    tSTEPINFO StepInfo[kTGMaxSteps];
    uint32_t bShutter;
    uint32_t dwShutterPos; // passes after the last count reset; 0: none
    uint32_t bShutterDone;
    uint32_t bOverflow; // nonzero: the program does not fit the camera (kTGOverflowSteps, kTGOverflowCount)
};

static_assert(sizeof(tTWORK) == 6312, "tTWORK layout");
static_assert(offsetof(tTWORK, pMode) == 96);
static_assert(offsetof(tTWORK, AfeRing) == 132);
static_assert(offsetof(tTWORK, Steps) == 2180);
static_assert(offsetof(tTWORK, StepInfo) == 4248);
static_assert(offsetof(tTWORK, bShutter) == 6296);
