// Digital input/output of the sensor abstraction layer: the kd and kg handler sets, the frame-rate
// registers, and the trigger and GPIO operations of the kd and kg family tables.
#pragma once

#include <cstdint>
#include <functional>

#include "records/sal_handlers.h"

struct _DEVICE;
struct _CAMERA;
struct SAL_ctx_t;

// Statuses of the digital-I/O handlers.
constexpr int kDioOk = 0;
constexpr int kDioUnsupported = 1; // value not supported, nothing written
constexpr int kDioRegisterFailed = 4;

// kd FPGA registers and bits.
constexpr uint16_t kKdRegIo = 3;
constexpr uint16_t kKdIoSourceMask = 0x0031;
constexpr uint16_t kKdIoOutputInverter = 0x0040;
constexpr uint16_t kKdIoOutputLevel = 0x0080;
constexpr uint16_t kKdIoInputLevel = 0x0800; // read only
constexpr uint16_t kKdIoInputInverter = 0x1000;
constexpr uint16_t kKdIoTriggerEnable = 0x2000;
constexpr uint16_t kKdIoTriggerInverted = 0x4000;
constexpr uint16_t kKdIoTriggerFrameStart = 0x8000;
constexpr uint16_t kKdRegLed = 7;
constexpr uint16_t kKdRegTriggerOptions = 98; // bit 8: exposure-active trigger
constexpr uint16_t kKdTriggerExposureActive = 0x0100;
constexpr uint16_t kKdRegTriggerTiming = 99;
constexpr uint16_t kKdRegFramePeriodLow = 100;  // frame period in 10 ns units, bits 0-15
constexpr uint16_t kKdRegFramePeriodHigh = 101; // bits 16-26
constexpr uint16_t kKdRegBurstCount = 102;
constexpr uint32_t kKdFramePeriodMax = (1u << 27) - 1; // 10 ns units: 1.34217727 s
constexpr uint32_t kKdBurstCountMax = 4095;

// kg link-board registers.
constexpr uint16_t kKgRegIo = 3;
constexpr uint16_t kKgRegInputs = 4;

// One locked read-modify-write of a digital-I/O register (SAL_UpdateFPGARegister) as a handler status: 0,
// 1 when `change` refused the value (nothing written), 4 when the register could not be read or written.
int dio_update(SAL_ctx_t* ctx, uint16_t reg, const std::function<bool(uint16_t&)>& change);
// The bits of `mask` set or cleared.
int dio_set_bits(SAL_ctx_t* ctx, uint16_t reg, uint16_t mask, bool on);

// The trigger bits 13-15 that kd register 3 and kg register 3 share, set in `v` for a SAL trigger mode:
// false (v untouched) for a mode neither supports. `frame_start` keeps bit 15 for an input trigger.
bool trigger_bits(uint16_t& v, uint32_t mode, bool frame_start, bool inverted);

// ---- Fills --------------------------------------------------------------------------------------------------

// SetTriggerMode, GetInputState, SetInputInverter, SetTriggerSource, SetOutputState, SetOutputInverter,
// SetOutputSource and SetLEDState; the kg set writes the same slots but SetLEDState.
void SAL_Fill_KD_DIO_Handlers(SAL_Handlers* handlers);
void SAL_Fill_KG_DIO_Handlers(SAL_Handlers* handlers);

// ---- kd handlers --------------------------------------------------------------------------------------------

int KD_GetInputState(SAL_ctx_t* ctx, int input);
int KD_SetInputInverter(SAL_ctx_t* ctx, int input, int on);
int KD_SetTriggerSource(SAL_ctx_t* ctx, int source);
int KD_SetOutputState(SAL_ctx_t* ctx, int output, int level);
int KD_SetOutputInverter(SAL_ctx_t* ctx, int output, int on);
int KD_SetOutputSource(SAL_ctx_t* ctx, int output, int source);
int KD_SetLEDState(SAL_ctx_t* ctx, int led, int state);
int KD_SetTriggerMode(SAL_ctx_t* ctx); // 0, 1, or 3 when register 3 could not be read or written
// The frame-rate, trigger-timing and burst registers: 0 or the status of the last write; 1 when the
// sensor cannot use the selected trigger or the burst count is too large.
int SAL_SetFPSmode(SAL_ctx_t* ctx);

// ---- kg handlers --------------------------------------------------------------------------------------------

int KGIO_GetInputState(SAL_ctx_t* ctx, int input);
int KGIO_SetInputInverter(SAL_ctx_t* ctx, int input, int on);
int KGIO_SetTriggerSource(SAL_ctx_t* ctx, int source);
int KGIO_SetOutputState(SAL_ctx_t* ctx, int output, int level);
int KGIO_SetOutputInverter(SAL_ctx_t* ctx, int output, int on);
int KGIO_SetOutputSource(SAL_ctx_t* ctx, int output, int source);
int KGIO_SetTriggerMode(SAL_ctx_t* ctx);

// ---- Trigger and GPIO operations of the family tables (kv statuses) --------------------------------------

// The table's types: a function and a line are taken as signed (a function below 0 is refused; line -1, as
// 0xFFFFFFFF, asks for the input levels the current frame was taken with).
int SAL_TQCAM_SetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, uint32_t function);
int SAL_TQCAM_GetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, uint32_t* mode, uint32_t* level);
int SAL_TQCAM_PingTrigger(_DEVICE* h, _CAMERA* camera);
int SAL_TQCAM_SetSWTriggerValue(_DEVICE* h, _CAMERA* camera, int value);
// Applies the stored output function of line index + 1 (10 ms after the call).
int SetGPIO_SAL(_DEVICE* h, _CAMERA* camera, uint32_t index);
