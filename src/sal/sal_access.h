// Accessors of the sensor abstraction layer: the settings of the camera, of the public interface's
// device setup and of the request last applied, as the sensor drivers and handlers read them.
#pragma once

#include <cstdint>

struct SAL_ctx_t;

// The high-dynamic-range record of the sensor drivers.
struct SAL_HDR_PARAMS {
    uint16_t count; // 2
    uint8_t t1;
    uint8_t kp1;
    uint8_t t2;
    uint8_t kp2;
};
static_assert(sizeof(SAL_HDR_PARAMS) == 6);

uint32_t SAL_GetClockFrequency(SAL_ctx_t* ctx); // MHz
void SAL_SetClockFrequency(SAL_ctx_t* ctx, uint32_t mhz);
uint32_t SAL_GetIsAcqusitionRunning(SAL_ctx_t* ctx);
// 0 free run, 1 trigger on the input line, 3 software trigger.
uint32_t SAL_GetActualTriggerMode(SAL_ctx_t* ctx);
uint32_t SAL_GetActualTriggerInverted(SAL_ctx_t* ctx);
uint32_t SAL_GetActualInputIsInverted(SAL_ctx_t* ctx);
// 0 frame start, 1 exposure active, 2 frame burst start, 3 frame burst active.
uint32_t SAL_GetActualTriggerSelector(SAL_ctx_t* ctx);
uint32_t SAL_GetActualTimingMode(SAL_ctx_t* ctx); // 1: frame-rate mode
// 1e9 / frame-rate limit; 0xFFFFFFFF when the limit gives no period that fits (0, negative, NaN, too small).
uint32_t SAL_GetAcqFramePeriodNanoSec(SAL_ctx_t* ctx);
uint32_t SAL_GetBurstCount(SAL_ctx_t* ctx);
uint32_t SAL_GetHDRenable(SAL_ctx_t* ctx);
void SAL_GetHDRparameters(SAL_ctx_t* ctx, SAL_HDR_PARAMS* record);
uint32_t SAL_GetVerticalFlip(SAL_ctx_t* ctx);
uint32_t SAL_GetHorizontalFlip(SAL_ctx_t* ctx);
// 1 when the request in force reads its lines (columns) out mirrored: a mode request takes the flip words, and a
// sensor told the request again is told its flips, not words written since.
uint32_t SAL_GetMirroredLines(SAL_ctx_t* ctx);
uint32_t SAL_GetMirroredColumns(SAL_ctx_t* ctx);
uint16_t SAL_GetLinLog(SAL_ctx_t* ctx);
uint32_t SAL_GetOffsetX(SAL_ctx_t* ctx);
uint32_t SAL_GetOffsetY(SAL_ctx_t* ctx);
uint32_t SAL_GetWidth(SAL_ctx_t* ctx);
uint32_t SAL_GetHeight(SAL_ctx_t* ctx);
int SAL_UpdateOffsetX(SAL_ctx_t* ctx, uint32_t value);
int SAL_UpdateOffsetY(SAL_ctx_t* ctx, uint32_t value);
int SAL_UpdateWidth(SAL_ctx_t* ctx, uint32_t value);
int SAL_UpdateHeight(SAL_ctx_t* ctx, uint32_t value);
uint32_t SAL_GetWidthMax(SAL_ctx_t* ctx);
uint32_t SAL_GetHeightMax(SAL_ctx_t* ctx);
uint32_t SAL_GetDownsampling(SAL_ctx_t* ctx);
uint32_t SAL_GetBitsPerPixel(SAL_ctx_t* ctx);
uint32_t SAL_GetPixelResolution(SAL_ctx_t* ctx);
uint32_t SAL_GetExposureTime(SAL_ctx_t* ctx);
int SAL_UpdateExposureTime(SAL_ctx_t* ctx, uint32_t exposure_us);
uint32_t SAL_GetIsColor(SAL_ctx_t* ctx);
// Bits 0 to 63; a number outside answers 0 (get) or 1 with nothing changed (update).
uint32_t SAL_GetCameraCapability(SAL_ctx_t* ctx, uint32_t bit);
int SAL_UpdateCameraCapability(SAL_ctx_t* ctx, uint32_t bit);
int SAL_ResetCameraCapability(SAL_ctx_t* ctx);
uint32_t SAL_GetCameraPacking(SAL_ctx_t* ctx);
