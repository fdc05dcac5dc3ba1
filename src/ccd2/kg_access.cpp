// kg accessors: the timing description and the two mode copies as the kg timing code reads them, the
// updaters that refresh the copies after a setting changes, and the reset and busy tests.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd2/kg.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/device.h"

namespace {

// Gives the kg timing code its view of the camera: the timing description is read straight from
// the camera record, while mode values come from two copies taken out of a ring of mode slots. An
// updater works on the slot that iXModeRing names, then refreshes copy 0 from it and copy 1 from
// the slot before. Nothing here moves the ring index, so a caller must have it on the new slot
// before it calls an updater. The accessors see a ring change only after such a refresh. The reset
// and Vsub tests compare the two copies to decide whether the running program can go on.
constexpr double kVsubChange = 0.1; // volts: a smaller change keeps the running program

_CAMERA* cam(SAL_ctx_t* ctx) {
    return ctx->camera;
}

// Copy 1 (the previous request) for which = 1, copy 0 (the current one) for any other value.
tXMODE& copy(SAL_ctx_t* ctx, int which) {
    return which == 1 ? cam(ctx)->XModePrevious : cam(ctx)->XModeCurrent;
}

// Trigger modes 0 and 3 count as free run in the reset test.
bool free_run(uint32_t trigger) {
    return trigger == 0 || trigger == 3;
}

uint32_t slot_now(_CAMERA* c) {
    // The cast to unsigned comes before the modulo, so even a negative ring counter gives an index
    // inside the ring.
    return static_cast<uint32_t>(c->iXModeRing) % kXModeRingSlots;
}

uint32_t slot_before(uint32_t slot) {
    // Adding the ring size first keeps the unsigned value from wrapping below zero: slot 0 is
    // preceded by the last slot.
    return (slot + kXModeRingSlots - 1) % kXModeRingSlots;
}

// Copy 0 = the current ring slot, copy 1 = the slot before it.
void refresh(_CAMERA* c) {
    // The copies are whole values. Whatever was written into copy 0 alone, such as the line mask
    // the composers store, is replaced by the ring slot's content here.
    const uint32_t i = slot_now(c);
    c->XModeCurrent = c->XModeRing[i];
    c->XModePrevious = c->XModeRing[slot_before(i)];
}

// The current ring slot as a copy of the one before it, with its slot number and no-restart word.
tXMODE& renew(_CAMERA* c) {
    const uint32_t i = slot_now(c);
    tXMODE& e = c->XModeRing[i];
    // This discards all that the current slot held, so a setter must store its new value after
    // this call. The slot number comes along from the older slot and has to be stamped again.
    e = c->XModeRing[slot_before(i)];
    e.bySlot = static_cast<uint8_t>(i);
    e.bDirectUpdate = direct_update(c);
    return e;
}

} // namespace

tkgTWORK* SAL_KG_GetTWORK(SAL_ctx_t* ctx, int which) {
    // Only the parsed area and the upload area exist; any other number gives null, which the
    // caller has to test for.
    if (which != kNbParsed && which != kNbUpload) return nullptr;
    return &nb_state(cam(ctx))->work[which];
}

int SAL_KG_GetNCR(SAL_ctx_t* ctx) {
    return cam(ctx)->NCR;
}
int SAL_KG_GetHCLKMODE(SAL_ctx_t* ctx) {
    return static_cast<int>(cam(ctx)->HCLKMODE);
}
int SAL_KG_GetHBLKMASK(SAL_ctx_t* ctx) {
    return static_cast<int>(cam(ctx)->HBLKMASK);
}
int SAL_KG_GetHL_HBLKE(SAL_ctx_t* ctx) {
    return static_cast<int>(cam(ctx)->HL_HBLKE);
}
int SAL_KG_GetPX0pos(SAL_ctx_t* ctx) {
    return cam(ctx)->PX0pos;
}
int SAL_KG_GetLVDel(SAL_ctx_t* ctx) {
    return cam(ctx)->LVDel;
}
int SAL_KG_GetAPatCnt(SAL_ctx_t* ctx) {
    return cam(ctx)->APatCnt;
}
int SAL_KG_GetAFldCnt(SAL_ctx_t* ctx) {
    return cam(ctx)->AFldCnt;
}
const int32_t* SAL_KG_GetHST(SAL_ctx_t* ctx) {
    return cam(ctx)->HST[0].H1LOC;
}
const int32_t* SAL_KG_GetAPAT(SAL_ctx_t* ctx) {
    return cam(ctx)->APAT[0].HTO;
}
const int32_t* SAL_KG_GetAFLD(SAL_ctx_t* ctx) {
    return cam(ctx)->AFLD[0].SCP;
}
const int32_t* SAL_KG_GetDOutPhase(SAL_ctx_t* ctx) {
    return cam(ctx)->DOutPhase;
}
double SAL_KG_GetkVsub(SAL_ctx_t* ctx) {
    return cam(ctx)->kVsub;
}
int SAL_KG_GetBandWidthMb(SAL_ctx_t* ctx) {
    // In Mbit/s. kg_LineEndTicks takes 0 or less as a link without a limit.
    return cam(ctx)->iBusSpeed;
}

