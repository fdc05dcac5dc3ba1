// The streaming ring of the USB transports: building it as one block, queueing and cancelling its
// transfers, and handing finished buffers over to the worker.
#include "transport/usb_ring.h"

#include "tqcam/kv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kAbortStepMs = 100;
constexpr int kAbortSteps = 50; // 5 s for a cancelled transfer's callback before it is given up

// The spare block when it is at least as large as the ring needs, zeroed as a fresh block would be; null otherwise
// (a spare too small is freed). What the slots and buffers take is cleared in place; of the rest, the reserve, which a
// stream writes only when a transfer runs over its buffer, the whole pages are handed back to the kernel, which maps
// them zeroed again only where they are touched. The ring keeps the whole block.
uint8_t* take_spare(UsbRing& ring, size_t in_use) {
    auto* block = static_cast<uint8_t*>(ring.spare);
    const size_t size = ring.spare_size;
    ring.spare = nullptr;
    ring.spare_size = 0;
    if (!block) return nullptr;
    if (size < ring.block_size) {
        free(block);
        return nullptr;
    }
    ring.block_size = size;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t pages_begin = (start + in_use + kPage - 1) & ~uintptr_t{kPage - 1};
    const uintptr_t pages_end = (start + size) & ~uintptr_t{kPage - 1};
    if (pages_end <= pages_begin ||
        madvise(reinterpret_cast<void*>(pages_begin), pages_end - pages_begin, MADV_DONTNEED) != 0) {
        memset(block, 0, size);
        return block;
    }
    memset(block, 0, pages_begin - start);
    memset(reinterpret_cast<void*>(pages_end), 0, start + size - pages_end);
    return block;
}

} // namespace

bool ring_exists(const UsbRing& ring) {
    return ring.slots != nullptr;
}

// Built and its events open: what queueing, waiting and handing over need.
static bool ring_ready(const UsbRing& ring) {
    return ring.slots && ring.events[0];
}

uint8_t* ring_buffer(const UsbRing& ring, uint32_t k) {
    return reinterpret_cast<uint8_t*>(ring.slots + ring.shape.slots) + size_t{k} * ring.transfer_size;
}

void ring_close_events(UsbRing& ring) {
    if (!ring.events[0]) return;
    for (uint32_t k = 0; k < kMaxRingSlots; ++k) {
        if (!ring.events[k]) continue;
        CloseHandle(ring.events[k]);
        ring.events[k] = nullptr;
    }
}

int ring_build(UsbRing& ring, const UsbRingShape& shape, uint32_t transfer_size) {
    if (ring_exists(ring) || ring.events[0]) ring_free(ring); // a second build must not lose the first
    if (shape.slots == 0 || shape.slots > kMaxRingSlots || shape.in_flight == 0 || shape.in_flight >= shape.slots)
        return KV_ERR_INVALID_ARG;
    ring.shape = shape;
    ring.transfer_size = transfer_size;
    ring.next = ring.current = 0;
    ring.stranded = false;

    for (uint32_t k = 0; k < shape.slots; ++k) {
        ring.events[k] = CreateEvent(nullptr, 1, 0, nullptr);
        if (ring.events[k]) continue;
        while (k-- > 0) {
            CloseHandle(ring.events[k]);
            ring.events[k] = nullptr;
        }
        return -3;
    }

    ring.block_size = (sizeof(tXFERSLOT) + transfer_size) * size_t{shape.slots} + shape.reserve;
    const size_t in_use = ring.block_size - shape.reserve;
    uint8_t* block = take_spare(ring, in_use);
    if (!block) block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, ring.block_size));
    bool transfers_ok = block != nullptr;
    for (uint32_t k = 0; k < shape.slots && transfers_ok; ++k) {
        ring.transfers[k] = libusb_alloc_transfer(0);
        transfers_ok = ring.transfers[k] != nullptr;
    }
    if (!transfers_ok) {
        for (libusb_transfer*& t : ring.transfers) {
            if (t) libusb_free_transfer(t);
            t = nullptr;
        }
        free(block);
        ring_close_events(ring);
        return KV_ERR_NO_MEMORY;
    }
    // The slots' and buffers' pages exist before streaming starts, so the first transfers do not fault them in.
    // The reserve behind the last buffer (22 MB on a USB 3.0 camera) is only written when a transfer runs over
    // its buffer: it stays unmapped until then, and a start does not have the kernel clear it page by page.
    for (size_t at = 0; at < in_use; at += kPage)
        block[at] = 0;

    ring.slots = reinterpret_cast<tXFERSLOT*>(block);
    for (uint32_t k = 0; k < shape.slots; ++k) {
        tXFERSLOT* s = new (ring.slots + k) tXFERSLOT{};
        s->buffer = ring_buffer(ring, k);
        s->ov.hEvent = ring.events[k];
        s->setup.ucEndpointAddress = shape.endpoint;
    }
    return KV_SUCCESS;
}

void ring_free(UsbRing& ring) {
    if (ring_exists(ring)) ring_abort(ring, ring.shape.endpoint);
    ring_close_events(ring);
    if (ring.stranded) {
        // libusb may still write into these buffers and transfers: they are kept for good.
        TQ_LOG(5, "Streaming ring kept in memory: a cancelled transfer never completed\n");
    } else {
        for (libusb_transfer*& t : ring.transfers)
            if (t) libusb_free_transfer(t);
        if (ring.slots) {
            free(ring.spare);
            ring.spare = ring.slots;
            ring.spare_size = ring.block_size;
        }
    }
    for (libusb_transfer*& t : ring.transfers)
        t = nullptr;
    ring.slots = nullptr;
    ring.block_size = 0;
    ring.next = ring.current = 0;
    ring.stranded = false;
}

