// The kb family: its operations and the kb device address space.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;
struct tFLW;
struct FLD;
struct IH;
struct CW;
struct tXMODE;

// Block space of the kb device address space (24-bit addresses).
constexpr uint16_t kKbSpace = 0xFFFF;

// kb device addresses.
constexpr uint32_t kKbControl = 0x830000;   // control byte: line byte or field byte
constexpr uint32_t kKbAfeRam = 0x860000;    // AFE block RAM, 16 slots of 128 bytes
constexpr uint32_t kKbTimestamp = 0x8C000C; // camera timestamp word
constexpr uint32_t kKbExtension1007 = 0x8D0000;
constexpr uint32_t kKbPeltier = 0x9F0000;   // Peltier drive 0 to 255
constexpr uint32_t kKbTGRam = 0xC80000;     // TG RAM; words at 0x400 + 2 x index
constexpr uint32_t kKbAfeSerial = 0xFD001C; // AFE serial register write, 5 bytes
constexpr uint32_t kKbBusInfo = 0xFE0001;   // low six bits give the chunk selector
constexpr uint32_t kKbStatus = 0xFF0024;    // status block
constexpr uint32_t kKbChunkSelector = 0xFF003C;
constexpr uint32_t kKbStatusBytes = 12;

// Word registers.
constexpr uint32_t kQletLED = 0x48CC;
constexpr uint32_t kQletReset = 0x48FC;

// Control lines: a line byte is the line number, bit 7 its new level.
constexpr uint8_t kLineHigh = 0x80;
constexpr uint8_t kLineCoolerOff = 0;
constexpr uint8_t kLine1 = 1;
constexpr uint8_t kLineTGRestart = 3;
constexpr uint8_t kLineTrigger = 5;
constexpr uint8_t kLineTGLoad = 7;
constexpr uint8_t kLineNCR = 8;

// Status block byte 0: the camera is ready when either bit is set.
constexpr uint8_t kKbReadyBits = 0x10 | 0x40;

// Status codes the kb operations add to the kv set.
constexpr int kKbErrHeader = 22;   // a sequence header row with fewer than two fields
constexpr int kKbErrTGWords = 23;  // more TG words than the camera's TG word RAM holds
constexpr int kKbErrNotReady = 49; // the camera did not become ready

// Table.
int kb_InitFtbl(_DEVICE* h, _CAMERA* camera);
void kb_AppendBadPixelRows(char*& end, const _CAMERA* camera); // the rows of a bad-pixel list text

// Device operations.
int kb_ResetHardware(_DEVICE* h, _CAMERA* camera);
int kb_SetLED(_DEVICE* h, _CAMERA* camera, uint32_t index, LED mode);
int kb_ResetCamera(_DEVICE* h, _CAMERA* camera);
int kb_PingTrigger(_DEVICE* h, _CAMERA* camera);
int kb_IsReady(_DEVICE* h, _CAMERA* camera);
int kb_SetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, GPIO mode);
int kb_GetGPIO(_DEVICE* h, _CAMERA* camera, uint32_t line, uint32_t* mode, uint32_t* level);
int kb_SetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t value);
// The output bit depth that depth 0 ("the family's default") stands for.
uint32_t kb_default_out_bits(const _CAMERA* camera);
int kb_GetExtention(_DEVICE* h, _CAMERA* camera, uint32_t code, uint32_t* value);
int kb_afeGainInfo(_DEVICE* h, _CAMERA* camera, float* min_gain, float* max_gain, uint32_t* steps, uint32_t* current);
int kb_GetFactoryInfo(_DEVICE* h, char* text1, char* text2, char* text3, char* text4, uint32_t* value);

// Timing text.
int kb_ParseLine(_CAMERA* camera, char* row);
int kbInitCCDparams(_CAMERA* camera);
int kb_ParseCCDparams(_DEVICE* h, _CAMERA* camera, char* text);
int kb_CheckCCDparams(_DEVICE* h, _CAMERA* camera, bool after_profile);
// The mode table of a timing text of the kb row syntax (the kb, kl, kf, kh and kd cameras' texts), completed as a
// camera completes it, into a context that belongs to no camera: nothing is written to a device. 0, or 20.
int kb_ParseModes(_CAMERA* camera, const char* text);

// Bring-up.
int kb_InitHardware(_DEVICE* h, _CAMERA* camera, char* text);

// Camera profile and bad-pixel list text.
int kb_CreateProfile(_DEVICE* h, _CAMERA* camera, char* text);
int kb_ParseProfileFFS(_DEVICE* h, char* text);
int kb_CreateBadPixelsList(_CAMERA* camera, char* text, char* sensor, uint32_t serial);

// Mode descriptors.
int kb_GetModeDescriptor(_DEVICE* h, _CAMERA* camera, uint32_t mode, KVMODE* descriptor);
int kb_GetModeDescriptorEx(_DEVICE* h, _CAMERA* camera, uint32_t mode, KVMODEX* descriptor);
int kb_GetCurrentModeDescriptorEx(_DEVICE* h, _CAMERA* camera, KVMODEX* descriptor);
int kb_GetModeSkipping(_DEVICE* h, _CAMERA* camera, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* differs);

