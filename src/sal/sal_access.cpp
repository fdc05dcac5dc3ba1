// Accessors of the sensor abstraction layer over the camera context, the acquisition settings of the public
// interface and the request last pushed to the sensor.
#include "sal/sal_access.h"

#include <atomic>
#include <cmath>

#include "core/acquisition_settings.h"
#include "core/camera.h"
#include "core/device.h"
#include "core/identify.h"
#include "sal/kd_sal_context.h"

namespace {

// Every accessor reads through the context's camera; one without a camera reads zero and writes nothing. The
// sensor layer's state is the camera's, read and written under the camera's state lock.
_CAMERA* cam(const SAL_ctx_t* ctx) {
    return ctx ? ctx->camera : nullptr;
}

// Cannot be mistaken for a computed period: the largest float below 2^32 is 4294967040.
constexpr uint32_t kNoPeriod = 0xFFFFFFFF;
// The width of qwCapability; shifting a 64-bit value by 64 or more is undefined, so bit numbers
// are checked against this first.
constexpr uint32_t kCapabilityBits = 64;

} // namespace

uint32_t SAL_GetClockFrequency(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? static_cast<uint32_t>(c->Frequency) : 0;
}

void SAL_SetClockFrequency(SAL_ctx_t* ctx, uint32_t mhz) {
    if (_CAMERA* c = cam(ctx)) c->Frequency = static_cast<int32_t>(mhz);
}

uint32_t SAL_GetIsAcqusitionRunning(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // The running flag is loaded atomically, so this read needs no lock of its own; any nonzero
    // value answers 1.
    return c && std::atomic_ref<int32_t>(c->bAcquisitionRunning).load() != 0 ? 1 : 0;
}

uint32_t SAL_GetActualTriggerMode(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    if (!c) return 0;
    // Modes 1 and 2 both answer 1, so a caller cannot tell them apart here, and 2 is never
    // answered.
    switch (c->iTriggerMode) {
    case 1:
    case 2:
        return 1; // the input line
    case 4:
        return 3; // software
    default:
        return 0; // free run
    }
}

uint32_t SAL_GetActualTriggerInverted(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c && c->iNegativeEdge != 0 ? 1 : 0;
}

uint32_t SAL_GetActualInputIsInverted(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c && c->iTriggerFlag != 0 ? 1 : 0;
}

uint32_t SAL_GetActualTriggerSelector(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    if (!c) return 0;
    const uint32_t selector = acquisition_settings(c).trigger_selector;
    // A stored selector above 3 reads as 0, frame start, so callers can switch on the answer
    // without a range check.
    return selector <= 3 ? selector : 0;
}

uint32_t SAL_GetActualTimingMode(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // Only the exact value 1 counts; another nonzero timing mode answers 0, unlike the flags
    // tested with != 0.
    return c && acquisition_settings(c).timing_mode == 1 ? 1 : 0;
}

uint32_t SAL_GetAcqFramePeriodNanoSec(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    if (!c) return kNoPeriod;
    // Single precision, as the frame-rate registers have always been programmed. A limit of 0 (none set),
    // a negative one, NaN, or one so small that the period passes 32 bits has no period to give.
    const float limit = c->fFrameRateLimit;
    // Negated on purpose: NaN fails each comparison, so a test for limit <= 0 would let it
    // through.
    if (!(limit > 0.0f)) return kNoPeriod;
    const float period = 1e9f / limit;
    // Checked before the cast, because converting a float outside the 32-bit range is undefined.
    // The bound is 2^32, which a float holds exactly. A limit of 0.25 gives 4000000000 and fits;
    // 0.2 gives about 5000000000 and answers kNoPeriod.
    if (!std::isfinite(period) || period >= 4294967296.0f) return kNoPeriod;
    return static_cast<uint32_t>(period);
}

uint32_t SAL_GetBurstCount(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? acquisition_settings(c).burst_count : 0;
}

uint32_t SAL_GetHDRenable(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? kd_sal(c).dwHdrEnable : 0;
}

void SAL_GetHDRparameters(SAL_ctx_t* ctx, SAL_HDR_PARAMS* record) {
    _CAMERA* c = cam(ctx);
    // The record is left untouched without a camera, so a caller that may have none must
    // initialise it beforehand.
    if (!c || !record) return;
    const KdSalContext& k = kd_sal(c);
    record->count = 2;
    record->t1 = k.byHdrT1;
    // The record has one byte per knee point, so only the low byte of the stored word is passed
    // on: 0x012C becomes 0x2C.
    record->kp1 = static_cast<uint8_t>(k.wHdrKneePoint1 & 0xFF);
    record->t2 = k.byHdrT2;
    record->kp2 = static_cast<uint8_t>(k.wHdrKneePoint2 & 0xFF);
}

