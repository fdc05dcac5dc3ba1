// Black-level models of the CMV2000, CMV300 and VITA1300 cameras (sensor temperature, exposure, gain and,
// for the CMV2000, clock and profile values), installed in the SensorFtbl with their PreProcess operations.
#include <cmath>

#include "core/camera_ftbl.h"
#include "core/context.h"
#include "core/device.h"
#include "platform/platform.h"
#include "records/frame.h"
#include "sal/kd_black_models.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"

namespace {

// The temperature is read again once this much field time (microseconds) has passed.
constexpr uint32_t kRefreshUs = 500000;
// The four low bits, compared for equality: a profile whose mask lacks one of them is treated as
// no profile.
constexpr uint64_t kBlFreqModelValid = 15;

// The field the frame record describes; null for a record whose index points nowhere.
const FLD* current_field(const tFLW* frame) {
    if (!frame || frame->currentField < 0 || frame->currentField > 2) return nullptr;
    return &frame->fields[frame->currentField];
}

// Low 32 bits of the integer part of a time stamp; one outside the 64-bit range counts as 0.
uint32_t stamp_of(double timestamp) {
    // The test is negated so that NaN, which fails every comparison, also gives 0. The bound lies
    // just under 2^63 (about 9.22e18), which keeps the conversion to int64_t defined.
    if (!(std::fabs(timestamp) < 9.2e18)) return 0;
    // Converting through the signed type lets a negative stamp wrap instead of being undefined:
    // -1.0 becomes 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(timestamp)));
}

// Reads the sensor temperature through this process's table when half a second of field time has passed
// since the last read; true when it read. A failed read gives 0 degrees.
bool refresh_temperature(_DEVICE* h, KdSalContext& kd, double timestamp) {
    const uint32_t s = stamp_of(timestamp);
    // The unsigned difference survives a wrap of the 32-bit stamp: from 4294967290 to 500000 it is
    // 500006, which is past the limit. A stamp that steps back a little gives a huge difference
    // and so also forces a read.
    if (static_cast<uint32_t>(s - kd.dwTemperatureStamp) <= kRefreshUs) return false;
    // Stored before the read, so a read that fails is not repeated for each following frame but
    // waits for the next interval.
    kd.dwTemperatureStamp = s;
    // Preset to zero because the table or its entry may be missing; the model temperature then
    // becomes 0 instead of keeping its last value.
    float housing = 0.0f, chip = 0.0f;
    CameraFtbl* table = family_table(h);
    if (table && table->GetTemperatureEx) table->GetTemperatureEx(h, &housing, &chip);
    kd.fModelTemperature = housing;
    return true;
}

// Writes the level to both places where a frame record carries it, so that they agree.
void store(tFLW* frame, double level) {
    frame->darkStats[0] = level;
    frame->blackLevel = level;
}

// Depth from the flags of the field merged last, unlike frame_depth(), which reads the first field
// record. A value without a model, 0 included, makes the scaling functions answer false.
uint32_t bits_of(const tFLW* frame) {
    return frame->flags & 0xF;
}

// Sets both entries together; a null device or one without a USB 3.0 context is left as it is, and
// the caller is not told.
void install(_DEVICE* h, int (*model)(_DEVICE*, _CAMERA*, tFLW*), int (*pre)(_DEVICE*, _CAMERA*)) {
    tUSB30CTX* u3 = h ? usb30_context(h) : nullptr;
    if (!u3) return;
    u3->sensors.DarkSideInfo = model;
    u3->sensors.PreProcess = pre;
}

} // namespace

// ---- Models (pure) -----------------------------------------------------------------------------------------

double cmv2000_gain_coefficient(double g) {
    // Steps, not interpolation: each upper bound below belongs to the next step, so 2.0 dB gives
    // 2.5, but -0.75 itself still belongs to the lowest step.
    if (g <= -0.75) return -1.5;
    if (g < 0.6) return 0;
    if (g < 2) return 1.33;
    if (g < 3.5) return 2.5;
    if (g < 5.2) return 2.8;
    return 5.6;
}

// Here -0.75 dB itself already gives 0, unlike in the CMV2000 steps.
double cmv300_gain_coefficient(double g) {
    if (g < -0.75) return -1.58;
    if (g < 0.7) return 0;
    if (g < 1.93) return 1.33;
    if (g < 3.52) return 2.5;
    if (g < 5.26) return 4.44;
    return 4.4;
}

