// One round of a family worker's transfer loop: wait for the next completed transfer and take it, which queues
// the next transfer into the oldest buffer. Every worker and bus-speed thread goes through it.
#pragma once

#include <cstdint>

#include "tqcam/kv.h"

struct _DEVICE;
struct _CAMERA;

struct TakenTransfer {
    enum Result {
        Data,       // `buffer` holds the transfer
        Empty,      // a failed transfer: taken, without data
        NoTransfer, // the wait ended without one (`status`: time-out or the wait's failure)
        Gone,       // the wait answered 1: the device handle is no longer valid
        TakeFailed, // the take failed (`status`)
    };
    Result result;
    int status;
    void* buffer;
    // The loop ends here: nothing more will come through this handle.
    bool ended() const { return result == Gone || result == TakeFailed; }
};

// Waits up to `wait_ms` for the next transfer and takes it; `before_take` runs between the two, for what a
// worker publishes before the hand-over reuses the oldest buffer.
template <class BeforeTake>
TakenTransfer take_transfer(_DEVICE* h, _CAMERA* camera, uint32_t wait_ms, BeforeTake&& before_take) {
    const int waited = kvWaitForImage(h, camera, wait_ms);
    if (waited == KV_ERR_INVALID_HANDLE) return {TakenTransfer::Gone, waited, nullptr};
    if (waited != KV_SUCCESS) return {TakenTransfer::NoTransfer, waited, nullptr};
    before_take();
    void* buffer = nullptr;
    if (const int rc = kvAcquireFirstImage(h, camera, &buffer)) return {TakenTransfer::TakeFailed, rc, nullptr};
    return {buffer ? TakenTransfer::Data : TakenTransfer::Empty, KV_SUCCESS, buffer};
}

inline TakenTransfer take_transfer(_DEVICE* h, _CAMERA* camera, uint32_t wait_ms) {
    return take_transfer(h, camera, wait_ms, [] {});
}
