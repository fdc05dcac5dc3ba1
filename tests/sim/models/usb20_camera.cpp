// The simulated USB 2.0 camera: its vendor requests, program and bitstream loads, and stream.
#include "sim/models/usb20_camera.h"

#include <cstdio>
#include <cstdlib>

#include "tm_images/stand_in_image.h"

namespace tqsim {

namespace {

// Answers vendor requests, takes the controller program and the FPGA bitstream, and fills the bulk
// IN stream. Memory loads with 0xA0 work from the start; the other requests need a running
// program, and streaming also needs a configured FPGA. A blank camera therefore goes through
// program image, re-enumeration, pin sequence with bitstream, register set-up and then
// bulk_in_to(). Register writes act through the callbacks set in define_registers(), which drive
// the FPGA pins, trigger frames or wake the stream. control(), bulk_out() and bulk_in_to() take
// m_, and helpers such as i2c(), program_started() and stream_open() rely on their caller holding
// it.
constexpr uint16_t kCameraVendor = 0x6C3A;
constexpr uint16_t kCameraProduct = 0xA003;
constexpr uint16_t kBlankBcd = 0xA001;

// FPGA registers.
constexpr uint8_t kFpgaRegisters = 17; // 0 to 16
constexpr uint16_t kFpgaId = 0xDEDA;   // register 0 of a configured FPGA
// Stands in for register values as long as the FPGA has no bitstream.
constexpr uint16_t kFloatingBus = 0xFFFF;
constexpr uint8_t kRegDepth = 4, kRegSlot = 7, kRegTrigger = 8;
constexpr uint16_t kTriggerBusy = 0x10;
constexpr uint8_t kRegSoftTrigger = 2, kRegInputs = 16;
constexpr uint16_t kFreeRun = 1, kSoftwareTrigger = 2, kNegativeEdge = 8;
constexpr uint8_t kRegStream = 3, kRegTestData = 9, kRegVersionHigh = 10, kRegVersionLow = 11, kRegPacket = 12,
                  kRegOutput = 14;

constexpr uint16_t kI2CS = 0xE678, kEP2FIFOCFG = 0xE618, kIFCONFIG = 0xE601;
constexpr uint64_t kEepromWriteCycleUs = 5000;
constexpr uint8_t kIOA = 0x80, kOED = 0xB5, kIOD = 0xB0;

// `digits` is a minimum width, so hex(5) gives 0x05 and a larger value is not cut. The longest
// 32-bit result is ten characters, which fits the buffer.
std::string hex(unsigned v, int digits = 2) {
    char s[16];
    snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

bool needs_program(uint16_t bcd) {
    // An even bcdDevice marks a controller without its program: 4 needs one, 5 does not. The blank
    // value is odd and has to be named separately.
    return bcd == kBlankBcd || bcd % 2 == 0;
}

// The pins that open the FPGA for a bitstream: the bcdDevice-5 board routes them differently.
std::vector<PinWrite> pin_sequence(uint16_t bcd) {
    // The tags 'S' and 'C' are the ones the register callbacks in define_registers() pass to
    // pin_write(). A step added here needs its address defined there under the same tag, or the
    // write never reaches the FPGA.
    if (bcd == 5)
        return {{'S', kIOA, 0x00}, {'S', kOED, 0x50}, {'C', kEP2FIFOCFG, 0x11}, {'C', kIFCONFIG, 0xD0},
                {'S', kIOD, 0x10}, {'S', kIOA, 0x08}, {'C', kEP2FIFOCFG, 0x10}, {'C', kIFCONFIG, 0xF3}};
    return {{'S', kIOA, 0x00}, {'C', kIFCONFIG, 0xD3}, {'S', kIOA, 0x08}, {'C', kIFCONFIG, 0xF3}};
}

// Direction of each vendor request the program answers: true for IN.
bool known_request(uint8_t request, bool* in) {
    switch (request) {
    case 0xB1:
    case 0xB9:
    case 0xB4:
    case 0xB6:
    case 0xB8:
    case 0xC1:
        *in = true;
        return true;
    case 0xB0:
    case 0xB3:
    case 0xB5:
    case 0xB7:
    case 0xC0:
        *in = false;
        return true;
    // `in` stays untouched here, so a caller must look at the result before using the direction.
    default:
        return false;
    }
}

// The model a serial word names (the letter 'Y' or another, and the variant digit): KF9J cameras carry an
// MT9J003, all others an MT9P031.
bool carries_mt9j003(uint32_t serial) {
    // The letter is the low byte and the variant sits in bits 16 to 19. 0x00080059 is 'Y' with
    // variant 8 and carries an MT9J003; 0x00090059 is 'Y' with variant 9 and carries an MT9P031.
    const uint32_t variant = (serial >> 16) & 0xF;
    return (serial & 0xFF) == 'Y' ? variant == 8 : variant == 9;
}

} // namespace

Usb20CameraConfig Usb20CameraConfig::ready(uint16_t bcd) {
    Usb20CameraConfig c;
    c.bcd_device = bcd;
    return c;
}

// Whether the controller also lacks its program follows from `bcd` in the constructor: cold(3)
// needs only a bitstream, while cold(4) needs a program first.
Usb20CameraConfig Usb20CameraConfig::cold(uint16_t bcd) {
    Usb20CameraConfig c;
    c.bcd_device = bcd;
    c.fpga_configured = false;
    return c;
}

Usb20CameraConfig Usb20CameraConfig::needs_program(uint16_t bcd) {
    Usb20CameraConfig c = cold(bcd);
    return c;
}

Usb20CameraConfig Usb20CameraConfig::blank() {
    Usb20CameraConfig c = cold(kBlankBcd);
    c.vendor = 0x04B4;
    c.product = 0x8613;
    return c;
}

DeviceDesc Usb20Camera::describe(uint16_t vendor, uint16_t product, uint16_t bcd_device, bool stream_endpoints) {
    DeviceDesc d;
    d.vendor = vendor;
    d.product = product;
    d.bcd_device = bcd_device;
    d.speed = LIBUSB_SPEED_HIGH;
    // Setting 0: two bulk OUT endpoints (the bitstream takes the last) and one bulk IN after them.
    AltSetting bitstream{0, {Endpoint{0x02}, Endpoint{kBitstreamEndpoint}, Endpoint{0x88}}};
    AltSetting stream{3, {Endpoint{kStreamEndpoint}, Endpoint{0x86}}};
    // Without stream endpoints, setting 3 keeps its number but offers one interrupt endpoint
    // instead. Setting 4 still has the stream endpoint.
    if (!stream_endpoints) stream.endpoints = {Endpoint{0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64, 1}};
    AltSetting stream_small{4, {Endpoint{kStreamEndpoint}}};
    d.alt_settings = {bitstream, stream, stream_small};
    return d;
}

SceneSensor Usb20CameraConfig::kf9p_scene() {
    SceneSensor s;
    // GBRG from the array's first row: the frames start one line into the window (the kf merge never takes
    // the first line it is sent), so they read RGGB, as the KF9P reports.
    s.cfa = 6;
    s.black = 168; // the MT9P031's black target (register 0x49)
    s.response[0] = 1 / 1.38;
    s.response[2] = 1 / 1.62;
    s.sensitivity = 0.6;
    return s;
}

namespace {

// The scene through the camera's sensor: its active area, and no filters behind a monochrome model byte. The kf
// cameras read their sensor's columns from column 0 and their rows from the first active row the timing text gives
// (MT9P031 54, MT9J003 8), and place the image's first pixel there: the active area starts at column 0.
SceneSensor scene_sensor(const Usb20CameraConfig& config) {
    // Works on a copy: the size, the origin and, for a monochrome model, the filter layout replace
    // whatever the configured scene held, and its other fields pass through.
    SceneSensor s = config.scene;
    const bool kf9j = carries_mt9j003(config.serial);
    s.width = kf9j ? 3840 : 2592;
    s.height = kf9j ? 2748 : 1944;
    s.origin_x = 0;
    s.origin_y = kf9j ? 8 : 54;
    if ((config.serial & 0xFF) != 'Y') s.cfa = 0; // 'X' (0x58) is the monochrome KF9P and KF9J
    return s;
}

} // namespace

Usb20Camera::Usb20Camera(const Usb20CameraConfig& config)
    : config_(config), runs_program_(!needs_program(config.bcd_device)),
      reenumerate_delay_ms_(config.reenumerate_delay_ms), source_(std::make_shared<CounterSource>()) {
    fpga_.set_sequence(pin_sequence(config.bcd_device));
    // A configured FPGA requires a running program, so a camera whose bcdDevice still needs one
    // starts with neither, whatever the config says.
    fpga_.set_configured(runs_program_ && config.fpga_configured);
    fpga_.set_refuse(config.refuse_bitstream);
    define_registers();

    eeprom_ = std::make_shared<I2cEeprom>(config.large_eeprom ? I2cEeprom::Kind::Large : I2cEeprom::Kind::Small);
    std::vector<uint8_t>& mem = eeprom_->memory();
    // The added i >> 8 makes the 256-byte pages differ. 7 * 256 is a multiple of 256, so without
    // it each page would repeat the first; with it byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < mem.size(); ++i)
        mem[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // Written after the fill, which would otherwise overwrite it. The serial takes bytes 8 to 11.
    standin::put32(mem.data() + 8, config.serial);
    eeprom_->attach_to(bus_);
    eeprom_->set_write_cycle_us(kEepromWriteCycleUs);
    if (carries_mt9j003(config.serial))
        sensor_ = std::make_shared<Mt9j003>();
    else
        sensor_ = std::make_shared<Mt9p031>();
    // sensor_address() looks at the type of sensor_, so the sensor has to be created before this.
    bus_.attach(sensor_address(), sensor_);
    if (config.image == SensorImage::Scene) scene_ = std::make_shared<SceneRenderer>(scene_sensor(config));
    stand_ins_[kTemperatureChip] = std::make_shared<I2cRegisters>(1, 1);
    for (auto& [address, device] : stand_ins_)
        bus_.attach(address, device);
}

void Usb20Camera::define_registers() {
    auto wake = [](uint16_t) { kick(); };
    // Gives all registers a plain zero first; the calls below define some of them again with their
    // own start values and callbacks. program_started() runs this function again to put the
    // registers back to their start values.
    for (uint8_t r = 0; r < kFpgaRegisters; ++r)
        fpga_regs_.define(r, 0);
    fpga_regs_.define(0, 0, {}, [this](uint16_t) { return fpga_.configured() ? kFpgaId : kFloatingBus; });
    // Register 8 reads as written, with the busy bit while a test holds it.
    fpga_regs_.define(kRegTrigger, 0, {}, [this](uint16_t v) {
        // Each busy read uses up one count: after hold_busy(2), two reads carry 0x10 and the third
        // returns the plain value.
        if (busy_reads_ == 0) return v;
        --busy_reads_;
        return static_cast<uint16_t>(v | kTriggerBusy);
    });
    // A pulse on register 2 takes one frame while register 8 asks for software triggers.
    fpga_regs_.define(kRegSoftTrigger, 0, [this](uint16_t v) {
        if (v == 1 && fpga_regs_.peek(kRegTrigger) == kSoftwareTrigger) trigger_frame();
    });
    // Registers 3 and 14 start at 1, which keeps the image stream closed until the host clears
    // both. The wake callback gets waiting transfers looked at again after a change.
    fpga_regs_.define(kRegStream, 1, wake);
    fpga_regs_.define(kRegOutput, 1, wake);
    fpga_regs_.define(kRegTestData, 0, wake);
    fpga_regs_.define(kRegPacket, 512, wake);
    fpga_regs_.define(kRegVersionHigh, config_.fpga_version[0]);
    fpga_regs_.define(kRegVersionLow, config_.fpga_version[1]);

    control_regs_.define(kI2CS, config_.large_eeprom ? 0x10 : 0x08);
    // Each callback captures its own address by value, because the loop variable is gone by the
    // time a write arrives.
    for (uint16_t a : {kEP2FIFOCFG, kIFCONFIG})
        control_regs_.define(a, 0, [this, a](uint8_t v) { fpga_.pin_write({'C', a, v}); });
    for (uint8_t a : {kIOA, kOED, kIOD})
        sfrs_.define(a, 0, [this, a](uint8_t v) { fpga_.pin_write({'S', a, v}); });
}

int Usb20Camera::add(const Usb20CameraConfig& config, std::shared_ptr<Usb20Camera>* out, std::string* error) {
    auto camera = std::make_shared<Usb20Camera>(config);
    std::string why;
    // The store file is opened before the device is added, so a failure returns -1 with no camera
    // left on the bus.
    if (!config.store_file.empty() && !camera->eeprom_->keep_in_file(config.store_file, &why)) {
        if (error) *error = why;
        if (out) out->reset();
        return -1;
    }
    if (out) *out = camera;
    const int id =
        add_device(describe(config.vendor, config.product, config.bcd_device, config.stream_endpoints), camera);
    // The device can already receive requests at this point, so the id is stored under the lock.
    // Until it is set, program_started() skips the re-enumeration.
    std::lock_guard lock(camera->m_);
    camera->id_ = id;
    return id;
}

// For requests the host should not have made: records a violation and stalls. Failures a test asks
// for, such as temperature reads, stall without passing through here.
Answer Usb20Camera::refuse(const std::string& what) {
    report_violation("USB 2.0 camera: " + what);
    return Answer::Stall;
}

Answer Usb20Camera::program_started() {
    standin::ImageHeader h{};
    const std::vector<uint8_t>& mem = ram_.memory();
    // A bad image is reported but the request still succeeds, since the memory write itself went
    // through. runs_program_ keeps its value.
    if (!standin::check_image(mem.data(), mem.size(), standin::kProgram, &h)) {
        report_violation("USB 2.0 camera: controller started without a valid program image");
        return Answer::Ok;
    }
    // The image must carry the camera's own ids and a bcdDevice that needs no program. An image
    // with bcdDevice 4 would come back still asking for a program, so it is turned down, while 3
    // is accepted.
    if (h.vendor != kCameraVendor || h.product != kCameraProduct || needs_program(h.bcd_device)) {
        report_violation("USB 2.0 camera: program image with the identity " + hex(h.vendor, 4) + ":" +
                         hex(h.product, 4) + " bcdDevice " + hex(h.bcd_device, 4));
        return Answer::Ok;
    }
    ++programs_;
    runs_program_ = true;
    config_.vendor = h.vendor;
    config_.product = h.product;
    config_.bcd_device = h.bcd_device;
    // A new program starts with an empty FPGA, so the host has to send the bitstream again. The
    // pin sequence follows the new bcdDevice, which may name the differently routed board.
    fpga_.set_configured(false);
    fpga_.set_sequence(pin_sequence(h.bcd_device));
    define_registers();
    // The program disconnects the controller and connects it again under the image's identity.
    if (id_)
        reenumerate(id_, reenumerate_delay_ms_, describe(h.vendor, h.product, h.bcd_device, config_.stream_endpoints));
    return Answer::Ok;
}

Answer Usb20Camera::i2c(const Setup& s, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    if (s.value > 0x7F) return refuse("I2C request to device " + hex(s.value, 4) + ": not a 7-bit address");
    const auto device = static_cast<uint8_t>(s.value);
    std::string error;
    if (s.request == 0xB0) {
        if (!bus_.write(device, out.data(), out.size(), &error)) return refuse(error);
        return Answer::Ok;
    }
    int width = 1;
    uint16_t address = s.index;
    if (s.request == 0xB9) {
        // The program sends the index bytes as they come: high byte of the address first.
        width = 2;
        // Register 0x3012 arrives as index 0x1230, and swapping the bytes restores it.
        address = static_cast<uint16_t>((s.index & 0xFF) << 8 | s.index >> 8);
    } else if (s.index > 0xFF) {
        return refuse("I2C read 0xB1 with the 16-bit register address " + hex(s.index, 4));
    }
    // Only reads get this far, so writes to the chip do not use up the failures a test has set.
    if (device == kTemperatureChip && temperature_failures_ > 0) {
        --temperature_failures_;
        return Answer::Stall; // the chip did not acknowledge: the program stalls the request
    }
    in.resize(s.length);
    if (!bus_.read(device, width, address, in.data(), in.size(), &error)) {
        // The buffer was already sized for the read; emptying it keeps a stalled request from
        // returning filler bytes.
        in.clear();
        return refuse(error);
    }
    return Answer::Ok;
}

Answer Usb20Camera::control(const Setup& s, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    std::lock_guard lock(m_);
    // Masking the direction bit lets both 0x40 and 0xC0 pass.
    if ((s.request_type & 0x7F) != 0x40) return refuse("request type " + hex(s.request_type) + " not vendor/device");
    // Handled ahead of the runs_program_ check, because this request is how a controller without a
    // program gets one.
    if (s.request == 0xA0) {
        if (s.in()) return refuse("0xA0 read of controller memory");
        std::string error;
        switch (ram_.write(s.value, out.data(), out.size(), &error)) {
        case ControllerRam::Write::Refused:
            return refuse(error);
        case ControllerRam::Write::Released:
            return program_started();
        case ControllerRam::Write::Done:
            return Answer::Ok;
        }
    }
    if (!runs_program_) return refuse("request " + hex(s.request) + " to a controller that has no program yet");
    bool in_request = false;
    if (!known_request(s.request, &in_request)) return refuse("unknown vendor request " + hex(s.request));
    // Checked once for all requests, so the cases below can take the direction as given and test
    // only lengths and values.
    if (in_request != s.in()) return refuse("request " + hex(s.request) + " in the wrong direction");

    switch (s.request) {
    case 0xB0:
    case 0xB1:
    case 0xB9:
        return i2c(s, out, in);
    case 0xB3: {
        if (s.length != 0) return refuse("FPGA register write with a data stage");
        if (!fpga_.configured()) return refuse("FPGA register write before the FPGA is configured");
        // Register 0 holds the FPGA id and accepts no writes. The test against 0xFF keeps a value
        // such as 0x103 from landing in register 3 through the cast.
        if (s.value == 0 || !fpga_regs_.defined(static_cast<uint8_t>(s.value)) || s.value > 0xFF)
            return refuse("FPGA register write to register " + std::to_string(s.value));
        fpga_regs_.write(static_cast<uint8_t>(s.value), s.index);
        return Answer::Ok;
    }
    case 0xB4: {
        uint16_t v = 0;
        if (s.length != 2) return refuse("FPGA register read of " + std::to_string(s.length) + " bytes");
        if (s.value > 0xFF || !fpga_regs_.read(static_cast<uint8_t>(s.value), &v))
            return refuse("FPGA register read of register " + std::to_string(s.value));
        // Unlike a write, a read before configuration is answered, with 0xFFFF for each defined
        // register. An undefined register is refused either way.
        if (!fpga_.configured()) v = kFloatingBus;
        in = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        return Answer::Ok;
    }
    case 0xB5:
    case 0xB7: {
        const bool sfr = s.request == 0xB7;
        if (s.length != 0 || s.index > 0xFF) return refuse("register write " + hex(s.request) + " malformed");
        const bool ok = sfr ? sfrs_.write(static_cast<uint8_t>(s.value), static_cast<uint8_t>(s.index))
                            : control_regs_.write(s.value, static_cast<uint8_t>(s.index));
        if (!ok || (sfr && s.value > 0xFF)) return refuse("write to unmodelled register " + hex(s.value, 4));
        return Answer::Ok;
    }
    case 0xB6:
    case 0xB8: {
        const bool sfr = s.request == 0xB8;
        uint8_t v = 0;
        if (s.length != 1)
            return refuse("register read " + hex(s.request) + " of " + std::to_string(s.length) + " bytes");
        // For an SFR the range test runs first, so 0x180 is refused and not read as 0x80. Control
        // registers use the full 16-bit address.
        const bool ok =
            sfr ? s.value <= 0xFF && sfrs_.read(static_cast<uint8_t>(s.value), &v) : control_regs_.read(s.value, &v);
        if (!ok) return refuse("read of unmodelled register " + hex(s.value, 4));
        in = {v};
        return Answer::Ok;
    }
    case 0xC0:
        if (out.size() != 4) return refuse("master id write of " + std::to_string(out.size()) + " bytes");
        master_ids_[static_cast<uint8_t>(s.value)] = standin::get32(out.data());
        return Answer::Ok;
    case 0xC1:
        if (s.length != 4) return refuse("master id read of " + std::to_string(s.length) + " bytes");
        in.resize(4);
        standin::put32(in.data(), master_ids_[static_cast<uint8_t>(s.value)]);
        return Answer::Ok;
    }
    // known_request() and this switch list the same codes. A request added only to known_request()
    // ends up here.
    return refuse("unknown vendor request " + hex(s.request));
}

Answer Usb20Camera::bulk_out(uint8_t endpoint, const uint8_t* data, size_t length) {
    std::lock_guard lock(m_);
    // Data for another endpoint is reported and dropped, yet the transfer completes, so the host
    // sees no error.
    if (endpoint != kBitstreamEndpoint) {
        report_violation("USB 2.0 camera: bulk OUT data on " + hex(endpoint) + "; the bitstream goes to " +
                         hex(kBitstreamEndpoint));
        return Answer::Ok;
    }
    std::string error;
    if (fpga_.data(data, length, &error) == FpgaConfig::Data::Refused) report_violation("USB 2.0 camera: " + error);
    return Answer::Ok;
}

bool Usb20Camera::stream_open() {
    if (!runs_program_ || !fpga_.configured()) return false;
    // Images need registers 3 and 14 both at 0. The test stream needs only register 9 at 1,
    // whatever those two hold.
    const bool images = fpga_regs_.peek(kRegStream) == 0 && fpga_regs_.peek(kRegOutput) == 0;
    return images || fpga_regs_.peek(kRegTestData) == 1;
}

Answer Usb20Camera::bulk_in(uint8_t endpoint, size_t max, std::vector<uint8_t>& in) {
    return bulk_in_through_buffer(endpoint, max, in);
}

Answer Usb20Camera::bulk_in_to(uint8_t endpoint, uint8_t* data, size_t max, size_t* length) {
    std::lock_guard lock(m_);
    if (endpoint != kStreamEndpoint || !stream_open()) return Answer::Pending;
    const size_t packet = fpga_regs_.peek(kRegPacket);
    // Zero is tested first because the remainder would divide by it. With 512-byte packets a
    // transfer of 16384 bytes passes as 32 packets, while one of 1000 bytes is an error.
    if (packet == 0 || max % packet != 0) {
        report_violation("USB 2.0 camera: IN transfer of " + std::to_string(max) + " bytes for packets of " +
                         std::to_string(packet));
        return Answer::Error;
    }
    if (auto* image = dynamic_cast<KfImageSource*>(source_.get())) {
        // The image stream runs only while the sensor does, with the settings of its FPGA and sensor; the
        // test stream whenever register 9 asks for it.
        const KfStreamState state = stream_state();
        // A pending answer sends nothing and leaves the transfer waiting, as a camera does while
        // its sensor stands still.
        if (!state.test && !state.window.runs) return Answer::Pending;
        // The state goes in before ready() is asked, so the answer reflects the registers as they
        // are for this transfer.
        image->set_state(state);
        if (!image->ready()) return Answer::Pending;
        *length = image->fill_transfer(data, max, packet);
        packets_ += max / packet;
        return Answer::Ok;
    }
    // The check above made `max` a multiple of `packet`, so the last fill ends exactly at the end
    // of the buffer.
    for (size_t at = 0; at < max; at += packet)
        source_->fill(data + at, packet);
    *length = max;
    packets_ += max / packet;
    return Answer::Ok;
}

KfStreamState Usb20Camera::stream_state() {
    KfStreamState s;
    s.window = sensor_->window();
    const uint16_t depth = fpga_regs_.peek(kRegDepth);
    // Depth 0 means 8 bits, 1 means 10, and any other value 12.
    s.bits = depth == 0 ? 8 : depth == 1 ? 10 : 12;
    s.slot = static_cast<uint8_t>(fpga_regs_.peek(kRegSlot));
    s.test = fpga_regs_.peek(kRegTestData) == 1;
    // Everything except free run counts as triggered, including mode 0, which waits for a rising
    // input edge.
    s.triggered = fpga_regs_.peek(kRegTrigger) != kFreeRun;
    // Exposure and gain as programmed: the MT9P031's shutter width pair and global gain, the MT9J003's
    // coarse integration time and global gain.
    if (sensor_address() == Mt9p031::kAddress) {
        // The high half comes from register 0x08: with 1 there and 0x0200 in 0x09 the shutter is
        // 0x10200.
        s.shutter = (uint32_t{sensor_->get(0x08)} << 16) | sensor_->get(0x09);
        s.gain = sensor_->get(0x35);
    } else {
        s.shutter = sensor_->get(0x3012);
        s.gain = sensor_->get(0x305E);
    }
    s.exposure_us = sensor_->exposure_us();
    s.gain_factor = sensor_->gain_factor();
    return s;
}

void Usb20Camera::alt_setting_changed(uint8_t) {}

uint64_t Usb20Camera::in_pace(uint8_t endpoint) {
    std::lock_guard lock(m_);
    // The configured rate applies only to the stream endpoint and only while register 9 is 1; in
    // other cases the result is 0.
    return endpoint == kStreamEndpoint && fpga_regs_.peek(kRegTestData) == 1 ? config_.test_stream_rate : 0;
}

bool Usb20Camera::runs_program() {
    std::lock_guard lock(m_);
    return runs_program_;
}

bool Usb20Camera::fpga_configured() {
    std::lock_guard lock(m_);
    return fpga_.configured();
}

uint16_t Usb20Camera::fpga_register(uint8_t reg) {
    std::lock_guard lock(m_);
    return fpga_regs_.peek(reg);
}

void Usb20Camera::set_fpga_register(uint8_t reg, uint16_t value) {
    {
        // The inner block releases the lock before kick(), so a transfer it wakes need not wait
        // for this call.
        std::lock_guard lock(m_);
        fpga_regs_.poke(reg, value);
    }
    kick();
}

uint8_t Usb20Camera::sfr(uint8_t address) {
    std::lock_guard lock(m_);
    return sfrs_.peek(address);
}

uint8_t Usb20Camera::control_register(uint16_t address) {
    std::lock_guard lock(m_);
    return control_regs_.peek(address);
}

std::vector<uint8_t> Usb20Camera::eeprom() {
    std::lock_guard lock(m_);
    return eeprom_->memory();
}

void Usb20Camera::write_eeprom(size_t offset, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(m_);
    std::vector<uint8_t>& mem = eeprom_->memory();
    // Bytes that would run past the end of the EEPROM are dropped and the memory keeps its size.
    for (size_t i = 0; i < bytes.size() && offset + i < mem.size(); ++i)
        mem[offset + i] = bytes[i];
}

uint16_t Usb20Camera::i2c_register(uint8_t device, uint16_t reg) {
    std::lock_guard lock(m_);
    if (device == sensor_address()) return sensor_->get(reg);
    auto it = stand_ins_.find(device);
    return it == stand_ins_.end() ? 0 : it->second->get(reg);
}

void Usb20Camera::set_i2c_register(uint8_t device, uint16_t reg, uint16_t value) {
    std::lock_guard lock(m_);
    if (device == sensor_address()) sensor_->set(reg, value);
    if (auto it = stand_ins_.find(device); it != stand_ins_.end()) it->second->set(reg, value);
}

uint8_t Usb20Camera::sensor_address() {
    // Takes no lock, since callers such as stream_state() and i2c_register() already run under m_.
    // The sensor is chosen in the constructor and not replaced later.
    return dynamic_cast<Mt9j003*>(sensor_.get()) ? Mt9j003::kAddress : Mt9p031::kAddress;
}

SensorWindow Usb20Camera::sensor_window() {
    std::lock_guard lock(m_);
    return sensor_->window();
}

int Usb20Camera::sensor_writes(uint16_t reg) {
    std::lock_guard lock(m_);
    auto it = sensor_->write_counts().find(reg);
    // A register without an entry has not been written, which counts as 0.
    return it == sensor_->write_counts().end() ? 0 : it->second;
}

int Usb20Camera::program_loads() {
    std::lock_guard lock(m_);
    return programs_;
}

int Usb20Camera::bitstream_loads() {
    std::lock_guard lock(m_);
    return fpga_.loads();
}

std::vector<uint8_t> Usb20Camera::bitstream_received() {
    std::lock_guard lock(m_);
    return fpga_.received();
}

uint64_t Usb20Camera::packets_sent() {
    std::lock_guard lock(m_);
    return packets_;
}

void Usb20Camera::set_source(std::shared_ptr<PacketSource> source) {
    {
        std::lock_guard lock(m_);
        // A null source brings back the counter pattern, so source_ is never empty and
        // bulk_in_to() can use it unchecked.
        source_ = source ? std::move(source) : std::make_shared<CounterSource>();
        // scene_ exists only when the config asked for a scene; without one, an image source keeps
        // its own content.
        if (auto* image = dynamic_cast<KfImageSource*>(source_.get()); image && scene_) image->set_scene(scene_);
    }
    kick();
}

void Usb20Camera::trigger_frame() {
    // Only an image source acts on the trigger, but triggers_ goes up with any source. The callers
    // already hold m_.
    if (auto* image = dynamic_cast<KfImageSource*>(source_.get())) image->trigger();
    ++triggers_;
    kick();
}

void Usb20Camera::set_input_line(bool high) {
    std::lock_guard lock(m_);
    // The old level is read before the poke, so an edge can be told from a repeat: in mode 0,
    // setting the line high twice takes one frame. Only bit 0 changes, and the other inputs keep
    // their state.
    const bool was = (fpga_regs_.peek(kRegInputs) & 1) != 0;
    fpga_regs_.poke(kRegInputs, static_cast<uint16_t>((fpga_regs_.peek(kRegInputs) & ~1u) | (high ? 1u : 0u)));
    // Register 8 = 0 takes a frame at a rising edge of input 1, 8 at a falling one.
    const uint16_t mode = fpga_regs_.peek(kRegTrigger);
    if ((mode == 0 && !was && high) || (mode == kNegativeEdge && was && !high)) trigger_frame();
}

int Usb20Camera::triggers() {
    std::lock_guard lock(m_);
    return triggers_;
}

void Usb20Camera::hold_busy(int reads) {
    std::lock_guard lock(m_);
    // Replaces any count still left over; it does not add to it.
    busy_reads_ = reads;
}

void Usb20Camera::set_refuse_bitstream(bool on) {
    std::lock_guard lock(m_);
    fpga_.set_refuse(on);
}

void Usb20Camera::fail_temperature_reads(int count) {
    std::lock_guard lock(m_);
    temperature_failures_ = count;
}

void Usb20Camera::set_test_stream_rate(uint64_t bytes_per_second) {
    {
        std::lock_guard lock(m_);
        config_.test_stream_rate = bytes_per_second;
    }
    kick();
}

void Usb20Camera::set_reenumerate_delay(uint32_t ms) {
    std::lock_guard lock(m_);
    // Used at the next program start; a re-enumeration already under way keeps the delay it was
    // given.
    reenumerate_delay_ms_ = ms;
}

// `make run` lists a ready colour KF9P showing the scene; with TQSIM_STORE naming a folder its EEPROM lives in a
// file there.
static void default_setup() {
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    config.image = SensorImage::Scene;
    if (const char* dir = getenv("TQSIM_STORE")) config.store_file = std::string(dir) + "/KF9P-13370059.eeprom";
    std::string error;
    std::shared_ptr<Usb20Camera> camera;
    // Fails when the store file cannot be used. The message goes to stderr and the run goes on
    // without this camera.
    if (Usb20Camera::add(config, &camera, &error) < 0) {
        fprintf(stderr, "tqsim: %s\n", error.c_str());
        return;
    }
    // A new camera starts with the counter source, so the image source is set here, and
    // set_source() hands it the configured scene.
    camera->set_source(std::make_shared<KfImageSource>()); // it streams images
}
// Constructed during static initialisation, which registers the set-up under its name before
// main() runs.
static SetupRegistration g_default_usb20("default", default_setup);

} // namespace tqsim