double cmv2000_black_level(const Cmv2000BlackInputs& in) {
    double o25 = 0, s25 = 0, o48 = 0, s48 = 0;
    // Without a complete profile the four corrections stay 0 and the built-in curves apply alone.
    if (in.profile && in.profile->mask == kBlFreqModelValid) {
        o25 = in.profile->BL25_offset;
        s25 = in.profile->BL25_slope;
        o48 = in.profile->BL48_offset;
        s48 = in.profile->BL48_slope;
    }
    const double k = cmv2000_gain_coefficient(in.gain_db);
    const float t = in.temperature;
    const float d = t - 40;
    TQ_LOG(2, "temp %f \n", static_cast<double>(t));
    // Cubic fits around 40 degrees, where d is 0: f25 is then 3 and f48 is 1.
    const double f25 = static_cast<double>(d * d * d * 52 / 10000) - static_cast<double>(d * d * 457 / 10000) +
                       static_cast<double>(d * 83 / 100 + 3);
    const double f48 = static_cast<double>(d * d * d * 59 / 10000) - static_cast<double>(d * d * 326 / 10000) +
                       static_cast<double>(d * 551 / 1000 + 1);
    TQ_LOG(2, "bl2e5_f25 %f bl2e5_f48 %f \n", f25, f48);
    const double u = in.exposure_s * 1e6;
    // Each line starts at a fixed negative level for zero exposure and reaches its fit at 200000
    // us, before the profile's offset and slope are added. At 40 degrees and 100000 us without a
    // profile, blf25 is 5 / 200000 * 100000 - 2 = 0.5 and blf48 is -2.
    const double blf25 = (f25 + 2) / 200000 * u - 2 + o25 + s25 * u;
    const double blf48 = (f48 + 5) / 200000 * u - 5 + o48 + s48 * u;
    TQ_LOG(2, "blf25 %f blf48 %f \n", blf25, blf48);
    const double f = in.clock_mhz;
    double bl = 0;
    // From 25 MHz up the two lines are mixed linearly: 25 gives blf25 alone, 48 gives blf48 alone,
    // and 30 takes 18/23 and 5/23 of them. Above 48 the mix extrapolates.
    if (in.clock_mhz < 25)
        bl = blf25 + 3 * ((25 - in.clock_mhz) / 20);
    else
        bl = blf25 * (48 - f) / 23 + blf48 * (f - 25) / 23;
    // The gain term grows with exposure and changes sign at 39 degrees: with k = 2.5 at 45 degrees
    // and 100000 us it adds 5 * 0.5 = 2.5.
    double blg = bl + static_cast<double>(static_cast<float>(k * (t - 39) / 3)) * u / 200000;
    // Short exposures can give a negative sum, such as -2 for zero exposure at 25 MHz without a
    // profile.
    if (blg < 0) blg = 0;
    if (blg > 255) blg = 255;
    TQ_LOG(2, "bltef %f bltefg %f freq %d exp %f us gain %f\n", bl, blg, static_cast<int>(in.clock_mhz), u, in.gain_db);
    return blg;
}

bool vita1300_black_level(uint32_t bits, float temperature, double exposure_s, double* out) {
    // The 8-bit formula counts its exponent from 45 degrees, the deeper ones from 40.
    const double above45 = temperature - 45.0f, above40 = temperature - 40.0f;
    switch (bits) {
    case 8:
        *out = std::pow(2.0, above45 / 5.3) / 1e6 * exposure_s + (-0.043 * temperature + 8.36);
        return true;
    case 10:
        *out = std::pow(2.0, above40 / 5.3) / 100000 / 3.5 * exposure_s + (-0.15 * temperature + 33.4);
        return true;
    case 12:
    case 14:
        *out = std::pow(2.0, above40 / 5.3) / 100000 * exposure_s + (-0.6 * temperature + 130);
        return true;
    default:
        return false;
    }
}

bool cmv300_black_level(uint32_t bits, float temperature, double exposure_s, double gain_db, double* out) {
    const double k = cmv300_gain_coefficient(gain_db);
    // Doubles every 12 degrees: 1 at 50, 2 at 62, 0.5 at 38.
    const double p = std::pow(2.0, static_cast<double>((temperature - 50) / 12));
    const double u = exposure_s * 1e6;
    const double r12 = (0.0006 * k + 0.002) * u + (12.73 * k + 25);
    const double r8 = (0.0000375 * k + 0.000125) * u + (0.82 * k + 1.12);
    // The 10-bit level is the mean of the other two fits brought to 10 bits. With k = 0 and 10000
    // us, r8 is 2.37 and r12 is 45, so r10 is (9.48 + 11.25) / 2 = 10.365, stored as 10 at 50
    // degrees.
    const double r10 = (r8 * 4 + r12 / 4) / 2;
    switch (bits) {
    case 8:
        *out = std::trunc(r8 * p);
        return true;
    case 10:
        *out = std::trunc(r10 * p);
        return true;
    case 12:
    case 14:
        *out = std::trunc(r12 * p);
        return true;
    default:
        return false;
    }
}

