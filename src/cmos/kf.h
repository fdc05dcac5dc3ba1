// The kf family (USB 2.0 CMOS cameras) and its kh variant: their operations inside the driver.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct tFLW;
struct FLD;
struct IH;
struct tXMODE;
struct SensorFtbl20;
struct EdgePairs;
struct KBMODE;

// Bring-up and timing text (kf_init.cpp). The kf, kh and kd reader's row buffer: longer rows are read cut to 1023
// characters.
constexpr int kKfTextRowBuffer = 1024;
int kf_InitHardware(_DEVICE* h, _CAMERA* camera, char* text);
int kf_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text);
int kf_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame);
// The sensor operations of the handle's USB 2.0 transport context; null on any other transport.
SensorFtbl20* kf_sensors(_DEVICE* h);

// Mode path (kf_mode.cpp).
// The longest exposure a kf or kh camera takes, in microseconds (the "exposure" parameter's maximum); a request for
// a longer one is refused.
constexpr uint32_t kKfMaxExposureUs = 1000000;
int kf_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
               uint32_t y, uint32_t width, uint32_t height);
int kf_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request);
int kf_SetExposure(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us);
int kf_LoadTG(_DEVICE* h, _CAMERA* camera);
// Fills the pending request (made when there is none); the caller holds the mode mutex. 0, 11 for a mode the
// camera does not list or cannot read out (no fields, binning above 5) or an exposure above kKfMaxExposureUs, 15
// without memory.
int uSetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x, uint32_t y, uint32_t width,
             uint32_t height, uint32_t exposure_only);
namespace kf {
// The applied request to the sensor driver: its result, 0 without one.
int SetMode2Device(_DEVICE* h, _CAMERA* camera, tXMODE* request);
} // namespace kf

// Device services (kf_services.cpp, kf_eeprom.cpp).
int kf_SetLED(_DEVICE* h, _CAMERA* camera, uint32_t led, LED setting);
int kf_PingTrigger(_DEVICE* h, _CAMERA* camera);
int kf_ResetCamera(_DEVICE* h, _CAMERA* camera);
int kf_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value);
int kf_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value);
int kf_GetExtentionDouble(_DEVICE* h, _CAMERA* camera, uint32_t code, double* value);
int kf_IsReady(_DEVICE* h, _CAMERA* camera);
int kf_GetTemperatureEx(_DEVICE* h, float* housing, float* chip);
int kf_ParseBadPixelsListNFFS(_DEVICE* h, _CAMERA* camera, char* text);
int kf_CreateBadPixelsList(_CAMERA* camera, char* text, char* sensor, uint32_t serial);
int kf_GetFactoryInfo(_DEVICE* h, char* text1, char* text2, char* text3, char* text4, uint32_t* value);
int kf_ReadReg(_DEVICE* h, _CAMERA* camera, uint32_t address, uint32_t* value);
int kf_SetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, GPIO mode);
int kf_GetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, uint32_t* mode, uint32_t* level);

// Packet stream (kf_stream.cpp) and bus-speed test (kf_busspeed.cpp).
int kf_U12_16(_CAMERA* camera, FLD*& field, IH* header);
uint32_t kf_WorkerThread(void* device);
uint32_t kf_BusSpeedThread(void* device);

// Frame merges (kf_frame.cpp).
int kf_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
// The CMOS families' edge repair: a column pair is repaired at an edge that has no gap columns (kf, kh, kd).
EdgePairs kf_edges(const _CAMERA& camera, const KBMODE& mode);
int kf_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kf_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains);
int kh_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kh_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
// The size of a frame record that holds no pixels: the header and the slack a copying merge keeps.
extern const uint64_t kFrameHeaderOnly;
// Makes *frame a record of kFrameHeaderOnly bytes (a raw frame whose pixels stay where the field has them), freeing
// one of another size; 0, or 15 without memory (*frame then null). The caller holds the frame lock.
int kf_HeaderOnlyFrame(tFLW*& frame);
