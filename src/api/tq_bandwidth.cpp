// Bandwidth limit of USB cameras: AutoSetBandwidth at open and the per-variant lower bound SetMinBWKD.
#include "api/tq_bandwidth.h"

#include "api/tq_param.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kExtSlowPort = 1103; // non-zero: a USB 3.0 camera on a USB 2.0 port
constexpr uint32_t kUsb2Mbps = 392;
constexpr uint32_t kUsb3Mbps = 3600;
constexpr uint32_t kMeasureMs = 1000;
// Serial variant 0 is the VITA1300, which takes no link below 50 Mbit/s per bit it transfers: 8 bits in an
// 8-bit mode, 16 in the others (k = 2), so its minimum is that floor and a limit at the minimum is one the
// camera takes.
constexpr uint32_t kVitaMinimumPerK = 400;

bool usb3(uint32_t family) {
    return family == 5 || family == 6;
}

// A minimum above what the link carries would leave "limit_bandwidth" no value to take: it stays at the
// link's rate, with a line saying so.
void keep_minimum_within_link(TQ_DEVICE_SETUP* s) {
    const uint32_t ceiling = bandwidth_limit_ceiling(s);
    if (ceiling == 0 || s->dwBandwidthLimitMin <= ceiling) return;
    TQ_LOG(5, "The link carries %u Mbps, less than the %u Mbps minimum of the current mode\n", ceiling,
           s->dwBandwidthLimitMin);
    s->dwBandwidthLimitMin = ceiling;
}

} // namespace

uint32_t bandwidth_limit_ceiling(const TQ_DEVICE_SETUP* s) {
    uint32_t ceiling = s->dwAvailableBandwidth;
    if (s->dwBandwidthLimitMax != 0 && (ceiling == 0 || s->dwBandwidthLimitMax < ceiling))
        ceiling = s->dwBandwidthLimitMax;
    return ceiling;
}

int AutoSetBandwidth(void* handle, TQ_DEVICE_SETUP* s, uint32_t margin) {
    uint32_t measured = 0;
    uint32_t slow = 1;
    int tune = KV_SUCCESS;
    if (auto_bandwidth_calculation.load() != 0) {
        int32_t errors = 0;
        tune = kvTuneBusSpeed(handle, &measured, &errors, kMeasureMs);
    } else if (usb3(s->dwFamily)) {
        if (kvGetExtention(handle, kExtSlowPort, &slow) == KV_SUCCESS) measured = slow ? kUsb2Mbps : kUsb3Mbps;
    } else if (s->dwFamily == 2) {
        measured = kUsb2Mbps;
    } else {
        TQ_LOG(5, "AutoSetBandwidth unsupported camera family\n");
    }
    // 64-bit: a measured rate near the top of u32 must not wrap when the margin is taken off.
    uint32_t limit = static_cast<uint32_t>((100u - (margin > 100 ? 100 : margin)) * uint64_t{measured} / 100u);
    s->dwMeasuredBandwidth = measured;
    s->dwAvailableBandwidth = measured;
    if (usb3(s->dwFamily)) {
        if (kvGetExtention(handle, kExtSlowPort, &slow) == KV_SUCCESS)
            s->dwBandwidthLimitMax = slow ? kUsb2Mbps : kUsb3Mbps;
    } else if (s->dwFamily == 2) {
        s->dwBandwidthLimitMin = 150;
        s->dwBandwidthLimitMax = kUsb2Mbps;
    } else {
        TQ_LOG(5, "AutoSetBandwidth unsupported camera family\n");
    }
    keep_minimum_within_link(s);
    // A link measured faster than the interface carries still sets a limit the interface takes.
    const uint32_t ceiling = bandwidth_limit_ceiling(s);
    if (ceiling != 0 && limit > ceiling) limit = ceiling;
    s->dwBandwidthLimit = limit;
    TQ_LOG(3, "Current bandwidth limit auto-set to %d Mbps (max %d Mbps)\n", static_cast<int>(limit),
           static_cast<int>(measured));
    // No throughput is no usable link, whatever the minimum says.
    int rc = measured == 0 ? TQ_ERR_VALUE : tqSetParamInt(handle, "limit_bandwidth", static_cast<int>(limit));
    if (rc != KV_SUCCESS) {
        TQ_LOG(5, "Error: Measured bandwidth is too low for this camera (measure:%d Mbps, tune status %d)\n",
               static_cast<int>(measured), tune);
        return rc;
    }
    return KV_SUCCESS;
}

bool SetMinBWKD(uint32_t serial, TQ_DEVICE_SETUP* s, uint16_t k) {
    const uint32_t variant = (serial >> 16) & 0xF;
    uint32_t min = 200;
    switch (variant) {
    case 0:
        min = kVitaMinimumPerK * k;
        break;
    case 1:
        min = 976u * k;
        break;
    case 2:
    case 4:
    case 7:
    case 8:
        min = 320u * k;
        break;
    case 3:
        min = 1184u * k;
        break;
    case 9:
        min = 640u * k;
        break;
    default:
        break;
    }
    s->dwBandwidthLimitMin = min;
    keep_minimum_within_link(s);
    return true;
}
