// The simulated USB 3.0 camera: its command frames and control requests, SPI and I2C devices, link
// board, C2 interface and stream.
#include "sim/models/usb30_camera.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim/parts/kd_profile_records.h"

namespace tqsim {

namespace {

// Formats for violation messages. `digits` is only the minimum width: 0x5 prints as 0x05, and
// 0x1234 keeps all four digits even with the default of 2.
std::string hex(unsigned v, int digits = 2) {
    char s[16];
    snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

// Little-endian, as are the fields of the command frames: the bytes 34 12 read as 0x1234. The
// caller makes sure that two bytes are there.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The top byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Overwrites two bytes in place, low byte first; `b` must already reach past `at + 1`, because
// nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// What each request carries: its direction and how many data bytes it takes.
struct RequestShape {
    enum Data { None, Out, In } data;
    // Both limits are inclusive, so equal values demand an exact length: 0xE4 with {8, 8} takes
    // eight bytes and nothing else. For None they are not looked at.
    uint16_t min = 0; // bytes, for Out and In
    uint16_t max = 0xFFFF;
    bool addressed = false; // value and index carry an I2C device and address; else both are 0
};

// The table of known requests. command() asks it before it does anything else with a request, so a
// new request needs an entry here as well as a case in command()'s switch. An unknown number
// answers false and leaves `*s` as it was.
bool shape_of(uint8_t request, RequestShape* s) {
    switch (request) {
    case 0xB0:
    case 0xEF:
    case 0xEB:
        *s = {RequestShape::Out, 1};
        return true;
    case 0xB1:
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xE9:
    case 0xEC:
        *s = {RequestShape::In, 1};
        return true;
    case 0xB4:
        *s = {RequestShape::Out, 1, 0xFFFF, true};
        return true;
    case 0xB5:
        *s = {RequestShape::In, 1, 0xFFFF, true};
        return true;
    case 0xC0:
        *s = {RequestShape::In, 2, 2};
        return true;
    case 0xC1:
        *s = {RequestShape::In, 1, 1};
        return true;
    case 0xE2:
        *s = {RequestShape::Out, 2, 4};
        return true;
    case 0xE3:
        *s = {RequestShape::Out, 3, 3};
        return true;
    case 0xE4:
        *s = {RequestShape::Out, 8, 8};
        return true;
    case 0xB6:
    case 0xB9:
    case 0xBA:
    case 0xBB:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xEA:
    case 0xEE:
    case 0xFF:
        *s = {RequestShape::None};
        return true;
    default:
        return false;
    }
}

// A device listed among the USB 3.0 cameras that is none (or not yet): it takes no request.
class ListingOnly : public Model {
  public:
    // The violation is reported besides the stall, so that a host which swallows the stalled
    // request is still caught talking to a device it should have left alone.
    Answer control(const Setup& s, const std::vector<uint8_t>&, std::vector<uint8_t>&) override {
        report_violation("listing-only USB 3.0 device: request " + hex(s.request) + " sent to it");
        return Answer::Stall;
    }
    Answer bulk_out(uint8_t endpoint, const uint8_t*, size_t) override {
        report_violation("listing-only USB 3.0 device: bulk OUT data on " + hex(endpoint));
        return Answer::Stall;
    }
    Answer bulk_in(uint8_t endpoint, size_t, std::vector<uint8_t>&) override {
        report_violation("listing-only USB 3.0 device: bulk IN transfer on " + hex(endpoint));
        return Answer::Stall;
    }
};

} // namespace

// Hardware numbers: the sensor id in bits 20-31 (as the bad-pixel lists name sensors), board revision below.
constexpr uint32_t kHardwareCmv2000 = 0x62020001, kHardwareEv76c560 = 0xE1320001, kHardwareEv76c570 = 0xE2020001;
// For example, 0xC0320001 >> 20 gives the sensor id 0xC03, and the low 20 bits leave 0x20001 for
// the board.
constexpr uint32_t kHardwareCmv300 = 0xC0320001, kHardwareVita1300 = 0x10320001;

// `black` is in 12-bit units: a black of 40 at 10 bits is passed as 40 x 4 = 160.
SceneSensor Usb30CameraConfig::mono_scene(double black) {
    SceneSensor s;
    s.black = black;
    s.sensitivity = 0.6;
    return s;
}

// The base of all the other presets: kd2c_sensor, kdev, kd3c and kdno start from it, and
// kd2c_colour and kde2 start from two of those. A field set here reaches every model that does not
// set it again.
Usb30CameraConfig Usb30CameraConfig::kd2c(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c;
    c.info.serial = serial;
    c.info.model = "KD2C";
    c.info.hardware = kHardwareCmv2000;
    c.info.revision = 0x0003;
    c.user_id = std::move(user_id);
    return c;
}

Usb30CameraConfig Usb30CameraConfig::kdev(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kd2c(serial, std::move(user_id));
    c.info.model = "KDEV";
    c.info.hardware = kHardwareEv76c560;
    c.info.revision = 0x0005;
    // The format also fixes the length of a 0xE2 sensor write: format 0 takes three bytes, format
    // 2 four and the others two.
    c.sensor_format = 0;
    c.sensor = Sensor::EV76C560;
    c.dll.min_mhz = 10;
    c.dll.max_mhz = 114;
    c.profile = KdProfileRecords().two_point(40, 60).bytes();
    c.scene = mono_scene(160); // 40 at 10 bits, as the profile's short-exposure black says
    return c;
}

namespace {

// A KD2C's profile: the calibrated clock range 24-48 MHz in steps of 2 with its table, each entry {clock, black
// shift + 4, ADC setting}, and a black-level clock model with these offsets at 25 and 48 MHz. The range reaches
// down to the 24 MHz the driver runs the sensor at for 16-bit transfers, so that every readout's clock is one
// the FPGA's DLL is told.
std::vector<uint8_t> kd2c_profile(float offset25, float offset48) {
    constexpr uint16_t kMin = 24, kMax = 48, kMax16 = 24, kStep = 2;
    std::vector<uint16_t> table;
    // Both ends are included, so 24 to 48 in steps of 2 makes 13 entries of three words, 39 words
    // in all. The second word, 16324, is a black shift of 16320 with the 4 added.
    for (uint16_t f = kMin; f <= kMax; f = static_cast<uint16_t>(f + kStep))
        table.insert(table.end(), {f, 16324, 57});
    return KdProfileRecords()
        .calib_freq(kMin, kMax, kMax16, kStep)
        .record16(2, table)
        .bl_freq_model(0xF, offset25, 0.0f, offset48, 0.0f)
        .bytes();
}

} // namespace

Usb30CameraConfig Usb30CameraConfig::kd2c_sensor(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kd2c(serial, std::move(user_id));
    // With no EV76C5x0 sensor, this flag is what makes the constructor stream frames through the
    // sensor link; without it the image stream stays a plain counter.
    c.link_frames = true;
    c.profile = kd2c_profile(1.5f, 2.0f); // a model black of 0 at 25 degrees, the scene's default
    return c;
}

// Works on top of kd2c_sensor and replaces its profile whole. The temperature word counts
// sixteenths of a degree in its upper 12 bits: 40 x 16 = 640, shifted left by 4, is 0x2800.
Usb30CameraConfig Usb30CameraConfig::kd2c_colour(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kd2c_sensor(serial, std::move(user_id));
    // At 40 degrees the black model hardly moves with the exposure, and offsets of 8 at 25 MHz and 11 at 48 MHz
    // (8-bit units) keep it at 6 over the clock range: 96 at 12 bits, the scene's black.
    c.temperature = 40 * 16 << 4;
    c.profile = kd2c_profile(8.0f, 11.0f);
    c.scene.cfa = 6; // GBRG
    c.scene.black = 96;
    // Red and blue pass less than green: the CMV2000 timing text's white balance (1.25, 1, 1.43) evens them out.
    c.scene.response[0] = 0.80;
    // Each response is about the inverse of its balance factor: 0.80 x 1.25 = 1 for red and 0.70 x
    // 1.43 = 1.001 for blue.
    c.scene.response[2] = 0.70;
    return c;
}

Usb30CameraConfig Usb30CameraConfig::kd3c(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kd2c(serial, std::move(user_id));
    c.info.model = "KD3C";
    c.info.hardware = kHardwareCmv300;
    c.scene = mono_scene(8); // the model's black: 35 x 2^((25 - 50) / 12) at 12 bits
    c.link_sensor = SensorLink::Kind::Cmv300;
    c.sensor_format = 3;
    c.link_frames = true;
    // Calibrated 38-43 MHz: a link measured slow on a loaded host keeps the sensor at its slowest clock.
    c.profile = KdProfileRecords().calib_freq(38, 43, 43, 1).bytes();
    return c;
}

Usb30CameraConfig Usb30CameraConfig::kdno(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kd2c(serial, std::move(user_id));
    c.info.model = "KDNO";
    c.info.hardware = kHardwareVita1300;
    c.scene = mono_scene(115); // the model's black at 25 degrees: 130 - 0.6 x 25 at 12 bits
    c.link_sensor = SensorLink::Kind::Vita1300;
    // Format 2 is also the one for which the constructor makes 512 sensor registers instead of
    // 128.
    c.sensor_format = 2;
    c.link_frames = true;
    return c;
}

// Keeps kdev's profile, scene, revision and sensor format; only the model, the hardware number,
// the sensor and the upper end of the DLL's range differ.
Usb30CameraConfig Usb30CameraConfig::kde2(uint32_t serial, std::string user_id) {
    Usb30CameraConfig c = kdev(serial, std::move(user_id));
    c.info.model = "KDE2";
    c.info.hardware = kHardwareEv76c570;
    c.sensor = Sensor::EV76C570;
    c.dll.max_mhz = 122;
    return c;
}

namespace {

// The scene through the camera's sensor: its active area (the EV76C5x0's starts at column 16, row 8).
SceneSensor scene_sensor(const Usb30CameraConfig& config) {
    // The EV76C5x0 is tested first because such a configuration still carries a `link_sensor`
    // value, which must not decide the size. A VITA1300 matches no branch and keeps 1280 x 1024
    // with the origin its scene came with.
    SceneSensor s = config.scene;
    s.width = 1280;
    s.height = 1024;
    if (config.sensor != Usb30CameraConfig::Sensor::None) {
        s.origin_x = 16;
        s.origin_y = 8;
    } else if (config.link_sensor == SensorLink::Kind::Cmv2000) {
        s.width = SensorLink::kCmv2000Width;
        s.height = 1088;
    } else if (config.link_sensor == SensorLink::Kind::Cmv300) {
        s.width = SensorLink::kCmv300Width;
        s.height = 480;
    }
    return s;
}

} // namespace

DeviceDesc Usb30Camera::describe(const Usb30CameraConfig& config) {
    DeviceDesc d;
    d.vendor = config.vendor;
    d.product = config.product;
    d.bcd_device = config.bcd_device;
    d.bcd_usb = config.super_speed ? 0x0300 : 0x0210;
    d.max_packet0 = config.super_speed ? 9 : 64; // SuperSpeed gives the exponent: 2^9 = 512
    d.speed = config.super_speed ? LIBUSB_SPEED_SUPER : LIBUSB_SPEED_HIGH;
    // 1024 and 512 are the bulk packet sizes USB lays down for SuperSpeed and high speed.
    // bulk_in_to holds the host's stream transfers to whole packets.
    const uint16_t mp = config.super_speed ? 1024 : 512;
    d.alt_settings = {AltSetting{0,
                                 {Endpoint{kCommandOut, LIBUSB_TRANSFER_TYPE_BULK, mp},
                                  Endpoint{kCommandIn, LIBUSB_TRANSFER_TYPE_BULK, mp},
                                  Endpoint{kStreamEndpoint, LIBUSB_TRANSFER_TYPE_BULK, mp}}}};
    return d;
}

// Builds the camera in layers, and later ones replace earlier ones: the flash image, then the
// volume and profile inside it; the sensor link with its DLL, then an EV76C5x0 sensor with its
// own. Both image and test stream start as counters, and the image source is exchanged once a
// sensor that makes frames is set up.
Usb30Camera::Usb30Camera(const Usb30CameraConfig& config)
    : config_(config), flash_(std::make_shared<NorFlash>(config.flash_size)),
      fpga_(std::make_shared<SpiRegisters>(SpiRegisters::Format::Addr7Value16, 128, "FPGA")),
      sensor_(std::make_shared<SpiRegisters>(SpiRegisters::sensor_format(config.sensor_format),
                                             config.sensor_format == 2 ? 512 : 128, "sensor")),
      eeprom_(std::make_shared<I2cEeprom>(I2cEeprom::Kind::Wide)), image_source_(std::make_shared<CounterSource>()),
      test_source_(std::make_shared<CounterSource>()) {
    // This replaces the whole memory, so it has to come before the volume and the profile, which
    // are written into it.
    flash_->memory() = flash_image(config.flash_size, config.descriptor, config.info);
    if (config.kvf1_formatted)
        format_volume(flash_->memory(), config.descriptor.sub_array[0], config.descriptor.sub_array[1],
                      static_cast<uint32_t>(NorFlash::kSector));
    // A profile that would run past the end of the flash is left out whole, not cut short, and an
    // empty one leaves the image as built.
    if (!config.profile.empty() && KdProfileRecords::kAddress + config.profile.size() <= flash_->memory().size())
        std::copy(config.profile.begin(), config.profile.end(), flash_->memory().begin() + KdProfileRecords::kAddress);
    fpga_->registers().poke(1, config.fpga_version);
    fpga_->registers().poke(kFpgaTypeRegister, config.fpga_type);
    fpga_->registers().poke(kDeviceStateRegister, config.device_state);
    // Bit 11 of register 3 is the input line's level and bit 8 the trigger's busy flag: the host cannot
    // write them.
    fpga_->registers().define(kInputRegister, 0, [this](uint16_t written) {
        fpga_->registers().poke(kInputRegister, static_cast<uint16_t>((written & ~(kInputBit | kTriggerBusyBit)) |
                                                                      (input_line_ ? kInputBit : 0) |
                                                                      (trigger_busy_ ? kTriggerBusyBit : 0)));
    });
    // The CMV and VITA sensor link; a camera with an EV76C5x0 sensor puts its own DLL and sensor over it.
    const bool firmware_27 = config.firmware_major > 2 || (config.firmware_major == 2 && config.firmware_minor >= 7);
    // The flag is true from firmware 2.7 on: 2.6 gives false, 2.7 and 3.0 give true. command()
    // draws the same line for its command-word reads.
    sensor_link_ = std::make_shared<SensorLink>(config.link_sensor, firmware_27);
    sensor_link_->set_capabilities(config.capabilities);
    sensor_link_->attach(*fpga_, *sensor_);
    dll_ = sensor_link_->dll();
    // `scene_` stays null for the pattern. The sensors below are handed the pointer either way,
    // and in_pace() looks at it to tell the two kinds of image apart, so it must be settled before
    // them.
    if (config.image == SensorImage::Scene) scene_ = std::make_shared<SceneRenderer>(scene_sensor(config));
    if (config.sensor == Usb30CameraConfig::Sensor::None && config.link_frames) {
        sensor_frames_ = std::make_shared<KdFrameSource>();
        sensor_frames_->set_gate(sensor_link_);
        sensor_link_->set_scene(scene_);
        image_source_ = sensor_frames_;
    }
    // Attached after the sensor link and to the same register sets, so the order matters. `dll_`
    // is pointed at the new DLL too, and no longer at the link's.
    if (config.sensor != Usb30CameraConfig::Sensor::None) {
        ev_sensor_ = std::make_shared<Ev76c5x0Sensor>();
        ev_sensor_->attach(*sensor_, *fpga_);
        // The ADC clock that times the rows: half the control clock.
        ev_sensor_->set_scene(scene_, config.sensor == Usb30CameraConfig::Sensor::EV76C570 ? 70 : 57);
        dll_ = std::make_shared<PixelClockDll>(config.dll);
        dll_->attach(*fpga_);
        sensor_frames_ = std::make_shared<KdFrameSource>();
        sensor_frames_->set_gate(ev_sensor_);
        image_source_ = sensor_frames_;
    }
    spi_.attach(SpiBus::Chip::Flash, flash_);
    spi_.attach(SpiBus::Chip::Fpga, fpga_);
    spi_.attach(SpiBus::Chip::Sensor, sensor_);
    eeprom_->attach_to(i2c_);
    thermometer_ = std::make_shared<I2cRegisters>(1, 2);
    thermometer_->set(0, config.temperature);
    i2c_.attach(kThermometer, thermometer_);
    // Goes into the EEPROM while the camera is being built, thus before add() ties the memory to a
    // store file.
    if (config.user_id_record) {
        const std::vector<uint8_t> record = UserIdRecord{config.user_id}.bytes();
        std::copy(record.begin(), record.end(), eeprom_->memory().begin() + UserIdRecord::kAddress);
    }
}

// Takes the raw register word in the form of the configuration's `temperature`, not degrees:
// 0x2800 stands for 40 degrees.
void Usb30Camera::set_temperature(uint16_t word) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    thermometer_->set(0, word);
}

namespace {

// Every camera add() plugged in, by simulator id (the set-ups' cameras among them).
std::mutex g_added_m;
std::vector<int> g_added;

} // namespace

// The store files are tied to the memories before the camera is plugged in, so a refused file
// leaves no device behind: the answer is -1, `out` is emptied and `error` holds the reason. The
// EEPROM's file takes the flash file's name with ".eeprom" added and is not tried once the flash's
// was refused.
int Usb30Camera::add(const Usb30CameraConfig& config, std::shared_ptr<Usb30Camera>* out, std::string* error) {
    auto camera = std::make_shared<Usb30Camera>(config);
    std::string why;
    if (!config.store_file.empty() && (!camera->flash_->keep_in_file(config.store_file, &why) ||
                                       !camera->eeprom_->keep_in_file(config.store_file + ".eeprom", &why))) {
        if (error) *error = why;
        if (out) out->reset();
        return -1;
    }
    if (out) *out = camera;
    const int id = add_device(describe(config), camera);
    std::lock_guard lock(g_added_m);
    g_added.push_back(id);
    return id;
}

// Null when the id's model is of another class, such as a ListingOnly device, or when there is no
// model to cast.
std::shared_ptr<Usb30Camera> Usb30Camera::of(int device) {
    return std::dynamic_pointer_cast<Usb30Camera>(model(device));
}

std::vector<int> Usb30Camera::devices() {
    std::vector<int> ids;
    {
        std::lock_guard lock(g_added_m);
        // The ids are copied so that of() can look each one up without this lock being held.
        ids = g_added;
    }
    std::vector<int> known;
    for (int id : ids)
        if (of(id)) known.push_back(id);
    std::lock_guard lock(g_added_m);
    g_added = known;
    return known;
}

// The configuration serves only to make the descriptor; no Usb30Camera is built. The id is not
// added to `g_added`, so devices() does not list it.
int Usb30Camera::add_listing_only(uint16_t vendor, uint16_t product, bool super_speed) {
    Usb30CameraConfig c;
    c.vendor = vendor;
    c.product = product;
    c.super_speed = super_speed;
    return add_device(describe(c), std::make_shared<ListingOnly>());
}

// The answer is false in every case, which lets command() write `ok || refuse(error)`: a success
// skips the report, a failure reports and passes false on.
bool Usb30Camera::refuse(const std::string& what) {
    report_violation("USB 3.0 camera: " + what);
    return false;
}

// The first entry for the request decides, and a later one for the same request waits until it is
// used up. After fail_requests(0xE6, 2, 1) the first 0xE6 passes and lowers `skip` to 0, the next
// two fail, and the second of them removes the entry.
bool Usb30Camera::take_failure(uint8_t request) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->request != request) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        if (--it->count <= 0) failures_.erase(it);
        return true;
    }
    return false;
}

