// The simulated USB 2.0 camera (kf family): a USB controller that takes its program from the host,
// an FPGA that takes its bitstream, an I2C bus with the EEPROM and the image sensor, and the
// streaming endpoint 0x82.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core/tqsim.h"
#include "sim/parts/controller_ram.h"
#include "sim/parts/fpga_config.h"
#include "sim/parts/i2c_bus.h"
#include "sim/parts/kf_image_source.h"
#include "sim/parts/kf_sensors.h"
#include "sim/parts/packet_source.h"
#include "sim/parts/register_file.h"
#include "sim/parts/scene.h"

namespace tqsim {

struct Usb20CameraConfig {
    uint16_t vendor = 0x6C3A;
    uint16_t product = 0xA003;
    uint16_t bcd_device = 3;                     // even or 0xA001: the controller waits for its program
    bool fpga_configured = true;                 // false: a cold FPGA that needs its bitstream
    bool large_eeprom = false;                   // 16 KiB at 0x51, else 2 KiB at 0x50-0x57
    uint32_t serial = 0x13370059;                // the serial word at EEPROM offset 8 ('Y', variant 7: KF9P)
    uint16_t fpga_version[2] = {0x0102, 0x0304}; // FPGA registers 10 and 11
    uint32_t reenumerate_delay_ms = 1500;        // from the program's start to the new device
    bool stream_endpoints = true;                // false: alternate setting 3 carries no bulk IN endpoint
    bool refuse_bitstream = false;               // the FPGA never configures (a board fault)
    // The test stream (FPGA register 9 = 1) leaves the camera at this many bytes per second of simulator
    // time, the link's nominal payload rate; 0: as fast as the host takes it (benchmarks).
    uint64_t test_stream_rate = 40'000'000;
    // The EEPROM lives in this file when set (see FileStore::open: created with the built image, or used
    // as it is); the EEPROM takes 5 ms (simulator time) to store each write either way.
    std::string store_file;
    // What a KfImageSource streams: the pattern (or its image function), or the scene through the sensor:
    // `scene` holds its filters' mosaic at even columns and rows (used when the serial's model byte is a
    // colour model), response, black level and sensitivity; the camera fills in its sensor's active area.
    SensorImage image = SensorImage::Pattern;
    SceneSensor scene = kf9p_scene();
    static SceneSensor kf9p_scene(); // GBRG, black 168, the filters the KF9P's default balance evens

    static Usb20CameraConfig ready(uint16_t bcd = 3);     // programmed, FPGA configured
    static Usb20CameraConfig cold(uint16_t bcd);          // programmed, FPGA cold
    static Usb20CameraConfig needs_program(uint16_t bcd); // 0x6C3A:0xA003 with an even bcdDevice
    static Usb20CameraConfig blank();                     // the chip maker's blank controller
};

class Usb20Camera : public Model {
  public:
    static constexpr uint8_t kStreamEndpoint = 0x82;
    static constexpr uint8_t kBitstreamEndpoint = 0x06; // the last bulk OUT of alternate setting 0
    static constexpr uint8_t kTemperatureChip = 0x70;   // I2C address of the temperature byte (register 0)

    explicit Usb20Camera(const Usb20CameraConfig& config);
    // Plugs one in; answers its simulator id.
    // -1 (nothing plugged in, the reason in `error`) when the store file is refused.
    static int add(const Usb20CameraConfig& config, std::shared_ptr<Usb20Camera>* out = nullptr,
                   std::string* error = nullptr);
    static DeviceDesc describe(uint16_t vendor, uint16_t product, uint16_t bcd_device, bool stream_endpoints = true);

    // State, for tests (safe from any thread).
    bool runs_program();
    bool fpga_configured();
    uint16_t fpga_register(uint8_t reg);
    void set_fpga_register(uint8_t reg, uint16_t value);
    uint8_t sfr(uint8_t address);
    uint8_t control_register(uint16_t address);
    std::vector<uint8_t> eeprom();
    I2cEeprom& eeprom_part() { return *eeprom_; } // while no request is in flight
    void write_eeprom(size_t offset, const std::vector<uint8_t>& bytes);
    uint16_t i2c_register(uint8_t device, uint16_t reg);
    void set_i2c_register(uint8_t device, uint16_t reg, uint16_t value);
    // The image sensor the serial's model carries: an MT9J003 at 0x10 for a KF9J, else an MT9P031 at 0x48.
    uint8_t sensor_address();
    SensorWindow sensor_window();
    int sensor_writes(uint16_t reg);           // writes the sensor took at that register
    int program_loads();                       // programs started
    int bitstream_loads();                     // bitstreams that configured the FPGA
    std::vector<uint8_t> bitstream_received(); // the last load's bytes, bit order restored
    uint64_t packets_sent();
    // The default counts packets; a KfImageSource streams the sensor's images (see kf_image_source.h), the
    // scene when the configuration asks for it.
    void set_source(std::shared_ptr<PacketSource> source);
    std::shared_ptr<SceneRenderer> scene() { return scene_; } // null while the sensor shows the pattern
    uint32_t serial() const { return config_.serial; }
    // The next `reads` reads of FPGA register 8 show the busy bit (0x10): a trigger not taken yet.
    void hold_busy(int reads);
    // Input line 1 (FPGA register 16 bit 0); an edge triggers a frame as register 8 asks.
    void set_input_line(bool high);
    int triggers(); // frames triggered so far
    void set_refuse_bitstream(bool on);
    // The next `count` reads of the temperature chip are not acknowledged: their vendor requests stall.
    void fail_temperature_reads(int count);
    void set_test_stream_rate(uint64_t bytes_per_second); // 0: unpaced
    void set_reenumerate_delay(uint32_t ms);

    Answer control(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) override;
    Answer bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) override;
    Answer bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) override;
    Answer bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length) override;
    void alt_setting_changed(uint8_t alt) override;
    uint64_t in_pace(uint8_t endpoint) override;

  private:
    Answer refuse(const std::string& what); // a violation; the request stalls
    Answer program_started();
    Answer i2c(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    bool stream_open();
    KfStreamState stream_state();
    void trigger_frame();
    void define_registers();

    std::recursive_mutex m_;
    Usb20CameraConfig config_;
    int id_ = 0;
    bool runs_program_;
    uint32_t reenumerate_delay_ms_;
    ControllerRam ram_;
    FpgaConfig fpga_;
    RegisterFile<uint8_t, uint16_t> fpga_regs_;
    RegisterFile<uint16_t, uint8_t> control_regs_;
    RegisterFile<uint8_t, uint8_t> sfrs_;
    I2cBus bus_;
    std::shared_ptr<I2cEeprom> eeprom_;
    std::shared_ptr<KfSensor> sensor_;
    std::map<uint8_t, std::shared_ptr<I2cRegisters>> stand_ins_;
    std::map<uint8_t, uint32_t> master_ids_;
    std::shared_ptr<PacketSource> source_;
    std::shared_ptr<SceneRenderer> scene_;
    uint64_t packets_ = 0;
    int busy_reads_ = 0;
    int triggers_ = 0;
    int programs_ = 0;
    int temperature_failures_ = 0;
};

} // namespace tqsim
