// The tq image road's entry below the exported tqGetImage.
#pragma once

#include <cstdint>

#include "tqcam/tq.h"

int tqGetImage_internal(void* handle, uint32_t timeout_ms, TQ_IMG* image);