// Second half of a two-step read: 0xE4 leaves the command block, and the read request that follows
// runs it on the chip. The block's first four bytes are the command word, high byte first; the
// last four are its length in bits, low byte first. So 08 00 00 00 at the end means 8 bits.
bool Usb30Camera::spi_read(SpiBus::Chip chip, uint8_t request, size_t n, std::vector<uint8_t>& reply) {
    if (!block_fresh_) return refuse("read " + hex(request) + " without a 0xE4 command block before it");
    // Used up before the checks below, so a read that fails also needs a new 0xE4 before the next
    // try.
    block_fresh_ = false;
    const uint32_t word = static_cast<uint32_t>(block_[0]) << 24 | static_cast<uint32_t>(block_[1]) << 16 |
                          static_cast<uint32_t>(block_[2]) << 8 | block_[3];
    const uint32_t bits = get32(block_.data() + 4);
    // Checked while still unsigned: the word holds 32 bits, and a huge count must not reach the
    // cast to int further down.
    if (bits < 1 || bits > 32) return refuse("0xE4 command block with " + std::to_string(bits) + " bits");
    reply.resize(n);
    std::string error;
    if (!spi_.transfer(chip, word, static_cast<int>(bits), reply.data(), n, &error)) return refuse(error);
    // The firmware hands register values over in the host's order: low byte first.
    if (chip != SpiBus::Chip::Flash && n == 2) std::swap(reply[0], reply[1]);
    return true;
}