void ring_release(UsbRing& ring) {
    ring_free(ring);
    free(ring.spare);
    ring.spare = nullptr;
    ring.spare_size = 0;
}

int ring_begin(UsbRing& ring, libusb_device_handle* handle, uint32_t k) {
    if (!ring_ready(ring) || k >= ring.shape.slots) return 0;
    libusb_transfer* t = ring.transfers[k];
    if (!t || !handle || handle == no_usb_handle()) return 0;
    tXFERSLOT& s = ring.slots[k];
    ResetEvent(s.ov.hEvent);
    libusb_fill_bulk_transfer(t, handle, s.setup.ucEndpointAddress, s.buffer, static_cast<int>(ring.transfer_size),
                              process_event, &s.ov, 0);
    // Stored before the submit: the completion clears it, and may run before the submit returns.
    s.ov.transfer.store(t, std::memory_order_release);
    if (libusb_submit_transfer(t) != 0) {
        s.ov.transfer.store(nullptr, std::memory_order_release);
        if (ring.shape.submit_warning) TQ_LOG(4, "%s", ring.shape.submit_warning);
        return 0;
    }
    return 1;
}

void ring_abort(UsbRing& ring, uint8_t endpoint) {
    if (!ring_exists(ring)) return;
    for (uint32_t k = 0; k < ring.shape.slots; ++k) {
        tXFERSLOT& s = ring.slots[k];
        libusb_transfer* t = s.ov.transfer.load(std::memory_order_acquire);
        if (!t || t->endpoint != endpoint) continue;
        libusb_cancel_transfer(t);
        if (ring.stranded || !s.ov.hEvent) continue;
        // The completion clears the in-flight pointer and then sets the event: once both are seen,
        // the callback is done with the slot.
        int steps = 0;
        while (WaitForSingleObject(s.ov.hEvent, kAbortStepMs) != WAIT_OBJECT_0 ||
               s.ov.transfer.load(std::memory_order_acquire) != nullptr) {
            if (++steps == kAbortSteps) {
                TQ_LOG(5, "Cancelled transfer of slot %u did not complete\n", k);
                ring.stranded = true;
                break;
            }
        }
    }
}

int ring_reset(libusb_device_handle* handle, uint8_t endpoint) {
    if (!handle || handle == no_usb_handle()) return LIBUSB_ERROR_NO_DEVICE;
    return libusb_clear_halt(handle, endpoint);
}

int ring_start(UsbRing& ring, libusb_device_handle* handle) {
    if (!ring_ready(ring)) return KV_ERR_SUBMIT;
    ring_abort(ring, ring.shape.endpoint);
    for (uint32_t k = 0; k < ring.shape.in_flight; ++k) {
        if (ring_begin(ring, handle, k)) continue;
        // A slot that is not in flight would be waited on for ever: nothing is left queued instead.
        ring_abort(ring, ring.shape.endpoint);
        ring.next = ring.current = 0;
        return KV_ERR_SUBMIT;
    }
    ring.next = ring.shape.in_flight;
    ring.current = 0;
    return KV_SUCCESS;
}

uint32_t ring_wait(UsbRing& ring, uint32_t timeout_ms) {
    if (!ring_ready(ring) || ring.current >= ring.shape.slots) return WAIT_FAILED;
    return WaitForSingleObject(ring.events[ring.current], timeout_ms);
}

int ring_hand_over(UsbRing& ring, libusb_device_handle* handle, void** published) {
    const uint32_t c = ring.current;
    if (!ring_ready(ring) || c >= ring.shape.slots) return KV_ERR_NO_DATA;
    tXFERSLOT& s = ring.slots[c];
    // A buffer still in flight is not the worker's yet.
    if (s.ov.transfer.load(std::memory_order_acquire) != nullptr) return KV_ERR_NO_DATA;
    TQ_LOG(2, "cur %d\n", static_cast<int>(c));
    ring.current = (c + 1) % ring.shape.slots;

    const int status = s.ov.status.load(std::memory_order_relaxed);
    const bool failed = status != LIBUSB_TRANSFER_COMPLETED;
    // A halted endpoint fails every transfer until its halt is cleared.
    if (status == LIBUSB_TRANSFER_STALL) {
        if (!ring.shape.clear_stall) {
            ResetEvent(ring.events[c]);
            TQ_LOG(5, "Streaming endpoint %02X halted; its halt cannot be cleared on this firmware\n",
                   ring.shape.endpoint);
            *published = nullptr;
            return KV_ERR_SUBMIT;
        }
        ring_reset(handle, ring.shape.endpoint);
    }

    const int queued = ring_begin(ring, handle, ring.next);
    TQ_LOG(2, "next %d\n", static_cast<int>(ring.next));
    ring.next = (ring.next + 1) % ring.shape.slots;
    ResetEvent(ring.events[c]);
    if (failed)
        TQ_LOG(4, "Streaming transfer of slot %d failed with status %d; no buffer handed over\n", static_cast<int>(c),
               status);
    *published = failed ? nullptr : s.buffer;
    const int32_t actual = s.ov.actual_length.load(std::memory_order_relaxed);
    ring.handed_length = failed || actual < 0 ? 0 : std::min(static_cast<uint32_t>(actual), ring.transfer_size);
    return queued ? KV_SUCCESS : KV_ERR_SUBMIT;
}
