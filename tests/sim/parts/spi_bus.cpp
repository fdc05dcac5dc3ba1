// The simulated SPI bus and its register chips.
#include "sim/parts/spi_bus.h"

namespace tqsim {

// Models a bus that holds at most one chip select at a time, and register chips that decode the
// bits of a selection. Traffic goes from SpiBus to the selected device, where SpiRegisters shifts
// command bits into one accumulator. A read decodes its address at once, while a write reaches the
// register file only in deselect, when the whole command is there. select has to come first in
// each selection, because it clears the accumulator. Failures return false and put a message in
// *error, so that pointer must not be null.
bool SpiDevice::write(const uint8_t* data, size_t n, std::string* error) {
    for (size_t i = 0; i < n; ++i)
        if (!write_bits(data[i], 8, error)) return false;
    return true;
}

SpiRegisters::SpiRegisters(Format format, uint16_t registers, std::string name)
    : format_(format), name_(std::move(name)) {
    for (uint16_t r = 0; r < registers; ++r)
        regs_.define(r, 0);
}

SpiRegisters::Format SpiRegisters::sensor_format(int format) {
    // Formats 1 and 3 take the default branch, and so does an unknown number: it gives 8-bit
    // values instead of an error.
    switch (format) {
    case 0:
        return Format::Addr7Value16;
    case 2:
        return Format::Addr9Value16;
    default:
        return Format::Addr7Value8;
    }
}

bool SpiRegisters::fail(std::string* error, const std::string& what) {
    *error = name_ + ": " + what;
    return false;
}

void SpiRegisters::select() {
    bits_ = 0;
    count_ = 0;
    read_done_ = false;
}

bool SpiRegisters::write_bits(uint32_t bits, int count, std::string* error) {
    if (read_done_) return fail(error, "command bits after the register was read");
    if (count_ + count > 32) return fail(error, "more than 32 command bits in one selection");
    // The mask is built in 64 bits because count may be 32, and shifting a 32-bit one that far is
    // undefined. Sending 0x85 as 8 bits and then 0x1234 as 16 leaves 0x851234.
    bits_ = bits_ << count | (bits & ((uint64_t{1} << count) - 1));
    count_ += count;
    return true;
}

bool SpiRegisters::read(uint8_t* out, size_t n, std::string* error) {
    if (read_done_) return fail(error, "a second read in one selection");
    read_done_ = true; // a refused read spoils the selection: it ends without a write
    uint16_t address = 0;
    if (format_ == Format::Addr9Value16) {
        // Register 5 is requested with the ten bits 5 << 1 = 0x00A; a low bit of 1 would mark a
        // write, so it is refused here.
        if (count_ != 10 || (bits_ & 1))
            return fail(error, "read after " + std::to_string(count_) + " command bits; it takes 9 address bits and 0");
        address = static_cast<uint16_t>(bits_ >> 1);
    } else {
        // The top bit is the write flag, so a read command byte is the plain address, 0x00 to
        // 0x7F.
        if (count_ != 8 || (bits_ & 0x80))
            return fail(error,
                        "read after " + std::to_string(count_) + " command bits; it takes one read command byte");
        address = static_cast<uint16_t>(bits_ & 0x7F);
    }
    // The caller has to ask for exactly one register's width; out is untouched when the read is
    // refused.
    if (n != static_cast<size_t>(value_bytes()))
        return fail(error,
                    "read of " + std::to_string(n) + " bytes from registers of " + std::to_string(value_bytes()));
    uint16_t v = 0;
    if (!regs_.read(address, &v)) return fail(error, "read of register " + std::to_string(address) + ": not there");
    if (n == 2) {
        out[0] = static_cast<uint8_t>(v >> 8);
        out[1] = static_cast<uint8_t>(v);
    } else {
        out[0] = static_cast<uint8_t>(v);
    }
    return true;
}

bool SpiRegisters::deselect(std::string* error) {
    // A selection without bits, or one that tried a read, has nothing to write; a refused read has
    // already reported its error.
    if (read_done_ || count_ == 0) return true;
    uint16_t address = 0;
    uint16_t value = 0;
    bool write_flag = false;
    switch (format_) {
    case Format::Addr7Value16:
        // A wrong bit count leaves write_flag false, so it ends in the error below the switch.
        // With 24 bits, 0x851234 writes 0x1234 to register 5.
        if (count_ != 24) break;
        write_flag = bits_ & 0x800000;
        address = static_cast<uint16_t>(bits_ >> 16 & 0x7F);
        value = static_cast<uint16_t>(bits_);
        break;
    case Format::Addr7Value8:
        if (count_ != 16) break;
        write_flag = bits_ & 0x8000;
        address = static_cast<uint16_t>(bits_ >> 8 & 0x7F);
        value = static_cast<uint16_t>(bits_ & 0xFF);
        break;
    case Format::Addr9Value16: {
        if (count_ != 32) break;
        const auto header = static_cast<uint16_t>(bits_ >> 16);
        // Nine address bits and the flag fill ten bits, hence the limit 0x3FF. Header 0x25 writes
        // register 0x12.
        if (header > 0x3FF) return fail(error, "write header with bits above the 9-bit address");
        write_flag = header & 1;
        address = static_cast<uint16_t>(header >> 1);
        value = static_cast<uint16_t>(bits_);
        break;
    }
    }
    if (!write_flag) return fail(error, "selection ended after " + std::to_string(count_) + " bits without a write");
    if (!regs_.write(address, value))
        return fail(error, "write to register " + std::to_string(address) + ": not there");
    return true;
}

const char* SpiBus::name(Chip chip) {
    switch (chip) {
    case Chip::Flash:
        return "flash";
    case Chip::Fpga:
        return "FPGA";
    case Chip::Sensor:
        return "sensor";
    default:
        return "no chip";
    }
}

void SpiBus::attach(Chip chip, std::shared_ptr<SpiDevice> device) {
    devices_[chip] = std::move(device);
}

SpiDevice* SpiBus::device(Chip chip, std::string* error) {
    auto it = devices_.find(chip);
    // A null pointer attached for a chip counts as no chip.
    if (it == devices_.end() || !it->second) {
        *error = std::string("SPI: no ") + name(chip) + " on the bus";
        return nullptr;
    }
    return it->second.get();
}

bool SpiBus::assert_select(Chip chip, std::string* error) {
    // Selecting the chip that is already selected is refused as well.
    if (selected_ != Chip::None) {
        *error = std::string("SPI: ") + name(chip) + " selected while the " + name(selected_) + " select is held";
        return false;
    }
    SpiDevice* d = device(chip, error);
    if (!d) return false;
    d->select();
    selected_ = chip;
    return true;
}

bool SpiBus::release(Chip chip, std::string* error) {
    if (selected_ != chip) return true;
    // The line is freed before the device decodes, so a refused command does not leave the bus
    // held.
    selected_ = Chip::None;
    SpiDevice* d = device(chip, error);
    return d && d->deselect(error);
}

bool SpiBus::write(const uint8_t* data, size_t n, std::string* error) {
    if (selected_ == Chip::None) {
        *error = "SPI: bytes shifted out with no chip selected";
        return false;
    }
    return device(selected_, error)->write(data, n, error);
}

bool SpiBus::read(uint8_t* out, size_t n, std::string* error) {
    if (selected_ == Chip::None) {
        *error = "SPI: bytes shifted in with no chip selected";
        return false;
    }
    return device(selected_, error)->read(out, n, error);
}

bool SpiBus::transfer(Chip chip, uint32_t bits, int count, uint8_t* out, size_t n, std::string* error) {
    if (!assert_select(chip, error)) return false;
    SpiDevice* d = device(chip, error);
    bool ok = d->write_bits(bits, count, error);
    if (ok && n > 0) ok = d->read(out, n, error);
    selected_ = Chip::None;
    // The end of the selection reports into its own string, so that an error from deselect cannot
    // overwrite the earlier one that caused the failure.
    std::string end_error;
    const bool ended = d->deselect(&end_error);
    if (ok && !ended) *error = end_error;
    return ok && ended;
}

bool SpiBus::transfer_out(Chip chip, const uint8_t* data, size_t n, std::string* error) {
    if (!assert_select(chip, error)) return false;
    SpiDevice* d = device(chip, error);
    const bool ok = d->write(data, n, error);
    selected_ = Chip::None;
    std::string end_error;
    const bool ended = d->deselect(&end_error);
    if (ok && !ended) *error = end_error;
    return ok && ended;
}

} // namespace tqsim