// Mode engine (kb_xmode.cpp, kb_afe.cpp, kb_loadtg.cpp).
// The longest exposure the CCD families take, in microseconds: the "exposure" parameter's maximum for the kv family
// and for the kb family and those built on its mode path (kl, nb). A mode or exposure request for a longer one is
// refused with 11 before anything is stored, so the camera's exposure, and "exposure" that follows it, never leave
// that range. A kb mode whose line is short refuses shorter ones too: the timing generator's 24-bit step counts do
// not reach 900 s of its line reads (kb_tg.cpp).
constexpr uint32_t kKbMaxExposureUs = 900000000;
int kb_LoadTG(_DEVICE* h, _CAMERA* camera);
int kb_SetMode(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x,
               uint32_t y, uint32_t width, uint32_t height);
int kb_SetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request);
// After a mode request is queued (kb_ready.cpp): for a process that made processed frames (and bitmaps) of the
// camera before, the new mode's first processed frame and bitmap get their blocks now, zeroed and faulted in,
// unless the buffers held already fit; the first frame of the new mode then runs as fast as the next. Runs
// under the context lock when that is free at once; otherwise, or without memory, the allocation is left to the
// first frame.
void kb_ready_frame_buffers(_DEVICE* h, _CAMERA* camera, const tXMODE& queued);
int kb_GetModeEx(_DEVICE* h, _CAMERA* camera, SETMODE* request);
int kb_IsSetModeComplete(_DEVICE* h, _CAMERA* camera);
// The AFE the timing text names is one the bring-up can program.
bool kb_afe_supported(const _CAMERA* camera);
int kb_afeInit(_DEVICE* h, _CAMERA* camera);

// Cooling (kb_cooler.cpp) and the kl cooler tuning (kl_tuning.cpp).
int kb_Cooler(_DEVICE* h, _CAMERA* camera);
int kb_SetCooling(_DEVICE* h, int on, float target_celsius);
int kb_GetTemperature(_DEVICE* h, uint32_t* temperature);
int kb_GetTemperatureEx(_DEVICE* h, float* housing, float* chip);
int kb_CalibrateTemperature(_DEVICE* h, float a, float b);
int kb_CalibrateTemperature2P(_DEVICE* h, float a, float b);
int kl_SetCoolingParams(_DEVICE* h, _CAMERA* camera);

// Packet stream (kb_stream.cpp).
int kb_U12_16(_CAMERA* camera, FLD*& field, IH* header);
uint32_t kb_WorkerThread(void* device);
int kb_GetTimestamp(_DEVICE* h, _CAMERA* camera, uint32_t* seconds, uint32_t* microseconds);

// Frames (kb_frame.cpp).
// The column pairs kb's edge repair overwrites: the left one when the image starts inside the left gap columns,
// the right one when the image and its right gap reach past the sensor's active columns (kg uses it too).
struct EdgePairs;
struct KBMODE;
EdgePairs kb_edges(const _CAMERA& camera, const KBMODE& m);
int kb_UpdateFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kb_UpdateBayerFrameBuffer(_CAMERA* camera, tFLW*& frame, FLD* field);
int kb_UpdateFrameBufferShading(_CAMERA* camera, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains);
int kb_IsFrameComplete(_DEVICE* h, _CAMERA* camera);
int kb_GetFieldInfo(_DEVICE* h, _CAMERA* camera, FIELDINFO* info);
int kb_GetRawPixel(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* value);
int kb_GetRawPixelEx(_DEVICE* h, _CAMERA* camera, uint32_t x, uint32_t y, uint16_t* value);
int kb_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means);

// Frame retrieval and output (kb_retrieve.cpp).
int kb_ProcessFrame(_DEVICE* h, _CAMERA* camera);
int kb_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options);
// kb's bitmap with a family's own window offsets: `window` sets the x and y offsets of a region bitmap (not
// of a full-frame one) from the processed frame's mode copy.
struct tXMODE;
using KbBitmapWindow = void (*)(const tXMODE& mode, KVGETBITMAP& bitmap);
int kb_RetrieveBitmapWindow(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options,
                            KbBitmapWindow window);
int kb_RetrieveBitmapDn(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options, NOISE_PARAMS* noise);
int kb_RetrieveFrame(_DEVICE* h, _CAMERA* camera, KVGETFRAME* frame);
int kb_RetrieveFrameEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* frame);
int kb_RetrieveFrameBayerEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* frame);
int kb_RetrieveFramePlaneEx(_DEVICE* h, _CAMERA* camera, KVGETFRAMEEX* frame, uint32_t plane);
// Sizes the working bitmap for a window of the processed frame (its current field's Htotal and line count),
// cut at its edges: a new zeroed buffer of stride x (height + 2) x bytes when the geometry, the bytes per
// pixel or the buffer change, the previous one left to the caller. 0, 11 for an offset at or past the
// extent or an empty window (nothing allocated), 15 without memory, 36 without processed frame.

// Dark border (kb_darkside.cpp) and bad pixels (kb_badpixels.cpp).
int kb_DarkSideInfo(_DEVICE* h, _CAMERA* camera, tFLW* frame);
// Saves the camera's own list as the text file "kvf1/bad_pixel_list.txt" (exported; the caller holds the
// camera context).
extern "C" TQ_API int kv_SaveBadPixelsList(_DEVICE* h, _CAMERA* camera);

// Block access to the kb device address space. A read zeroes the buffer first, so a transport
// that moves no data leaves zeros; a missing transport entry answers 12.
int kb_read_block(_DEVICE* h, uint32_t address, uint32_t length, void* buffer);
int kb_write_block(_DEVICE* h, uint32_t address, uint32_t length, const void* data);
// One control byte: a line number with kLineHigh for the raised level.
int kb_control(_DEVICE* h, uint8_t byte);
