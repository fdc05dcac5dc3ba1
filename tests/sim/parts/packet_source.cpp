// Streaming data sources.
#include "sim/parts/packet_source.h"

#include <algorithm>

namespace tqsim {

// Fills bulk transfers packet by packet: the base class sends whole packets only, while the
// counter source also fills a short last packet and can end a chosen transfer early.
size_t PacketSource::fill_transfer(uint8_t* data, size_t max, size_t packet) {
    size_t at = 0;
    for (; packet > 0 && at + packet <= max; at += packet)
        fill(data + at, packet);
    return at;
}

void CounterSource::fill(uint8_t* packet, size_t size) {
    const uint32_t k = next_++;
    for (size_t i = 0; i < size; ++i)
        packet[i] = static_cast<uint8_t>(k >> (8 * (i % 4)));
}

size_t CounterSource::fill_transfer(uint8_t* data, size_t max, size_t packet) {
    size_t length = max;
    // A cut is used once. With max 1024, packets of 512 and a cut at 700, the packets hold 512 and
    // 188 bytes.
    if (auto it = cuts_.find(transfers_); it != cuts_.end()) {
        length = std::min(max, it->second);
        cuts_.erase(it);
    }
    ++transfers_;
    for (size_t at = 0; packet > 0 && at < length; at += packet)
        fill(data + at, std::min(packet, length - at));
    return length;
}

} // namespace tqsim
