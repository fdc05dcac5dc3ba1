// SAL_Handlers: the 31 handler slots of the sensor abstraction layer, one table per process and camera.
#pragma once

#include <cstdint>

struct SAL_ctx_t;

// Every handler takes the layer's context first and answers a SAL status (GetInputState: the level).
// An empty slot is null.
struct SAL_Handlers {
    int (*Initialize)(SAL_ctx_t*);
    int (*EnableSensor)(SAL_ctx_t*);
    int (*DisableSensor)(SAL_ctx_t*);
    int (*ResetSensor)(SAL_ctx_t*);
    int (*StartStreaming)(SAL_ctx_t*);
    int (*StopStreaming)(SAL_ctx_t*);
    int (*StartAcquisition)(SAL_ctx_t*);
    int (*StopAcquisition)(SAL_ctx_t*);
    int (*SetTriggerMode)(SAL_ctx_t*);
    int (*SetExposure)(SAL_ctx_t*, uint32_t exposure_us);
    int (*SetGain)(SAL_ctx_t*, float linear_gain);
    int (*SetDataRate_Bps)(SAL_ctx_t*, uint8_t enable, uint64_t bytes_per_second);
    int (*SoftwareTrigger)(SAL_ctx_t*, int level);
    int (*SetOffsetX)(SAL_ctx_t*, uint32_t pixels);
    int (*SetOffsetY)(SAL_ctx_t*, uint32_t lines);
    int (*SetWidth)(SAL_ctx_t*, uint32_t pixels);
    int (*SetHeight)(SAL_ctx_t*, uint32_t lines);
    int (*SetDefaultBlackShift)(SAL_ctx_t*);
    int (*SetSensorSpecificStuff)(SAL_ctx_t*);
    // {horizontal binning, vertical binning, horizontal skipping, vertical skipping}
    int (*SetDownsampling)(SAL_ctx_t*, const uint8_t* factors);
    int (*SetPixelBitDepth)(SAL_ctx_t*, int bits);
    int (*UpdateCameraSettings)(SAL_ctx_t*);
    // Frame rate with the present exposure, and the highest of the present geometry (frames per second).
    int (*GetFPS)(SAL_ctx_t*, float* fps_now, float* fps_max);
    int (*GetInputState)(SAL_ctx_t*, int input); // 0 or 1, or 4 when the level could not be read
    int (*SetInputInverter)(SAL_ctx_t*, int input, int on);
    void* unused25; // no handler set fills it
    int (*SetTriggerSource)(SAL_ctx_t*, int source);
    int (*SetOutputState)(SAL_ctx_t*, int output, int level);
    int (*SetOutputInverter)(SAL_ctx_t*, int output, int on);
    int (*SetOutputSource)(SAL_ctx_t*, int output, int source);
    int (*SetLEDState)(SAL_ctx_t*, int led, int state);
};

static_assert(sizeof(SAL_Handlers) == 31 * sizeof(void*), "31 handler slots");
