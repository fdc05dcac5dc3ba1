// The pixel-clock DLL in the kd cameras' FPGA (registers 32, 33, 34): the host writes the clock, starts a
// calibration and polls for the lock; each attempt locks or fails as scripted, or the FPGA has no DLL. One model
// serves the EV76C5x0 cameras and the CMV and VITA sensor link.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "sim/parts/spi_bus.h"

namespace tqsim {

class PixelClockDll {
  public:
    static constexpr uint16_t kClockRegister = 32, kControlRegister = 33, kStatusRegister = 34;
    static constexpr uint16_t kStart = 0xF0, kReset = 0xAA;
    // Status words: present and idle, calibrating, locked (low nibble 0xE).
    static constexpr uint16_t kIdle = 0x0100, kCalibrating = 0x0101, kLocked = 0x010E;

    struct Config {
        bool present = true;   // false: register 34 reads 0 (an FPGA without the DLL)
        int polls_to_lock = 2; // status reads after a start until a locking attempt shows the lock
        uint32_t min_mhz = 10; // clocks the DLL locks at (register 32 = (MHz - 1) << 8 | 0x63)
        uint32_t max_mhz = 114;
        bool never_lock = false; // every attempt fails
        // Settings not of the clock form lock as given (the CMV sensors' fixed settings such as 1048, which
        // code no clock); false: only clock settings within min_mhz..max_mhz lock.
        bool raw_settings = false;
    };

    PixelClockDll() = default;
    explicit PixelClockDll(Config config) : config_(config) {}
    // Defines registers 32-34 of the FPGA with this DLL behind them.
    void attach(SpiRegisters& fpga);

    // The outcomes of the next attempts, in order (true: locks); afterwards attempts lock unless never_lock.
    void script(std::deque<bool> attempts);
    void set_never_lock(bool never);
    void set_present(bool present);
    void set_lock_range(uint32_t min_mhz, uint32_t max_mhz);
    // Status reads after a start until a locking attempt shows the lock (the k-th read shows it).
    void set_polls_to_lock(int polls);

    int calibrations() const; // 0xF0 writes
    int resets() const;       // 0xAA writes
    bool locked() const;
    uint32_t clock_mhz() const;     // the clock register 32 names
    uint16_t start_setting() const; // register 32 at the last start

  private:
    uint16_t status();
    void control(uint16_t value);

    mutable std::mutex m_;
    Config config_;
    std::deque<bool> script_;
    uint16_t clock_word_ = 0, start_word_ = 0;
    bool calibrating_ = false, will_lock_ = false, locked_ = false;
    int polls_left_ = 0;
    int calibrations_ = 0, resets_ = 0;
};

} // namespace tqsim
