// The kd family's and the sensor abstraction layer's fields of the camera context, laid over its
// reserved region familyD.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/camera.h"

// Calibration values of the kd binary profile, read at bring-up and written back by the profile writer.
struct KdCalibFreq {
    uint16_t freq_min, freq_max, freq_max_16bit, freq_step; // MHz
};
// The black levels of the two-point and knee models are the EV76C5x0's 10-bit samples. A larger value (damaged or
// erased flash reads 0xFFFFFFFF) is no level the sensor gives: it stays stored as it was, and the black level
// computed from it is held at this.
constexpr uint32_t kKdBlackLevelMax = 1023;
struct KdTwoPointModel {
    uint32_t bl_1p, bl_2p_990ms;
};
struct KdKneeModel {
    uint32_t bl_1p, bl_2p_xms, bl_2p_kpe, bl_2p_offs;
};
struct KdBlFreqModel {
    uint64_t mask; // bit 0 BL25_offset ... bit 3 BL48_slope present
    float BL25_offset, BL25_slope, BL48_offset, BL48_slope;
};
struct KdCornerGains {
    uint16_t mask; // bit 0 MULT_LB ... bit 7 OFFSET_RT present
    uint16_t reserved;
    float MULT_LB, MULT_RB, MULT_LT, MULT_RT, OFFSET_LB, OFFSET_RB, OFFSET_LT, OFFSET_RT;
};
static_assert(sizeof(KdBlFreqModel) == 24 && sizeof(KdCornerGains) == 36, "record payload layouts");

struct KdSalContext {
    // Digital lines 1 to 4 ([0] is line 1): input function (4 trigger input, 8 not used for
    // triggering) and output function (a kv GPIO code 0 to 12).
    uint32_t dwGpiMode[4];
    uint32_t dwGpoMode[4];
    uint64_t qwCapability; // capability bits of the camera (sensor drivers and extension codes)
    // High dynamic range: enable flag, the two knee times and the two knee points.
    uint32_t dwHdrEnable;
    uint8_t byHdrT1;
    uint8_t byHdrT2;
    uint16_t wHdrKneePoint1;
    uint16_t wHdrKneePoint2;
    uint16_t wLinLog; // 1 after bring-up
    uint32_t dwVerticalFlip;
    uint32_t dwHorizontalFlip;
    uint32_t dwTransferBits; // bits per pixel on the link: 16, or 8 for an 8-bit readout mode
    uint32_t dwDirectUpdate; // exposure and gain changes are applied without stopping streaming
    // A full field ring keeps only the newest field readable (else the oldest is dropped); the worker reads it for
    // each field, without the state lock: read and written whole.
    uint32_t dwKeepNewest;
    // Profile values (the calibration tables themselves are process-local, CameraLocal::kd_calibration).
    KdCalibFreq kdCalibFreq;
    KdTwoPointModel kdTwoPoint;
    KdKneeModel kdKnee;
    KdBlFreqModel kdBlFreqModel;
    KdCornerGains kdCornerGains;
    // Extension-code state: the selected calibration frequency and sensor register.
    uint16_t wSelectedFreq;
    uint32_t dwSensorRegister;
    // 1 while the sensor is brought up and its pixel clock calibrated; a failed bring-up or calibration,
    // and disabling or resetting the sensor, clear it. The data-rate handlers skip an unchanged clock only
    // while it is set, so that a clock whose calibration failed is calibrated again.
    uint32_t dwSensorReady;
    // Black-level models: the sensor temperature last read (degrees C) and the field stamp (low 32 bits of
    // its microseconds) at that read.
    float fModelTemperature;
    uint32_t dwTemperatureStamp;
};

static_assert(sizeof(KdSalContext) <= sizeof(_CAMERA::familyD), "the kd fields fit their region");
static_assert(offsetof(_CAMERA, familyD) % alignof(KdSalContext) == 0, "the kd region is aligned");
static_assert(offsetof(KdSalContext, dwGpoMode) == 16);
static_assert(offsetof(KdSalContext, qwCapability) == 32);
static_assert(offsetof(KdSalContext, dwHdrEnable) == 40);
static_assert(offsetof(KdSalContext, wLinLog) == 50);
static_assert(offsetof(KdSalContext, dwTransferBits) == 60);
static_assert(offsetof(KdSalContext, dwDirectUpdate) == 64);

inline KdSalContext& kd_sal(_CAMERA* camera) {
    return *reinterpret_cast<KdSalContext*>(camera->familyD);
}
inline const KdSalContext& kd_sal(const _CAMERA* camera) {
    return *reinterpret_cast<const KdSalContext*>(camera->familyD);
}

// The direct-update flag (extension code 1100): a parameter write sets or clears it (under the tq API mutex) while
// an exposure or gain request of another thread, a kv caller's or the automatic control's, reads it under the mode
// mutex; each access is whole.
inline uint32_t direct_update(const _CAMERA* camera) {
    return std::atomic_ref(const_cast<uint32_t&>(kd_sal(camera).dwDirectUpdate)).load(std::memory_order_relaxed);
}
inline void set_direct_update(_CAMERA* camera, uint32_t value) {
    std::atomic_ref(kd_sal(camera).dwDirectUpdate).store(value, std::memory_order_relaxed);
}