// The common path of control requests and command frames; the caller holds `m_`. False makes
// control() stall and makes bulk_out() send no reply. The checks run in a fixed order: known
// request, length and direction, value and index, planned failure, and only then the request's
// effect.
bool Usb30Camera::command(const Command& c, std::vector<uint8_t>& reply) {
    // Recorded before any check, so commands() also shows the requests that were refused. The
    // oldest entry makes room once the record is full.
    if (commands_.size() >= kCommandRecord) commands_.pop_front();
    commands_.push_back(c);
    RequestShape shape{};
    if (!shape_of(c.request, &shape)) return refuse("unknown request " + hex(c.request));
    const std::string name = "request " + hex(c.request);
    if (shape.data == RequestShape::None) {
        // The control path always carries one byte; a frame carries none.
        const uint16_t expected = c.framed ? 0 : 1;
        if (c.length != expected) return refuse(name + " takes no data; it came with " + std::to_string(c.length));
    } else {
        if ((shape.data == RequestShape::In) != c.in) return refuse(name + " in the wrong direction");
        if (c.length < shape.min || c.length > shape.max)
            return refuse(name + " with " + std::to_string(c.length) + " data bytes");
    }
    if (!shape.addressed && (c.value != 0 || c.index != 0))
        return refuse(name + " with value " + hex(c.value, 4) + " index " + hex(c.index, 4));
    // Comes after the shape checks, so a malformed request does not use up a planned failure. No
    // violation is reported, because the test asked for this one.
    if (take_failure(c.request)) return false;
    // The sleep happens with `m_` held, so calls from other threads to this camera wait for it as
    // well.
    if (latency_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(latency_us_));

    std::string error;
    const uint8_t* data = c.data.data();
    const size_t n = c.length;
    const bool new_firmware = config_.firmware_major > 2 || (config_.firmware_major == 2 && config_.firmware_minor > 6);
    using Chip = SpiBus::Chip;
    switch (c.request) {
    case 0xB0:
        return spi_.write(data, n, &error) || refuse(error);
    case 0xB1:
        reply.resize(n);
        return spi_.read(reply.data(), n, &error) || refuse(error);
    case 0xB4:
    case 0xB5: {
        // `value` packs two things: 0x5002 means device 0x50 with a register address two bytes
        // wide, and `index` is that address.
        const auto device = static_cast<uint8_t>(c.value >> 8);
        const int width = c.value & 0xFF;
        if (c.request == 0xB4) return i2c_.write_at(device, width, c.index, data, n, &error) || refuse(error);
        reply.resize(n);
        return i2c_.read(device, width, c.index, reply.data(), n, &error) || refuse(error);
    }
    case 0xB6:
        return true;
    case 0xB9:
        return spi_.release(Chip::Flash, &error) || refuse(error);
    case 0xBA:
        return spi_.assert_select(Chip::Flash, &error) || refuse(error);
    case 0xBB:
        return spi_.release(Chip::Fpga, &error) || refuse(error);
    case 0xBC:
        return spi_.assert_select(Chip::Fpga, &error) || refuse(error);
    case 0xBD:
        return spi_.release(Chip::Sensor, &error) || refuse(error);
    case 0xBE:
        return spi_.assert_select(Chip::Sensor, &error) || refuse(error);
    case 0xC0:
        // Low byte first, so firmware 2.7 answers 07 02, which the host reads as 0x0207.
        reply = {config_.firmware_minor, config_.firmware_major};
        return true;
    case 0xC1: {
        ++polls_;
        // The poll is counted before the comparison: with `ready_after` at 2, the first two polls
        // answer 0 and the third answers 1. With 0 the first poll is already ready.
        const bool ready = config_.ready_after != Usb30CameraConfig::kNeverReady && polls_ > config_.ready_after;
        reply = {static_cast<uint8_t>(ready ? 1 : 0)};
        return true;
    }
    case 0xD0:
    case 0xD2: {
        const Stream want = c.request == 0xD0 ? Stream::Images : Stream::Test;
        // Starting the stream that already runs is accepted and changes nothing; going from one
        // stream to the other needs a stop in between.
        if (stream_ != Stream::Off && stream_ != want)
            return refuse(name + " while the other stream runs; stop it first");
        stream_ = want;
        // Stream transfers get Pending while the stream is off, so they have to be looked at again
        // now that it runs.
        kick();
        return true;
    }
    case 0xD1:
    case 0xD3:
        // A stop for a stream that is not running succeeds and leaves the other one alone.
        if (stream_ == (c.request == 0xD1 ? Stream::Images : Stream::Test)) stream_ = Stream::Off;
        return true;
    case 0xE2: {
        // shape_of() lets two to four bytes through, as it does not know the sensor; the exact
        // length depends on the configured format and is settled here.
        const size_t expected = config_.sensor_format == 0 ? 3 : config_.sensor_format == 2 ? 4 : 2;
        if (n != expected)
            return refuse("sensor write of " + std::to_string(n) + " bytes; format " +
                          std::to_string(config_.sensor_format) + " takes " + std::to_string(expected));
        return spi_.transfer_out(Chip::Sensor, data, n, &error) || refuse(error);
    }
    case 0xE3:
        return spi_.transfer_out(Chip::Fpga, data, n, &error) || refuse(error);
    case 0xE4:
        // Only stored: nothing goes out on the SPI bus until a read request takes it up. The shape
        // fixes the length at eight bytes, and a second 0xE4 replaces the first.
        block_.assign(data, data + 8);
        block_fresh_ = true;
        return true;
    case 0xE5:
        return spi_read(Chip::Sensor, c.request, n, reply);
    case 0xE6:
    case 0xE7:
        if (!new_firmware) {
            // The block is used up here too, so that it cannot serve a later 0xE5 by mistake.
            block_fresh_ = false;
            return refuse(name + " sent to firmware " + std::to_string(config_.firmware_major) + "." +
                          std::to_string(config_.firmware_minor) + ", which has no command-word reads");
        }
        return spi_read(c.request == 0xE6 ? Chip::Flash : Chip::Fpga, c.request, n, reply);
    case 0xE9:
        reply.resize(n);
        // Unlike spi_read(), a missing block is no violation here: the link board is then given an
        // empty one. A fresh block is used up by the read.
        link_.read(block_fresh_ ? block_ : std::vector<uint8_t>{}, reply.data(), n);
        block_fresh_ = false;
        return true;
    case 0xEF:
        link_.write(data, n);
        return true;
    case 0xEA:
    case 0xEB:
    case 0xEC:
    case 0xEE:
        // Only 0xEC has an answer, the value set with set_c2_read_value() repeated to the length
        // asked for. The log entry keeps the block as it stands, fresh or not, with the bytes sent
        // for 0xEB and the reply for the others, which is empty for 0xEA and 0xEE.
        if (c.request == 0xEC) reply.assign(n, c2_value_);
        c2_.push_back({c.request, block_, c.request == 0xEB ? c.data : reply});
        return true;
    case 0xFF:
        // Only counted; registers, streams and queued replies stay as they are.
        ++resets_;
        return true;
    }
    // Reached only if shape_of() knows a request that the switch has no case for.
    return refuse("unknown request " + hex(c.request));
}

