// Sources of streaming data: what a camera's bulk IN endpoint sends, one packet at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace tqsim {

class PacketSource {
  public:
    virtual ~PacketSource() = default;
    virtual void fill(uint8_t* packet, size_t size) = 0;
    // One transfer of at most `max` bytes in packets of `packet` bytes; answers the bytes it holds
    // (fewer than `max`: the source ended the transfer short). By default whole packets fill it.
    virtual size_t fill_transfer(uint8_t* data, size_t max, size_t packet);
    // Something is left to send; a camera keeps the stream's transfers waiting otherwise.
    virtual bool ready() const { return true; }
};

// Every 32-bit little-endian word of packet k holds k; k counts from 0.
class CounterSource : public PacketSource {
  public:
    void fill(uint8_t* packet, size_t size) override;
    size_t fill_transfer(uint8_t* data, size_t max, size_t packet) override;
    uint32_t sent() const { return next_; }
    // Transfer k (counted from 0 over this source's life) ends after `bytes` bytes; a partial last
    // packet still carries its packet number.
    void cut_transfer(uint64_t k, size_t bytes) { cuts_[k] = bytes; }
    uint64_t transfers() const { return transfers_; }

  private:
    uint32_t next_ = 0;
    uint64_t transfers_ = 0;
    std::map<uint64_t, size_t> cuts_;
};

} // namespace tqsim
