// The sensor abstraction layer: sensor types, SAL status codes, binding of a USB 3.0 device, register
// access, the controller's streaming requests and the SensorFtbl operations.
#pragma once

#include <cstdint>
#include <functional>

#include "records/sal_handlers.h"
#include "records/sensor_type.h"

struct _DEVICE;
struct _CAMERA;
struct SAL_ctx_t;
struct tFLW;
struct tXMODE;
struct SensorFtbl30;

// SAL statuses (what handlers and register functions answer).
constexpr int kSalOk = 0;
constexpr int kSalInvalid = 1;      // invalid argument or value out of range
constexpr int kSalWrongSensor = 2;  // not possible for this sensor type (sensor registers on the kg board)
constexpr int kSalTransfer = 3;     // a transfer to the camera failed
constexpr int kSalTimeout = 4;      // the sensor did not reach the wanted state
constexpr int kSalNotSupported = 5; // not supported in this configuration
constexpr int kSalBusy = 6;         // not ready for a software trigger

// Register kinds of SetRegisterType / GetRegisterType.
constexpr int kSalRegisterFpga = 1;
constexpr int kSalRegisterSensor = 2;

// ---- Binding -----------------------------------------------------------------------------------------------

// Binds a USB 3.0 device to the layer for its sensor type: the SensorFtbl of its transport context, this
// process's handler slots of its camera, and the handle's SAL context.
void SAL_tqCAM_InitFtbl(_DEVICE* h, uint32_t sensor_type);
// The SensorFtbl at the end of the handle's USB 3.0 transport context; null for other transports (a
// transport that stands in for USB 3.0 in tests keeps contexts of its own).
SensorFtbl30* SAL_GetSensorTable(_DEVICE* h);
// This process's handler slots of the handle's camera; null when the handle is bound to no context.
SAL_Handlers* SAL_GetHandlers(const _DEVICE* h);
SAL_Handlers* SAL_GetHandlers(const SAL_ctx_t* ctx);
// A SAL status as a kv status code.
uint32_t ParseSALErrorToAPIError(uint32_t status);
// Steps that go on after a failure answer the first failure's kv code: a step's code becomes the result unless an
// earlier step failed (two codes ORed would name a third failure: 40 | 3 is 43).
inline void keep_first_code(uint32_t& result, uint32_t code) {
    if (result == 0) result = code;
}
// The same for a step's SAL status.
inline void keep_first_status(uint32_t& result, int status) {
    if (status != kSalOk) keep_first_code(result, ParseSALErrorToAPIError(static_cast<uint32_t>(status)));
}

// ---- Register access (SAL statuses: 0, 2 sensor registers on the kg board, 3 transfer failed) --------------

int SetRegisterType(SAL_ctx_t* ctx, uint16_t address, int value, int kind);
// A 16-bit value; an 8-bit sensor register comes in the low byte. Left as it was on failure.
int GetRegisterType(SAL_ctx_t* ctx, uint16_t address, uint16_t* value, int kind);
int SAL_SetFPGARegister(SAL_ctx_t* ctx, uint16_t address, uint16_t value);
int SAL_GetFPGARegister(SAL_ctx_t* ctx, uint16_t address, uint16_t* value);
int SAL_SetSensorRegister(SAL_ctx_t* ctx, uint16_t address, uint16_t value);
int SAL_GetSensorRegister(SAL_ctx_t* ctx, uint16_t address, uint16_t* value);

// Read-modify-write of an FPGA register, holding the device's resource mutex across the read and the
// write so that two threads changing different bits of one register never lose each other's change.
// `change` edits the value read and answers false to leave the register unwritten.
enum class FpgaUpdate { Written, Unchanged, ReadFailed, WriteFailed };
FpgaUpdate SAL_UpdateFPGARegister(SAL_ctx_t* ctx, uint16_t address, const std::function<bool(uint16_t&)>& change);

// The USB controller's image streaming on and off (requests 0xD0 / 0xD1): 0, or 3 when it failed.
int SAL_FX3StartStreaming(SAL_ctx_t* ctx);
int SAL_FX3StopStreaming(SAL_ctx_t* ctx);

// ---- SensorFtbl operations (kv statuses) ---------------------------------------------------------------------

int SAL_KD_TQCAM_StartVideoStream(_DEVICE* h, int unused, _CAMERA* camera);
int SAL_KD_TQCAM_StopVideoStream(_DEVICE* h);
int SAL_KD_TQCAM_EnableSensor(_DEVICE* h, _CAMERA* camera);
int SAL_KD_TQCAM_DisableSensor(_DEVICE* h);
int SAL_KD_TQCAM_DisableDevice(_DEVICE* h);
int SAL_KD_TQCAM_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int SAL_KD_TQCAM_SetLUT(_DEVICE* h, _CAMERA* camera, void* lut);
// Mode application (sal_mode.cpp).
int SAL_KD_TQCAM_SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* request);
int SAL_KD_TQCAM_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x0, uint32_t y0,
                         uint32_t width, uint32_t height, int extra);
int SAL_KD_TQCAM_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us);
int SAL_KD_TQCAM_SetOffsetX(_DEVICE* h, _CAMERA* camera, uint32_t value);
int SAL_KD_TQCAM_SetOffsetY(_DEVICE* h, _CAMERA* camera, uint32_t value);
int SAL_KD_TQCAM_SetWidth(_DEVICE* h, _CAMERA* camera, uint32_t value);
int SAL_KD_TQCAM_SetHeight(_DEVICE* h, _CAMERA* camera, uint32_t value);
int SAL_KD_TQCAM_SetGain(_DEVICE* h, _CAMERA* camera, float gain_db);
// The request's ring slot and pixel code to FPGA register 8, its output format to register 9; advances
// iXModeRing. Always 0: a failed write is not reported.
int SetModeIndex(_DEVICE* h, _CAMERA* camera, tXMODE* request);
// Frame timing from the frame rate with the present exposure and the highest one (frames per second).
void UpdateFpsInfo(_CAMERA* camera, float fps_now, float fps_max);
// The requested window into the camera and the request: sensor read window, output window, line counts.
void SAL_UpdateImageResolutionDesc(_CAMERA* camera, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                   tXMODE* request);
// 1 for the EV76C560 and EV76C570 sensors, else 0.
int SAL_KD_isEV_Sensor(_DEVICE* h, _CAMERA* camera);

// ---- Handler sets and SensorFtbl overrides of the sensor drivers -------------------------------------------

void SAL_Fill_Handlers_VITA1300(SAL_Handlers* handlers);
void SAL_Fill_Handlers_EV76C560(SAL_Handlers* handlers);
void SAL_Fill_Handlers_EV76C570(SAL_Handlers* handlers);
void SAL_Fill_Handlers_CMV2000(SAL_Handlers* handlers);
void SAL_Fill_Handlers_CMV300(SAL_Handlers* handlers);
void KD_VITA1300_InitFtbl(_DEVICE* h);
void KD_EV_InitFtbl(_DEVICE* h);
void KD_CMV2_InitFtbl_REV3(_DEVICE* h);
void KD_CMV300_InitFtbl(_DEVICE* h);