void SAL_KG_GetCalibTapSet(SAL_ctx_t* ctx, tkgCALIB* out) {
    // Hands out the set as it stands, without judging it; SAL_KG_LoadAR tests the valid bits and
    // the numbers. A null target is ignored.
    if (out) *out = kd_sal(cam(ctx)).kdCornerGains;
}

double SAL_KG_GetTG_Freq(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.TG_Freq;
}
double SAL_KG_GetRP_offs(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.RP_offs;
}
double SAL_KG_GetExposure(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).dExposure;
}
double SAL_KG_GetGain(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).dGain;
}
double SAL_KG_GetVsub(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).dVsub;
}
double SAL_KG_GetClamp(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).dClamp;
}
int SAL_KG_GetCH_REV(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.CH_REV;
}
int SAL_KG_GetHW_Aux(SAL_ctx_t* ctx, int which) {
    return static_cast<int>(copy(ctx, which).mode.HW_Aux);
}
int SAL_KG_GetMULT(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.MULT[0];
}
int SAL_KG_GetSynPos(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.SynPos;
}
int SAL_KG_GetFSEL(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.FSEL;
}
int SAL_KG_GetHSSEL(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.HSSEL;
}
int SAL_KG_GetBinX(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.HW_BinX;
}
int SAL_KG_GetBinY(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.HW_BinY;
}
int SAL_KG_GetrVskip(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.Vskip;
}
int SAL_KG_GetreadCX(SAL_ctx_t* ctx, int which) {
    // The record's unsigned value goes out as int. kg_Lines and kg_LineEndTicks cast such values
    // back to uint32_t, so a large one is not taken as negative there.
    return static_cast<int>(copy(ctx, which).dwOutWidth);
}
int SAL_KG_GetreadY0(SAL_ctx_t* ctx, int which) {
    return static_cast<int>(copy(ctx, which).dwOutY);
}
int SAL_KG_GetreadCY(SAL_ctx_t* ctx, int which) {
    return static_cast<int>(copy(ctx, which).dwOutLines);
}
int SAL_KG_GetcurBPP(SAL_ctx_t* ctx, int which) {
    return static_cast<int>(copy(ctx, which).dwEffBitDepth);
}
int SAL_KG_GetiFXM(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).bySlot;
}

int SAL_KG_GetDac(SAL_ctx_t* ctx, int n, int which) {
    const KBMODE& m = copy(ctx, which).mode;
    // A DAC number other than 0, 1 or 2 reads as 0 rather than as an error.
    switch (n) {
    case 0:
        return m.Dac0;
    case 1:
        return m.Dac1;
    case 2:
        return m.Dac2;
    default:
        return 0;
    }
}

const char* SAL_KG_GetSWP(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.SWP;
}
const char* SAL_KG_GetHSWP(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.HSWP;
}
const char* SAL_KG_GetRP0(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.RP0;
}
const char* SAL_KG_GetRD(SAL_ctx_t* ctx, int which) {
    return copy(ctx, which).mode.RD;
}
uint32_t* SAL_KG_GetCPmask(SAL_ctx_t* ctx, int which) {
    // Writable on purpose of use: the composers store six values through it, and SAL_KG_LoadAR
    // packs the same six into the AFE block. The program must therefore be composed before its
    // block is built.
    return copy(ctx, which).dwLinePos;
}

