// The simulated controller's program memory and its reset bit.
#include "sim/parts/controller_ram.h"

#include <cstring>

namespace tqsim {

ControllerRam::Write ControllerRam::write(uint16_t address, const uint8_t* data, size_t n, std::string* error) {
    if (address == kCPUCS) {
        if (n != 1) {
            *error = "CPUCS written with " + std::to_string(n) + " bytes";
            return Write::Refused;
        }
        const bool reset = data[0] & 1;
        const bool released = in_reset_ && !reset;
        in_reset_ = reset;
        return released ? Write::Released : Write::Done;
    }
    if (size_t{address} + n > kSize) {
        *error = "0xA0 write at " + std::to_string(address) + " outside program memory and CPUCS";
        return Write::Refused;
    }
    // A running controller's memory is its program: writes to it would corrupt what runs.
    if (!in_reset_) {
        *error = "program memory written while the controller runs (CPUCS not in reset)";
        return Write::Refused;
    }
    if (n) memcpy(memory_.data() + address, data, n);
    ++program_writes_;
    return Write::Done;
}

} // namespace tqsim