Answer Usb30Camera::control(const Setup& s, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    std::lock_guard lock(m_);
    // The mask drops the direction bit, so 0x40 (out) and 0xC0 (in) both pass, and anything that
    // is not a vendor request to the device stalls.
    if ((s.request_type & 0x7F) != 0x40) {
        refuse("request type " + hex(s.request_type) + " is not vendor to device");
        return Answer::Stall;
    }
    if (s.length == 0) {
        refuse("request " + hex(s.request) + " without a data stage");
        return Answer::Stall;
    }
    Command c{false, 0, s.request, s.in(), s.value, s.index, s.length, out, {}};
    std::vector<uint8_t> reply;
    if (!command(c, reply)) return Answer::Stall;
    if (s.in()) {
        if (reply.empty()) reply.assign(s.length, 0); // a request without data answers its one byte
        in = std::move(reply);
    }
    return Answer::Ok;
}

// Takes one whole command frame per call and queues the reply for bulk_in(). The fields are
// little-endian: magic at 0, a zero at 4, type at 6, payload length at 8, id at 10, direction at
// 12, request at 14, value at 16, index at 18 and the number of data bytes at 20.
Answer Usb30Camera::bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) {
    std::lock_guard lock(m_);
    if (endpoint != kCommandOut) {
        refuse("bulk OUT data on " + hex(endpoint));
        return Answer::Stall;
    }
    if (!config_.framed) return Answer::Stall; // old firmware: no framed commands
    // A malformed frame is dropped without a reply.
    if (length < kFrameHeader) {
        refuse("command frame of " + std::to_string(length) + " bytes");
        return Answer::Ok;
    }
    // These reads reach up to offset 21, which is why the header length is checked first.
    const uint16_t n = get16(data + 20);
    const uint16_t direction = get16(data + 12);
    const uint16_t request = get16(data + 14);
    // Only the first mismatch is named. The payload length counts the five fields from offset 12
    // to 21 besides the data, hence n + 10: a frame with 3 data bytes must say 13.
    std::string bad;
    if (get32(data) != kMagic)
        bad = "magic " + hex(get32(data), 8);
    else if (get16(data + 4) != 0)
        bad = "reserved field " + hex(get16(data + 4), 4);
    else if (get16(data + 6) != kFrameType)
        bad = "frame type " + hex(get16(data + 6), 4);
    else if (get16(data + 8) != n + 10)
        bad = "payload length " + std::to_string(get16(data + 8)) + " for " + std::to_string(n) + " data bytes";
    else if (length != kFrameHeader + n)
        bad = std::to_string(length) + " bytes for " + std::to_string(n) + " data bytes";
    else if (n > packet_size() - 10)
        bad = std::to_string(n) + " data bytes; the link takes " + std::to_string(packet_size() - 10);
    else if (direction > 1)
        bad = "direction " + std::to_string(direction);
    else if (request > 0xFF)
        bad = "request " + hex(request, 4);
    if (!bad.empty()) {
        refuse("command frame with " + bad);
        return Answer::Ok;
    }
    Command c{true,
              get16(data + 10),
              static_cast<uint8_t>(request),
              direction == 1,
              get16(data + 16),
              get16(data + 18),
              n,
              std::vector<uint8_t>(data + kFrameHeader, data + length),
              std::vector<uint8_t>(data, data + length)};
    std::vector<uint8_t> out;
    // A command that failed gets no reply frame at all; the transfer itself still succeeds, so the
    // host notices only by the answer that does not come.
    if (!command(c, out)) return Answer::Ok;
    // Filled with zeros, so the field at offset 4 needs no write. The length at 8 counts the data
    // alone here, without the 10 a command adds, and the id is the command's own, by which the
    // host can match the two.
    std::vector<uint8_t> reply(kReplyHeader + out.size(), 0);
    put16(reply, 0, static_cast<uint16_t>(kMagic));
    put16(reply, 2, static_cast<uint16_t>(kMagic >> 16));
    put16(reply, 6, kFrameType);
    put16(reply, 8, static_cast<uint16_t>(out.size()));
    put16(reply, 10, c.id);
    std::copy(out.begin(), out.end(), reply.begin() + kReplyHeader);
    // One edit per reply, in the order they were queued. It runs on the finished frame, so it can
    // change header fields or the length as well as data.
    if (!tamper_.empty()) {
        tamper_.front()(reply);
        tamper_.erase(tamper_.begin());
    }
    replies_.push_back(std::move(reply));
    kick();
    return Answer::Ok;
}

