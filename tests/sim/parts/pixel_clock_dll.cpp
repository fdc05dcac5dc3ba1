// The simulated pixel-clock DLL: calibration attempts, their scripted outcomes and the status register.
#include "sim/parts/pixel_clock_dll.h"

namespace tqsim {

// Puts a small calibration state machine behind three FPGA registers. A clock write only stores
// its word; a start decides at once, from the script, the settings and that word, whether the
// attempt will lock, and status reads then count down to the lock. Register hooks and setters
// share this state under m_, and the hooks hold this object's pointer, so it must outlive them.
void PixelClockDll::attach(SpiRegisters& fpga) {
    auto& regs = fpga.registers();
    regs.define(kClockRegister, 0, [this](uint16_t v) {
        std::lock_guard lock(m_);
        clock_word_ = v;
    });
    regs.define(kControlRegister, 0, [this](uint16_t v) { control(v); });
    regs.define(kStatusRegister, 0, {}, [this](uint16_t) { return status(); });
}

void PixelClockDll::control(uint16_t value) {
    std::lock_guard lock(m_);
    if (value == kStart) {
        ++calibrations_;
        bool lock_ok = !config_.never_lock;
        if (!script_.empty()) {
            // A scripted outcome replaces never_lock for this attempt, but a scripted true still
            // fails when the clock setting is refused below.
            lock_ok = script_.front();
            script_.pop_front();
        }
        // 0x2763 has the low byte 0x63 and names 0x27 + 1 = 40 MHz.
        const uint32_t mhz = (clock_word_ >> 8) + 1;
        const bool clock_form = (clock_word_ & 0xFF) == 0x63;
        const bool in_range = clock_form ? mhz >= config_.min_mhz && mhz <= config_.max_mhz : config_.raw_settings;
        will_lock_ = lock_ok && in_range;
        start_word_ = clock_word_;
        calibrating_ = true;
        locked_ = false;
        polls_left_ = config_.polls_to_lock;
    } else if (value == kReset) {
        ++resets_;
        calibrating_ = locked_ = false;
    }
}

uint16_t PixelClockDll::status() {
    std::lock_guard lock(m_);
    // Leaves before the countdown, so reads of an absent DLL use up no polls.
    if (!config_.present) return 0;
    // With polls_to_lock = 2 the first read leaves 1 and answers calibrating, the second reaches 0
    // and answers locked. A failing attempt skips the countdown and answers calibrating until a
    // reset or a new start.
    if (calibrating_ && will_lock_ && --polls_left_ <= 0) {
        calibrating_ = false;
        locked_ = true;
    }
    return locked_ ? kLocked : calibrating_ ? kCalibrating : kIdle;
}

void PixelClockDll::script(std::deque<bool> attempts) {
    std::lock_guard lock(m_);
    script_ = std::move(attempts);
}

void PixelClockDll::set_never_lock(bool never) {
    std::lock_guard lock(m_);
    config_.never_lock = never;
}

void PixelClockDll::set_present(bool present) {
    std::lock_guard lock(m_);
    config_.present = present;
}

void PixelClockDll::set_lock_range(uint32_t min_mhz, uint32_t max_mhz) {
    std::lock_guard lock(m_);
    config_.min_mhz = min_mhz;
    config_.max_mhz = max_mhz;
}

void PixelClockDll::set_polls_to_lock(int polls) {
    std::lock_guard lock(m_);
    config_.polls_to_lock = polls;
}

int PixelClockDll::calibrations() const {
    std::lock_guard lock(m_);
    return calibrations_;
}

int PixelClockDll::resets() const {
    std::lock_guard lock(m_);
    return resets_;
}

bool PixelClockDll::locked() const {
    std::lock_guard lock(m_);
    return locked_;
}

uint32_t PixelClockDll::clock_mhz() const {
    std::lock_guard lock(m_);
    return (clock_word_ >> 8) + 1;
}

uint16_t PixelClockDll::start_setting() const {
    std::lock_guard lock(m_);
    return start_word_;
}

} // namespace tqsim
