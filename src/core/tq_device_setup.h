// TQ_DEVICE_SETUP: the public interface's state of one camera, laid over the camera context's
// tqSetup block, so every handle and process that opens the camera sees the same values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/camera.h"
#include "core/context.h"
#include "platform/platform.h"
#include "tqcam/kv.h"

// One entry of the sensor-mode list.
struct TQ_SENSOR_MODE {
    uint32_t dwDownsampling; // factor
    uint32_t dwType;         // 0 binning, 1 skipping
    uint32_t dwCameraMode;   // mode number given to kvSetMode
};

// Pointer and HANDLE fields keep the layout only: a process uses its own objects, never one another
// process stored.
struct TQ_DEVICE_SETUP {
    uint32_t dwOpenCount; // tqOpenDevice calls not yet closed, over all handles and processes
    uint32_t dwExposure;  // microseconds, as last applied
    float fGain;          // dB, as last applied
    float fGainMax;
    float fGainMin;
    uint32_t dwOffsetX, dwOffsetY, dwWidth, dwHeight; // region of interest, pixels
    uint32_t dwSerial;
    uint32_t dwFamily;
    uint32_t dwModelCode; // four characters, the first in the lowest byte
    uint32_t dwIsColor;
    uint32_t dwCameraMode; // mode index given to kvSetMode
    KVMODE modeDescriptor; // of the current camera mode
    uint32_t dwDownsampling;
    uint32_t dwDownsamplingMax;
    uint32_t dwBinningMax;
    uint32_t dwSkippingMax; // 1: skipping is not offered
    uint32_t dwSensorTaps;
    uint32_t dwTapsMax;
    uint32_t dwDownsamplingType; // 0 binning, 1 skipping
    // Camera mode per downsampling factor 0 to 8 (255: none): 8-bit outputs, then per taps 0 to 4.
    uint8_t binning8[9];
    uint8_t binning[5][9];
    uint8_t skipping8[9];
    uint8_t skipping[5][9];
    uint32_t dwLUTEnable;
    uint32_t dwLUTIndex;
    LUT lut;
    uint32_t dwImgDataFormat;  // 0 to 6
    uint8_t sensorBitDepth[3]; // value, minimum, maximum
    uint8_t outputBitDepth[3];
    uint32_t dwOutputBitPacking;
    KVGETBITMAP bitmap;      // the image road's bitmap request
    uint32_t dwBufferPolicy; // 0 internal buffer, 1 the caller's buffer
    void* pUserBuffers;      // head of the caller's buffer list
    uint32_t dwTriggerSource;
    uint32_t dwTriggerSelector; // 0 frame start, 1 exposure active, 2 frame burst start, 3 frame burst active
    uint32_t dwAcqTimingMode;   // 1: frame-rate mode
    uint32_t dwFrameBurstCount;
    uint32_t dwInputSelector, dwOutputSelector, dwLEDSelector;
    int32_t iLineModes[48]; // inputs at 0 to 15, outputs at 16 to 31, LEDs at 32 to 47
    HANDLE hApiMutex;
    uint32_t dwAcqBufferSize;       // bytes
    uint32_t dwTransportBufferSize; // bytes
    uint32_t dwQueueSize;           // field buffers
    KVFILTER filter;
    uint32_t dwManualWB; // one-shot white balance pending
    uint32_t dwAutoWB;
    uint32_t dwAEAG;
    float fExpPriority;
    uint32_t dwAEMaxLimit; // microseconds
    float fAGMaxLimit;     // dB
    uint32_t dwAEAGLevel;  // percent
    uint32_t dwSettingsChanged;
    uint32_t dwBPC;
    uint32_t dwCMS;
    uint32_t dwApplyCMS;
    char inputProfile[1024];
    char outputProfile[1024];
    uint32_t dwDebounceEnable[16];
    uint32_t dwDebounceT0, dwDebounceT1;
    uint32_t dwDebouncePolarity[16];
    uint32_t dwRecentFrame;
    uint32_t dwCooling;
    float fTargetTemp; // degrees Celsius
    // Bandwidth, Mbit/s.
    uint32_t dwMeasuredBandwidth;
    uint32_t dwAvailableBandwidth;
    uint32_t dwBandwidthLimit;
    uint32_t dwBandwidthLimitMax;
    uint32_t dwBandwidthLimitMin;
    uint32_t dwModeChangePending;
    uint32_t dwSensorModeCount;
    uint32_t dwSensorModeIndex;
    TQ_SENSOR_MODE sensorModes[16];
    uint32_t dwSoftwareTrigger; // last value written to "trigger_software"
};