// Each transfer on the command endpoint takes one whole reply, oldest first, and waits while there
// is none. Stream data is produced by bulk_in_to(), and this path only wraps it.
Answer Usb30Camera::bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) {
    if (endpoint == kStreamEndpoint) return bulk_in_through_buffer(endpoint, max, in);
    std::lock_guard lock(m_);
    if (endpoint != kCommandIn || replies_.empty()) return Answer::Pending;
    in = std::move(replies_.front());
    replies_.pop_front();
    return Answer::Ok;
}

Answer Usb30Camera::bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length) {
    if (endpoint != kStreamEndpoint) return Model::bulk_in_to(endpoint, data, max, length);
    std::lock_guard lock(m_);
    if (stream_ == Stream::Off) return Answer::Pending;
    // A transfer must be a whole number of packets: with packets of 1024 bytes, 16384 passes and
    // 1000 is refused.
    if (max % packet_size() != 0) {
        refuse("stream transfer of " + std::to_string(max) + " bytes for packets of " + std::to_string(packet_size()));
        return Answer::Error;
    }
    PacketSource& source = stream_ == Stream::Images ? *image_source_ : *test_source_;
    if (!source.ready()) return Answer::Pending;
    // The frame source gets the mode, input line and format as they are now, before each transfer
    // is filled, so that register writes by the host show in the data that follows.
    if (auto* kd = dynamic_cast<KdFrameSource*>(&source)) {
        kd->set_registers({fpga_->registers().peek(kFpgaModeRegister), static_cast<uint8_t>(input_line_ ? 1 : 0),
                           fpga_->registers().peek(kFpgaFormatRegister)});
    }
    *length = source.fill_transfer(data, max, packet_size());
    ++transfers_;
    return Answer::Ok;
}

