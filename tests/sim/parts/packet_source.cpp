// Streaming data sources.
#include "sim/parts/packet_source.h"

namespace tqsim {

void CounterSource::fill(uint8_t* packet, size_t size) {
    const uint32_t k = next_++;
    for (size_t i = 0; i < size; ++i)
        packet[i] = static_cast<uint8_t>(k >> (8 * (i % 4)));
}

} // namespace tqsim
