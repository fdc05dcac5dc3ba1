// The image sensors of the simulated USB 2.0 cameras on their I2C bus: the MT9P031 (KF9P, 0x48, 8-bit
// register addresses) and the MT9J003 (KF9J, 0x10, 16-bit addresses). Each keeps a register file with
// power-on values, refuses (NAKs) registers it does not have, and reports whether it runs and the output
// window it produces by its own rule, taken over when the driver's change closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/parts/i2c_bus.h"

namespace tqsim {

// The MT9P031's linear gain of a global gain code: analog (bits 0 to 5, eighths) doubled by bit 6, times the
// digital gain (bits 8 to 14, eighths added to 1).
double mt9p031_linear_gain(double code);

// What a sensor produces.
struct SensorWindow {
    bool runs = false;
    uint32_t width = 0, height = 0;  // output pixels per line, output lines
    uint32_t bin_x = 1, bin_y = 1;   // binning factors
    uint32_t skip_x = 1, skip_y = 1; // address step (binning included)
    uint32_t col_start = 0, row_start = 0;
    bool mirror_rows = false, mirror_columns = false; // the read mode's flips: the window read out reversed
    // The in-order output (column, line of the window) that the read-out sends as output `out`. Mirrored, the sensors
    // keep their Bayer phase: they read the window from its far end, one output further out when the count is even,
    // so that the first output keeps the filter colour of the in-order first one.
    uint32_t column_of(uint32_t out) const { return mirror_columns ? (width & ~1u) - out : out; }
    uint32_t line_of(uint32_t out) const { return mirror_rows ? (height & ~1u) - out : out; }
    // How many in-order outputs the read-out reaches: the window's, and the one past it that a mirrored even count
    // starts with.
    uint32_t columns_reached() const { return mirror_columns ? (width & ~1u) + 1 : width; }
    uint32_t lines_reached() const { return mirror_rows ? (height & ~1u) + 1 : height; }
};

class KfSensor : public I2cDevice {
  public:
    KfSensor(const char* name, int address_width, int address_step)
        : name_(name), width_(address_width), step_(address_step) {}
    uint16_t get(uint16_t reg) const; // 0 for a register it does not have
    void set(uint16_t reg, uint16_t value);
    bool has(uint16_t reg) const { return regs_.count(reg) != 0; }
    const SensorWindow& window() const { return window_; }
    // What the timing and gain registers program now: the exposure in microseconds and the linear gain.
    virtual double exposure_us() const = 0;
    virtual double gain_factor() const = 0;
    // Writes of each register, in order (test access).
    const std::map<uint16_t, int>& write_counts() const { return writes_; }

    int address_width() const override { return width_; }
    bool write(uint8_t device, uint16_t address, const uint8_t* data, size_t n, std::string* error) override;
    bool read(uint8_t device, uint16_t address, uint8_t* out, size_t n, std::string* error) override;

  protected:
    void define(uint16_t reg, uint16_t power_on) { regs_[reg] = power_on; }
    virtual void written(uint16_t reg, uint16_t value) = 0;
    std::map<uint16_t, uint16_t> regs_;
    std::map<uint16_t, int> writes_;
    SensorWindow window_;

  private:
    bool reach(uint16_t address, size_t n, std::string* error) const;
    std::string name_;
    int width_;
    int step_; // address distance of consecutive 16-bit registers
};

class Mt9p031 : public KfSensor {
  public:
    static constexpr uint8_t kAddress = 0x48;
    Mt9p031();
    // The pixel clock in MHz: the 24 MHz input, or what the PLL (0x10-0x12) makes of it while it is used.
    double pixel_clock_mhz() const;
    // Shutter width rows (0x08, 0x09) of the row time (width, blanking 0x05, binning) less the shutter overhead.
    double exposure_us() const override;
    double gain_factor() const override; // global gain 0x35

  private:
    void written(uint16_t reg, uint16_t value) override;
    void take_window();
};

class Mt9j003 : public KfSensor {
  public:
    static constexpr uint8_t kAddress = 0x10;
    Mt9j003();
    // Coarse integration rows (0x3012) of line_length_pck (0x300C) at the video timing pixel clock.
    double exposure_us() const override;
    double gain_factor() const override; // global gain 0x305E, 64ths in bits 0-6

  private:
    void written(uint16_t reg, uint16_t value) override;
    void take_window();
};

} // namespace tqsim
