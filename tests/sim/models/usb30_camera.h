// The simulated USB 3.0 camera (kd family): a USB controller that takes vendor commands as framed
// messages on bulk endpoints 0x02/0x82 and as control requests, an SPI bus with the NOR flash, the
// FPGA and the sensor, an I2C bus with the EEPROM, the link board of the raw serial port, the C2
// interface, and the streaming endpoint 0x81.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/core/tqsim.h"
#include "sim/parts/ev76c5x0_sensor.h"
#include "sim/parts/i2c_bus.h"
#include "sim/parts/kd_frame_source.h"
#include "sim/parts/identity_records.h"
#include "sim/parts/link_board.h"
#include "sim/parts/nor_flash.h"
#include "sim/parts/packet_source.h"
#include "sim/parts/pixel_clock_dll.h"
#include "sim/parts/sensor_link.h"
#include "sim/parts/spi_bus.h"

namespace tqsim {

struct Usb30CameraConfig {
    static constexpr int kNeverReady = -1;
    uint16_t vendor = 0x6C3A;
    uint16_t product = 0x3001;
    uint16_t bcd_device = 0x0100;
    bool super_speed = true;     // false: a high-speed link (512-byte packets)
    uint8_t firmware_major = 2;  // the controller firmware version 0xC0 answers
    uint8_t firmware_minor = 7;  // below 2.7 the firmware has no 0xE6 and 0xE7
    bool framed = true;          // false: "old firmware", control requests only
    int ready_after = 0;         // ready polls (0xC1) that answer 0 first; kNeverReady: all do
    size_t flash_size = 2 << 20; // bytes of NOR flash
    FlashDescriptor descriptor;  // at 0x40000; its fields stand as set (not tied to flash_size)
    InfoPage info;               // at 0x50000 (serial, model code, hardware number)
    bool user_id_record = true;  // write `user_id` as a valid record at EEPROM 0x200 (else it stays 0xFF)
    std::string user_id;
    int sensor_format = 1;          // 0-3, the sensor's SPI register format
    uint16_t fpga_version = 0x0105; // FPGA register 1
    uint16_t fpga_type = 0x4B44;    // FPGA register 127: the kd FPGA's type word
    uint16_t device_state = 0;      // FPGA register 2 at power-up (nonzero: not in the start state)
    uint16_t temperature = 0x1900;  // the temperature chip's word at I2C 0x92 (12-bit, 1/16 degree, high bits)
    // Bytes per second the test source (0xD2/0xD3) streams at, on the simulator clock; 0: the link's nominal
    // payload rate (SuperSpeed 400 MB/s, high speed 40 MB/s). kInstant: as fast as the host takes them.
    static constexpr uint64_t kInstant = ~uint64_t{0};
    uint64_t test_rate = 0;
    // The flash lives in this file when set, the EEPROM in "<file>.eeprom" (see FileStore::open: created with
    // the built image, or used as it is).
    std::string store_file;
    // The image sensor behind the SPI sensor select that drives the image stream (None: registers only, and the
    // stream comes from set_image_source), and the FPGA's pixel-clock DLL of such a sensor.
    enum class Sensor { None, EV76C560, EV76C570 };
    Sensor sensor = Sensor::None;
    PixelClockDll::Config dll;
    // The kd binary profile list written at 0x51000 (KdProfileRecords); empty: erased.
    std::vector<uint8_t> profile;
    // "kvf1", the flash volume the descriptor places after the camera's own area, holds an empty, formatted file
    // system (as a camera leaves the factory); false: it is erased, and mounting it fails until it is formatted.
    bool kvf1_formatted = false;
    // The CMV2000, CMV300 or VITA1300 behind the FPGA's DLL and training (`sensor_link()`; an EV76C5x0
    // `sensor` takes the DLL and the sensor over), and the capability bits FPGA 2 shows with firmware 2.7 or
    // later (0x400 horizontal window, 0x800).
    SensorLink::Kind link_sensor = SensorLink::Kind::Cmv2000;
    uint16_t capabilities = 0;
    // The link sensor drives the image stream (its frames and windows, `sensor_frames()`); false: the stream
    // comes from set_image_source (a counter by default). Ignored with an EV76C5x0 `sensor`.
    bool link_frames = false;
    // What the sensor's frames show: the pattern, or the scene through the sensor (`scene`: its filters' mosaic
    // at even columns and rows, 0 for a monochrome sensor, their response, the black level and sensitivity;
    // the camera fills in its sensor's active area).
    SensorImage image = SensorImage::Pattern;
    SceneSensor scene = mono_scene(0);
    static SceneSensor mono_scene(double black);

