// kb cooling control: the once-a-second Peltier control step, the set point and the temperature readers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "ccd/kb.h"
#include "ccd/relaxed.h"
#include "core/camera.h"
#include "core/context.h"
#include "core/identify.h"

namespace {

constexpr uint32_t kStepMs = 1000;       // the loop acts at most once a second
constexpr double kMinTimeConstant = 0.1; // TADJ_T below this: no loop (a text without the key)
constexpr int kDefaultHousingLimit = 42; // degrees C
constexpr double kCoolingOffDemand = -100.0;
constexpr double kClampMargin = 0.001;
constexpr int kTableEntries = 6;

// The drive table interpolates between neighbours, so it must ascend strictly in PTBL_T, leave room for
// the clamp margin, and hold numbers only; anything else would index past the table, divide by zero or
// turn NaN into a drive value.
bool drive_table_usable(const _CAMERA* camera) {
    for (int i = 0; i < kTableEntries; ++i)
        if (!std::isfinite(camera->PTBL_T[i]) || !std::isfinite(camera->PTBL_V[i])) return false;
    for (int i = 1; i < kTableEntries; ++i)
        if (!(camera->PTBL_T[i] > camera->PTBL_T[i - 1])) return false;
    return camera->PTBL_T[0] + kClampMargin <= camera->PTBL_T[kTableEntries - 1] - kClampMargin;
}

// Drive 0..255 for demand e through the drive table (e already a number).
uint32_t drive_for(const _CAMERA* camera, double e) {
    const double* t = camera->PTBL_T;
    const double* v = camera->PTBL_V;
    e = std::clamp(e, t[0] + kClampMargin, t[kTableEntries - 1] - kClampMargin);
    int i = 1;
    while (t[i] < e)
        ++i;
    const double f = (t[i] - e) / (t[i] - t[i - 1]);
    const double value = f * v[i - 1] + (1.0 - f) * v[i];
    // The camera takes one byte: a table value outside 0..255 is held at the nearest end.
    return static_cast<uint32_t>(std::clamp(value + 0.5, 0.0, 255.0));
}

int housing_limit(const _CAMERA* camera) {
    const double m = camera->tHousingMax;
    if (m == 0.0 || !(m <= kDefaultHousingLimit)) return kDefaultHousingLimit;
    return static_cast<int>(std::max(m, -1000.0));
}

} // namespace

int kb_Cooler(_DEVICE* h, _CAMERA* camera) {
    tCOOLING& c = camera->cooling;
    const uint32_t now = timeGetTime();
    if (now - relaxed_load(c.coolerTime) < kStepMs || !(camera->TADJ_T >= kMinTimeConstant)) return KV_SUCCESS;
    relaxed_store(c.coolerTime, now);

    // The status block was read by LoadTG on this thread just before.
    const uint8_t* status = camera->StatusBlock;
    const auto raw = static_cast<int16_t>(static_cast<uint16_t>(status[6] | status[7] << 8));
    const double housing = raw / 256.0 + camera->TADJ_H;
    relaxed_store(c.Thousing, housing);

    const bool on = relaxed_load(c.coolingOn) != 0;
    const double set_point = relaxed_load(c.setPoint);
    const int limit = housing_limit(camera);
    double e = kCoolingOffDemand;
    if (on && housing < limit)
        e = housing - set_point;
    else if (on)
        e = (limit - set_point) - (housing - limit); // the demand folds back as the housing overheats
    double tdiff = relaxed_load(c.Tdiff);
    e += camera->TADJ_G * (e - tdiff);

    const bool usable = drive_table_usable(camera);
    uint32_t drive = 0;
    if (usable) {
        if (!(e == e)) e = camera->PTBL_T[0]; // a demand that is no number asks for the least drive
        drive = drive_for(camera, e);
        e = std::clamp(e, camera->PTBL_T[0] + kClampMargin, camera->PTBL_T[kTableEntries - 1] - kClampMargin);
    } else {
        e = 0.0; // no drive: the sensor settles at the housing temperature
        if (!relaxed_load(c.tableRefused)) {
            relaxed_store(c.tableRefused, 1);
            TQ_LOG(5, "Cooler drive table refused (PTBL_T must ascend); the cooler stays off\n");
        }
    }

    if (camera->PTD000 != 0.0 || camera->PTD255 != 0.0) {
        const double chip = camera->PTD000 + status[3] * (camera->PTD255 - camera->PTD000) / 255.0;
        relaxed_store(c.Tchip, chip);
        relaxed_store(c.Tdiff, housing - chip);
    } else {
        // First-order estimate with time constant TADJ_T seconds.
        tdiff = ((camera->TADJ_T - 1.0) * tdiff + e) / camera->TADJ_T;
        relaxed_store(c.Tdiff, tdiff);
        relaxed_store(c.Tchip, housing - tdiff);
    }

    const bool off = !on || !usable;
    const uint32_t previous = relaxed_load(c.peltierDrive);
    if (previous == 0 && drive != 0 && !off) kb_control(h, kLineCoolerOff);
    if ((previous != 0 && drive == 0) || off) kb_control(h, kLineCoolerOff | kLineHigh);

    if (drive != previous) {
        const uint8_t byte = on ? static_cast<uint8_t>(drive) : 0;
        // The drive counts as sent only once the camera took it, so a lost write is repeated next step.
        if (kb_write_block(h, kKbPeltier, 1, &byte) == KV_SUCCESS) {
            relaxed_store(c.peltierDrive, drive);
            TQ_LOG(2, "Peltp=%d\n", byte);
        } else {
            TQ_LOG(5, "Peltier write failed; repeated next step\n");
        }
    }
    return KV_SUCCESS;
}

