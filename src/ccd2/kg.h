// The kg CCD timing code on the sensor abstraction layer: its work areas, the accessors of the timing
// description and of the two mode copies, the updaters, the composers, the AFE block and the handlers.
#pragma once

#include <cstdint>

#include "ccd2/nb.h"
#include "sal/kd_sal_context.h"

struct SAL_ctx_t;
struct SAL_Handlers;

// A kg work area has nb's layout with the TG clock (`tgFreq`) where nb keeps its mode pointer.
using tkgTWORK = tnbTWORK;

// The tap calibration set: the kd corner-gain record (valid bits, gains, offsets of the four taps).
using tkgCALIB = KdCornerGains;
constexpr uint16_t kKgCalibValid = 0xFF;

constexpr int32_t kKgFamily = 6;       // the model family number kg contexts carry
constexpr int32_t kKgBusSpeed = 3600;  // Mbit/s of the link before a text names another
constexpr uint8_t kKgHeldMask = 0x0F;  // status byte 0: programs the camera still holds
constexpr uint8_t kKgBusyNibble = 15;  // at or above: the camera takes no program
constexpr uint16_t kKgFpgaTrigger = 4; // FPGA register 4: bit 0x80 ready for a trigger, 1 triggers
constexpr uint16_t kKgTriggerReady = 0x80;
constexpr uint16_t kKgFpgaStream = 2; // FPGA register 2: 91 streams, 0 stops
constexpr uint16_t kKgStreamOn = 91;
constexpr uint16_t kKgFpgaReg96 = 96; // cleared when the sensor is enabled
constexpr int kKgStepBudget = 255;    // TG step RAM entries, less one
constexpr int kKgStepRing = 256;
constexpr uint32_t kKgProgramEnd = 0x20000; // value word bit of a program's last step

// ---- Reader and geometry ----

int kg_InitCCDparams(_DEVICE* h, _CAMERA* camera);
int kg_ParseCCDparams(_DEVICE* h, _CAMERA* camera, const char* text);
int kg_CheckCCDparams(_DEVICE* h, _CAMERA* camera);

int getTWORK_Number(const tkgTWORK* work, const char* name);
double getTWORK_Time(const tkgTWORK* work, const char* name);

// ---- Accessors ----