    // A KD2C (CMV2000 sensor, format 1) with this serial and user id, on SuperSpeed with framed
    // firmware 2.7, ready at once.
    static Usb30CameraConfig kd2c(uint32_t serial = 0x13380082, std::string user_id = "KD2C sim");
    // A monochrome KDEV (EV76C560, format 0, model byte 0x50 variant 2) with its DLL and a two-point profile
    // {40, 60}, else as kd2c; kde2 the same with the EV76C570.
    static Usb30CameraConfig kdev(uint32_t serial = 0x13320150, std::string user_id = "KDEV sim");
    static Usb30CameraConfig kde2(uint32_t serial = 0x13320251, std::string user_id = "KDE2 sim");
    // Monochrome cameras (model byte 0x50) whose link sensor streams the images, each with the variant and
    // hardware number of its sensor: a KD2C (CMV2000, variant 4) whose flash carries a calibrated clock range
    // {24, 48, 16-bit 24, step 2} with its CMV2000 table and a black-level clock model; a KD3C (CMV300, format 3,
    // variant 9) calibrated for {38, 43, 43 above 8 bits, step 1}; a KDNO (VITA1300, format 2, variant 0) without
    // a profile.
    static Usb30CameraConfig kd2c_sensor(uint32_t serial = 0x13340250, std::string user_id = "KD2C sim");
    static Usb30CameraConfig kd3c(uint32_t serial = 0x13390350, std::string user_id = "KD3C sim");
    static Usb30CameraConfig kdno(uint32_t serial = 0x13300450, std::string user_id = "KDNO sim");
    // A colour KD2C (model byte 0x51, variant 4) with GBRG filters, its sensor board at 40 degrees and a
    // black-level model that puts the black at the scene's 96; else as kd2c_sensor.
    static Usb30CameraConfig kd2c_colour(uint32_t serial = 0x13340551, std::string user_id = "KD2C colour sim");
};

class Usb30Camera : public Model {
  public:
    static constexpr uint8_t kCommandOut = 0x02, kCommandIn = 0x82, kStreamEndpoint = 0x81;
    static constexpr uint32_t kMagic = 0x55335670;
    static constexpr uint16_t kFrameType = 0x003F;
    static constexpr size_t kFrameHeader = 22, kReplyHeader = 12;

    explicit Usb30Camera(const Usb30CameraConfig& config);
    // Plugs one in; answers its simulator id.
    // -1 (nothing plugged in, the reason in `error`) when a store file is refused.
    static int add(const Usb30CameraConfig& config, std::shared_ptr<Usb30Camera>* out = nullptr,
                   std::string* error = nullptr);
    // A device that is listed as a USB 3.0 camera but is none (0x6C3A:0x3000, the controller's boot
    // loader 0x04B4:0x00F0-0x00F3): every request to it is a violation.
    static int add_listing_only(uint16_t vendor, uint16_t product, bool super_speed = true);
    static DeviceDesc describe(const Usb30CameraConfig& config);
    // The camera model of a simulator device (null when it is none), and the ids of the USB 3.0
    // cameras plugged in so far that the simulator still holds (those of a set-up among them).
    static std::shared_ptr<Usb30Camera> of(int device);
    static std::vector<int> devices();