// Bytes per second, where 0 means unpaced. For the test stream a configured rate of 0 stands for
// the link's own rate, and kInstant is the value that turns pacing off.
uint64_t Usb30Camera::in_pace(uint8_t endpoint) {
    std::lock_guard lock(m_);
    // The test stream leaves at the link's pace, and so do the scene's frames, which cost the camera next to
    // nothing to make; the pattern's images as fast as the host takes them.
    if (endpoint != kStreamEndpoint) return 0;
    const uint64_t link = config_.super_speed ? kSuperSpeedRate : kHighSpeedRate;
    // Only the camera's own frames are paced: a source put in with set_image_source() runs as fast
    // as the host takes it, even when a scene exists.
    if (stream_ == Stream::Images) return scene_ && image_source_ == sensor_frames_ ? link : 0;
    if (stream_ != Stream::Test) return 0;
    const uint64_t rate = config_.test_rate != 0 ? config_.test_rate : link;
    return rate == Usb30CameraConfig::kInstant ? 0 : rate;
}

// Not the same scale as in_pace()'s answer: 0 goes back to the link's rate, and kInstant removes
// the pacing.
void Usb30Camera::set_test_rate(uint64_t bytes_per_second) {
    std::lock_guard lock(m_);
    config_.test_rate = bytes_per_second;
}