bool cmv2000_scaled(uint32_t bits, double level, double* out) {
    // Truncated before scaling, so stored levels move in whole 8-bit steps: 2.9 becomes 8 at 10
    // bits, not 11.
    const double n = std::trunc(level);
    switch (bits) {
    case 8:
        *out = n;
        return true;
    case 10:
        *out = n * 4;
        return true;
    case 12:
    case 14:
        *out = n * 16;
        return true;
    default:
        return false;
    }
}

// ---- SensorFtbl entries ------------------------------------------------------------------------------------

int kdDarkSideInfoCMV2(_DEVICE* h, _CAMERA* camera, tFLW* frame) {
    const FLD* field = current_field(frame);
    if (!h || !camera || !field) return KV_ERR_INVALID_ARG;
    // The caller must hold the camera's state lock, since the temperature and its stamp are kept
    // in the camera's context between frames.
    assert_state_locked(camera);
    KdSalContext& kd = kd_sal(camera);
    refresh_temperature(h, kd, field->timestamp);
    Cmv2000BlackInputs in;
    in.temperature = kd.fModelTemperature;
    // Exposure and gain come from the request the field was taken with, so a setting changed since
    // then does not disturb this frame's level.
    in.exposure_s = field->mode.dExposure;
    in.gain_db = field->mode.dGain;
    in.clock_mhz = static_cast<uint32_t>(camera->Frequency);
    in.profile = &kd.kdBlFreqModel;
    double level = 0;
    // A depth without a scale leaves the frame's black level as merged, and the call still
    // succeeds.
    if (cmv2000_scaled(bits_of(frame), cmv2000_black_level(in), &level)) store(frame, level);
    return KV_SUCCESS;
}

int kdDarkSideInfoVITA1300(_DEVICE* h, _CAMERA* camera, tFLW* frame) {
    const FLD* field = current_field(frame);
    if (!h || !camera || !field) return KV_ERR_INVALID_ARG;
    assert_state_locked(camera);
    KdSalContext& kd = kd_sal(camera);
    refresh_temperature(h, kd, field->timestamp);
    double level = 0;
    if (vita1300_black_level(bits_of(frame), kd.fModelTemperature, field->mode.dExposure, &level)) store(frame, level);
    return KV_SUCCESS;
}

int kdDarkSideInfoCMV300(_DEVICE* h, _CAMERA* camera, tFLW* frame) {
    const FLD* field = current_field(frame);
    if (!h || !camera || !field) return KV_ERR_INVALID_ARG;
    assert_state_locked(camera);
    KdSalContext& kd = kd_sal(camera);
    // Remembered so that the log lines appear once per temperature read rather than once per
    // frame.
    const bool fresh = refresh_temperature(h, kd, field->timestamp);
    const float t = kd.fModelTemperature;
    if (fresh) TQ_LOG(2, "temp %f \n", static_cast<double>(t));
    double level = 0;
    if (!cmv300_black_level(bits_of(frame), t, field->mode.dExposure, field->mode.dGain, &level)) return KV_SUCCESS;
    store(frame, level);
    if (fresh)
        TQ_LOG(2, "temp %f BL %f , bits = %d\n", static_cast<double>(t), level, static_cast<int>(bits_of(frame)));
    return KV_SUCCESS;
}

// Does no work and answers a constant 1, as do the other two PreProcess entries.
int kdPreProcessCMV2(_DEVICE*, _CAMERA*) {
    return 1;
}
int kdPreProcessVITA1300(_DEVICE*, _CAMERA*) {
    return 1;
}
int kdPreProcessCMV300(_DEVICE*, _CAMERA*) {
    return 1;
}

// Replaces whatever model the device's sensor table held before; the last of these three
// installers to run decides.
void KD_CMV2_InitFtbl_REV3(_DEVICE* h) {
    install(h, kdDarkSideInfoCMV2, kdPreProcessCMV2);
}

void KD_VITA1300_InitFtbl(_DEVICE* h) {
    install(h, kdDarkSideInfoVITA1300, kdPreProcessVITA1300);
}

void KD_CMV300_InitFtbl(_DEVICE* h) {
    install(h, kdDarkSideInfoCMV300, kdPreProcessCMV300);
}