// The full frame's lines and columns of copy 0, summed in 64 bits and saturated to the int they return.
int SAL_KG_GetfullresCY(SAL_ctx_t* ctx, int) {
    const KBMODE& m = copy(ctx, 0).mode;
    // The first term is widened so that the whole sum runs in 64 bits. The unnamed parameter is
    // ignored: asking for copy 1 also gives copy 0's frame.
    const int64_t v = int64_t{m.VblackT} + m.VgapT + m.dwCy + m.VgapB + m.VblackB;
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
int SAL_KG_GetfullresCX(SAL_ctx_t* ctx, int) {
    const KBMODE& m = copy(ctx, 0).mode;
    const int64_t v = int64_t{m.HblackL} + m.HgapL + m.dwCx + m.HgapR + m.HblackR;
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int SAL_KG_isVsubChanged(SAL_ctx_t* ctx) {
    // The test is strict and works in both directions: 8.0 to 8.05 V is no change, 8.0 to 8.2 V is
    // one. A NaN on either side compares false and gives 0.
    return std::fabs(copy(ctx, 0).dVsub - copy(ctx, 1).dVsub) > kVsubChange ? 1 : 0;
}

// A restart is due for any one of three reasons: the request goes from a triggered mode to free
// run (1 to 0, say), copy 0 carries the mode-changed mark, or its no-restart word is 0. A change
// from mode 0 to 3 stays within free run and is left to the two marks.
int SAL_KG_isReset(SAL_ctx_t* ctx) {
    const tXMODE& now = copy(ctx, 0);
    const tXMODE& before = copy(ctx, 1);
    if (!free_run(before.dwTriggerMode) && free_run(now.dwTriggerMode)) return 1;
    if (now.bModeChanged != 0) return 1;
    return now.bDirectUpdate == 0 ? 1 : 0;
}

void SAL_KG_ClearReset(SAL_ctx_t* ctx) {
    copy(ctx, 0).bModeChanged = 0;
    // Also in the ring slot copy 0 was taken from: the next setter copies that slot, and a mark left there
    // would restart the TG at every later change.
    _CAMERA* c = cam(ctx);
    // The ring index must still name the slot that copy 0 came from, so the mark has to be cleared
    // before the index moves on.
    c->XModeRing[slot_now(c)].bModeChanged = 0;
}

void SAL_KG_SetReset(SAL_ctx_t* ctx) {
    // This is the camera's own word, not the one in copy 0 that SAL_KG_isReset reads, so this call
    // alone does not alter that test's answer.
    cam(ctx)->bModeChanged = 1;
}

int SAL_KG_isCameraBusy(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    const RegisterWriterSlots* w = nb_writers(ctx->device);
    uint8_t status[kNbStatusBytes] = {};
    const int rc =
        (w && w->M51_Read) ? w->M51_Read(ctx->device, kNbStatusAddress, kNbStatusBytes, status) : KV_ERR_NOT_SUPPORTED;
    if (rc != 0) {
        TQ_LOG(2, "kg camera update: the status block does not read (%d): the camera counts as busy\n", rc);
        return 1;
    }
    // Stored only after a good read, so the camera record keeps the last status block that was
    // really read.
    memcpy(c->StatusBlock, status, kNbStatusBytes);
    // Only the low four bits count, and only all four set mean busy: 0xFF is busy, 0x1E gives 14
    // and is not.
    return (status[0] & kKgHeldMask) >= kKgBusyNibble ? 1 : 0;
}

int SAL_KG_UpdateExposure(SAL_ctx_t* ctx, uint32_t us) {
    _CAMERA* c = cam(ctx);
    c->dwExposure = us;
    // The slot is renewed before the exposure goes in, since the renewal overwrites both fields.
    // The same time is kept in seconds and in microseconds: 10000 us is stored as 0.01 and 10000.
    tXMODE& e = renew(c);
    e.dExposure = us / 1e6;
    e.dwExposure = us;
    refresh(c);
    return 0;
}

int SAL_KG_UpdateGain(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    tXMODE& e = renew(c);
    // The base gain comes from the mode that renew has just copied in, so the order matters. The
    // mask keeps the column within the four entries; column 5 would read entry 1.
    e.dGain = e.mode.Gain[c->dwGainColumn & 3] + gain_value(c);
    refresh(c);
    return 0;
}

namespace {

// The SAL core has placed the new window in the current slot already.
int stamp_and_refresh(SAL_ctx_t* ctx) {
    // The slot must not be renewed here: copying the previous slot over it would lose the new
    // window. Only the slot number is stamped before the copies are taken.
    _CAMERA* c = cam(ctx);
    const uint32_t i = slot_now(c);
    c->XModeRing[i].bySlot = static_cast<uint8_t>(i);
    refresh(c);
    return 0;
}

} // namespace

int SAL_KG_UpdateWidth(SAL_ctx_t* ctx) {
    return stamp_and_refresh(ctx);
}
int SAL_KG_UpdateHeight(SAL_ctx_t* ctx) {
    return stamp_and_refresh(ctx);
}
int SAL_KG_UpdateOffsetX(SAL_ctx_t* ctx) {
    return stamp_and_refresh(ctx);
}
int SAL_KG_UpdateOffsetY(SAL_ctx_t* ctx) {
    return stamp_and_refresh(ctx);
}
int SAL_KG_UpdateDataRate_Bps(SAL_ctx_t*) {
    // Leaves the ring and both copies as they are, and so does the downsampling updater.
    return 0;
}
int SAL_KG_UpdateDownsampling(SAL_ctx_t*) {
    return 0;
}
