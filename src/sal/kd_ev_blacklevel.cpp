// SensorFtbl overrides of the EV76C5x0 cameras: each frame's black level from the profile's two-point or
// knee model, and the per-frame hook.
#include <algorithm>
#include <cstdint>

#include "core/camera.h"
#include "core/device.h"
#include "records/frame.h"
#include "sal/kd_sal_context.h"
#include "sal/sal.h"
#include "sal/sal_ev.h"
#include "transport/device_ftbl.h"

namespace {

constexpr int64_t kFirstPointUs = 1000;
constexpr int64_t kSecondPointUs = 990000;

using Wide = __int128;

// The black level in 10-bit units at an exposure. Signed and wide: an exposure of 100 s times a level
// difference passes 32 bits, and a calibration whose second point lies below the first gives a falling line,
// which is held at 0 rather than wrapped. Each profile level is held at the sensor's 10-bit top, and so is the
// line through them, which goes on past the two-point model's second point.
int64_t black_level_10bit(const KdSalContext& k, Wide u) {
    const auto level = [](uint32_t v) -> Wide { return std::min(v, kKdBlackLevelMax); };
    Wide b = 0;
    if (k.kdKnee.bl_2p_kpe != 0) {
        const Wide P = level(k.kdKnee.bl_1p), K = k.kdKnee.bl_2p_kpe, X = level(k.kdKnee.bl_2p_xms);
        if (u < kFirstPointUs)
            b = P;
        else if (u < K)
            b = ((X - P) * u + P * K - X * kFirstPointUs) / (K - kFirstPointUs);
        else
            b = X;
    } else {
        const Wide P = level(k.kdTwoPoint.bl_1p), Q = level(k.kdTwoPoint.bl_2p_990ms);
        if (u < kFirstPointUs)
            b = P;
        else
            b = ((Q - P) * u + P * kSecondPointUs - Q * kFirstPointUs) / (kSecondPointUs - kFirstPointUs);
    }
    return static_cast<int64_t>(std::clamp<Wide>(b, 0, kKdBlackLevelMax));
}

} // namespace

int kdDarkSideInfoEV(_DEVICE*, _CAMERA* camera, tFLW* frame) {
    if (!camera || !frame) return 0;
    const Wide u = frame->fields[0].mode.dwExposure;
    const int64_t b = black_level_10bit(kd_sal(camera), u);
    double level = 0;
    switch (frame->flags & 0xF) {
    case 8:
        level = static_cast<double>(b >> 2);
        break;
    case 10:
        level = static_cast<double>(b);
        break;
    case 12:
    case 14:
        level = static_cast<double>(b << 2);
        break;
    default:
        return 0; // other depths keep the level they have
    }
    // The frame's black level is the first of its dark-border values, which the colour conversion takes off;
    // the merged copy is what the core reports.
    frame->darkStats[0] = level;
    frame->blackLevel = level;
    return 0;
}

int kdPreProcessEV(_DEVICE*, _CAMERA*) {
    return 1;
}

void KD_EV_InitFtbl(_DEVICE* h) {
    if (SensorFtbl30* s = SAL_GetSensorTable(h)) {
        s->DarkSideInfo = kdDarkSideInfoEV;
        s->PreProcess = kdPreProcessEV;
    }
}
