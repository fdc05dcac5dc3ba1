// USB 2.0 streaming: transfer sizes, the ring on endpoint 0x82, the hand-over to the worker, and
// starting and stopping the camera's stream through its FPGA and sensor.
#include "core/camera.h"
#include "transport/usb20.h"
#include "tqcam/kv.h"

namespace {

constexpr int32_t kPacketLarge = 1024;
constexpr int32_t kPacketSmall = 512;
constexpr uint32_t kStopSettleMs = 100;

// Records the first two bulk IN endpoints of the streaming setting: 1 found, 0 none, -1 the
// configuration cannot be read.
int record_stream_endpoints(tUSB20CTX* ctx) {
    // Cleared first, so a failed lookup leaves no endpoints from an earlier one.
    ctx->endpoints[0] = ctx->endpoints[1] = 0;
    uint8_t endpoints[kMaxAltEndpoints];
    // The list holds bulk endpoints of both directions, which is why the loop below still tests
    // the direction bit.
    const int n = bulk_endpoints(ctx, kAltStream, endpoints);
    if (n < 0) return -1;
    int found = 0;
    for (int i = 0; i < n && found < 2; ++i)
        if (endpoints[i] & LIBUSB_ENDPOINT_IN) ctx->endpoints[found++] = endpoints[i];
    return found > 0 ? 1 : 0;
}

} // namespace

int CalculateResourcesUSB20(_DEVICE* h, _CAMERA* camera, uint32_t) {
    if (!camera) return KV_ERR_INVALID_ARG;
    const int32_t packet = camera->dwIsoChunkSel ? kPacketLarge : kPacketSmall;
    // The product is taken in 64 bits so that the range test sees its true value: 1024 * 3000000
    // is 3072000000, above INT32_MAX, and is refused. With iPPTB 512 the size is 524288. The
    // camera's fields change only after the test passes.
    const int64_t size = int64_t{packet} * camera->iPPTB;
    if (size <= 0 || size > INT32_MAX) return KV_ERR_INVALID_ARG;
    camera->m_maxBytes = packet;
    camera->m_maxBufferSize = static_cast<int32_t>(size);
    TQ_LOG(2, "CalculateResources : m_maxBytes=%d m_maxBufferSize=%d\n", camera->m_maxBytes, camera->m_maxBufferSize);
    return KV_SUCCESS;
}

// CalculateResourcesUSB20 has to run first, since the ring is built with the m_maxBufferSize it
// stores; a size of zero or less is refused. An error from ring_build is returned unchanged,
// before the endpoints are looked up.
int InitResourcesUSB20(_DEVICE* h, _CAMERA* camera, int, uint32_t, uint32_t) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    if (!camera || camera->m_maxBufferSize <= 0) return KV_ERR_INVALID_ARG;
    if (int rc = ring_build(ctx->ring, kUsb20Ring, static_cast<uint32_t>(camera->m_maxBufferSize))) return rc;
    const int found = record_stream_endpoints(ctx);
    if (found == 1) return KV_SUCCESS;
    if (found < 0)
        TQ_LOG(4, "InitResourcesUSB20: Could not get config descriptor!!!\n");
    else
        TQ_LOG(4, "InitResourcesUSB20: Could not find endpoints!!!\n");
    // The block stays with the context until FreeResources or the close.
    ring_close_events(ctx->ring);
    return KV_ERR_NO_MEMORY;
}

// Succeeds without a context too, as there is then no ring to free.
int FreeResourcesUSB20(_DEVICE* h, _CAMERA*) {
    if (tUSB20CTX* ctx = usb20_context(h)) ring_free(ctx->ring);
    return KV_SUCCESS;
}

int StartImageAcquisitionUSB20(_DEVICE* h, _CAMERA*, uint32_t) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    return ring_start(ctx->ring, ctx->handle);
}

int StopImageAcquisitionUSB20(_DEVICE* h, _CAMERA*) {
    TQ_LOG(2, "IsochStopImageAcquisitionUSB20\r\n");
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // The transfers are aborted before the interface setting changes, and the pause lets the stop
    // settle before the FIFOs are flushed.
    ring_abort(ctx->ring, kUsb20Ring.endpoint);
    Sleep(kStopSettleMs);
    // Leaving the streaming setting and selecting it again flushes the camera's FIFOs.
    SetAltIntfc20(ctx, kAltBitstream);
    // The detour through kAltBitstream is needed because SetAltIntfc20 sends nothing when the
    // device already reports the wanted setting. Selecting kAltStream directly would then flush
    // nothing.
    SetAltIntfc20(ctx, kAltStream);
    return KV_SUCCESS;
}

uint32_t WaitForImageUSB20(_DEVICE* h, _CAMERA*, uint32_t timeout_ms) {
    return context_wait(usb20_context(h), timeout_ms);
}

int AcquireFirstImageUSB20(_DEVICE* h, _CAMERA* camera) {
    return context_hand_over(usb20_context(h), camera);
}

int AcquireImageUSB20(_DEVICE*, _CAMERA*) {
    return KV_ERR_TIMEOUT;
}

// The sensor's own start runs before the two FPGA registers are written, and StopVideoStreamUSB20
// undoes this in reverse order. Both registers work inverted here: 0 starts and 1 stops.
int StartVideoStreamUSB20(_DEVICE* h, int count, _CAMERA* camera) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // The sensor table's entries are optional, so a sensor without a start function gets only the
    // FPGA writes.
    if (ctx->sensors.StartVideoStream) ctx->sensors.StartVideoStream(h, count, camera);
    kf_WriteWordAx(h, kFpgaStream, 0);
    kf_WriteWordAx(h, kFpgaOutput, 0);
    return KV_SUCCESS;
}

int StopVideoStreamUSB20(_DEVICE* h) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    // The output register is written before the stream register, and the sensor is stopped last,
    // after both FPGA writes.
    kf_WriteWordAx(h, kFpgaOutput, 1);
    kf_WriteWordAx(h, kFpgaStream, 1);
    if (ctx->sensors.StopVideoStream) ctx->sensors.StopVideoStream(h);
    return KV_SUCCESS;
}

// Here 1 switches on and 0 switches off, the opposite of the video stream's registers. The context
// is not checked here because VrReq does that before it sends the write.
int StartDataStreamUSB20(_DEVICE* h, int, _CAMERA*) {
    kf_WriteWordAx(h, kFpgaTestData, 1);
    return KV_SUCCESS;
}

int StopDataStreamUSB20(_DEVICE* h) {
    kf_WriteWordAx(h, kFpgaTestData, 0);
    return KV_SUCCESS;
}