tkgTWORK* SAL_KG_GetTWORK(SAL_ctx_t* ctx, int which);
int SAL_KG_GetNCR(SAL_ctx_t* ctx);
int SAL_KG_GetHCLKMODE(SAL_ctx_t* ctx);
int SAL_KG_GetHBLKMASK(SAL_ctx_t* ctx);
int SAL_KG_GetHL_HBLKE(SAL_ctx_t* ctx);
int SAL_KG_GetPX0pos(SAL_ctx_t* ctx);
int SAL_KG_GetLVDel(SAL_ctx_t* ctx);
int SAL_KG_GetAPatCnt(SAL_ctx_t* ctx);
int SAL_KG_GetAFldCnt(SAL_ctx_t* ctx);
const int32_t* SAL_KG_GetHST(SAL_ctx_t* ctx);
const int32_t* SAL_KG_GetAPAT(SAL_ctx_t* ctx);
const int32_t* SAL_KG_GetAFLD(SAL_ctx_t* ctx);
const int32_t* SAL_KG_GetDOutPhase(SAL_ctx_t* ctx);
double SAL_KG_GetkVsub(SAL_ctx_t* ctx);
int SAL_KG_GetBandWidthMb(SAL_ctx_t* ctx);
void SAL_KG_GetCalibTapSet(SAL_ctx_t* ctx, tkgCALIB* out);
double SAL_KG_GetTG_Freq(SAL_ctx_t* ctx, int which);
double SAL_KG_GetRP_offs(SAL_ctx_t* ctx, int which);
double SAL_KG_GetExposure(SAL_ctx_t* ctx, int which);
double SAL_KG_GetGain(SAL_ctx_t* ctx, int which);
double SAL_KG_GetVsub(SAL_ctx_t* ctx, int which);
double SAL_KG_GetClamp(SAL_ctx_t* ctx, int which);
int SAL_KG_GetCH_REV(SAL_ctx_t* ctx, int which);
int SAL_KG_GetHW_Aux(SAL_ctx_t* ctx, int which);
int SAL_KG_GetMULT(SAL_ctx_t* ctx, int which);
int SAL_KG_GetSynPos(SAL_ctx_t* ctx, int which);
int SAL_KG_GetFSEL(SAL_ctx_t* ctx, int which);
int SAL_KG_GetHSSEL(SAL_ctx_t* ctx, int which);
int SAL_KG_GetBinX(SAL_ctx_t* ctx, int which);
int SAL_KG_GetBinY(SAL_ctx_t* ctx, int which);
int SAL_KG_GetrVskip(SAL_ctx_t* ctx, int which);
int SAL_KG_GetreadCX(SAL_ctx_t* ctx, int which);
int SAL_KG_GetreadY0(SAL_ctx_t* ctx, int which);
int SAL_KG_GetreadCY(SAL_ctx_t* ctx, int which);
int SAL_KG_GetcurBPP(SAL_ctx_t* ctx, int which);
int SAL_KG_GetiFXM(SAL_ctx_t* ctx, int which);
int SAL_KG_GetDac(SAL_ctx_t* ctx, int n, int which);
const char* SAL_KG_GetSWP(SAL_ctx_t* ctx, int which);
const char* SAL_KG_GetHSWP(SAL_ctx_t* ctx, int which);
const char* SAL_KG_GetRP0(SAL_ctx_t* ctx, int which);
const char* SAL_KG_GetRD(SAL_ctx_t* ctx, int which);
uint32_t* SAL_KG_GetCPmask(SAL_ctx_t* ctx, int which);
int SAL_KG_GetfullresCY(SAL_ctx_t* ctx, int which);
int SAL_KG_GetfullresCX(SAL_ctx_t* ctx, int which);
int SAL_KG_isVsubChanged(SAL_ctx_t* ctx);
int SAL_KG_isReset(SAL_ctx_t* ctx);
void SAL_KG_ClearReset(SAL_ctx_t* ctx);
void SAL_KG_SetReset(SAL_ctx_t* ctx);
int SAL_KG_isCameraBusy(SAL_ctx_t* ctx);

// ---- Updaters (each returns 0) ----

int SAL_KG_UpdateExposure(SAL_ctx_t* ctx, uint32_t us);
int SAL_KG_UpdateGain(SAL_ctx_t* ctx);
int SAL_KG_UpdateWidth(SAL_ctx_t* ctx);
int SAL_KG_UpdateHeight(SAL_ctx_t* ctx);
int SAL_KG_UpdateOffsetX(SAL_ctx_t* ctx);
int SAL_KG_UpdateOffsetY(SAL_ctx_t* ctx);
int SAL_KG_UpdateDataRate_Bps(SAL_ctx_t* ctx);
int SAL_KG_UpdateDownsampling(SAL_ctx_t* ctx);

// ---- Composition ----

// Composition quantities of a mode copy: channels, lines, skipped lines and the lines after the readout.
struct KgLines {
    int64_t chans, lines, skip, rest;
};
KgLines kg_Lines(SAL_ctx_t* ctx, int which);

