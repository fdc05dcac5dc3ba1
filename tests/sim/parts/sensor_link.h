// The kd camera's sensor link as the FPGA and the CMV2000, CMV300 and VITA1300 sensors show it: the clock
// DLL (FPGA 32/33/34, a PixelClockDll), the data-path training (FPGA 105/106) with its bit-slip words and skip
// counters (109/110), the sensor reset (FPGA 96), the capability bits of FPGA 2, the VITA1300's PLL (register
// 24), and the frames the sensor lets the camera's kd frame source send, with their window.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/parts/kd_frame_source.h"
#include "sim/parts/pixel_clock_dll.h"
#include "sim/parts/spi_bus.h"

namespace tqsim {

class SensorLink : public KdFrameGate {
  public:
    enum class Kind { Cmv2000, Cmv300, Vita1300 };
    static constexpr int kNever = -1;

    // One training attempt: the status reads of FPGA 106 before it shows the trained bits (kNever: it never
    // does), and the bit-slip words P (FPGA 110) and Q (FPGA 109) read after it.
    struct Attempt {
        int polls = 0;
        uint16_t p = 0x3333;
        uint16_t q = 0x3333;
    };

    SensorLink(Kind kind, bool firmware_27);
    // Puts the hooks on the registers of the camera's FPGA and sensor.
    void attach(SpiRegisters& fpga, SpiRegisters& sensor);
    Kind kind() const { return kind_; }

    // The DLL behind FPGA 32-34: it locks at any clock setting (and at the CMV sensors' fixed settings that
    // code no clock) unless its lock range is narrowed.
    std::shared_ptr<PixelClockDll> dll() const { return dll_; }
    // Reads of FPGA 34 after a DLL start before it shows the lock (kNever: it never locks). Default 0.
    void set_dll_polls(int polls);
    // Attempts from the next training start on, in order; later ones take `fallback`.
    void script_training(std::vector<Attempt> attempts, Attempt fallback);
    void script_training(std::vector<Attempt> attempts);
    void set_skip_counters(uint16_t value); // CMV300: what FPGA 109 reads
    // Capability bits FPGA 2 shows (0x400 horizontal window, 0x800); firmware below 2.7 shows none.
    void set_capabilities(uint16_t bits);

    int dll_starts() const;
    uint16_t dll_setting() const; // FPGA 32 at the last DLL start
    int training_starts() const;
    bool trained() const; // the last attempt trained and the sensor is out of reset
    bool in_reset() const;
    bool pll_locked() const; // VITA1300
    // Every sensor register write since the camera was plugged in, in order.
    std::vector<std::pair<uint16_t, uint16_t>> sensor_writes() const;
    void clear_sensor_writes();

    // The clock in MHz that a DLL setting ((f - 1) << 8 | 0x63) codes; 0 for another form.
    static uint32_t clock_of_setting(uint16_t setting);
    // The CMV300 PLL band code (sensor register 83) a clock needs; 0 outside 10..50 MHz.
    static uint8_t cmv300_band(uint32_t mhz);

    // Frames. A CMV sensor sends them while FPGA 98 holds 0xA000 and FPGA 4 is 2, and one per FPGA 4 = 1 pulse;
    // its window is FPGA 50/51 (first and last column, 0x8000 on; the CMV300 always sends its full width) by
    // registers 1-2 (lines) from registers 3-4 (first line). The VITA1300 sends them while register 192 bit 0
    // is set and FPGA 4 is 2, or one per pulse; its window is register 256 (first and last column / 8), 257 and
    // 258 (first and last row), skipped by 2 while register 192 bit 7 is set. Nothing while in reset.
    static constexpr uint32_t kCmv2000Width = 2048, kCmv300Width = 640;
    bool frame_ready() override;
    void take_frame(KdFrame* frame) override;
    // The frames show the scene (null: the pattern, every sample telling its sensor column, row and frame),
    // exposed as the sensor's exposure and gain registers say when each frame starts.
    void set_scene(std::shared_ptr<SceneRenderer> scene);
    // What the registers program now: exposure in microseconds (at the clock FPGA 32 codes, else the sensor's
    // nominal clock) and the linear gain.
    double exposure_us() const;
    double gain() const;
    uint64_t frames_taken() const;
    uint64_t pulses_seen() const; // FPGA 4 = 1 writes that started a frame or wait to

  private:
    double clock_mhz() const;
    bool running_locked() const;
    void frame_control_written();
    void on_fpga_write(uint16_t reg, uint16_t value);
    uint16_t on_fpga_read(uint16_t reg, uint16_t stored);
    void on_sensor_write(uint16_t reg, uint16_t value);
    void hold_reset();
    bool cmv300_ready_to_train() const;

    mutable std::recursive_mutex m_;
    Kind kind_;
    bool firmware_27_;
    SpiRegisters* fpga_ = nullptr;
    SpiRegisters* sensor_ = nullptr;
    uint16_t capabilities_ = 0;
    std::shared_ptr<PixelClockDll> dll_;
    uint64_t pulses_ = 0, pulses_seen_ = 0, frames_ = 0;
    std::vector<Attempt> script_;
    Attempt fallback_;
    size_t next_attempt_ = 0;
    Attempt attempt_;
    bool training_armed_ = false; // 105 was written 8
    bool training_ = false;       // 105 was written 1 after 8
    int training_reads_ = 0;
    int training_starts_ = 0;
    bool trained_ = false;
    bool reset_ = true;
    uint16_t skips_ = 0x0101;
    uint32_t cmv300_timing_ = 0; // bits: 108, 109, 110, 111 written with the training values
    uint32_t pll_steps_ = 0;     // VITA1300: PLL set-up writes seen since the last reset
    bool pll_locked_ = false;
    std::vector<std::pair<uint16_t, uint16_t>> sensor_writes_;
    std::shared_ptr<SceneRenderer> scene_;
};

} // namespace tqsim
