// The USB controller's program memory as the host loads it: 0xA0 writes while the CPUCS register
// holds the controller in reset, and the release that starts the loaded program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqsim {

class ControllerRam {
  public:
    static constexpr uint16_t kCPUCS = 0xE600;
    static constexpr size_t kSize = 0x4000;

    enum class Write {
        Done,     // taken
        Released, // CPUCS went from reset to run: the program in memory starts
        Refused,  // the controller cannot take it (`error` says why)
    };

    ControllerRam() : memory_(kSize, 0) {}
    Write write(uint16_t address, const uint8_t* data, size_t n, std::string* error);
    bool in_reset() const { return in_reset_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    int program_writes() const { return program_writes_; } // 0xA0 writes into program memory

  private:
    std::vector<uint8_t> memory_;
    bool in_reset_ = false;
    int program_writes_ = 0;
};

} // namespace tqsim