int SAL_KG_PT1(tkgTWORK* work, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value);
int SAL_KG_PT(tkgTWORK* work, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value);
// Returns the new tick count, or 0 (words unchanged) when no word precedes the line end or the stretched
// end passes the 12-bit tick.
int SAL_KG_AdjRD(SAL_ctx_t* ctx, uint32_t* words, int n, int which);
// The ticks the line end of a readout of mode copy `which` needs for the AFE and for the link (see
// nb_LineEndTicks); SAL_KG_AdjRD places the larger.
NbLineEndTicks kg_LineEndTicks(SAL_ctx_t* ctx, const uint32_t* words, int n, int which);
// 0, or 1 when the pair cannot be spliced (a readout the text lacks, a line end that does not fit).
int SAL_KG_CopyRD(SAL_ctx_t* ctx, tkgTWORK* work);
// 0, or 1 when the program cannot be composed (a filler count past 24 bits, more than 128 steps, no
// readout pair).
int SAL_KG_CalculateTG_Trig(SAL_ctx_t* ctx, tkgTWORK* work);
int SAL_KG_CalculateTG(SAL_ctx_t* ctx, tkgTWORK* work);
// After bring-up's mode 0 request was refused: its program composed on trial (copy 0 as the request left it). 0 when
// it composes (the refusal was not the text's), else 11 with the log line of nb_RefuseKey naming the value at fault
// (the AFE pattern, or the link's speed when the text chose one slower than the family's, else the TG clock, when the
// readout's line end passes the 12-bit tick; the readout pulse offset when the request composes without it; else the
// TG clock).
int kg_RefuseUncomposable(_DEVICE* h, _CAMERA* camera, const char* text);

// ---- AFE ----

void BF(uint8_t* buffer, uint64_t value, int n, int position);
int kg_afeInit(SAL_ctx_t* ctx);
int SAL_KG_LoadAR(SAL_ctx_t* ctx, tkgTWORK* work, uint32_t value);
// The AFE gain of a gain in dB: PGA step 0-3 and VGA code 0-1023 (a gain that is no number is 3.05 dB).
void kg_AfeGain(double db, uint32_t* pga, uint32_t* vga);

// ---- Register wrappers (0, or 3 when the writer failed or is missing) ----

int SAL_SetFPGARAM_TG(SAL_ctx_t* ctx, uint32_t bank, uint32_t offset, const void* data, uint32_t length);
int SAL_SetFPGARAM_AR(SAL_ctx_t* ctx, uint32_t bank, uint32_t offset, const void* data, uint32_t length);
int SAL_SetAFE(SAL_ctx_t* ctx, const uint8_t* packet);
int SAL_SetFPGARAMRegister(SAL_ctx_t* ctx, int line, int value);
int SAL_SetFPGARAM4Register(SAL_ctx_t* ctx, int field, int value);

// ---- Camera update and handlers ----

int SAL_KG_UpdateCamera(SAL_ctx_t* ctx);
int SAL_KG_Initialize(SAL_ctx_t* ctx);
int SAL_KG_EnableSensor(SAL_ctx_t* ctx);
int SAL_KG_DisableSensor(SAL_ctx_t* ctx);
int SAL_KG_ResetSensor(SAL_ctx_t* ctx);
int SAL_KG_StartStreaming(SAL_ctx_t* ctx);
int SAL_KG_StopStreaming(SAL_ctx_t* ctx);
int SAL_KG_StartAcquisition(SAL_ctx_t* ctx);
int SAL_KG_StopAcquisition(SAL_ctx_t* ctx);
int SAL_KG_SetExposure(SAL_ctx_t* ctx, uint32_t us);
int SAL_KG_SetGain(SAL_ctx_t* ctx, float linear);
int SAL_KG_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t enable, uint64_t bytes_per_second);
int SAL_KG_SoftwareTrigger(SAL_ctx_t* ctx, int value);
int SAL_KG_SetOffsetX(SAL_ctx_t* ctx, uint32_t pixels);
int SAL_KG_SetOffsetY(SAL_ctx_t* ctx, uint32_t lines);
int SAL_KG_SetWidth(SAL_ctx_t* ctx, uint32_t pixels);
int SAL_KG_SetHeight(SAL_ctx_t* ctx, uint32_t lines);
int SAL_KG_SetDefaultBlackShift(SAL_ctx_t* ctx);
int SAL_KG_SetSensorSpecificStuff(SAL_ctx_t* ctx);
int SAL_KG_SetDownsampling(SAL_ctx_t* ctx, const uint8_t* factors);
int SAL_KG_SetPixelBitDepth(SAL_ctx_t* ctx, int bits);
int SAL_KG_UpdateCameraSettings(SAL_ctx_t* ctx);
int SAL_KG_GetFPS(SAL_ctx_t* ctx, float* fps, float* fpsMax);