static_assert(sizeof(TQ_DEVICE_SETUP) == 7496, "TQ_DEVICE_SETUP layout");
static_assert(sizeof(TQ_DEVICE_SETUP) <= sizeof(_CAMERA::tqSetup), "the block fits the context's tqSetup");
static_assert(offsetof(_CAMERA, tqSetup) % alignof(TQ_DEVICE_SETUP) == 0, "the block is aligned");
static_assert(sizeof(TQ_SENSOR_MODE) == 12);
static_assert(offsetof(TQ_DEVICE_SETUP, dwExposure) == 4);
static_assert(offsetof(TQ_DEVICE_SETUP, fGainMin) == 16);
static_assert(offsetof(TQ_DEVICE_SETUP, dwHeight) == 32);
static_assert(offsetof(TQ_DEVICE_SETUP, dwSerial) == 36);
static_assert(offsetof(TQ_DEVICE_SETUP, dwCameraMode) == 52);
static_assert(offsetof(TQ_DEVICE_SETUP, modeDescriptor) == 56);
static_assert(offsetof(TQ_DEVICE_SETUP, dwDownsampling) == 84);
static_assert(offsetof(TQ_DEVICE_SETUP, dwDownsamplingType) == 108);
static_assert(offsetof(TQ_DEVICE_SETUP, binning8) == 112);
static_assert(offsetof(TQ_DEVICE_SETUP, binning) == 121);
static_assert(offsetof(TQ_DEVICE_SETUP, skipping8) == 166);
static_assert(offsetof(TQ_DEVICE_SETUP, skipping) == 175);
static_assert(offsetof(TQ_DEVICE_SETUP, dwLUTEnable) == 220);
static_assert(offsetof(TQ_DEVICE_SETUP, lut) == 228);
static_assert(offsetof(TQ_DEVICE_SETUP, dwImgDataFormat) == 4336);
static_assert(offsetof(TQ_DEVICE_SETUP, sensorBitDepth) == 4340);
static_assert(offsetof(TQ_DEVICE_SETUP, outputBitDepth) == 4343);
static_assert(offsetof(TQ_DEVICE_SETUP, dwOutputBitPacking) == 4348);
static_assert(offsetof(TQ_DEVICE_SETUP, bitmap) == 4352);
static_assert(offsetof(TQ_DEVICE_SETUP, dwBufferPolicy) == 4568);
static_assert(offsetof(TQ_DEVICE_SETUP, pUserBuffers) == 4576);
static_assert(offsetof(TQ_DEVICE_SETUP, dwTriggerSource) == 4584);
static_assert(offsetof(TQ_DEVICE_SETUP, dwTriggerSelector) == 4588);
static_assert(offsetof(TQ_DEVICE_SETUP, dwAcqTimingMode) == 4592);
static_assert(offsetof(TQ_DEVICE_SETUP, dwFrameBurstCount) == 4596);
static_assert(offsetof(TQ_DEVICE_SETUP, iLineModes) == 4612);
static_assert(offsetof(TQ_DEVICE_SETUP, hApiMutex) == 4808);
static_assert(offsetof(TQ_DEVICE_SETUP, dwAcqBufferSize) == 4816);
static_assert(offsetof(TQ_DEVICE_SETUP, filter) == 4832);
static_assert(offsetof(TQ_DEVICE_SETUP, dwManualWB) == 5024);
static_assert(offsetof(TQ_DEVICE_SETUP, fExpPriority) == 5036);
static_assert(offsetof(TQ_DEVICE_SETUP, dwApplyCMS) == 5064);
static_assert(offsetof(TQ_DEVICE_SETUP, inputProfile) == 5068);
static_assert(offsetof(TQ_DEVICE_SETUP, outputProfile) == 6092);
static_assert(offsetof(TQ_DEVICE_SETUP, dwDebounceEnable) == 7116);
static_assert(offsetof(TQ_DEVICE_SETUP, dwDebounceT0) == 7180);
static_assert(offsetof(TQ_DEVICE_SETUP, dwDebouncePolarity) == 7188);
static_assert(offsetof(TQ_DEVICE_SETUP, dwRecentFrame) == 7252);
static_assert(offsetof(TQ_DEVICE_SETUP, fTargetTemp) == 7260);
static_assert(offsetof(TQ_DEVICE_SETUP, dwMeasuredBandwidth) == 7264);
static_assert(offsetof(TQ_DEVICE_SETUP, dwBandwidthLimitMin) == 7280);
static_assert(offsetof(TQ_DEVICE_SETUP, dwModeChangePending) == 7284);
static_assert(offsetof(TQ_DEVICE_SETUP, sensorModes) == 7296);
static_assert(offsetof(TQ_DEVICE_SETUP, dwSoftwareTrigger) == 7488);

