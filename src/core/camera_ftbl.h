// CameraFtbl: the 74 family operations of a camera, filled by the family's table function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/kv.h"

// Defines the table of function pointers through which camera code reaches the operations of one
// camera family. A caller picks a slot by member name and passes the device handle, the camera
// context or both itself, since a plain function pointer carries no object. The second half is
// compile-time checking: one assertion fixes the total size, and a slot list expands into one
// offset assertion per entry, so a moved or renamed entry stops the build. Member order is
// therefore part of the contract, and struct, count and slot list have to change together.
struct _DEVICE;
struct _CAMERA;
struct tFLW; // frame record
struct FLD;  // field buffer
struct IH;   // packet header

// Unless noted an operation takes (device handle, camera context, ...) and answers a kv status.
struct CameraFtbl {
    // The members have no default initialisers: a local `CameraFtbl t;` holds indeterminate
    // pointers until it is filled, while `CameraFtbl t{};` starts with null in each slot. Calling
    // through either before the slot is assigned is undefined behaviour.
    int (*LoadTG)(_DEVICE*, _CAMERA*);
    // No buffer size travels with `text`, so caller and implementation have to agree on the
    // capacity outside this signature.
    int (*CreateProfile)(_DEVICE*, _CAMERA*, char* text);
    // Gets no device handle, so an implementation has only the camera context and the line to work
    // from. The line is a mutable `char*`; a string literal cannot be passed and needs copying
    // into a buffer first.
    int (*ParseLine)(_CAMERA*, char* line);
    int (*ParseCCDparams)(_DEVICE*, _CAMERA*, char* timing_text);
    // Has the same function type as ParseCCDparams, so assigning one function to the other's slot
    // compiles. The assertions below check where slots lie, not which function was stored in them.
    int (*InitHardware)(_DEVICE*, _CAMERA*, char* timing_text);
    int (*ResetHardware)(_DEVICE*, _CAMERA*);
    int (*afeSetGain)(_DEVICE*, _CAMERA*, uint32_t code);
    // The return value is taken by the status, so the four results come back through pointers. The
    // range is in decibels, whereas afeSetGain takes an integer code; a decibel figure must be
    // converted to a code before it goes there.
    int (*afeGainInfo)(_DEVICE*, _CAMERA*, float* min_db, float* max_db, uint32_t* steps, uint32_t* offset);
    int (*SetLED)(_DEVICE*, _CAMERA*, uint32_t led, LED setting);
    int (*PingTrigger)(_DEVICE*, _CAMERA*);
    int (*SetSWTriggerValue)(_DEVICE*, _CAMERA*, int level);
    int (*ResetCamera)(_DEVICE*, _CAMERA*);
    int (*DarkSideInfo)(_DEVICE*, _CAMERA*, tFLW* frame);
    // The spelling of this name is repeated in the slot list, which uses it as a member name in
    // offsetof. Renaming it here alone breaks the build.
    int (*SetExtention)(_DEVICE*, _CAMERA*, uint32_t code, uint32_t value);
    int (*GetExtention)(_DEVICE*, _CAMERA*, uint32_t code, uint32_t* value);
    // Fractional values need this slot: handing 2.75 to SetExtention compiles, but the implicit
    // conversion to uint32_t passes 2.
    int (*SetExtentionDouble)(_DEVICE*, _CAMERA*, uint32_t code, double value);
    int (*GetExtentionDouble)(_DEVICE*, _CAMERA*, uint32_t code, double* value);
    int (*GetModeDescriptor)(_DEVICE*, _CAMERA*, uint32_t mode, KVMODE* descriptor);
    int (*GetModeDescriptorEx)(_DEVICE*, _CAMERA*, uint32_t mode, KVMODEX* descriptor);
    // Takes no mode number, unlike the two descriptor calls above, so the implementation has to
    // find the current mode from the handle or the context.
    int (*GetCurrentModeDescriptorEx)(_DEVICE*, _CAMERA*, KVMODEX* descriptor);
    int (*GetModeSkipping)(_DEVICE*, _CAMERA*, uint32_t mode, uint32_t* skip_x, uint32_t* skip_y, int* skipping);
    int (*SetDefGain)(_DEVICE*, _CAMERA*);
    // Exposure comes before mode and both are uint32_t, so swapping them compiles without
    // complaint. For 10 ms in mode 3 the arguments after the context start 10000, 3. The four
    // window values at the end share that type too, and their order is x, y, width, height.
    int (*SetMode)(_DEVICE*, _CAMERA*, uint32_t exposure_us, uint32_t mode, KVMODE* descriptor, uint32_t x, uint32_t y,
                   uint32_t width, uint32_t height);
    int (*PostFeatureSet)(_DEVICE*, _CAMERA*);
    // The unit is microseconds, so 20 ms is 20000. The largest value a uint32_t can carry,
    // 4294967295, is about 71 minutes.
    int (*SetExposure)(_DEVICE*, _CAMERA*, uint32_t exposure_us);
    // This slot and the next three have one function type and each carries a single window value.
    // Changing a whole window this way takes several calls, with intermediate combinations in
    // between, while SetMode passes all four at once.
    int (*SetOffsetX)(_DEVICE*, _CAMERA*, uint32_t value);
    int (*SetOffsetY)(_DEVICE*, _CAMERA*, uint32_t value);
    int (*SetWidth)(_DEVICE*, _CAMERA*, uint32_t value);
    int (*SetHeight)(_DEVICE*, _CAMERA*, uint32_t value);
    // Takes decibels as a float, not the integer code of afeSetGain. Mixing the two up compiles:
    // 6.5 passed to afeSetGain arrives as code 6.
    int (*SetGain)(_DEVICE*, _CAMERA*, float gain_db);
    int (*SetModeEx)(_DEVICE*, _CAMERA*, SETMODE* request);
    // Shares its type with SetModeEx, including the non-const request pointer, so only the slot
    // name tells reading from setting.
    int (*GetModeEx)(_DEVICE*, _CAMERA*, SETMODE* request);
    // The function type is the same as that of status-returning slots such as ResetHardware, so
    // the compiler cannot catch a caller that handles this answer as a status.
    int (*IsSetModeComplete)(_DEVICE*, _CAMERA*); // answer, not a status
    int (*IsReady)(_DEVICE*, _CAMERA*);           // answer, not a status
    // `frame` is a reference to the caller's pointer, so an implementation can make it point to
    // another frame record. Pass a pointer variable and use that variable after the call; a copy
    // taken earlier may name a different record.
    int (*UpdateFrameBuffer)(_CAMERA*, tFLW*& frame, FLD* field);
    int (*UpdateBayerFrameBuffer)(_CAMERA*, tFLW*& frame, FLD* field);
    int (*ProcessFrame)(_DEVICE*, _CAMERA*);
    int (*RetrieveBitmapAdv)(_DEVICE*, _CAMERA*, KVGETBITMAP*, KVGETBITMAPOPT*);
    int (*RetrieveBitmapDn)(_DEVICE*, _CAMERA*, KVGETBITMAP*, KVGETBITMAPOPT*, NOISE_PARAMS*);
    int (*Cooler)(_DEVICE*, _CAMERA*);
    // Gets no camera context, so an implementation has to reach any camera state through the
    // device handle. The same holds for the temperature slots that follow.
    int (*SetCooling)(_DEVICE*, int on, float target_celsius);
    int (*GetTemperature)(_DEVICE*, uint32_t* temperature);
    // Housing comes first and chip second; both are float pointers, so swapped arguments compile
    // and exchange the readings.
    int (*GetTemperatureEx)(_DEVICE*, float* housing, float* chip);
    int (*CalibrateTemperature)(_DEVICE*, float, float);
    int (*CalibrateTemperature2P)(_DEVICE*, float, float);
    int (*IsFrameComplete)(_DEVICE*, _CAMERA*); // answer, not a status
    int (*RetrieveFrame)(_DEVICE*, _CAMERA*, KVGETFRAME*);
    int (*RetrieveFrameEx)(_DEVICE*, _CAMERA*, KVGETFRAMEEX*);
    int (*RetrieveFrameBayerEx)(_DEVICE*, _CAMERA*, KVGETFRAMEEX*);
    int (*RetrieveFramePlaneEx)(_DEVICE*, _CAMERA*, KVGETFRAMEEX*, uint32_t plane);
    // The pixel comes back through `value` because the return is a status; all 65536 values of a
    // uint16_t stay usable as pixel data.
    int (*GetRawPixel)(_DEVICE*, _CAMERA*, uint32_t x, uint32_t y, uint16_t* value);
    int (*GetRawPixelEx)(_DEVICE*, _CAMERA*, uint32_t x, uint32_t y, uint16_t* value);
    int (*GetMeans)(_CAMERA*, uint32_t x, uint32_t y, uint32_t width, uint32_t height, float* means);
    // No length is passed, so the end has to be found in the text itself. CameraFiles::read
    // zero-fills the spare bytes behind what it read, which supplies a terminator when `spare` is
    // at least 1.
    int (*ParseProfile)(_DEVICE*, char* text);
    int (*ParseProfileNFFS)(_DEVICE*, char* text);
    int (*ParseBadPixelsListNFFS)(_DEVICE*, _CAMERA*, char* text);
    int (*GetFieldInfo)(_DEVICE*, _CAMERA*, FIELDINFO*);
    int (*CorrectBadPixels)(_DEVICE*, BADPIXELSTATISTICS*);
    int (*CreateBadPixelsList)(_CAMERA*, char* text, char* sensor, uint32_t serial);
    // Joining both parts into one microsecond count needs 64-bit arithmetic: 5000 seconds is
    // already 5000000000 microseconds, beyond the 4294967295 a uint32_t holds.
    int (*GetTimestamp)(_DEVICE*, _CAMERA*, uint32_t* seconds, uint32_t* microseconds);
    // The field pointer is passed by reference and can be replaced by the call, while the header
    // pointer is passed by value and stays as the caller had it.
    int (*U12_16)(_CAMERA*, FLD*& field, IH* header);
    int (*GetFactoryInfo)(_DEVICE*, char*, char*, char*, char*, uint32_t*);
    // Offsets and gains are both signed 16-bit arrays passed without a length, so their order and
    // the element count are for the caller to get right.
    int (*UpdateFrameBufferShading)(_CAMERA*, tFLW*& frame, FLD* field, int16_t* offsets, int16_t* gains);
    // The table has a slot for reading a register but no matching one for writing.
    int (*ReadReg)(_DEVICE*, _CAMERA*, uint32_t address, uint32_t* value);
    int (*SetGPIO)(_DEVICE*, _CAMERA*, uint32_t pin, GPIO function);
    // Reports state and level as two plain integers, not as the GPIO type that SetGPIO accepts.
    int (*GetGPIO)(_DEVICE*, _CAMERA*, uint32_t pin, uint32_t* state, uint32_t* level);
    int (*SaveBadPixelsList)(_DEVICE*, _CAMERA*);
    int (*GetMaxBPLSize)(_DEVICE*); // the size itself
    int (*SetLUT)(_DEVICE*, _CAMERA*, LUT*);
    int (*SetAcquisitionBufferSize)(_CAMERA*, uint32_t size);
    int (*GetDeviceUserID)(_DEVICE*, char* text, uint32_t* length);
    int (*SetDeviceUserID)(_DEVICE*, const char* text);
    // Returns uint32_t, whereas a POSIX thread start routine returns `void*`, so pthread_create
    // needs an adapter function around it rather than a cast. BusSpeedThread has the same shape.
    uint32_t (*WorkerThread)(void* device);
    uint32_t (*BusSpeedThread)(void* device);
};

