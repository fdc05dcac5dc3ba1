// The tq image road's entry below the exported tqGetImage, and its delivery step by buffer policy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcam/tq.h"

struct TQ_DEVICE_SETUP;
struct TqProcessRecord;
struct TqUserBuffer;

int tqGetImage_internal(void* handle, uint32_t timeout_ms, TQ_IMG* image);

// Before an acquisition starts: the filter and bitmap format that the images of the current format will be
// processed with (set as tqGetImage sets them), and whether they take the processed path at all, with the bytes
// per pixel of their bitmap (0 for the raw paths), so that the first image's buffers can be made ready.
uint32_t tq_prepare_image_path(void* handle, TQ_DEVICE_SETUP* s);
// The road's last step: hands n bytes of the image to the record by buffer policy (policy 0: the library's image
// itself; 1: a copy into the caller's buffer, or into one of this process's list, allocated or grown as needed).
// `own` is the list node of the buffer the caller passed, if it is one. Declared here so that the copy step can
// be timed alone.
int tq_deliver_image(const TQ_DEVICE_SETUP* s, TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own, void* image,
                     size_t n);
