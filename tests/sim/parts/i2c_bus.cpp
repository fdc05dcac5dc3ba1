// The simulated I2C bus, EEPROMs and register stand-ins.
#include "sim/parts/i2c_bus.h"

#include "sim/core/tqsim.h"

#include <cstdio>

namespace tqsim {

namespace {

// Routes register transfers to simulated chips by device address and gives the chips their storage
// behaviour. A raw write has its register address split off and joins write_at, while write_at and
// read both go through reach, which checks that a device answers and takes the address width sent.
// The EEPROM then turns device and word address into one offset into its cells, and the register
// chip maps bytes to numbered registers. Failures return false with the reason in the error
// string, which callers must supply.
std::string hex(unsigned v) {
    char s[16];
    snprintf(s, sizeof s, "0x%02X", v);
    return s;
}

} // namespace

// A device already at this address is replaced; one object may be attached at several addresses.
void I2cBus::attach(uint8_t device, std::shared_ptr<I2cDevice> d) {
    devices_[device] = std::move(d);
}

I2cDevice* I2cBus::at(uint8_t device) const {
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.get();
}

bool I2cBus::write(uint8_t device, const uint8_t* stage, size_t n, std::string* error) {
    I2cDevice* d = at(device);
    // An absent device gets width 0, which skips the length check and lets reach report the error
    // in write_at.
    const size_t width = d ? static_cast<size_t>(d->address_width()) : 0;
    if (d && n < width) {
        *error = "I2C write to " + hex(device) + " without its " + std::to_string(width) + "-byte register address";
        return false;
    }
    // For a two-byte width, the bytes 12 34 AB (hex) become address 0x1234 and the single data
    // byte AB.
    const uint16_t address = !d ? 0 : width == 2 ? static_cast<uint16_t>(stage[0] << 8 | stage[1]) : stage[0];
    return write_at(device, static_cast<int>(width), address, stage + width, n - width, error);
}

I2cDevice* I2cBus::reach(uint8_t device, int width, const char* what, std::string* error) const {
    I2cDevice* d = at(device);
    if (!d) {
        *error = what + hex(device) + ": no device answers there";
        return nullptr;
    }
    if (d->address_width() != width) {
        *error = what + hex(device) + " with a " + std::to_string(width) + "-byte register address; it takes " +
                 std::to_string(d->address_width());
        return nullptr;
    }
    return d;
}

bool I2cBus::write_at(uint8_t device, int width, uint16_t address, const uint8_t* data, size_t n, std::string* error) {
    I2cDevice* d = reach(device, width, "I2C write to ", error);
    return d && d->write(device, address, data, n, error);
}

bool I2cBus::read(uint8_t device, int width, uint16_t address, uint8_t* out, size_t n, std::string* error) {
    I2cDevice* d = reach(device, width, "I2C read of ", error);
    return d && d->read(device, address, out, n, error);
}

namespace {

size_t eeprom_size(I2cEeprom::Kind kind) {
    switch (kind) {
    case I2cEeprom::Kind::Small:
        return 2048;
    case I2cEeprom::Kind::Large:
        return 16384;
    default:
        return 65536;
    }
}

} // namespace

I2cEeprom::I2cEeprom(Kind kind) : kind_(kind), memory_(eeprom_size(kind), 0xFF) {}

void I2cEeprom::attach_to(I2cBus& bus) {
    if (kind_ == Kind::Small) {
        // The eight addresses share one object, which must already be owned by a shared_ptr for
        // shared_from_this to work.
        for (uint8_t d = 0x50; d <= 0x57; ++d)
            bus.attach(d, shared_from_this());
    } else {
        bus.attach(kind_ == Kind::Large ? 0x51 : 0xA0, shared_from_this());
    }
}

// The small part takes the upper offset bits from the device address: device 0x52 with word
// address 0x10 gives 2 * 256 + 16 = 528.
bool I2cEeprom::offset_of(uint8_t device, uint16_t address, size_t* offset, std::string* error) const {
    if (kind_ == Kind::Small) {
        if (address > 0xFF) {
            *error = "EEPROM word address " + std::to_string(address) + " does not fit 8 bits";
            return false;
        }
        *offset = size_t{static_cast<uint8_t>(device - 0x50)} * 256 + address;
    } else {
        *offset = address;
    }
    // The 16 KiB part needs this check, since its 16-bit address can name offsets up to 65535.
    if (*offset >= memory_.size()) {
        *error =
            "EEPROM address " + std::to_string(*offset) + " beyond its " + std::to_string(memory_.size()) + " bytes";
        return false;
    }
    return true;
}

bool I2cEeprom::keep_in_file(const std::string& path, std::string* error) {
    // The stored contents replace memory_ when the file already exists; on refusal file_ is null
    // and writes change memory_ alone.
    file_ = FileStore::open(path, memory_, error);
    return file_ != nullptr;
}

bool I2cEeprom::write(uint8_t device, uint16_t address, const uint8_t* data, size_t n, std::string* error) {
    size_t offset = 0;
    if (!offset_of(device, address, &offset, error)) return false;
    const uint64_t now = now_us();
    // A refused write changes no cell and does not lengthen the cycle under way; reads are not
    // held back by it.
    if (now < busy_until_us_) {
        *error = "EEPROM written " + std::to_string(busy_until_us_ - now) + " us before its write cycle ends";
        return false;
    }
    const size_t page = kind_ == Kind::Small ? 16 : kind_ == Kind::Large ? 64 : 128;
    const size_t base = offset - offset % page;
    for (size_t i = 0; i < n; ++i) {
        // The position wraps inside the page: with 16-byte pages, four bytes from offset 30 land
        // at 30, 31, 16 and 17.
        const size_t at = base + (offset - base + i) % page;
        memory_[at] = data[i];
        // Cells go to the file one by one in the order sent, so a process killed midway leaves a
        // partly written page.
        if (file_) file_->store(at, &memory_[at], 1);
    }
    if (write_cycle_us_ > 0) busy_until_us_ = now_us() + write_cycle_us_;
    return true;
}

bool I2cEeprom::read(uint8_t device, uint16_t address, uint8_t* out, size_t n, std::string* error) {
    size_t offset = 0;
    if (!offset_of(device, address, &offset, error)) return false;
    // Reading crosses pages and, on the small part, device addresses: after word 0xFF of 0x50
    // comes word 0 of 0x51. Past the last cell it starts again at offset 0.
    for (size_t i = 0; i < n; ++i)
        out[i] = memory_[(offset + i) % memory_.size()];
    return true;
}

// A register that was not written or set reads as 0.
uint16_t I2cRegisters::get(uint16_t reg) const {
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

void I2cRegisters::set(uint16_t reg, uint16_t value) {
    regs_[reg] = value;
}

bool I2cRegisters::write(uint8_t, uint16_t address, const uint8_t* data, size_t n, std::string* error) {
    // Checked before the loop, so a transfer ending in half a register changes nothing.
    if (n % static_cast<size_t>(value_bytes_) != 0) {
        *error = "I2C write of " + std::to_string(n) + " bytes to registers of " + std::to_string(value_bytes_);
        return false;
    }
    for (size_t i = 0; i < n; i += static_cast<size_t>(value_bytes_)) {
        const uint16_t v = value_bytes_ == 2 ? static_cast<uint16_t>(data[i] << 8 | data[i + 1]) : data[i];
        regs_[static_cast<uint16_t>(address + i / static_cast<size_t>(value_bytes_))] = v;
    }
    return true;
}

bool I2cRegisters::read(uint8_t, uint16_t address, uint8_t* out, size_t n, std::string*) {
    for (size_t i = 0; i < n; ++i) {
        // With two-byte registers, three bytes read from register 5 are its high byte, its low
        // byte and the high byte of register 6.
        const uint16_t v = get(static_cast<uint16_t>(address + i / static_cast<size_t>(value_bytes_)));
        out[i] = value_bytes_ == 2 && i % 2 == 0 ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
    }
    return true;
}

} // namespace tqsim
