// The kd family (USB 3.0 CMOS cameras through the sensor abstraction layer): its operations and stand-ins.
#pragma once

#include <cstdint>

#include "ccd/kb_text_check.h"
#include "core/camera_ftbl.h"

struct _DEVICE;
struct _CAMERA;

// FPGA registers of the kd cameras that the family itself touches.
constexpr uint16_t kKdRegDeviceState = 2; // nonzero: not in the start state
constexpr uint16_t kKdRegTrigger = 4;     // 1 software trigger pulse, 2 level high, 0 low
constexpr uint16_t kKdRegFpgaType = 127;
constexpr uint8_t kKdResetRequest = 0xFF; // vendor request: the camera drops off and re-enumerates

// Bring-up (kd_init.cpp).
int kd_InitHardware(_DEVICE* h, _CAMERA* camera, char* timing_text);
// What a kd timing text's modes may hold: a CMOS family's bounds, with each step factor 1 or 2 (1 on a sensor that
// does not subsample) and one step across and along.
extern const KbTextBounds kKdTextBounds;

// Mode and setter wrappers under the mode mutex (kd_mode.cpp).
// The longest exposure a kd camera takes, in microseconds: the "exposure" parameter's maximum. The VITA1300 (up to
// 1048559 us) and the CMV2000 and CMV300 (24-bit counts: tens of seconds) hold it at every clock they run; an
// EV76C5x0 cuts an exposure beyond its 65535 rows to the longest they give (about 0.88 s on the EV76C570 at its top
// clock). A mode or exposure request for a longer one is refused with 11 before anything is stored, so the camera's
// exposure, and "exposure" that follows it, never leave that range. The kg cameras, whose table takes kd_SetMode,
// report the same range.
constexpr uint32_t kKdMaxExposureUs = 1000000;
int kd_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
               uint32_t y, uint32_t width, uint32_t height);
int kd_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us);
int kd_SetOffsetX(_DEVICE* h, _CAMERA* camera, uint32_t value);
int kd_SetOffsetY(_DEVICE* h, _CAMERA* camera, uint32_t value);
int kd_SetWidth(_DEVICE* h, _CAMERA* camera, uint32_t value);
int kd_SetHeight(_DEVICE* h, _CAMERA* camera, uint32_t value);
int kd_SetGain(_DEVICE* h, _CAMERA* camera, float gain_db);
int kd_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request);
int kd_IsSetModeComplete(_DEVICE* h, _CAMERA* camera);

// Device operations (kd_device.cpp).
int kd_SetLED(_DEVICE* h, _CAMERA* camera, uint32_t led, LED setting);
int kd_PingTrigger(_DEVICE* h, _CAMERA* camera);
int kd_SetSWTriggerValue(_DEVICE* h, _CAMERA* camera, int level);
int kd_ResetCamera(_DEVICE* h, _CAMERA* camera);
int kd_SetLUT(_DEVICE* h, _CAMERA* camera, LUT* lut);
int kd_GetTemperatureEx(_DEVICE* h, float* housing, float* chip);
int kd_GetTimestamp(_DEVICE* h, _CAMERA* camera, uint32_t* seconds, uint32_t* microseconds);

// Streaming (kd_stream.cpp, kd_busspeed.cpp) and frame assembly (kd_frame.cpp).
uint32_t kd_WorkerThread(void* device);
uint32_t kd_BusSpeedThread(void* device);
int kd_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int kd_U12_16(_CAMERA* camera, FLD*& field, IH* header);
int kd_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kd_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kd_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains);
// Unpacks a grouped field into its unpack buffer: 0, or 11 for a bit depth other than 8, 10, 12 and 14 or a
// field without a buffer large enough.
int UnpackDataGrouped(FLD* field);

// Binary profile (kd_profile.cpp): the parse reads the record list at bring-up (0, 34 malformed, 2 read
// failure); the writer answers 0, 2 (sector or information page not readable, nothing erased), 3 (a flash
// write or erase did not read back) or 11 (the records do not fit the list). Factory information and user id
// (kd_ids.cpp), extension codes (kd_ext.cpp).
int kd_CreateProfile(_DEVICE* h, _CAMERA* camera, char* text);
int kd_ParseProfileNFFS(_DEVICE* h, char* text);
int kd_GetFactoryInfo(_DEVICE* h, char* a, char* b, char* c, char* d, uint32_t* e);
int kd_GetDeviceUserID(_DEVICE* h, char* text, uint32_t* length);
int kd_SetDeviceUserID(_DEVICE* h, const char* text);
int kd_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value);
int kd_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value);
int kd_SetExtentionDouble(_DEVICE* h, _CAMERA* camera, uint32_t code, double value);
int kd_GetExtentionDouble(_DEVICE* h, _CAMERA* camera, uint32_t code, double* value);