// A copy, so the caller can go through it while the camera keeps taking requests.
std::vector<Usb30Camera::Command> Usb30Camera::commands() {
    std::lock_guard lock(m_);
    return {commands_.begin(), commands_.end()};
}

std::vector<Usb30Camera::Command> Usb30Camera::commands(uint8_t request) {
    std::lock_guard lock(m_);
    std::vector<Command> r;
    for (const Command& c : commands_)
        if (c.request == request) r.push_back(c);
    return r;
}

void Usb30Camera::clear_commands() {
    std::lock_guard lock(m_);
    commands_.clear();
}

std::vector<Usb30Camera::C2Request> Usb30Camera::c2_log() {
    std::lock_guard lock(m_);
    return c2_;
}

void Usb30Camera::set_c2_read_value(uint8_t value) {
    std::lock_guard lock(m_);
    c2_value_ = value;
}

// Lets a test do several steps with no request coming in between. The mutex is recursive, so `fn`
// may call the other locking methods of this camera.
void Usb30Camera::with(const std::function<void(Usb30Camera&)>& fn) {
    std::lock_guard lock(m_);
    fn(*this);
}

uint16_t Usb30Camera::fpga_register(uint16_t reg) {
    std::lock_guard lock(m_);
    return fpga_->registers().peek(reg);
}

void Usb30Camera::set_fpga_register(uint16_t reg, uint16_t value) {
    std::lock_guard lock(m_);
    fpga_->registers().poke(reg, value);
}

uint16_t Usb30Camera::sensor_register(uint16_t reg) {
    std::lock_guard lock(m_);
    return sensor_->registers().peek(reg);
}

void Usb30Camera::set_sensor_register(uint16_t reg, uint16_t value) {
    std::lock_guard lock(m_);
    sensor_->registers().poke(reg, value);
}

// Clipped at the end of the memory: on a 2 MiB flash, 32 bytes from 0x1FFFF0 give 16, and an
// address past the end gives none.
std::vector<uint8_t> Usb30Camera::flash_bytes(uint32_t address, size_t n) {
    std::lock_guard lock(m_);
    const std::vector<uint8_t>& mem = flash_->memory();
    if (address >= mem.size()) return {};
    return std::vector<uint8_t>(mem.begin() + address, mem.begin() + std::min(mem.size(), address + n));
}

std::vector<uint8_t> Usb30Camera::eeprom_bytes(size_t offset, size_t n) {
    std::lock_guard lock(m_);
    const std::vector<uint8_t>& mem = eeprom_->memory();
    if (offset >= mem.size()) return {};
    return std::vector<uint8_t>(mem.begin() + static_cast<long>(offset),
                                mem.begin() + static_cast<long>(std::min(mem.size(), offset + n)));
}