    // One command as the camera received it, on either path.
    struct Command {
        bool framed;
        uint16_t id; // the frame's request id (0 on the control path)
        uint8_t request;
        bool in; // device to host
        uint16_t value;
        uint16_t index;
        uint16_t length;           // data length (frame length field, or wLength)
        std::vector<uint8_t> data; // OUT data (the frame's data bytes for IN frames: filler)
        std::vector<uint8_t> raw;  // the whole frame as received (empty for control requests)
    };
    // The newest kCommandRecord commands are kept: a long run (thousands of starts and mode changes) would grow an
    // unbounded record by tens of megabytes, which a measurement of the library's memory would count.
    static constexpr size_t kCommandRecord = 50000;
    std::vector<Command> commands();
    std::vector<Command> commands(uint8_t request);
    void clear_commands();

    // C2 interface requests (0xEA, 0xEB, 0xEC, 0xEE) with the last 0xE4 block before them.
    struct C2Request {
        uint8_t request;
        std::vector<uint8_t> block; // 8 bytes as sent, empty when none came
        std::vector<uint8_t> data;  // written, or answered
    };
    std::vector<C2Request> c2_log();
    void set_c2_read_value(uint8_t value); // what 0xEC answers in every byte (default 0xFF)

    // The parts, for set-up and checks. Use them while no request is in flight, or through with().
    NorFlash& flash() { return *flash_; }
    SpiRegisters& fpga() { return *fpga_; }     // registers 0-127
    SpiRegisters& sensor() { return *sensor_; } // registers 0-127, or 0-511 in format 2
    I2cEeprom& eeprom() { return *eeprom_; }
    LinkBoard& link_board() { return link_; }
    SensorLink& sensor_link() { return *sensor_link_; } // thread-safe on its own
    // The EV76C5x0 image sensor (null on another camera) and the FPGA's DLL (the EV sensor's, else the sensor
    // link's); they lock themselves, so tests may use them at any time.
    std::shared_ptr<Ev76c5x0Sensor> ev_sensor() { return ev_sensor_; }
    std::shared_ptr<PixelClockDll> dll() { return dll_; }
    // The sensor's frame source, given as the image source at start (null without an EV sensor or link_frames).
    std::shared_ptr<KdFrameSource> sensor_frames() { return sensor_frames_; }
    // The scene the sensor's frames show (null while they show the pattern).
    std::shared_ptr<SceneRenderer> scene() { return scene_; }
    uint32_t serial() const { return config_.info.serial; }
    // Runs `fn` under the camera's lock (safe while other threads drive it).
    void with(const std::function<void(Usb30Camera&)>& fn);

    // Locked shortcuts.
    uint16_t fpga_register(uint16_t reg);
    void set_fpga_register(uint16_t reg, uint16_t value);
    uint16_t sensor_register(uint16_t reg);
    void set_sensor_register(uint16_t reg, uint16_t value);
    std::vector<uint8_t> flash_bytes(uint32_t address, size_t n);
    std::vector<uint8_t> eeprom_bytes(size_t offset, size_t n);
    void write_eeprom(size_t offset, const std::vector<uint8_t>& bytes);

    // The digital input line, read in bit 11 of FPGA register 3 (writes to the register leave that bit alone).
    static constexpr uint16_t kInputRegister = 3, kInputBit = 0x0800;
    static constexpr uint16_t kDeviceStateRegister = 2, kFpgaTypeRegister = 127;
    static constexpr uint16_t kFpgaModeRegister = 8;   // low byte: pixel code (0x10 grouped), high byte: mode slot
    static constexpr uint16_t kFpgaFormatRegister = 9; // output format (1: 8-bit samples in 16-bit words)
    static constexpr uint64_t kSuperSpeedRate = 400'000'000, kHighSpeedRate = 40'000'000; // bytes per second
    static constexpr uint8_t kThermometer = 0x92; // I2C address as the requests carry it
    void set_input_line(bool high);
    static constexpr uint16_t kTriggerBusyBit = 0x0100; // FPGA register 3: not ready for a software trigger
    void set_trigger_busy(bool busy);
    void set_temperature(uint16_t word); // the temperature chip's word (fail its reads with fail_requests(0xB5))