// With 8-byte pointers this is 592 bytes. It catches an added or removed member, but two swapped
// members leave the size unchanged, which is why the offsets are checked as well.
static_assert(sizeof(CameraFtbl) == 74 * sizeof(void*), "74 family operations");

// Slot number and name of every entry, in table order.
#define CAMERA_FTBL_SLOTS(X)                                                                                           \
    X(0, LoadTG)                                                                                                       \
    X(1, CreateProfile)                                                                                                \
    X(2, ParseLine)                                                                                                    \
    X(3, ParseCCDparams)                                                                                               \
    X(4, InitHardware)                                                                                                 \
    X(5, ResetHardware)                                                                                                \
    X(6, afeSetGain)                                                                                                   \
    X(7, afeGainInfo)                                                                                                  \
    X(8, SetLED)                                                                                                       \
    X(9, PingTrigger)                                                                                                  \
    X(10, SetSWTriggerValue)                                                                                           \
    X(11, ResetCamera)                                                                                                 \
    X(12, DarkSideInfo)                                                                                                \
    X(13, SetExtention)                                                                                                \
    X(14, GetExtention)                                                                                                \
    X(15, SetExtentionDouble)                                                                                          \
    X(16, GetExtentionDouble)                                                                                          \
    X(17, GetModeDescriptor)                                                                                           \
    X(18, GetModeDescriptorEx)                                                                                         \
    X(19, GetCurrentModeDescriptorEx)                                                                                  \
    X(20, GetModeSkipping)                                                                                             \
    X(21, SetDefGain)                                                                                                  \
    X(22, SetMode)                                                                                                     \
    X(23, PostFeatureSet)                                                                                              \
    X(24, SetExposure)                                                                                                 \
    X(25, SetOffsetX)                                                                                                  \
    X(26, SetOffsetY)                                                                                                  \
    X(27, SetWidth)                                                                                                    \
    X(28, SetHeight)                                                                                                   \
    X(29, SetGain)                                                                                                     \
    X(30, SetModeEx)                                                                                                   \
    X(31, GetModeEx)                                                                                                   \
    X(32, IsSetModeComplete)                                                                                           \
    X(33, IsReady)                                                                                                     \
    X(34, UpdateFrameBuffer)                                                                                           \
    X(35, UpdateBayerFrameBuffer)                                                                                      \
    X(36, ProcessFrame)                                                                                                \
    X(37, RetrieveBitmapAdv)                                                                                           \
    X(38, RetrieveBitmapDn)                                                                                            \
    X(39, Cooler)                                                                                                      \
    X(40, SetCooling)                                                                                                  \
    X(41, GetTemperature)                                                                                              \
    X(42, GetTemperatureEx)                                                                                            \
    X(43, CalibrateTemperature)                                                                                        \
    X(44, CalibrateTemperature2P)                                                                                      \
    X(45, IsFrameComplete)                                                                                             \
    X(46, RetrieveFrame)                                                                                               \
    X(47, RetrieveFrameEx)                                                                                             \
    X(48, RetrieveFrameBayerEx)                                                                                        \
    X(49, RetrieveFramePlaneEx)                                                                                        \
    X(50, GetRawPixel)                                                                                                 \
    X(51, GetRawPixelEx)                                                                                               \
    X(52, GetMeans)                                                                                                    \
    X(53, ParseProfile)                                                                                                \
    X(54, ParseProfileNFFS)                                                                                            \
    X(55, ParseBadPixelsListNFFS)                                                                                      \
    X(56, GetFieldInfo)                                                                                                \
    X(57, CorrectBadPixels)                                                                                            \
    X(58, CreateBadPixelsList)                                                                                         \
    X(59, GetTimestamp)                                                                                                \
    X(60, U12_16)                                                                                                      \
    X(61, GetFactoryInfo)                                                                                              \
    X(62, UpdateFrameBufferShading)                                                                                    \
    X(63, ReadReg)                                                                                                     \
    X(64, SetGPIO)                                                                                                     \
    X(65, GetGPIO)                                                                                                     \
    X(66, SaveBadPixelsList)                                                                                           \
    X(67, GetMaxBPLSize)                                                                                               \
    X(68, SetLUT)                                                                                                      \
    X(69, SetAcquisitionBufferSize)                                                                                    \
    X(70, GetDeviceUserID)                                                                                             \
    X(71, SetDeviceUserID)                                                                                             \
    X(72, WorkerThread)                                                                                                \
    X(73, BusSpeedThread)

// Slot 22, SetMode, has to lie at 22 * 8 = 176 bytes when pointers take 8. `#slot` puts the number
// into the message, so a failure names the slot. The semicolon is part of the macro because the
// list puts no separator between its rows.
#define CAMERA_FTBL_CHECK_OFFSET(slot, name)                                                                           \
    static_assert(offsetof(CameraFtbl, name) == (slot) * sizeof(void*), "CameraFtbl slot " #slot);
// Only rows present in the list are checked, so a new member needs its own row, and inserting one
// in the middle means renumbering the rows behind it. The list macro stays defined for includers;
// just the checking macro is removed.
CAMERA_FTBL_SLOTS(CAMERA_FTBL_CHECK_OFFSET)
#undef CAMERA_FTBL_CHECK_OFFSET
