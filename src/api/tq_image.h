// The tq image road's entry below the exported tqGetImage, and its delivery step by buffer policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tqcam/tq.h"

struct TQ_DEVICE_SETUP;
struct TqProcessRecord;
struct TqUserBuffer;

int tqGetImage_internal(void* handle, uint32_t timeout_ms, TQ_IMG* image);

// Before an acquisition starts: the filter and bitmap format that the images of the current format will be
// processed with (set as tqGetImage sets them), and whether they take the processed path at all, with the bytes
// per pixel of their bitmap (0 for the raw paths), so that the first image's buffers can be made ready.
uint32_t tq_prepare_image_path(void* handle, TQ_DEVICE_SETUP* s);
// An image leaving the road, of either kind: its bytes and what the record says of it. The bytes lie in the
// library's memory (`ready`: the bitmap), or `fill` writes them into the memory it is given (the raw roads: the
// frame is the camera's, replaced by the next merge, so even the library's image is a copy of it).
struct TqImageOut {
    size_t bytes = 0;
    uint32_t format = 0, width = 0, height = 0, frame = 0;
    uint32_t seconds = 0, microseconds = 0, input = 0, black = 0; // written as far as the record's size reaches
    void* ready = nullptr;
    std::function<int(void* destination)> fill; // used when `ready` is null
};

// The road's last step, the one way out of every image: hands its bytes over by buffer policy (0: the library's
// memory, 1: a copy into the caller's buffer, or into one of this process's list, allocated or grown as needed) and
// fills the caller's record. `own` is the list node of the buffer the caller passed, if it is one. Declared here so
// that the copy step can be timed alone.
int tq_deliver_image(uint32_t policy, TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own, const TqImageOut& image);
