// USB 3.0 streaming: transfer sizes, the ring of 126 slots (more when the worker asks) with one transfer in
// flight on 0x81 and its reserve, the hand-over to the worker, halt clearing, and the sensor's and test
// stream's start and stop.
#include <algorithm>

#include "core/camera.h"
#include "core/context.h"
#include "transport/usb30.h"
#include "tqcam/kv.h"

namespace {

constexpr uint32_t kStopSettleMs = 100;

} // namespace

UsbRingShape usb30_ring_shape(const tUSB30CTX* ctx) {
    const uint32_t slots = std::clamp(ctx->stream_slots, kUsb30RingSlots, kMaxRingSlots);
    UsbRingShape shape{slots, 1, kU3StreamIn, size_t{u3_max_packet(ctx)} * kUsb30ReservePackets, nullptr};
    // Firmware before 2.7 is never sent a halt clear.
    shape.clear_stall = u3_firmware_27(ctx);
    return shape;
}

int CalculateResourcesUSB30(_DEVICE* h, _CAMERA* camera, uint32_t) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    if (!camera) return KV_ERR_INVALID_ARG;
    const auto packet = static_cast<int32_t>(u3_max_packet(ctx));
    const int64_t size = int64_t{packet} * camera->iPPTB;
    if (size <= 0 || size > INT32_MAX) return KV_ERR_INVALID_ARG;
    camera->m_maxBytes = packet;
    camera->m_maxBufferSize = static_cast<int32_t>(size);
    TQ_LOG(2, "CalculateResources : Context %08X ID %08X m_maxBytes=%d m_maxBufferSize=%d\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(camera)), camera->dwSerial, camera->m_maxBytes,
           camera->m_maxBufferSize);
    return KV_SUCCESS;
}

int InitResourcesUSB30(_DEVICE* h, _CAMERA* camera, int, uint32_t, uint32_t) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    if (!camera || camera->m_maxBufferSize <= 0) return KV_ERR_INVALID_ARG;
    return ring_build(ctx->ring, usb30_ring_shape(ctx), static_cast<uint32_t>(camera->m_maxBufferSize));
}

int FreeResourcesUSB30(_DEVICE* h, _CAMERA*) {
    if (tUSB30CTX* ctx = usb30_context(h)) ring_free(ctx->ring);
    return KV_SUCCESS;
}

int StartImageAcquisitionUSB30(_DEVICE* h, _CAMERA*, uint32_t) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    ring_abort(ctx->ring, kU3StreamIn);
    if (u3_firmware_27(ctx)) ring_reset(ctx->handle, kU3StreamIn);
    return ring_start(ctx->ring, ctx->handle);
}

int StopImageAcquisitionUSB30(_DEVICE* h, _CAMERA*) {
    TQ_LOG(2, "IsochStopImageAcquisitionUSB30\r\n");
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    ring_abort(ctx->ring, kU3StreamIn);
    if (u3_firmware_27(ctx)) ring_reset(ctx->handle, kU3StreamIn);
    Sleep(kStopSettleMs);
    return KV_SUCCESS;
}

uint32_t WaitForImageUSB30(_DEVICE* h, _CAMERA*, uint32_t timeout_ms) {
    return context_wait(usb30_context(h), timeout_ms);
}

int AcquireFirstImageUSB30(_DEVICE* h, _CAMERA* camera) {
    return context_hand_over(usb30_context(h), camera);
}

uint32_t HandedLengthUSB30(const _DEVICE* h) {
    const tUSB30CTX* ctx = usb30_context(h);
    return ctx && ring_exists(ctx->ring) ? ctx->ring.handed_length : 0;
}

int AcquireImageUSB30(_DEVICE*, _CAMERA*) {
    return KV_ERR_TIMEOUT;
}

int StartVideoStreamUSB30(_DEVICE* h, int count, _CAMERA* camera) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    if (!ctx->sensors.StartVideoStream) return KV_ERR_NOT_SUPPORTED;
    return ctx->sensors.StartVideoStream(h, count, camera);
}

int StopVideoStreamUSB30(_DEVICE* h) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    if (!ctx->sensors.StopVideoStream) return KV_ERR_NOT_SUPPORTED;
    return ctx->sensors.StopVideoStream(h);
}

int StartDataStreamUSB30(_DEVICE* h, int, _CAMERA*) {
    // The controller runs one stream at a time, and the sensor layer restarts the image stream after a setting
    // changed while the camera was not acquiring: it is stopped first, as no acquisition runs beside a measurement.
    // From here to the test stream's stop the setters leave the stream alone.
    StreamSwitch held(h);
    u3VrReq(h, kU3ImageStop, 0, 0, nullptr, 0, true, true);
    u3VrReq(h, kU3TestStart, 0, 0, nullptr, 0, true, true);
    held.set_test_stream(true);
    return KV_SUCCESS;
}

int StopDataStreamUSB30(_DEVICE* h) {
    StreamSwitch held(h);
    u3VrReq(h, kU3TestStop, 0, 0, nullptr, 0, true, true);
    held.set_test_stream(false);
    return KV_SUCCESS;
}
