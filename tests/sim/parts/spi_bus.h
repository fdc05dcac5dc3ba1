// An SPI bus of chip-selected devices, and the register chips on it (FPGA and image sensor) in
// their command formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/parts/register_file.h"

namespace tqsim {

// One device on the bus. Between select() and deselect() the host shifts bits out (most significant
// first) and bytes in; a device decodes its command from what it received.
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    virtual void select() = 0;
    // The last `count` bits of `bits` (count 1 to 32), first bit the highest.
    virtual bool write_bits(uint32_t bits, int count, std::string* error) = 0;
    virtual bool write(const uint8_t* data, size_t n, std::string* error);
    virtual bool read(uint8_t* out, size_t n, std::string* error) = 0;
    // false when the selection ended in a command the device cannot take.
    virtual bool deselect(std::string* error) = 0;
};

// A chip of numbered registers reached by a command word: the register address with a write flag,
// then the value high byte first (on reads the chip sends it high byte first).
class SpiRegisters : public SpiDevice {
  public:
    enum class Format {
        Addr7Value16, // 0x80 | address, value high, value low (FPGA, sensor format 0)
        Addr7Value8,  // 0x80 | address, value (sensor formats 1 and 3)
        Addr9Value16, // 16-bit header address << 1 | write, then the value (sensor format 2); reads send 10 bits
    };
    SpiRegisters(Format format, uint16_t registers, std::string name);
    static Format sensor_format(int format); // the camera's sensor format 0-3
    Format format() const { return format_; }
    int value_bytes() const { return format_ == Format::Addr7Value8 ? 1 : 2; }
    RegisterFile<uint16_t, uint16_t>& registers() { return regs_; }

    void select() override;
    bool write_bits(uint32_t bits, int count, std::string* error) override;
    bool read(uint8_t* out, size_t n, std::string* error) override;
    bool deselect(std::string* error) override;

  private:
    bool fail(std::string* error, const std::string& what);
    Format format_;
    std::string name_;
    RegisterFile<uint16_t, uint16_t> regs_;
    uint64_t bits_ = 0;
    int count_ = 0;
    bool read_done_ = false;
};

class SpiBus {
  public:
    enum class Chip { None, Flash, Fpga, Sensor };
    static const char* name(Chip chip);

    void attach(Chip chip, std::shared_ptr<SpiDevice> device);
    Chip selected() const { return selected_; }

    // Chip-select lines as the host drives them; releasing a line that is not held does nothing.
    bool assert_select(Chip chip, std::string* error);
    bool release(Chip chip, std::string* error);
    // Traffic with the chip selected now.
    bool write(const uint8_t* data, size_t n, std::string* error);
    bool read(uint8_t* out, size_t n, std::string* error);
    // A whole selection: the command bits, then `n` bytes read (none for n = 0), then the release.
    bool transfer(Chip chip, uint32_t bits, int count, uint8_t* out, size_t n, std::string* error);
    // A whole selection that shifts bytes out.
    bool transfer_out(Chip chip, const uint8_t* data, size_t n, std::string* error);

  private:
    SpiDevice* device(Chip chip, std::string* error);
    std::map<Chip, std::shared_ptr<SpiDevice>> devices_;
    Chip selected_ = Chip::None;
};

} // namespace tqsim
