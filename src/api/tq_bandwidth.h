// Bandwidth limit of USB cameras: the limit set from the link at open, and its lower bound per sensor variant.
#pragma once

#include <cstdint>

#include "core/tq_device_setup.h"

// Measures (or assumes) the link's throughput, fills the bandwidth fields and writes "limit_bandwidth" with
// the margin (percent) taken off; 0, or the code of that write.
int AutoSetBandwidth(void* handle, TQ_DEVICE_SETUP* setup, uint32_t margin);
// The largest "limit_bandwidth" a write takes now: the link's measured rate, at most the interface's maximum;
// 0 while neither is known.
uint32_t bandwidth_limit_ceiling(const TQ_DEVICE_SETUP* setup);
// The bandwidth limit minimum by serial variant, times k (1 for 8-bit modes, 2 otherwise), kept at or below
// what the link carries; always true.
bool SetMinBWKD(uint32_t serial, TQ_DEVICE_SETUP* setup, uint16_t k);