uint32_t SAL_GetVerticalFlip(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // The stored word is returned unchanged, not reduced to 0 or 1 as SAL_GetMirroredLines does
    // with the request's field.
    return c ? kd_sal(c).dwVerticalFlip : 0;
}

uint32_t SAL_GetHorizontalFlip(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? kd_sal(c).dwHorizontalFlip : 0;
}

uint32_t SAL_GetMirroredLines(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c && c->XModeCurrent.wMirrorLines != 0 ? 1 : 0;
}

uint32_t SAL_GetMirroredColumns(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c && c->XModeCurrent.wMirrorColumns != 0 ? 1 : 0;
}

uint16_t SAL_GetLinLog(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? kd_sal(c).wLinLog : 0;
}

uint32_t SAL_GetOffsetX(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->XModeCurrent.dwOutX : 0;
}

uint32_t SAL_GetOffsetY(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->XModeCurrent.dwOutY : 0;
}

uint32_t SAL_GetWidth(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->XModeCurrent.dwOutWidth : 0;
}

uint32_t SAL_GetHeight(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->XModeCurrent.dwOutLines : 0;
}

// This and the three updates below change only the output window in XModeCurrent, which the
// matching getters then return; nothing is sent to the sensor from here. They answer 0 even when
// there is no camera and nothing was written.
int SAL_UpdateOffsetX(SAL_ctx_t* ctx, uint32_t value) {
    if (_CAMERA* c = cam(ctx)) c->XModeCurrent.dwOutX = value;
    return 0;
}

int SAL_UpdateOffsetY(SAL_ctx_t* ctx, uint32_t value) {
    if (_CAMERA* c = cam(ctx)) c->XModeCurrent.dwOutY = value;
    return 0;
}

int SAL_UpdateWidth(SAL_ctx_t* ctx, uint32_t value) {
    if (_CAMERA* c = cam(ctx)) c->XModeCurrent.dwOutWidth = value;
    return 0;
}

int SAL_UpdateHeight(SAL_ctx_t* ctx, uint32_t value) {
    if (_CAMERA* c = cam(ctx)) c->XModeCurrent.dwOutLines = value;
    return 0;
}

uint32_t SAL_GetWidthMax(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // Taken from the mode inside the request, not from the output window, so SAL_UpdateWidth does
    // not change this answer.
    return c ? static_cast<uint32_t>(c->XModeCurrent.mode.Htotal) : 0;
}

uint32_t SAL_GetHeightMax(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? static_cast<uint32_t>(c->XModeCurrent.mode.Vtotal) : 0;
}

uint32_t SAL_GetDownsampling(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // Only the horizontal skip is read; the vertical one is not consulted.
    return c ? c->XModeCurrent.mode.effSkpX : 0;
}

uint32_t SAL_GetBitsPerPixel(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    // Bits per pixel on the link, kept apart from the output depth dwOutBits that
    // SAL_GetPixelResolution returns; the two may differ.
    return c ? kd_sal(c).dwTransferBits : 0;
}

uint32_t SAL_GetPixelResolution(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->dwOutBits : 0;
}

uint32_t SAL_GetExposureTime(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? c->dwExposure : 0;
}

int SAL_UpdateExposureTime(SAL_ctx_t* ctx, uint32_t exposure_us) {
    // The exposure is kept in the camera itself, not in XModeCurrent with the window, and is only
    // recorded here.
    if (_CAMERA* c = cam(ctx)) c->dwExposure = exposure_us;
    return 0;
}

uint32_t SAL_GetIsColor(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c ? static_cast<uint32_t>(IsColor(c)) : 0;
}

uint32_t SAL_GetCameraCapability(SAL_ctx_t* ctx, uint32_t bit) {
    _CAMERA* c = cam(ctx);
    if (!c || bit >= kCapabilityBits) return 0;
    return (kd_sal(c).qwCapability >> bit) & 1 ? 1 : 0;
}

int SAL_UpdateCameraCapability(SAL_ctx_t* ctx, uint32_t bit) {
    _CAMERA* c = cam(ctx);
    // Unlike the window and exposure updates, this one reports a missing camera, with the same 1
    // as a bit number out of range.
    if (!c || bit >= kCapabilityBits) return 1;
    // The 64-bit one matters: a plain int could not be shifted to bits 32 to 63. The read and the
    // write are separate steps, so two callers not holding the state lock could lose one of their
    // bits.
    kd_sal(c).qwCapability |= uint64_t{1} << bit;
    return 0;
}

int SAL_ResetCameraCapability(SAL_ctx_t* ctx) {
    // Clears all 64 bits at once; these accessors have no way to clear a single one, so
    // capabilities still wanted must be set again afterwards.
    if (_CAMERA* c = cam(ctx)) kd_sal(c).qwCapability = 0;
    return 0;
}

uint32_t SAL_GetCameraPacking(SAL_ctx_t* ctx) {
    _CAMERA* c = cam(ctx);
    return c && c->bDataPacking != 0 ? 1 : 0;
}
