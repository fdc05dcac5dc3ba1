// The simulated EV76C5x0 sensor: register file with power-on values, reset line, acquisition state and the
// frame gate of the kd stream.
#include "sim/parts/ev76c5x0_sensor.h"

#include "sim/core/tqsim.h"

namespace tqsim {

namespace {

// Simulates an image sensor behind two register files: writes to the sensor and FPGA registers
// drive its reset, acquisition and trigger state, and that state decides when a frame may be taken
// and what it contains. attach() installs the handlers that feed this state. A requested start or
// stop can show up only after a set number of status polls, so the wanted and the shown run state
// are kept apart. The frame side asks frame_ready() and then take_frame(), which reads geometry,
// mirroring, exposure and gain from the registers at that moment. The mutex m_ guards the shared
// state, and the _locked helpers expect the caller to hold it.
constexpr uint16_t kRegisters = 128;
constexpr uint16_t kTriggerPulse = 1, kTriggerLevel = 2;

} // namespace

uint16_t Ev76c5x0Sensor::power_on(uint16_t reg) {
    switch (reg) {
    case 4:
        return 0x806F; // line length
    case kRegReadout:
        return 0x0AC1; // readout control: rows and columns in order
    case 8:
        return 0x5F21; // clock configuration
    case 9:
        return 0x634B;
    case 12:
        return 1036; // frame length
    case 14:
        return 64; // exposure rows
    case kRegRows:
        return 1024;
    case kRegColumns:
        return 1280;
    default:
        return 0;
    }
}

// Keeps pointers to both register files, and the handlers capture this object, so all three must
// outlive any register access.
void Ev76c5x0Sensor::attach(SpiRegisters& sensor, SpiRegisters& fpga) {
    sensor_ = &sensor;
    fpga_ = &fpga;
    auto& regs = sensor.registers();
    for (uint16_t r = 0; r < kRegisters; ++r) {
        // While the sensor is held in reset it reads 0 and keeps its power-on values.
        auto ignore_in_reset = [this, r](uint16_t) {
            std::lock_guard lock(m_);
            if (reset_) sensor_->registers().poke(r, power_on(r));
        };
        auto read = [this](uint16_t stored) -> uint16_t {
            std::lock_guard lock(m_);
            return reset_ ? 0 : stored;
        };
        regs.define(r, power_on(r), ignore_in_reset, read);
    }
    regs.define(
        kRegControl, 0, [this](uint16_t v) { control_written(v); },
        [this](uint16_t stored) -> uint16_t {
            std::lock_guard lock(m_);
            return reset_ ? 0 : stored;
        });
    regs.define(kRegStatus, 0, {}, [this](uint16_t) { return status_read(); });
    fpga.registers().define(kFpgaTrigger, 0, [this](uint16_t v) {
        {
            std::lock_guard lock(m_);
            trigger_ = v;
            // A pulse counts only while acquisition is shown as running; one sent earlier is lost.
            if (v == kTriggerPulse && shown_run_) ++pulses_;
        }
        // Called after the lock is released, since frame_ready() and take_frame() take m_
        // themselves.
        kick();
    });
    fpga.registers().define(kFpgaSensorControl, 0, [this](uint16_t v) { reset_line(v); });
}

// Bit 0 set holds the sensor in reset. Registers are restored only on the change from reset to
// released, so writing a released value again leaves the host's settings alone. Any start or stop
// still waiting for status polls is dropped.
void Ev76c5x0Sensor::reset_line(uint16_t value) {
    {
        std::lock_guard lock(m_);
        const bool reset = (value & 1) != 0;
        if (reset_ && !reset) {
            for (uint16_t r = 0; r < kRegisters; ++r)
                sensor_->registers().poke(r, power_on(r));
        }
        if (reset) target_run_ = shown_run_ = false;
        reset_ = reset;
        reads_left_ = 0;
    }
    kick();
}

// Starts or stops acquisition by the run bit. The new state shows at once when status_reads_ is
// zero or less, and otherwise after that many status polls. A request for the state already shown
// cancels a pending change.
void Ev76c5x0Sensor::control_written(uint16_t value) {
    {
        std::lock_guard lock(m_);
        if (reset_) {
            sensor_->registers().poke(kRegControl, 0);
            return;
        }
        const bool run = (value & kRunBit) != 0;
        target_run_ = run;
        // The sensor runs free when the FPGA holds the trigger level high as acquisition starts.
        if (run) free_run_ = trigger_ == kTriggerLevel;
        if (run == shown_run_) {
            reads_left_ = 0;
        } else if (status_reads_ == kNever) {
            reads_left_ = kNever;
        } else if (status_reads_ <= 0) {
            shown_run_ = run;
            reads_left_ = 0;
        } else {
            reads_left_ = status_reads_;
        }
        if (!shown_run_) pulses_ = 0;
    }
    kick();
}

uint16_t Ev76c5x0Sensor::status_read() {
    bool changed = false;
    uint16_t value = 0;
    {
        std::lock_guard lock(m_);
        ++polls_;
        if (reset_) return 0;
        // The poll that brings the count to zero already reports the new state: with status_reads_
        // at 3, the first two polls show the old state and the third the new one.
        if (reads_left_ > 0 && --reads_left_ == 0) {
            shown_run_ = target_run_;
            changed = true;
            if (!shown_run_) pulses_ = 0;
        }
        // The other bits echo the control word, as the stop's read-modify-write expects.
        const uint16_t control = sensor_->registers().peek(kRegControl);
        // State 2 sets bit 7 alone and state 3 sets bits 6 and 7, so a control word of 0x45 in
        // state 2 reads back as 0x85.
        value = static_cast<uint16_t>((control & ~0xC0) | state_locked() << 6);
    }
    if (changed) kick();
    return value;
}

uint32_t Ev76c5x0Sensor::state_locked() const {
    if (reset_ || !shown_run_) return 0;
    return free_run_ ? 3 : 2;
}

// Applies from the next control write; a change already being counted down keeps its count.
void Ev76c5x0Sensor::set_status_reads(int reads) {
    std::lock_guard lock(m_);
    status_reads_ = reads;
}

uint32_t Ev76c5x0Sensor::state() const {
    std::lock_guard lock(m_);
    return state_locked();
}

bool Ev76c5x0Sensor::in_reset() const {
    std::lock_guard lock(m_);
    return reset_;
}

uint64_t Ev76c5x0Sensor::status_polls() const {
    std::lock_guard lock(m_);
    return polls_;
}

uint64_t Ev76c5x0Sensor::frames_taken() const {
    std::lock_guard lock(m_);
    return frames_;
}

bool Ev76c5x0Sensor::frame_ready() {
    std::lock_guard lock(m_);
    const uint32_t s = state_locked();
    // Free running needs the trigger level still held, so dropping it stops the frames even though
    // the state stays 3. Otherwise each counted pulse allows one frame.
    return (s == 3 && trigger_ == kTriggerLevel) || (s != 0 && pulses_ > 0);
}

// Does not check that a frame is due, so frame_ready() must have said so first. A pulse is used up
// only when the frame does not come from free running. The source is the scene if set, then the
// image function, then the built-in pattern.
void Ev76c5x0Sensor::take_frame(KdFrame* frame) {
    std::lock_guard lock(m_);
    if (!(state_locked() == 3 && trigger_ == kTriggerLevel) && pulses_ > 0) --pulses_;
    ++frames_;
    auto& regs = sensor_->registers();
    const uint32_t ds = regs.peek(kRegDownsampling) != 0 ? 2 : 1;
    const uint32_t x0 = regs.peek(kRegFirstColumn), y0 = regs.peek(kRegFirstRow);
    frame->width = regs.peek(kRegColumns) / ds;
    frame->height = regs.peek(kRegRows) / ds;
    // The readout control's bits 6 and 7 read the rows and the columns in order; clear, the sensor mirrors them.
    const uint16_t readout = regs.peek(kRegReadout);
    const bool mirror_rows = !(readout & kInOrderRows), mirror_columns = !(readout & kInOrderColumns);
    if (scene_) {
        frame->scene =
            scene_->render({x0, y0, frame->width, frame->height, ds, ds, 1, 1, exposure_locked(), gain_locked()});
        if (mirror_rows || mirror_columns) {
            // Mirrors a copy, leaving the buffer that the renderer returned unchanged.
            auto mirrored = std::make_shared<std::vector<uint16_t>>(*frame->scene);
            mirror_samples(*mirrored, frame->width, mirror_rows, mirror_columns);
            frame->scene = std::move(mirrored);
        }
        return;
    }
    // Every sample of the pattern tells its sensor column, sensor row and frame.
    if (!image_) {
        frame->image = nullptr;
        frame->pattern = {true, x0, y0, ds, mirror_rows, mirror_columns};
        return;
    }
    const uint32_t w = frame->width, h = frame->height;
    const KdImageFunction image = image_ ? image_ : KdImageFunction(KdFrameSource::pattern);
    // Captures copies of the settings, so later register writes do not alter this frame. With
    // width 640, downsampling 2, first column 0 and mirrored columns, x = 0 asks for sensor column
    // 1278.
    frame->image = [=](uint64_t number, uint32_t x, uint32_t y) {
        const uint32_t column = mirror_columns ? w - 1 - x : x, row = mirror_rows ? h - 1 - y : y;
        return image(number, x0 + column * ds, y0 + row * ds);
    };
}

void Ev76c5x0Sensor::set_image(KdImageFunction image) {
    std::lock_guard lock(m_);
    image_ = std::move(image);
}

void Ev76c5x0Sensor::set_scene(std::shared_ptr<SceneRenderer> scene, double adc_mhz) {
    std::lock_guard lock(m_);
    scene_ = std::move(scene);
    adc_mhz_ = adc_mhz;
}

// Rows times line length in units of 8 clocks, divided by MHz to give microseconds. At power-on
// the length is 0x806F & 0x7FF = 111, or 888 clocks; 64 rows make 56832 clocks, which is 1184 us
// at 48 MHz.
double Ev76c5x0Sensor::exposure_locked() const {
    const auto& regs = sensor_->registers();
    return double(regs.peek(kRegExposure)) * (regs.peek(kRegLineLength) & 0x7FF) * 8 / adc_mhz_;
}

double Ev76c5x0Sensor::gain_locked() const {
    // An analogue stage (bits 8-10) times a digital gain: a range of 1, 2, 4 or 8 (bits 6-7) with a mantissa in
    // 64ths added (bits 0-5).
    static constexpr double kAnalogue[8] = {1, 1.5, 2, 3, 4, 6, 8, 8};
    const uint16_t g = sensor_->registers().peek(kRegGain);
    // For 0x0260 the analogue stage is 2, the range 2 and the mantissa 32/64, giving 2 * 2 * 1.5 =
    // 6.
    return kAnalogue[(g >> 8) & 7] * double(1u << ((g >> 6) & 3)) * (1 + (g & 0x3F) / 64.0);
}

double Ev76c5x0Sensor::exposure_us() const {
    std::lock_guard lock(m_);
    // Before attach() there are no registers to read, so a fixed 0 is returned; gain() likewise
    // returns 1.
    return sensor_ ? exposure_locked() : 0;
}

double Ev76c5x0Sensor::gain() const {
    std::lock_guard lock(m_);
    return sensor_ ? gain_locked() : 1;
}

} // namespace tqsim