    // Faults.
    // The next `count` commands with this request code (after `skip` of them pass) fail: a control
    // request stalls, a frame gets no reply. No violation is recorded.
    void fail_requests(uint8_t request, int count = 1, int skip = 0);
    void clear_failures(); // the failures set above that have not come yet
    // `edit` changes the next framed reply before it is sent (magic, type, length, id, data...).
    void tamper_next_reply(std::function<void(std::vector<uint8_t>&)> edit);
    void set_ready_after(int polls); // kNeverReady: never
    // Every command takes this long in real time before it is answered (for benchmarks; default 0).
    void set_request_latency_us(uint32_t us);
    int ready_polls(); // 0xC1 requests seen

    // Streaming: 0xD0/0xD1 start and stop the image source, 0xD2/0xD3 the test source.
    enum class Stream { Off, Images, Test };
    Stream stream();
    // Default (and null): the sensor's frames, or a CounterSource on a camera without a sensor.
    void set_image_source(std::shared_ptr<PacketSource> source);
    void set_test_source(std::shared_ptr<PacketSource> source); // default: another CounterSource
    // The test source's pace in bytes per second (0: the link's nominal rate; kInstant: unpaced).
    void set_test_rate(uint64_t bytes_per_second);
    // A KdFrameSource given as image source is told FPGA 8 and the input line before each transfer.
    uint64_t transfers_sent(); // IN transfers answered on 0x81
    int resets();              // 0xFF requests seen (nothing else happens)

    Answer control(const Setup& setup, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) override;
    Answer bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) override;
    Answer bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) override;
    Answer bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length) override;
    uint64_t in_pace(uint8_t endpoint) override;

  private:
    struct Failure {
        uint8_t request;
        int skip;
        int count;
    };
    bool refuse(const std::string& what); // a violation; the command fails
    bool take_failure(uint8_t request);
    // The command handler behind both paths: false when the command fails.
    bool command(const Command& c, std::vector<uint8_t>& reply);
    bool spi_read(SpiBus::Chip chip, uint8_t request, size_t n, std::vector<uint8_t>& reply);
    size_t packet_size() const { return config_.super_speed ? 1024 : 512; }

    std::recursive_mutex m_;
    Usb30CameraConfig config_;
    std::shared_ptr<NorFlash> flash_;
    std::shared_ptr<SpiRegisters> fpga_;
    std::shared_ptr<SpiRegisters> sensor_;
    SpiBus spi_;
    I2cBus i2c_;
    std::shared_ptr<I2cEeprom> eeprom_;
    std::shared_ptr<I2cRegisters> thermometer_;
    LinkBoard link_;
    std::shared_ptr<SensorLink> sensor_link_;
    std::vector<uint8_t> block_; // the last 0xE4 command block
    bool block_fresh_ = false;   // not yet used by an SPI read
    std::vector<C2Request> c2_;
    uint8_t c2_value_ = 0xFF;
    std::deque<Command> commands_;
    std::vector<Failure> failures_;
    std::deque<std::vector<uint8_t>> replies_;
    std::vector<std::function<void(std::vector<uint8_t>&)>> tamper_;
    int polls_ = 0;
    uint32_t latency_us_ = 0;
    Stream stream_ = Stream::Off;
    std::shared_ptr<PacketSource> image_source_;
    std::shared_ptr<PacketSource> test_source_;
    uint64_t transfers_ = 0;
    int resets_ = 0;
    bool input_line_ = false;
    bool trigger_busy_ = false;
    std::shared_ptr<Ev76c5x0Sensor> ev_sensor_;
    std::shared_ptr<PixelClockDll> dll_;
    std::shared_ptr<KdFrameSource> sensor_frames_;
    std::shared_ptr<SceneRenderer> scene_;
};

} // namespace tqsim
