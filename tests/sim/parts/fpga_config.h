// An FPGA's configuration port: the controller pin sequence that opens it for a bitstream, and the
// bitstream itself (bytes arrive least significant bit first; the image header decides whether
// the FPGA takes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqsim {

struct PinWrite {
    char space; // 'S' special-function register, 'C' controller control/status register
    uint16_t address;
    uint8_t value;
    bool operator==(const PinWrite&) const = default;
};

class FpgaConfig {
  public:
    enum class Data { Taken, Configured, Refused };

    explicit FpgaConfig(std::vector<PinWrite> sequence = {}) : sequence_(std::move(sequence)) {}
    void set_sequence(std::vector<PinWrite> sequence);
    // A write to one of the controller's pins; a write equal to the sequence's first starts it again.
    void pin_write(const PinWrite& w);
    bool armed() const { return armed_; }
    // Bitstream bytes as they arrive. Refused: not armed, or not a bitstream (`error` says why).
    Data data(const uint8_t* p, size_t n, std::string* error);
    bool configured() const { return configured_; }
    void set_configured(bool on) { configured_ = on; }
    // The FPGA ignores loads (a board fault): nothing it receives configures it.
    void set_refuse(bool on) { refuse_ = on; }
    const std::vector<uint8_t>& received() const { return received_; } // bits in order, last load
    int loads() const { return loads_; }                               // bitstreams that configured it

  private:
    std::vector<PinWrite> sequence_;
    std::vector<PinWrite> seen_;
    bool armed_ = false;
    bool configured_ = false;
    bool refuse_ = false;
    bool done_ = false; // the current load has ended (configured or rejected)
    std::vector<uint8_t> received_;
    int loads_ = 0;
};

} // namespace tqsim
