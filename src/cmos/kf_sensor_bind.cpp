// Binders of the USB 2.0 sensor drivers and what both drivers share: their inputs from the camera context,
// sending a mode program, storing its timing and the read-out mirror of the frames it makes.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "cmos/kf.h"
#include "cmos/kf_context.h"
#include "cmos/kf_sensor.h"
#include "core/camera.h"
#include "core/context.h"
#include "records/txmode.h"
#include "transport/usb20.h"

// Binds one of two sensor drivers into a kf camera's operation table and carries a mode change
// around their timing arithmetic. kf_driver_inputs gathers what a program needs from the camera
// context, kf_send writes the finished program, and kf_store_timing and kf_take_mirror put its
// results back into the context and the request. The read-out mirror in force is one packed 32-bit
// word in the kf context, stored by kf_take_mirror and loaded by kf_mirror_in_force. The other
// functions are arithmetic on a program or on plain numbers.
void KF_MT9P_InitFtbl(_DEVICE* h, uint32_t) {
    SensorFtbl20* s = kf_sensors(h);
    if (!s) return;
    s->StartVideoStream = StartVideoStreamKF9P;
    s->StopVideoStream = StopVideoStreamKF9P;
    s->SetMode2Device = SetMode2DeviceKF9P;
    s->EnableSensor = EnableSensorKF9P;
    s->DisableSensor = DisableSensorKF9P;
    s->DarkSideInfo = DarkSideInfoKF9P;
}

void KF_MT9J_InitFtbl(_DEVICE* h, uint32_t) {
    SensorFtbl20* s = kf_sensors(h);
    if (!s) return;
    s->StartVideoStream = StartVideoStreamKF9J;
    s->StopVideoStream = StopVideoStreamKF9J;
    s->SetMode2Device = SetMode2DeviceKF9J;
    s->EnableSensor = EnableSensorKF9J;
    s->DisableSensor = DisableSensorKF9J;
    s->DarkSideInfo = DarkSideInfoKF9J;
}

KfDriverInputs kf_driver_inputs(const _CAMERA* camera, _DEVICE* h) {
    assert_state_locked(camera);
    KfDriverInputs in;
    in.bus_speed = camera->iBusSpeed;
    in.out_bits = camera->dwOutBits;
    const tUSB20CTX* ctx = usb20_context(h);
    // Without a USB context this counts as small packets, overriding the struct's default of true.
    in.large_packets = ctx && ctx->packet_setting != 0;
    in.frame_rate_limit = camera->fFrameRateLimit;
    in.flip1013 = kf_context(camera).bFlip1013 != 0;
    in.flip1014 = kf_context(camera).bFlip1014 != 0;
    return in;
}

void kf_send(_DEVICE* h, uint8_t sensor_address, const std::vector<KfWrite>& writes) {
    // The order is part of the program: it closes with FPGA 14 = 0, which must come after the
    // writes it gates.
    for (const KfWrite& w : writes) {
        if (w.target == KfWrite::Fpga)
            kf_WriteWordAx(h, static_cast<uint8_t>(w.reg), w.value);
        else
            WriteWordI2C(h, sensor_address, w.reg, w.value);
    }
}

void kf_store_timing(_CAMERA* camera, tXMODE& r, const KfModeProgram& p) {
    for (int i = 0; i < 4; ++i) {
        camera->modeTiming[i] = p.timing[i];
        camera->modeTimingMax[i] = p.timing_max[i];
    }
    camera->fFrameRateLimit = p.frame_rate_limit;
    // A program that did not consume the flag leaves the request marked as changed.
    if (p.changed_taken) r.bKfChanged = 0;
}

namespace {

// A span that the frame record holds: at least 1 (a position, however short the window), at most 16 bits.
uint16_t mirror_span(int64_t n) {
    return static_cast<uint16_t>(std::clamp<int64_t>(n, 1, UINT16_MAX));
}

uint32_t packed(const KfMirror& m) {
    return uint32_t{m.lines} | uint32_t{m.columns} << 16;
}

} // namespace

KfMirror kf_mirror(bool lines, bool columns, uint32_t out_columns, uint32_t out_rows) {
    KfMirror m;
    // In-order frame column p is output p, which the mirrored read-out sends as output (count & ~1) - p.
    if (columns) m.columns = mirror_span(int64_t{out_columns & ~1u} + 1);
    // In-order frame line p is output p + 1, sent as output (count & ~1) - p - 1: frame line (count & ~1) - p - 2.
    if (lines) m.lines = mirror_span(int64_t{out_rows & ~1u} - 1);
    return m;
}

void kf_take_mirror(_CAMERA* camera, tXMODE& r, const KfModeProgram& p, const KfDriverInputs& in) {
    std::atomic_ref<uint32_t> in_force(kf_context(camera).dwMirrorInForce);
    if (p.out_columns != 0 || p.out_rows != 0)
        in_force.store(packed(kf_mirror(in.flip1013, in.flip1014, p.out_columns, p.out_rows)));
    // Read back instead of computed from the flips, so that an exposure-only request carries the
    // mirror the sensor really has, even if a flip was set since.
    const KfMirror m = kf_mirror_in_force(camera);
    r.wMirrorLines = m.lines;
    r.wMirrorColumns = m.columns;
}

KfMirror kf_mirror_in_force(_CAMERA* camera) {
    const uint32_t m = std::atomic_ref<uint32_t>(kf_context(camera).dwMirrorInForce).load();
    return {static_cast<uint16_t>(m & 0xFFFF), static_cast<uint16_t>(m >> 16)};
}

// At 30 frames per second, an exposure of 0.1 s and no limit yet, the shortest period is 1/30 s,
// the rate drops to 10, [3] becomes 0.1 s and the limit 10. A later unchanged request keeps its
// limit, which can only lower the answer.
double kf_frame_rate(double fps, const tXMODE& r, float limit, KfModeProgram& p) {
    p.timing[0] = p.timing[2] = static_cast<float>(1.0 / fps);
    if (r.dExposure > 0 && fps > 1.0 / r.dExposure) fps = 1.0 / r.dExposure;
    p.timing[3] = static_cast<float>(1.0 / fps);
    if (r.bKfChanged || limit == 0) {
        limit = static_cast<float>(fps);
        p.changed_taken = true;
    }
    p.frame_rate_limit = limit;
    return std::min<double>(fps, limit);
}

double kf_bus_rate(int32_t mbit, double bits) {
    return bits > 0 ? mbit * 1e6 / bits : HUGE_VAL;
}

// Copies [3] into [1], so kf_frame_rate must have filled [3] first.
void kf_longest_period(float longest, KfModeProgram& p) {
    p.timing_max[2] = p.timing_max[3] = longest;
    p.timing[1] = p.timing[3];
    p.timing_max[1] = p.timing_max[3];
    p.timing_max[0] = p.timing_max[2];
}

int64_t kf_clamp(double v, int64_t lo, int64_t hi) {
    // The bounds are tested before the cast because converting a double outside the integer's
    // range is undefined. Fractions are cut: 7.9 gives 7.
    if (std::isnan(v) || v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}

int kf_pixel_format(uint32_t out_bits) {
    switch (out_bits) {
    case 8:
        return 0;
    case 10:
        return 1;
    case 12:
    case 14:
        return 2;
    default:
        return -1;
    }
}
