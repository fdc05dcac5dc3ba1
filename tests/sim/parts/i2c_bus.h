// An I2C bus of pluggable devices, each with its own register-address width, and the devices the
// cameras carry: EEPROMs with page writes, and register stand-ins for sensors and other chips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/parts/file_store.h"

namespace tqsim {

class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    virtual int address_width() const = 0; // bytes of register address on the wire: 1 or 2
    // `device` is the 7-bit address it was reached at (one device may answer at several).
    // false when the device does not take the transfer (a NAK); `error` says why.
    virtual bool write(uint8_t device, uint16_t address, const uint8_t* data, size_t n, std::string* error) = 0;
    virtual bool read(uint8_t device, uint16_t address, uint8_t* out, size_t n, std::string* error) = 0;
};

class I2cBus {
  public:
    void attach(uint8_t device, std::shared_ptr<I2cDevice> d);
    I2cDevice* at(uint8_t device) const; // null when nothing answers there
    // The device a request reaches with a `width`-byte register address; null with the reason in
    // `error` (starting with `what`) when nothing answers there or the device takes another width.
    I2cDevice* reach(uint8_t device, int width, const char* what, std::string* error) const;
    // A write as it comes over the bus: the device's register address (high byte first), then data.
    bool write(uint8_t device, const uint8_t* stage, size_t n, std::string* error);
    // A write whose register address came apart from the data (sent with `width` bytes).
    bool write_at(uint8_t device, int width, uint16_t address, const uint8_t* data, size_t n, std::string* error);
    // A read at a register address sent with `width` bytes; the device must take that width.
    bool read(uint8_t device, int width, uint16_t address, uint8_t* out, size_t n, std::string* error);

  private:
    std::map<uint8_t, std::shared_ptr<I2cDevice>> devices_;
};

// The cameras' EEPROMs: 2 KiB answering at 0x50-0x57 (256 bytes each, 8-bit word addresses, 16-byte
// pages), 16 KiB at 0x51 (16-bit word addresses, 64-byte pages), or, on the USB 3.0 cameras, 64 KiB
// at 0xA0 as their requests address it (16-bit word addresses, 128-byte pages). A write wraps within
// its page; a read runs on through the whole memory.
class I2cEeprom : public I2cDevice, public std::enable_shared_from_this<I2cEeprom> {
  public:
    enum class Kind { Small, Large, Wide };
    explicit I2cEeprom(Kind kind);
    void attach_to(I2cBus& bus);
    Kind kind() const { return kind_; }
    // The cells, for set-up and checks. A file-backed EEPROM stores only what writes change.
    std::vector<uint8_t>& memory() { return memory_; }
    // The cells from now on live in this file (see FileStore::open); false, with the reason, when refused.
    bool keep_in_file(const std::string& path, std::string* error);
    // After each write the EEPROM takes no write for this long (simulator time); one that comes then is
    // refused. 0: no write cycle.
    void set_write_cycle_us(uint64_t us) { write_cycle_us_ = us; }

    int address_width() const override { return kind_ == Kind::Small ? 1 : 2; }
    bool write(uint8_t device, uint16_t address, const uint8_t* data, size_t n, std::string* error) override;
    bool read(uint8_t device, uint16_t address, uint8_t* out, size_t n, std::string* error) override;

  private:
    bool offset_of(uint8_t device, uint16_t address, size_t* offset, std::string* error) const;
    Kind kind_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<FileStore> file_;
    uint64_t write_cycle_us_ = 0;
    uint64_t busy_until_us_ = 0;
};

// A chip of numbered registers of 1 or 2 bytes each, sent high byte first; a transfer of several
// bytes runs through consecutive registers.
class I2cRegisters : public I2cDevice {
  public:
    I2cRegisters(int address_width, int value_bytes) : width_(address_width), value_bytes_(value_bytes) {}
    uint16_t get(uint16_t reg) const;
    void set(uint16_t reg, uint16_t value);

    int address_width() const override { return width_; }
    bool write(uint8_t device, uint16_t address, const uint8_t* data, size_t n, std::string* error) override;
    bool read(uint8_t device, uint16_t address, uint8_t* out, size_t n, std::string* error) override;

  private:
    int width_;
    int value_bytes_;
    std::map<uint16_t, uint16_t> regs_;
};

} // namespace tqsim