inline TQ_DEVICE_SETUP& tq_device_setup(_CAMERA* camera) {
    return *reinterpret_cast<TQ_DEVICE_SETUP*>(camera->tqSetup);
}
inline const TQ_DEVICE_SETUP& tq_device_setup(const _CAMERA* camera) {
    return *reinterpret_cast<const TQ_DEVICE_SETUP*>(camera->tqSetup);
}

// The camera context that holds a setup block.
inline _CAMERA* camera_of(TQ_DEVICE_SETUP* setup) {
    return reinterpret_cast<_CAMERA*>(reinterpret_cast<char*>(setup) - offsetof(_CAMERA, tqSetup));
}
inline const _CAMERA* camera_of(const TQ_DEVICE_SETUP* setup) {
    return camera_of(const_cast<TQ_DEVICE_SETUP*>(setup));
}

// The request as last applied (exposure, gain, camera mode and region): the kv calls follow what the camera was
// asked to apply and the image road compares each field with it, all under the camera's state lock (checked where
// assertions are on). The values are also read and written whole, as they were before that lock guarded them; the
// first two helpers do so for the mode number, one region value, or a setting the image road reads once per call
// (format, buffer policy, bad-pixel correction, automatic exposure).
inline uint32_t load_whole(const uint32_t& field) {
    return std::atomic_ref(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}
inline void store_whole(uint32_t& field, uint32_t value) {
    std::atomic_ref(field).store(value, std::memory_order_relaxed);
}
inline uint32_t applied_exposure(const TQ_DEVICE_SETUP& s) {
    return load_whole(s.dwExposure);
}
inline void set_applied_exposure(TQ_DEVICE_SETUP& s, uint32_t exposure_us) {
    assert_state_locked(camera_of(&s));
    store_whole(s.dwExposure, exposure_us);
}
inline float applied_gain(const TQ_DEVICE_SETUP& s) {
    return std::atomic_ref(const_cast<float&>(s.fGain)).load(std::memory_order_relaxed);
}
inline void set_applied_gain(TQ_DEVICE_SETUP& s, float gain_db) {
    assert_state_locked(camera_of(&s));
    std::atomic_ref(s.fGain).store(gain_db, std::memory_order_relaxed);
}
inline uint32_t applied_camera_mode(const TQ_DEVICE_SETUP& s) {
    return load_whole(s.dwCameraMode);
}
// Offset X, offset Y, width and height.
inline void applied_region(const TQ_DEVICE_SETUP& s, uint32_t region[4]) {
    assert_state_locked(camera_of(&s));
    const uint32_t* fields[4] = {&s.dwOffsetX, &s.dwOffsetY, &s.dwWidth, &s.dwHeight};
    for (int i = 0; i < 4; ++i)
        region[i] = load_whole(*fields[i]);
}
inline void set_applied_region(TQ_DEVICE_SETUP& s, const uint32_t region[4]) {
    assert_state_locked(camera_of(&s));
    uint32_t* fields[4] = {&s.dwOffsetX, &s.dwOffsetY, &s.dwWidth, &s.dwHeight};
    for (int i = 0; i < 4; ++i)
        store_whole(*fields[i], region[i]);
}
inline void set_applied_request(TQ_DEVICE_SETUP& s, uint32_t camera_mode, const uint32_t region[4]) {
    store_whole(s.dwCameraMode, camera_mode);
    set_applied_region(s, region);
}
