// Sources of streaming data: what a camera's bulk IN endpoint sends, one packet at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqsim {

class PacketSource {
  public:
    virtual ~PacketSource() = default;
    virtual void fill(uint8_t* packet, size_t size) = 0;
};

// Every 32-bit little-endian word of packet k holds k; k counts from 0.
class CounterSource : public PacketSource {
  public:
    void fill(uint8_t* packet, size_t size) override;
    uint32_t sent() const { return next_; }

  private:
    uint32_t next_ = 0;
};

} // namespace tqsim
