// The transport operation table of a device handle, and the sensor operation tables at the end of
// the USB transport contexts.
#pragma once

#include <cstdint>

struct _DEVICE;
struct _CAMERA;

// All operations answer 0 on success, or a kv status code.
struct DeviceFtbl {
    int (*CloseDevice)(void* transport_context); // 1 for the no-device context
    int (*ReadQlet)(_DEVICE* h, uint32_t address, uint32_t* value);
    int (*WriteQlet)(_DEVICE* h, uint32_t address, uint32_t value);
    int (*ReadBlockRaw)(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
    int (*WriteBlockRaw)(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
    int (*ReadBlock)(_DEVICE* h, uint32_t address, uint32_t length, void* buffer);  // never filled
    int (*WriteBlock)(_DEVICE* h, uint32_t address, uint32_t length, void* buffer); // never filled
    int (*StopImageAcquisition)(_DEVICE* h, _CAMERA* camera);
    int (*StartImageAcquisition)(_DEVICE* h, _CAMERA* camera, uint32_t transfers);
    int (*AcquireFirstImage)(_DEVICE* h, _CAMERA* camera);
    int (*AcquireImage)(_DEVICE* h, _CAMERA* camera);
    int (*FreeResources)(_DEVICE* h, _CAMERA* camera);
    int (*InitResources)(_DEVICE* h, _CAMERA* camera, int unused0, uint32_t unused1, uint32_t unused2);
    int (*IsDeviceExist)(_DEVICE* h); // 0 while attached
    int (*GetSYSVersion)(_DEVICE* h, uint32_t* version);
    int (*CalculateResources)(_DEVICE* h, _CAMERA* camera, uint32_t unused);
    int (*StartVideoStream)(_DEVICE* h, int count, _CAMERA* camera);
    int (*StopVideoStream)(_DEVICE* h);
    int (*StartDataStream)(_DEVICE* h, int count, _CAMERA* camera);
    int (*StopDataStream)(_DEVICE* h);
    int (*ReadEEPROM)(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer);
    int (*WriteEEPROM)(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer);
    int (*EraseEEPROM)(_DEVICE* h, uint32_t address, uint32_t length);
    int (*DetectEEPROMsize)(_DEVICE* h);
    uint32_t (*WaitForImage)(_DEVICE* h, _CAMERA* camera, uint32_t timeout_ms); // platform wait result
    void (*Cleanup)(_DEVICE* h, _CAMERA* camera); // called when the camera context is cleaned up
};

static_assert(sizeof(DeviceFtbl) == 26 * sizeof(void*), "25 operations and the cleanup hook");

struct tFLW;
struct tXMODE;

// Sensor operations of a USB 2.0 camera (MT9P031 / MT9J003 drivers).
struct SensorFtbl20 {
    int (*StartVideoStream)(_DEVICE* h, int count, _CAMERA* camera);
    int (*StopVideoStream)(_DEVICE* h);
    int (*SetMode2Device)(_DEVICE* h, _CAMERA* camera, void* request);
    int (*EnableSensor)(_DEVICE* h);
    int (*DisableSensor)(_DEVICE* h);
    int (*DarkSideInfo)(_DEVICE* h, _CAMERA* camera, tFLW* frame);
};

// Sensor operations of a USB 3.0 camera (sensor abstraction layer).
struct SensorFtbl30 {
    int (*StartVideoStream)(_DEVICE* h, int count, _CAMERA* camera);
    int (*StopVideoStream)(_DEVICE* h);
    int (*SetMode2Device)(_DEVICE* h, _CAMERA* camera, tXMODE* request);
    int (*EnableSensor)(_DEVICE* h, _CAMERA* camera);
    int (*DisableSensor)(_DEVICE* h);
    int (*DisableDevice)(_DEVICE* h);
    int (*DarkSideInfo)(_DEVICE* h, _CAMERA* camera, tFLW* frame);
    int (*PreProcess)(_DEVICE* h, _CAMERA* camera); // once per frame
    int (*SetLUT)(_DEVICE* h, _CAMERA* camera, void* lut);
    int (*SetMode)(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t x0, uint32_t y0,
                   uint32_t width, uint32_t height, int extra);
    int (*SetExposure)(_DEVICE* h, _CAMERA* camera, uint32_t exposure_us);
    int (*SetOffsetX)(_DEVICE* h, _CAMERA* camera, uint32_t value);
    int (*SetOffsetY)(_DEVICE* h, _CAMERA* camera, uint32_t value);
    int (*SetWidth)(_DEVICE* h, _CAMERA* camera, uint32_t value);
    int (*SetHeight)(_DEVICE* h, _CAMERA* camera, uint32_t value);
    int (*SetGain)(_DEVICE* h, _CAMERA* camera, float gain_db);
};

static_assert(sizeof(SensorFtbl20) == 6 * sizeof(void*));
static_assert(sizeof(SensorFtbl30) == 16 * sizeof(void*));
