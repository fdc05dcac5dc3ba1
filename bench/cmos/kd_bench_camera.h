// A simulated KD2C for the kd benchmarks: opened with kvInitialize, the kd table filled, no-op sensor handlers
// whose streaming entries send the controller's requests, and brought up from a CMOS timing text.
#pragma once

#include <cstdlib>
#include <memory>

#include "cmos/families.h"
#include "cmos/kd.h"
#include "core/context.h"
#include "core/device.h"
#include "core/timing_text.h"
#include "sal/sal.h"
#include "sim/core/tqsim.h"
#include "sim/models/usb30_camera.h"
#include "support/capture_stderr.h"
#include "transport/usb30.h"

namespace benchkd {

constexpr uint32_t kSerial = 0x13380082;
constexpr int kCmosText = 101; // a CMOS timing text with seven modes

inline int no_op(SAL_ctx_t*) {
    return 0;
}
inline int ok_u32(SAL_ctx_t*, uint32_t) {
    return 0;
}
inline int ok_float(SAL_ctx_t*, float) {
    return 0;
}
inline int ok_rate(SAL_ctx_t*, uint8_t, uint64_t) {
    return 0;
}
inline int ok_factors(SAL_ctx_t*, const uint8_t*) {
    return 0;
}
inline int ok_io(SAL_ctx_t*, int, int) {
    return 0;
}
inline int ok_source(SAL_ctx_t*, int) {
    return 0;
}
inline int fps(SAL_ctx_t*, float* now, float* max) {
    *now = 30.0f;
    *max = 60.0f;
    return 0;
}
// The streaming handlers send the controller's requests, as the sensor drivers do.
inline int start_streaming(SAL_ctx_t* ctx) {
    return SAL_FX3StartStreaming(ctx);
}
inline int stop_streaming(SAL_ctx_t* ctx) {
    return SAL_FX3StopStreaming(ctx);
}

struct Kd2c {
    int dev = -1;
    std::shared_ptr<tqsim::Usb30Camera> sim;
    void* handle = KV_NO_DEVICE;
    _DEVICE* h = nullptr;
    bool ok = false;
    // `latency_us`: the firmware's time per request.
    explicit Kd2c(uint32_t latency_us = 0) {
        dev = tqsim::Usb30Camera::add(tqsim::Usb30CameraConfig::kd2c(kSerial), &sim);
        if (kvInitialize(nullptr, kSerial, &handle) != KV_SUCCESS) return;
        h = static_cast<_DEVICE*>(handle);
        kd_InitFtbl(h, h->camera);
        SAL_Handlers& s = *SAL_GetHandlers(h);
        s = SAL_Handlers{};
        s.EnableSensor = s.DisableSensor = s.ResetSensor = no_op;
        s.StartAcquisition = s.StopAcquisition = s.SetTriggerMode = s.SetDefaultBlackShift = no_op;
        s.SetSensorSpecificStuff = no_op;
        s.StartStreaming = start_streaming;
        s.StopStreaming = stop_streaming;
        s.SetExposure = s.SetOffsetX = s.SetOffsetY = s.SetWidth = s.SetHeight = ok_u32;
        s.SetGain = ok_float;
        s.SetDataRate_Bps = ok_rate;
        s.SetDownsampling = ok_factors;
        s.GetFPS = fps;
        s.SetOutputState = s.SetOutputInverter = s.SetOutputSource = ok_io;
        s.SetTriggerSource = ok_source;
        char* text = nullptr;
        if (load_timing_text(nullptr, kCmosText, &text) != 0) return;
        tqtest::CaptureStderr quiet;
        const int r = kd_InitHardware(h, h->camera, text);
        std::free(text);
        if (r != KV_SUCCESS) return;
        sim->set_request_latency_us(latency_us);
        ok = true;
    }
    ~Kd2c() {
        if (handle != KV_NO_DEVICE) kvUninitialize(handle);
        if (dev >= 0) tqsim::remove(dev);
    }
};

} // namespace benchkd
