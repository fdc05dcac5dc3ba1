// The kd camera's sensor link: clock DLL, data-path training, sensor reset, capability bits and the
// VITA1300's PLL, as register hooks on the camera's FPGA and sensor.
#include "sim/parts/sensor_link.h"

namespace tqsim {

namespace {

constexpr uint16_t kStream = 2, kDllSetting = 32, kDllControl = 33, kDllStatus = 34, kReset = 96;
constexpr uint16_t kTrainTiming0 = 108, kSlipsQ = 109, kSlipsP = 110, kTrainTiming3 = 111;
constexpr uint16_t kTrainControl = 105, kTrainStatus = 106;
constexpr uint16_t kDllStart = 240, kLocked = 0x000E, kTrained = 0x00F0;

// The VITA1300's PLL set-up: each register with the value that must reach it before the PLL locks.
struct PllStep {
    uint16_t reg, value;
};
constexpr PllStep kVitaPll[] = {{32, 0x2004}, {20, 0}, {17, 0x2113}, {26, 0x2280}, {27, 0x3D2D}, {8, 0}, {16, 3}};
constexpr uint32_t kVitaPllAll = (1u << (sizeof kVitaPll / sizeof kVitaPll[0])) - 1;
constexpr uint16_t kVitaPllLock = 24;

} // namespace

SensorLink::SensorLink(Kind kind, bool firmware_27) : kind_(kind), firmware_27_(firmware_27) {}

void SensorLink::attach(SpiRegisters& fpga, SpiRegisters& sensor) {
    fpga_ = &fpga;
    sensor_ = &sensor;
    auto& f = fpga.registers();
    for (uint16_t reg : {kDllControl, kReset, kTrainControl, kTrainTiming0, kSlipsQ, kSlipsP, kTrainTiming3}) {
        f.define(
            reg, f.peek(reg), [this, reg](uint16_t v) { on_fpga_write(reg, v); },
            [this, reg](uint16_t stored) { return on_fpga_read(reg, stored); });
    }
    // Register 2 keeps the value written under the capability bits it shows.
    for (uint16_t reg : {kStream, kDllStatus, kTrainStatus})
        f.define(reg, f.peek(reg), {}, [this, reg](uint16_t stored) { return on_fpga_read(reg, stored); });
    f.poke(kReset, 1);
    auto& s = sensor.registers();
    const uint16_t count = kind_ == Kind::Vita1300 ? 512 : 128;
    for (uint16_t reg = 0; reg < count; ++reg) {
        if (!s.defined(reg)) continue;
        if (kind_ == Kind::Vita1300 && reg == kVitaPllLock) {
            s.define(
                reg, 0, [this, reg](uint16_t v) { on_sensor_write(reg, v); },
                [this](uint16_t) -> uint16_t {
                    std::lock_guard lock(m_);
                    return pll_locked_ ? 1 : 0;
                });
            continue;
        }
        s.define(reg, s.peek(reg), [this, reg](uint16_t v) { on_sensor_write(reg, v); });
    }
}

void SensorLink::set_dll_polls(int polls) {
    std::lock_guard lock(m_);
    dll_polls_ = polls;
}

void SensorLink::script_training(std::vector<Attempt> attempts, Attempt fallback) {
    std::lock_guard lock(m_);
    script_ = std::move(attempts);
    fallback_ = fallback;
    next_attempt_ = 0;
}

void SensorLink::script_training(std::vector<Attempt> attempts) {
    script_training(std::move(attempts), Attempt{});
}

void SensorLink::set_skip_counters(uint16_t value) {
    std::lock_guard lock(m_);
    skips_ = value;
}

void SensorLink::set_capabilities(uint16_t bits) {
    std::lock_guard lock(m_);
    capabilities_ = bits;
}

int SensorLink::dll_starts() const {
    std::lock_guard lock(m_);
    return dll_starts_;
}

uint16_t SensorLink::dll_setting() const {
    std::lock_guard lock(m_);
    return dll_setting_;
}

int SensorLink::training_starts() const {
    std::lock_guard lock(m_);
    return training_starts_;
}

bool SensorLink::trained() const {
    std::lock_guard lock(m_);
    return trained_ && !reset_;
}

bool SensorLink::in_reset() const {
    std::lock_guard lock(m_);
    return reset_;
}

bool SensorLink::pll_locked() const {
    std::lock_guard lock(m_);
    return pll_locked_;
}

std::vector<std::pair<uint16_t, uint16_t>> SensorLink::sensor_writes() const {
    std::lock_guard lock(m_);
    return sensor_writes_;
}

void SensorLink::clear_sensor_writes() {
    std::lock_guard lock(m_);
    sensor_writes_.clear();
}

uint32_t SensorLink::clock_of_setting(uint16_t setting) {
    if ((setting & 0xFF) != 0x63) return 0;
    return (setting >> 8) + 1u;
}

uint8_t SensorLink::cmv300_band(uint32_t mhz) {
    if (mhz >= 10 && mhz <= 32) return 0xFB;
    if (mhz >= 33 && mhz <= 43) return 0xBB;
    if (mhz >= 44 && mhz <= 50) return 0x9B;
    return 0;
}

void SensorLink::hold_reset() {
    reset_ = true;
    trained_ = false;
    training_ = training_armed_ = false;
    pll_locked_ = false;
    pll_steps_ = 0;
    cmv300_timing_ = 0;
}

bool SensorLink::cmv300_ready_to_train() const {
    if (cmv300_timing_ != 0xF) return false;
    const uint32_t clock = clock_of_setting(fpga_->registers().peek(kDllSetting));
    // The CMV300's fallback setting 0x2863 runs it at 40 MHz, in the 33-43 band.
    const uint8_t band = cmv300_band(clock);
    return band != 0 && sensor_->registers().peek(83) == band;
}

void SensorLink::on_fpga_write(uint16_t reg, uint16_t value) {
    std::lock_guard lock(m_);
    switch (reg) {
    case kDllControl:
        if (value == kDllStart) {
            dll_running_ = true;
            dll_reads_ = 0;
            ++dll_starts_;
            dll_setting_ = fpga_->registers().peek(kDllSetting);
        }
        break;
    case kReset:
        if (value & 1)
            hold_reset();
        else
            reset_ = false;
        break;
    case kTrainControl:
        if (value == 8) {
            training_armed_ = true;
            training_ = false;
        } else if (value == 1 && training_armed_) {
            training_armed_ = false;
            training_ = true;
            training_reads_ = 0;
            trained_ = false;
            ++training_starts_;
            attempt_ = next_attempt_ < script_.size() ? script_[next_attempt_] : fallback_;
            ++next_attempt_;
            // A CMV300 trains only with its timing words set and its PLL in the band of its clock.
            if (kind_ == Kind::Cmv300 && !cmv300_ready_to_train()) attempt_.polls = kNever;
        }
        break;
    case kTrainTiming0:
        if (value == 20) cmv300_timing_ |= 1;
        break;
    case kSlipsQ:
        if (value == 0x0114) cmv300_timing_ |= 2;
        break;
    case kSlipsP:
        if (value == 0x0114) cmv300_timing_ |= 4;
        break;
    case kTrainTiming3:
        if (value == 240 && (cmv300_timing_ & 7) == 7) cmv300_timing_ |= 8;
        break;
    default:
        break;
    }
}

uint16_t SensorLink::on_fpga_read(uint16_t reg, uint16_t stored) {
    std::lock_guard lock(m_);
    switch (reg) {
    case kStream:
        return firmware_27_ ? static_cast<uint16_t>(stored | capabilities_) : stored;
    case kDllStatus: {
        if (!dll_running_) return 0;
        const bool locked = dll_polls_ != kNever && dll_reads_ >= dll_polls_;
        ++dll_reads_;
        return locked ? kLocked : 0;
    }
    case kTrainStatus: {
        if (!training_ || reset_) return 0;
        const bool done = attempt_.polls != kNever && training_reads_ >= attempt_.polls;
        ++training_reads_;
        if (done) trained_ = true;
        return done ? kTrained : 0;
    }
    case kSlipsP:
        return kind_ == Kind::Cmv2000 ? attempt_.p : stored;
    case kSlipsQ:
        if (kind_ == Kind::Cmv300) return skips_;
        return kind_ == Kind::Cmv2000 ? attempt_.q : stored;
    default:
        return stored;
    }
}

void SensorLink::on_sensor_write(uint16_t reg, uint16_t value) {
    std::lock_guard lock(m_);
    sensor_writes_.push_back({reg, value});
    if (kind_ != Kind::Vita1300 || reset_) return;
    for (size_t i = 0; i < sizeof kVitaPll / sizeof kVitaPll[0]; ++i)
        if (kVitaPll[i].reg == reg && kVitaPll[i].value == value) pll_steps_ |= 1u << i;
    const uint32_t clock = clock_of_setting(fpga_->registers().peek(kDllSetting));
    if (pll_steps_ == kVitaPllAll && clock >= 25 && clock <= 62) pll_locked_ = true;
}

} // namespace tqsim
