// The EV76C560 / EV76C570 image sensor of the kd cameras (SPI format 0): 128 registers with power-on values,
// the acquisition state in register 62, the reset line on FPGA 96, the trigger on FPGA 4, and the frames it
// lets the camera's kd frame source send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/parts/kd_frame_source.h"
#include "sim/parts/spi_bus.h"

namespace tqsim {

class Ev76c5x0Sensor : public KdFrameGate {
  public:
    static constexpr int kNever = -1;
    static constexpr uint16_t kRegDownsampling = 10, kRegControl = 11, kRegStatus = 62;
    static constexpr uint16_t kRegFirstRow = 18, kRegRows = 19, kRegFirstColumn = 20, kRegColumns = 21;
    static constexpr uint16_t kRegLineLength = 4, kRegExposure = 14, kRegGain = 17, kRegReadout = 7;
    static constexpr uint16_t kInOrderRows = 0x40, kInOrderColumns = 0x80; // register 7: not mirrored
    static constexpr uint16_t kFpgaTrigger = 4, kFpgaSensorControl = 96;
    static constexpr uint16_t kRunBit = 0x100; // bit 8 of register 11: the sensor acquires

    // Registers 0-127 and the FPGA registers 4 and 96 of the camera.
    void attach(SpiRegisters& sensor, SpiRegisters& fpga);

    // Reads of register 62 after a write to register 11 until it shows the new state (the k-th read shows
    // it; 0 or 1 the first); kNever: it keeps the old state (the handlers' time-outs).
    void set_status_reads(int reads);
    static uint16_t power_on(uint16_t reg);

    // State as register 62 shows it: 0 stopped, 2 waiting for a trigger, 3 running free (FPGA 4 held at 2 when
    // register 11 started it). Frames flow while it runs free and FPGA 4 is 2, and one per pulse (FPGA 4 = 1).
    uint32_t state() const;
    bool in_reset() const;
    uint64_t frames_taken() const;
    uint64_t status_polls() const; // reads of register 62 so far

    bool frame_ready() override;
    void take_frame(KdFrame* frame) override;
    // The frames show the scene (null: the pattern, every sample telling its sensor column, row and frame),
    // exposed as registers 14 (rows), 4 (line length) and 17 (gain) say when each frame starts; the rows last
    // 8 ADC clocks per unit of line length.
    void set_scene(std::shared_ptr<SceneRenderer> scene, double adc_mhz);
    // Without a scene, the frames show this image of the frame number, sensor column and row instead of the
    // pattern (null: the pattern again).
    void set_image(KdImageFunction image);
    double exposure_us() const;
    double gain() const;

  private:
    uint32_t state_locked() const;
    double exposure_locked() const;
    double gain_locked() const;
    void control_written(uint16_t value);
    uint16_t status_read();
    void reset_line(uint16_t value);

    mutable std::mutex m_;
    SpiRegisters* sensor_ = nullptr;
    SpiRegisters* fpga_ = nullptr;
    int status_reads_ = 1;
    bool target_run_ = false, shown_run_ = false, free_run_ = false;
    int reads_left_ = 0;
    bool reset_ = false;
    uint16_t trigger_ = 0;
    uint64_t pulses_ = 0;
    uint64_t frames_ = 0;
    uint64_t polls_ = 0;
    std::shared_ptr<SceneRenderer> scene_;
    KdImageFunction image_;
    double adc_mhz_ = 57;
};

} // namespace tqsim
