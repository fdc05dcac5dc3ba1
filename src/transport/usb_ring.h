// The streaming ring both USB transports build: transfer slots in one block, completion events,
// a fixed number of transfers in flight on one bulk IN endpoint, and the hand-over of finished
// buffers to the family's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/kv.h"
#include "transport/usb_common.h"

constexpr uint32_t kMaxRingSlots = 256;

// What tells one transport's ring from the other's.
struct UsbRingShape {
    uint32_t slots;             // ring positions (at most kMaxRingSlots)
    uint32_t in_flight;         // transfers kept queued
    uint8_t endpoint;           // bulk IN endpoint every slot is queued on
    size_t reserve;             // bytes behind the last buffer that workers may write into
    const char* submit_warning; // warning logged when a submit fails, or null
    // A stalled transfer's endpoint halt is cleared at its hand-over; firmware that must not be sent
    // a halt clear ends the stream there instead (the hand-over answers 13).
    bool clear_stall = true;
};

struct UsbRing {
    UsbRingShape shape{};
    HANDLE events[kMaxRingSlots]{}; // slot k's completion event (manual reset)
    tXFERSLOT* slots = nullptr;     // the block: slot records, then the buffers, then the reserve
    // One transfer per slot, kept for the ring's life: a cancel never meets a transfer that its
    // completion has already freed.
    libusb_transfer* transfers[kMaxRingSlots]{};
    uint32_t next = 0;    // next slot to queue
    uint32_t current = 0; // oldest slot in flight: the next one handed over
    uint32_t transfer_size = 0;
    // Bytes the buffer handed over last holds (a transfer may end short); 0 for a failed one. Read by the
    // worker that took the buffer, on its own thread.
    uint32_t handed_length = 0;
    size_t block_size = 0;
    bool stranded = false; // a transfer never came back: its memory is kept rather than freed
    // The block of the stream before, kept for the next build that fits in it: a stop and a start then cost no fresh
    // pages (a ring of many megabytes faulted in page by page is most of a start). Freed by ring_release.
    void* spare = nullptr;
    size_t spare_size = 0;
};

// Builds the ring for transfers of `transfer_size` bytes: 0, -3 (an event could not be made; the
// ones made are closed), 15 (no memory; the events are closed).
int ring_build(UsbRing& ring, const UsbRingShape& shape, uint32_t transfer_size);
// Closes the events that are set (when the first one is) and clears them.
void ring_close_events(UsbRing& ring);
// Cancels what is in flight and waits for it, closes the events and frees the transfers; the block is kept as the
// ring's spare for the next build.
void ring_free(UsbRing& ring);
// ring_free, and the spare block goes too: the device closes.
void ring_release(UsbRing& ring);
bool ring_exists(const UsbRing& ring);
// Buffer of slot k.
uint8_t* ring_buffer(const UsbRing& ring, uint32_t k);

// Queues slot k on its endpoint with its buffer and the transfer size: 1 queued, 0 not.
int ring_begin(UsbRing& ring, libusb_device_handle* handle, uint32_t k);
// Cancels every transfer in flight on the endpoint and returns once each callback has run.
void ring_abort(UsbRing& ring, uint8_t endpoint);
// Clears a halt of the endpoint; the libusb result.
int ring_reset(libusb_device_handle* handle, uint8_t endpoint);

// Cancels what is queued, then queues the first `in_flight` slots: 0, or 13 when one could not be
// queued (then nothing is left in flight).
int ring_start(UsbRing& ring, libusb_device_handle* handle);
// Waits on the current slot's event: the platform wait result (WAIT_FAILED without a ring).
uint32_t ring_wait(UsbRing& ring, uint32_t timeout_ms);
// Hands the current slot's buffer over in *published and queues the next slot: 0, 9 (no such slot)
// or 13 (the next slot could not be queued, or a stall that may not be cleared). A transfer that failed
// publishes a null buffer (after clearing a stalled endpoint) so the worker waits again; a short one
// is handed over as it is.
int ring_hand_over(UsbRing& ring, libusb_device_handle* handle, void** published);

// ---- The ring operations of a USB transport's table ------------------------------------------------------
// Over a transport context that holds a `ring` and its libusb `handle` (tUSB20CTX, tUSB30CTX); a null context
// (a handle of another transport) answers as a missing device.

template <class Context> uint32_t context_wait(Context* ctx, uint32_t timeout_ms) {
    return ctx ? ring_wait(ctx->ring, timeout_ms) : WAIT_FAILED;
}

// Hands the current transfer over into the camera's transfer-buffer pointer (kept when there is no slot).
template <class Context, class Camera> int context_hand_over(Context* ctx, Camera* camera) {
    if (!ctx) return KV_ERR_INVALID_HANDLE;
    void* buffer = nullptr;
    const int rc = ring_hand_over(ctx->ring, ctx->handle, &buffer);
    if (rc != KV_ERR_NO_DATA && camera) camera->pTransferBuffer = buffer;
    return rc;
}