int kb_SetCooling(_DEVICE* h, int on, float target_celsius) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!IsCooled(camera.get())) return KV_ERR_NOT_SUPPORTED;
    if (!std::isfinite(target_celsius)) return KV_ERR_INVALID_ARG;
    tCOOLING& c = camera->cooling;
    relaxed_store(c.coolingOn, static_cast<int32_t>(on));
    int result = KV_SUCCESS;
    const double floor = relaxed_load(c.minSetPoint);
    if (floor > target_celsius) {
        relaxed_store(c.setPoint, static_cast<float>(floor));
        result = KV_ERR_INVALID_ARG;
    } else {
        relaxed_store(c.setPoint, target_celsius);
    }
    relaxed_store(c.coolerTime, timeGetTime()); // the next control step comes a second later
    return result;
}

int kb_GetTemperature(_DEVICE* h, uint32_t* temperature) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!temperature) return KV_ERR_INVALID_ARG;
    // Truncated through a signed value: a housing below 0 degrees reads as its two's complement.
    const double t = relaxed_load(camera->cooling.Thousing);
    const double bounded = std::isfinite(t) ? std::clamp(t, -2147483648.0, 2147483647.0) : 0.0;
    *temperature = static_cast<uint32_t>(static_cast<int32_t>(bounded));
    return KV_SUCCESS;
}

int kb_GetTemperatureEx(_DEVICE* h, float* housing, float* chip) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!housing || !chip) return KV_ERR_INVALID_ARG;
    tCOOLING& c = camera->cooling;
    const double t_housing = relaxed_load(c.Thousing);
    const double t_chip = IsCooled(camera.get()) ? relaxed_load(c.Tchip) : t_housing;
    *housing = static_cast<float>(t_housing);
    *chip = static_cast<float>(t_chip);
    TQ_LOG(2, "kv77GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n", t_housing, t_chip);
    return KV_SUCCESS;
}

// The camera calibrates itself: the calls are accepted and change nothing.
int kb_CalibrateTemperature(_DEVICE* h, float, float) {
    ContextGuard camera(h, 0);
    return camera ? KV_SUCCESS : KV_ERR_NO_CONTEXT;
}
int kb_CalibrateTemperature2P(_DEVICE* h, float, float) {
    ContextGuard camera(h, 0);
    return camera ? KV_SUCCESS : KV_ERR_NO_CONTEXT;
}