// Goes straight into the memory, without an I2C transfer; bytes that would land past the end are
// dropped.
void Usb30Camera::write_eeprom(size_t offset, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(m_);
    std::vector<uint8_t>& mem = eeprom_->memory();
    for (size_t i = 0; i < bytes.size() && offset + i < mem.size(); ++i)
        mem[offset + i] = bytes[i];
}

// The level is kept twice: the field is what the register's write hook and the frame source use,
// and the register is what the host reads. Both must change together, or the next host write would
// bring the old level back.
void Usb30Camera::set_input_line(bool high) {
    std::lock_guard lock(m_);
    input_line_ = high;
    const uint16_t v = fpga_->registers().peek(kInputRegister);
    fpga_->registers().poke(kInputRegister, static_cast<uint16_t>((v & ~kInputBit) | (high ? kInputBit : 0)));
}

// As with the input line, the field has to follow the register, because the write hook rebuilds
// the busy bit from it.
void Usb30Camera::set_trigger_busy(bool busy) {
    std::lock_guard lock(m_);
    trigger_busy_ = busy;
    const uint16_t v = fpga_->registers().peek(kInputRegister);
    fpga_->registers().poke(kInputRegister,
                            static_cast<uint16_t>((v & ~kTriggerBusyBit) | (busy ? kTriggerBusyBit : 0)));
}

// Note the order in the entry: `skip` comes before `count`. Calls add up; they do not replace
// earlier ones.
void Usb30Camera::fail_requests(uint8_t request, int count, int skip) {
    std::lock_guard lock(m_);
    failures_.push_back({request, skip, count});
}

void Usb30Camera::clear_failures() {
    std::lock_guard lock(m_);
    failures_.clear();
}

void Usb30Camera::tamper_next_reply(std::function<void(std::vector<uint8_t>&)> edit) {
    std::lock_guard lock(m_);
    tamper_.push_back(std::move(edit));
}

// The count starts anew: after set_ready_after(3), the next three polls answer not ready and the
// fourth answers ready, however many came before.
void Usb30Camera::set_ready_after(int polls) {
    std::lock_guard lock(m_);
    config_.ready_after = polls;
    polls_ = 0;
}

void Usb30Camera::set_request_latency_us(uint32_t us) {
    std::lock_guard lock(m_);
    latency_us_ = us;
}

int Usb30Camera::ready_polls() {
    std::lock_guard lock(m_);
    return polls_;
}

Usb30Camera::Stream Usb30Camera::stream() {
    std::lock_guard lock(m_);
    return stream_;
}

void Usb30Camera::set_image_source(std::shared_ptr<PacketSource> source) {
    {
        std::lock_guard lock(m_);
        // Null gives back the default: the sensor's frames, or a counter on a camera without a sensor.
        if (!source) source = sensor_frames_;
        image_source_ = source ? std::move(source) : std::make_shared<CounterSource>();
    }
    // The new source may have data where the old one was not ready, so waiting transfers need
    // another look.
    kick();
}

void Usb30Camera::set_test_source(std::shared_ptr<PacketSource> source) {
    {
        std::lock_guard lock(m_);
        // Null brings a fresh counter, which starts over and does not resume the earlier one.
        test_source_ = source ? std::move(source) : std::make_shared<CounterSource>();
    }
    kick();
}

uint64_t Usb30Camera::transfers_sent() {
    std::lock_guard lock(m_);
    return transfers_;
}

int Usb30Camera::resets() {
    std::lock_guard lock(m_);
    return resets_;
}

// `make run` also lists five kd cameras, each showing the scene through its simulated sensor and carrying the
// model byte, variant and hardware number of that sensor: a KD2C (CMV2000; a calibrated clock range with its table
// and a black-level clock model), a KDEV (EV76C560, a two-point profile {40, 60}), a KD3C (CMV300), a KDNO
// (VITA1300), all monochrome, and a colour KD2C. Each has 2 MiB of flash with a formatted, empty "kvf1" of four
// 64 KiB blocks at 0x100000. With TQSIM_STORE naming a folder their flash and EEPROM live in files there (a file
// made before keeps what it holds).
static void default_setup() {
    // Null when the variable is not set; the cameras then keep flash and EEPROM in memory only.
    const char* dir = getenv("TQSIM_STORE");
    struct Camera {
        Usb30CameraConfig config;
        const char* file;
    } cameras[] = {{Usb30CameraConfig::kd2c_sensor(), "KD2C-13340250.flash"},
                   {Usb30CameraConfig::kdev(), "KDEV-13320150.flash"},
                   {Usb30CameraConfig::kd3c(), "KD3C-13390350.flash"},
                   {Usb30CameraConfig::kdno(), "KDNO-13300450.flash"},
                   {Usb30CameraConfig::kd2c_colour(), "KD2C-13340551.flash"}};
    for (Camera& c : cameras) {
        c.config.image = SensorImage::Scene;
        c.config.kvf1_formatted = true;
        if (dir) c.config.store_file = std::string(dir) + "/" + c.file;
        std::string error;
        // A refused store file costs only that one camera: the reason goes to stderr and the loop
        // goes on with the next.
        if (Usb30Camera::add(c.config, nullptr, &error) < 0) fprintf(stderr, "tqsim: %s\n", error.c_str());
    }
}
// Constructed during static initialisation, which hands default_setup over under the name
// "default"; nothing else in this file refers to the function.
static SetupRegistration g_default_usb30("default", default_setup);

} // namespace tqsim
