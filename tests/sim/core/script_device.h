// A scriptable simulated device: canned answers to vendor requests, queued IN replies, recorded OUT data.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/core/tqsim.h"

namespace tqsim {

class ScriptDevice : public Model {
  public:
    // Interface 0 with alternate setting 0 (bulk OUT 0x02, bulk IN 0x82, 512 bytes) and alternate
    // setting 1 (bulk IN 0x81, 1024 bytes).
    static DeviceDesc describe(uint16_t vendor, uint16_t product, uint16_t bcd_device = 1);
    // Plugs in a ScriptDevice with that description; answers the simulator id.
    static int add(uint16_t vendor, uint16_t product, std::shared_ptr<ScriptDevice>* out = nullptr);

    // Answers to a vendor IN request code, one per request; the last one repeats. Without one the
    // request stalls.
    void reply(uint8_t request, std::vector<uint8_t> bytes);
    void silence(uint8_t request);       // never answered: the host times out
    void stall_request(uint8_t request); // OUT requests are accepted unless stalled or silenced
    // One IN reply for the endpoint (the simulator is kicked).
    void queue_in(uint8_t endpoint, std::vector<uint8_t> bytes);
    // Every IN transfer of the endpoint gets `bytes` bytes (0 ends it): an endless stream.
    void stream_in(uint8_t endpoint, size_t bytes);

    std::vector<Setup> requests();                   // vendor requests seen, in order
    std::vector<uint8_t> out_data(uint8_t endpoint); // all bytes received on the endpoint
    int in_transfers(uint8_t endpoint);              // IN transfers answered

    Answer control(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) override;
    Answer bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) override;
    Answer bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) override;

  private:
    std::mutex m_;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> replies_;
    std::map<uint8_t, Answer> fixed_;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> in_queue_;
    std::map<uint8_t, size_t> stream_;
    std::map<uint8_t, std::vector<uint8_t>> out_;
    std::map<uint8_t, int> in_count_;
    std::vector<Setup> requests_;
};

} // namespace tqsim
