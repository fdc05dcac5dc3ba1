// The stream source of the fake kb camera: from a known image, a ring slot and a bit depth it builds the
// packets of a field (IH and payload in the grouped packing), cuts them into transfers and serves those
// through the streaming operations of the handle's transport, as a camera's USB link would.
//
// Faults are made on the packet list before it is cut: erase a packet (lost), clear its depth nibble or
// make its frame negative (invalid), give it a huge index; a payload size that is no multiple of the group
// size makes groups straddle packets, and so transfers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ccd/kb_stream.h"

struct _DEVICE;

namespace kbfake {

// Grouped packing of 16-bit samples at 8, 10, 12 or 14 bits: per 16 pixels the 16 high bytes, then the
// low nibbles (12, 14 bits) and the low bit pairs (10, 14 bits). The sample count is padded to whole groups.
std::vector<uint8_t> pack(const std::vector<uint16_t>& samples, int bits);

struct Packet {
    IH header;
    std::vector<uint8_t> payload; // `payload` bytes
};

struct FieldShape {
    int bits = 12;
    uint32_t payload = 1000; // P: bytes per packet
    int32_t frame = 0;
    uint8_t slot = 0;
    uint32_t bus_time = 0;
};
// The packets of one field: payload k holds stream bytes k P to k P + P - 1 (the last one padded).
std::vector<Packet> field_packets(const std::vector<uint16_t>& image, const FieldShape& shape);

// Packets back to back at `chunk` bytes, `per_transfer` to a transfer; the last transfer is filled up with
// packets of depth 0 (no valid data).
std::vector<std::vector<uint8_t>> cut_transfers(const std::vector<Packet>& packets, uint32_t chunk,
                                                uint32_t per_transfer);

// What the streaming operations of the handle serve and what they were asked.
class StreamSource {
  public:
    void push(std::vector<uint8_t> transfer);
    void push(const std::vector<std::vector<uint8_t>>& transfers);
    // Waits (up to the time-out, in real time) until every pushed transfer has been taken and the worker
    // waits for the next one: the worker has dealt with all of them. False on a time-out.
    bool wait_drained(uint32_t timeout_ms);
    void set_gone(bool gone);
    int starts() const;
    int stops() const;
    uint32_t packets_per_transfer() const;

    // The transport side.
    uint32_t wait(uint32_t timeout_ms);
    void* acquire();
    void started(uint32_t packets);
    void stopped();
    bool gone() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<uint8_t> current_; // the transfer handed out last, kept until the next is taken
    bool waiting_ = false;
    bool gone_ = false;
    int starts_ = 0, stops_ = 0;
    uint32_t packets_ = 0;
};

StreamSource& stream();
// Resets the source and installs its streaming operations in the handle's transport table.
void install_stream(_DEVICE* h);

} // namespace kbfake
