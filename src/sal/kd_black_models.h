// The black-level models of the CMV2000, CMV300 and VITA1300 cameras as pure functions, and the SensorFtbl
// entries that apply them to each merged frame.
#pragma once

#include <cstdint>

struct _DEVICE;
struct _CAMERA;
struct tFLW;
struct KdBlFreqModel;

// Gain coefficients of the models by gain in dB.
double cmv2000_gain_coefficient(double gain_db);
double cmv300_gain_coefficient(double gain_db);

struct Cmv2000BlackInputs {
    float temperature = 0; // degrees C
    double exposure_s = 0; // seconds
    double gain_db = 0;
    uint32_t clock_mhz = 0;                 // sensor clock
    const KdBlFreqModel* profile = nullptr; // its values count only when all four are present
};
// The CMV2000 level in 8-bit units, limited to 0..255, before its scaling to the frame's depth.
double cmv2000_black_level(const Cmv2000BlackInputs& in);
// The levels stored for a depth of 8, 10, 12 or 14 bits (true), or nothing for another depth (false).
bool cmv2000_scaled(uint32_t bits, double level, double* out);
bool vita1300_black_level(uint32_t bits, float temperature, double exposure_s, double* out);
bool cmv300_black_level(uint32_t bits, float temperature, double exposure_s, double gain_db, double* out);

int kdDarkSideInfoCMV2(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int kdDarkSideInfoVITA1300(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int kdDarkSideInfoCMV300(_DEVICE* h, _CAMERA* camera, tFLW* frame);
int kdPreProcessCMV2(_DEVICE* h, _CAMERA* camera);
int kdPreProcessVITA1300(_DEVICE* h, _CAMERA* camera);
int kdPreProcessCMV300(_DEVICE* h, _CAMERA* camera);
