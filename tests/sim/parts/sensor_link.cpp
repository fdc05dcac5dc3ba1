// The kd camera's sensor link: clock DLL, data-path training, sensor reset, capability bits, the
// VITA1300's PLL and the frame gate, as register hooks on the camera's FPGA and sensor.
#include "sim/parts/sensor_link.h"

#include <algorithm>

#include "sim/core/tqsim.h"

namespace tqsim {

namespace {

constexpr uint16_t kStream = 2, kTrigger = 4, kDllSetting = 32, kReset = 96, kFrameControl = 98;
constexpr uint16_t kWindowFirst = 50, kWindowLast = 51, kWindowOn = 0x8000;
constexpr uint16_t kTrainTiming0 = 108, kSlipsQ = 109, kSlipsP = 110, kTrainTiming3 = 111;
constexpr uint16_t kTrainControl = 105, kTrainStatus = 106;
constexpr uint16_t kTrained = 0x00F0;
// Both bits must be set for a CMV sensor to send frames; running_locked compares the masked value
// with the whole mask, so 0x8000 or 0x2000 alone leaves it stopped.
constexpr uint16_t kFrameRun = 0xA000, kTriggerPulse = 1, kTriggerLevel = 2;
constexpr uint16_t kVitaSequencer = 192, kVitaColumns = 256, kVitaFirstRow = 257, kVitaLastRow = 258;
constexpr uint16_t kVitaEnable = 0x0001, kVitaSubsample = 0x0080;
constexpr uint16_t kVitaExposureBase = 199, kVitaExposure = 201, kVitaCoarseGain = 204, kVitaFineGain = 205;
constexpr uint16_t kCmvOverhead = 73;

// The VITA1300's PLL set-up: each register with the value that must reach it before the PLL locks.
struct PllStep {
    uint16_t reg, value;
};
// A row's place in this table is its bit in pll_steps_, so the writes may come in any order, but
// each must carry exactly the value given here.
constexpr PllStep kVitaPll[] = {{32, 0x2004}, {20, 0}, {17, 0x2113}, {26, 0x2280}, {27, 0x3D2D}, {8, 0}, {16, 3}};
// One bit per row: seven rows give 0x7F. It follows the table's size by itself, which must stay
// below 32 rows for the shift to hold.
constexpr uint32_t kVitaPllAll = (1u << (sizeof kVitaPll / sizeof kVitaPll[0])) - 1;
constexpr uint16_t kVitaPllLock = 24;

} // namespace

SensorLink::SensorLink(Kind kind, bool firmware_27) : kind_(kind), firmware_27_(firmware_27) {
    PixelClockDll::Config dll;
    dll.polls_to_lock = 1; // the first status read after a start shows the lock
    dll.min_mhz = 1;
    dll.max_mhz = 256;
    dll.raw_settings = true;
    dll_ = std::make_shared<PixelClockDll>(dll);
}

// Keeps plain pointers to both register sets, so they must outlive this object. Each hook is laid
// over a register with its present value passed back in, so attaching does not alter what the
// register holds.
void SensorLink::attach(SpiRegisters& fpga, SpiRegisters& sensor) {
    fpga_ = &fpga;
    sensor_ = &sensor;
    auto& f = fpga.registers();
    dll_->attach(fpga);
    for (uint16_t reg :
         {kReset, kTrainControl, kTrainTiming0, kSlipsQ, kSlipsP, kTrainTiming3, kTrigger, kFrameControl}) {
        f.define(
            reg, f.peek(reg), [this, reg](uint16_t v) { on_fpga_write(reg, v); },
            [this, reg](uint16_t stored) { return on_fpga_read(reg, stored); });
    }
    // Register 2 keeps the value written under the capability bits it shows.
    for (uint16_t reg : {kStream, kTrainStatus})
        f.define(reg, f.peek(reg), {}, [this, reg](uint16_t stored) { return on_fpga_read(reg, stored); });
    // Makes the register agree with reset_, which starts true: the sensor is held in reset until
    // the host clears bit 0.
    f.poke(kReset, 1);
    auto& s = sensor.registers();
    const uint16_t count = kind_ == Kind::Vita1300 ? 512 : 128;
    for (uint16_t reg = 0; reg < count; ++reg) {
        if (!s.defined(reg)) continue;
        if (kind_ == Kind::Vita1300 && reg == kVitaPllLock) {
            // The lock register reads from pll_locked_ alone, whatever was written to it; writes
            // still reach on_sensor_write and so the write log.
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
    dll_->set_never_lock(polls == kNever);
    // The argument counts the reads that come before the lock shows, the DLL counts the read that
    // shows it: 0 becomes 1, the same as the constructor's setting.
    if (polls != kNever) dll_->set_polls_to_lock(polls + 1);
}

void SensorLink::script_training(std::vector<Attempt> attempts, Attempt fallback) {
    std::lock_guard lock(m_);
    script_ = std::move(attempts);
    fallback_ = fallback;
    // The new script starts from its first attempt at the next training start; an attempt already
    // running keeps the values copied into attempt_.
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
    return dll_->calibrations();
}

uint16_t SensorLink::dll_setting() const {
    return dll_->start_setting();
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
    // The low byte marks a setting that codes a clock; callers take 0 as "no clock told". For
    // example 0x2F63 gives 47 + 1 = 48 MHz.
    if ((setting & 0xFF) != 0x63) return 0;
    return (setting >> 8) + 1u;
}

uint8_t SensorLink::cmv300_band(uint32_t mhz) {
    if (mhz >= 10 && mhz <= 32) return 0xFB;
    if (mhz >= 33 && mhz <= 43) return 0xBB;
    if (mhz >= 44 && mhz <= 50) return 0x9B;
    return 0;
}

// Called with m_ held. Everything the host has to set up again after a reset goes: training, PLL
// steps and lock, timing words and waiting pulses. The script position, the totals and the last
// attempt's slip words stay.
void SensorLink::hold_reset() {
    reset_ = true;
    trained_ = false;
    training_ = training_armed_ = false;
    pll_locked_ = false;
    pll_steps_ = 0;
    cmv300_timing_ = 0;
    pulses_ = 0;
}

bool SensorLink::cmv300_ready_to_train() const {
    // All four timing bits, one for each of registers 108 to 111, must have been collected since
    // the last reset.
    if (cmv300_timing_ != 0xF) return false;
    const uint32_t clock = clock_of_setting(fpga_->registers().peek(kDllSetting));
    // The CMV300's fallback setting 0x2863 runs it at 40 MHz, in the 33-43 band.
    const uint8_t band = cmv300_band(clock);
    // The test against 0 matters: without it, a clock outside every band would match a register 83
    // that holds 0.
    return band != 0 && sensor_->registers().peek(83) == band;
}

void SensorLink::on_fpga_write(uint16_t reg, uint16_t value) {
    if (reg == kTrigger || reg == kFrameControl || reg == kReset) {
        {
            // The inner scope gives the mutex back before kick(), so the frame source is woken
            // with m_ released by this function.
            std::lock_guard lock(m_);
            // A pulse counts only while the sensor runs and is out of reset; otherwise it is
            // dropped, not kept for later. pulses_ is what still waits for a frame, while
            // pulses_seen_ is a running total that keeps pulses discarded afterwards.
            if (reg == kTrigger && value == kTriggerPulse && running_locked()) {
                ++pulses_;
                ++pulses_seen_;
            }
            if (reg == kReset) {
                // Bit 0 set holds the sensor in reset. Clearing it only lifts the hold: training
                // and PLL lock do not come back and must be gone through again.
                if (value & 1)
                    hold_reset();
                else
                    reset_ = false;
            }
            // Stopping or resetting the sensor discards waiting pulses, so a later start does not
            // send frames for triggers from before it.
            if (!running_locked()) pulses_ = 0;
        }
        kick(); // a frame may start, or the stream's waiting transfers see that none will
        return;
    }
    std::lock_guard lock(m_);
    switch (reg) {
    case kTrainControl:
        // Training takes two writes, 8 and then 1. A 1 without a fresh 8 is ignored, so repeating
        // it neither restarts the attempt nor uses up another one from the script.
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
            // Counts on past the end of the script, where every further start takes the fallback.
            ++next_attempt_;
            // A CMV300 trains only with its timing words set and its PLL in the band of its clock.
            if (kind_ == Kind::Cmv300 && !cmv300_ready_to_train()) attempt_.polls = kNever;
        }
        break;
    case kTrainTiming0:
        // A right value sets its bit and a wrong one leaves it as it was, so a later wrong write
        // does not undo the step.
        if (value == 20) cmv300_timing_ |= 1;
        break;
    case kSlipsQ:
        if (value == 0x0114) cmv300_timing_ |= 2;
        break;
    case kSlipsP:
        if (value == 0x0114) cmv300_timing_ |= 4;
        break;
    case kTrainTiming3:
        // Register 111 counts only once 108, 109 and 110 have their values, so it must be written
        // last; those three may come in any order.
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
    case kTrainStatus: {
        // Reads outside a running attempt or during reset show 0 and are not counted towards the
        // attempt's polls.
        if (!training_ || reset_) return 0;
        // The count is compared before it is raised: with polls = 2 the first two reads give 0 and
        // the third gives 0x00F0; with polls = 0 the first read already shows success.
        const bool done = attempt_.polls != kNever && training_reads_ >= attempt_.polls;
        ++training_reads_;
        if (done) trained_ = true;
        return done ? kTrained : 0;
    }
    case kSlipsP:
        // On a CMV2000 the slip words come from the current attempt and hide what the host wrote
        // to these registers.
        return kind_ == Kind::Cmv2000 ? attempt_.p : stored;
    case kSlipsQ:
        if (kind_ == Kind::Cmv300) return skips_;
        return kind_ == Kind::Cmv2000 ? attempt_.q : stored;
    default:
        return stored;
    }
}

void SensorLink::on_sensor_write(uint16_t reg, uint16_t value) {
    {
        std::lock_guard lock(m_);
        // Logged before any test, so writes made during reset or to a CMV sensor are recorded too.
        sensor_writes_.push_back({reg, value});
        if (kind_ != Kind::Vita1300 || reset_) return;
        for (size_t i = 0; i < sizeof kVitaPll / sizeof kVitaPll[0]; ++i)
            if (kVitaPll[i].reg == reg && kVitaPll[i].value == value) pll_steps_ |= 1u << i;
        // The lock is judged only when a sensor register is written, with the clock the DLL
        // setting codes at that moment. A setting that codes no clock gives 0 and cannot lock.
        // Once reached, the lock holds until the next reset.
        const uint32_t clock = clock_of_setting(fpga_->registers().peek(kDllSetting));
        if (pll_steps_ == kVitaPllAll && clock >= 25 && clock <= 62) pll_locked_ = true;
        // Of the VITA1300's registers only the sequencer starts or stops frames, so other writes
        // do not wake the frame source.
        if (reg != kVitaSequencer) return;
        if (!running_locked()) pulses_ = 0;
    }
    kick();
}

// Called with m_ held. It looks at reset and the enable bits only, not at trained_ or pll_locked_.
bool SensorLink::running_locked() const {
    if (reset_ || !fpga_) return false;
    if (kind_ == Kind::Vita1300) return (sensor_->registers().peek(kVitaSequencer) & kVitaEnable) != 0;
    return (fpga_->registers().peek(kFrameControl) & kFrameRun) == kFrameRun;
}

bool SensorLink::frame_ready() {
    std::lock_guard lock(m_);
    if (!running_locked()) return false;
    // Level triggering allows frames without end; otherwise each waiting pulse allows one, which
    // take_frame uses up.
    return fpga_->registers().peek(kTrigger) == kTriggerLevel || pulses_ > 0;
}

void SensorLink::take_frame(KdFrame* frame) {
    std::lock_guard lock(m_);
    // A frame sent under level triggering leaves waiting pulses alone.
    if (fpga_->registers().peek(kTrigger) != kTriggerLevel && pulses_ > 0) --pulses_;
    ++frames_;
    const auto& s = sensor_->registers();
    const auto& f = fpga_->registers();
    uint32_t x0 = 0, y0 = 0, w = 0, h = 0, skip = 1;
    if (kind_ == Kind::Vita1300) {
        const uint16_t columns = s.peek(kVitaColumns);
        // Columns are coded in blocks of eight, the last one included: 0x9F00 gives first = 0 and
        // end = (159 + 1) * 8 = 1280. Reversed bounds give a width of 0 below instead of wrapping
        // round.
        const uint32_t first = (columns & 0xFF) * 8u, end = ((columns >> 8) + 1u) * 8u;
        const uint32_t top = s.peek(kVitaFirstRow), bottom = s.peek(kVitaLastRow);
        skip = (s.peek(kVitaSequencer) & kVitaSubsample) ? 2 : 1;
        x0 = first;
        y0 = top;
        w = end > first ? (end - first) / skip : 0;
        h = bottom >= top ? (bottom - top + 1) / skip : 0;
    } else {
        const uint32_t full = kind_ == Kind::Cmv300 ? kCmv300Width : kCmv2000Width;
        const uint16_t last = f.peek(kWindowLast);
        x0 = 0;
        w = full;
        // The last column is included: first 512 and last 0x83FF give end = 1024 and a width of
        // 512. With the top bit clear the full width is sent from column 0.
        if (kind_ == Kind::Cmv2000 && (last & kWindowOn)) {
            x0 = f.peek(kWindowFirst) & 0x7FF;
            const uint32_t end = (last & 0x7FFu) + 1;
            w = end > x0 ? end - x0 : 0;
        }
        h = (s.peek(1) & 0xFF) | (s.peek(2) & 0xFF) << 8;
        y0 = (s.peek(3) & 0xFF) | (s.peek(4) & 0xFF) << 8;
    }
    frame->width = w;
    frame->height = h;
    if (scene_) {
        // exposure_us() and gain() lock m_ again while this function holds it, which is why the
        // mutex is recursive. They are read here, so each frame takes the register values of its
        // own start.
        frame->scene = scene_->render({x0, y0, w, h, skip, skip, 1, 1, exposure_us(), gain()});
        return;
    }
    // Every sample tells its sensor column, sensor row and frame.
    frame->image = nullptr;
    frame->pattern = {true, x0, y0, skip, false, false};
}

void SensorLink::set_scene(std::shared_ptr<SceneRenderer> scene) {
    std::lock_guard lock(m_);
    scene_ = std::move(scene);
}

double SensorLink::clock_mhz() const {
    // Before attach there is no FPGA to ask; 0 then leads to the nominal clock as well.
    const uint32_t coded = clock_of_setting(fpga_ ? fpga_->registers().peek(kDllSetting) : 0);
    if (coded != 0) return coded;
    // A setting that codes no clock (the CMV2000's fixed one, for a clock outside the profile's calibrated range)
    // leaves the simulator without the clock the host chose for the sensor; it takes the sensor's nominal one, so
    // exposures hold only at clocks the DLL is told.
    return kind_ == Kind::Cmv2000 ? 48 : kind_ == Kind::Cmv300 ? 40 : 62;
}

double SensorLink::exposure_us() const {
    std::lock_guard lock(m_);
    if (!sensor_) return 0;
    const auto& s = sensor_->registers();
    const double f = clock_mhz();
    // Clock counts divided by MHz give microseconds: an exposure of 1000 with a base of 62 at 62
    // MHz is 1000 us.
    if (kind_ == Kind::Vita1300) return double(s.peek(kVitaExposure)) * s.peek(kVitaExposureBase) / f;
    const double count = (s.peek(42) & 0xFF) | (s.peek(43) & 0xFF) << 8 | (s.peek(44) & 0xFF) << 16;
    // The CMV2000 counts 129 clocks, less the overhead register 73 tells; the CMV300 325 clocks after 975.
    if (kind_ == Kind::Cmv2000) return (count + 0.43 * (s.peek(kCmvOverhead) & 0xFF)) * 129 / f;
    // Counts 0 and 1 both give the shortest exposure, 975 / 40 = 24.375 us at 40 MHz; a count of
    // 41 adds 40 * 325 / 40 = 325 us.
    return (std::max(count, 1.0) - 1) * 325 / f + 975 / f;
}

double SensorLink::gain() const {
    std::lock_guard lock(m_);
    if (!sensor_) return 1;
    const auto& s = sensor_->registers();
    switch (kind_) {
    case Kind::Cmv2000: {
        // Register 102 sets the amplifier, register 121 its boost.
        static constexpr double kGain[2][4] = {{0.84, 1.0, 1.148, 1.38}, {1.62, 2.04, 2.30, 2.76}};
        // The masks keep both indices inside the table whatever the registers hold.
        return kGain[s.peek(121) & 1][s.peek(102) & 3];
    }
    case Kind::Cmv300: {
        static constexpr double kGain[8] = {0.66, 0.84, 1.0, 1.16, 1.34, 1.66, 1.94, 2.38};
        return kGain[s.peek(80) & 7];
    }
    case Kind::Vita1300: {
        // A coarse stage by code, times the fine gain in 128ths.
        static constexpr std::pair<uint16_t, double> kCoarse[] = {
            {483, 0.66}, {227, 0.7524}, {99, 0.8778}, {482, 1.0}, {226, 1.14}, {98, 1.33},  {162, 1.6},
            {34, 2.0},   {225, 2.29},   {97, 2.67},   {161, 3.2}, {33, 4.0},   {193, 5.33}, {65, 8.0}};
        // A code that is not in the table leaves the coarse stage at 1.
        double coarse = 1.0;
        for (const auto& [code, factor] : kCoarse)
            if (code == s.peek(kVitaCoarseGain)) coarse = factor;
        const uint16_t fine = s.peek(kVitaFineGain);
        // A fine gain of 0 counts as 128, which is a factor of 1, so the picture does not go
        // black. Coarse code 226 with fine 192 gives 1.14 * 1.5 = 1.71.
        return coarse * (fine != 0 ? fine : 128) / 128.0;
    }
    }
    return 1;
}

uint64_t SensorLink::frames_taken() const {
    std::lock_guard lock(m_);
    return frames_;
}

uint64_t SensorLink::pulses_seen() const {
    std::lock_guard lock(m_);
    return pulses_seen_;
}

} // namespace tqsim
