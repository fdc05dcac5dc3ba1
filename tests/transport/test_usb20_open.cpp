// Opening USB 2.0 cameras against the simulator: which timing text, the controller program and
// FPGA bitstream loads, re-enumeration on the library's clock, enumeration of blank and ready
// cameras, the Resources override and the packet-size key.
#include <tuple>

#include "support/capture_stderr.h"
#include "usb20_fixture.h"

namespace usb20test {
namespace {

using Pin = std::tuple<char, uint16_t, uint8_t>;

// Each entry is the kind of register, its address and the value written. 'S' stands for a special
// function register and 'C' for a controller register. The lists are compared whole, so the order
// and the number of writes count too.
const std::vector<Pin> kPinsVariant0 = {{'S', 0x80, 0x00}, {'C', 0xE601, 0xD3}, {'S', 0x80, 0x08}, {'C', 0xE601, 0xF3}};
// Used for the cameras that end up with bcdDevice 5; those with 3 and 7 take the other list.
const std::vector<Pin> kPinsVariant1 = {{'S', 0x80, 0x00}, {'S', 0xB5, 0x50}, {'C', 0xE618, 0x11}, {'C', 0xE601, 0xD0},
                                        {'S', 0xB0, 0x10}, {'S', 0x80, 0x08}, {'C', 0xE618, 0x10}, {'C', 0xE601, 0xF3}};

// The controller pin writes of a device, in order.
std::vector<Pin> pin_writes(int device) {
    // Keeps only the two write requests, so register reads and other vendor requests in between do
    // not disturb the comparison.
    std::vector<Pin> pins;
    for (const WireEntry& e : vendor_requests(device)) {
        // These requests carry the register address in the value field and the byte to write in
        // the index field.
        const SetupOf s(e);
        if (s.request == 0xB7 || s.request == 0xB5)
            pins.emplace_back(s.request == 0xB7 ? 'S' : 'C', s.value, static_cast<uint8_t>(s.index));
    }
    return pins;
}

int bitstream_chunks(int device) {
    // Counts whole chunks that went through: a transfer of another length, with an error status or
    // on another endpoint adds nothing.
    int n = 0;
    for (const WireEntry& e : tqsim::wire_log(Wire::Bulk, device))
        n += e.endpoint == Usb20Camera::kBitstreamEndpoint && e.length == 8192 && e.status == 0;
    return n;
}

using usbtest::usb_machinery_idle;

// One camera and what opening it should do. A case with a resource number takes two opens: the
// first loads the program and fails, and the fields on opening and on the bitstream describe the
// second.
struct OpenCase {
    const char* what;
    Usb20CameraConfig config;
    int resource;       // text whose program the camera got (0: no program load)
    uint16_t bcd_after; // bcdDevice the camera comes back with
    bool opens;         // the open (after a program load: the next one) succeeds
    bool bitstream;     // ... and loads a bitstream
    // Null where no pin write at all is expected.
    const std::vector<Pin>* pins;
};

// Takes the configuration by value, so a ready-made one can be varied inside the table.
Usb20CameraConfig with_delay(Usb20CameraConfig c, uint32_t ms) {
    c.reenumerate_delay_ms = ms;
    return c;
}

// The bitstream still goes out to such a camera, which is why its case expects a bitstream load
// and a failed open together.
Usb20CameraConfig refusing(Usb20CameraConfig c) {
    c.refuse_bitstream = true;
    return c;
}

// Take bcdDevice 4: the first open loads the program of text 103, the camera comes back as 5, and
// the second open loads the bitstream of the same text with the second pin list. The blank
// camera's delay of 3000 ms is longer than the 2000 ms minimum, so it tests the wait for a late
// camera. bcdDevice 8 has no text and fails at once.
const OpenCase kOpenCases[] = {
    {"blank controller", with_delay(Usb20CameraConfig::blank(), 3000), 103, 5, true, true, &kPinsVariant1},
    {"bcdDevice 2", Usb20CameraConfig::needs_program(2), 101, 3, true, true, &kPinsVariant0},
    {"bcdDevice 4", Usb20CameraConfig::needs_program(4), 103, 5, true, true, &kPinsVariant1},
    {"bcdDevice 6", Usb20CameraConfig::needs_program(6), 128, 7, true, true, &kPinsVariant0},
    {"bcdDevice 3, cold FPGA", Usb20CameraConfig::cold(3), 0, 3, true, true, &kPinsVariant0},
    {"bcdDevice 5, cold FPGA", Usb20CameraConfig::cold(5), 0, 5, true, true, &kPinsVariant1},
    {"bcdDevice 7, cold FPGA", Usb20CameraConfig::cold(7), 0, 7, true, true, &kPinsVariant0},
    {"bcdDevice 3, configured FPGA", Usb20CameraConfig::ready(3), 0, 3, true, false, nullptr},
    {"bcdDevice 8", Usb20CameraConfig::ready(8), 0, 8, false, false, nullptr},
    {"refused bitstream", refusing(Usb20CameraConfig::cold(3)), 0, 3, false, true, &kPinsVariant0},
};

class Usb20Open : public Usb20Test, public ::testing::WithParamInterface<OpenCase> {};

// First comes the program load, for the cases that have one, then the open that should give a
// context. Both phases check the wire log, so it is cleared between them.
TEST_P(Usb20Open, LoadsWhatTheCameraNeeds) {
    const OpenCase& c = GetParam();
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(c.config, &camera);

    if (c.resource) {
        const std::vector<uint8_t> program = section_image(embedded_text(c.resource), "//CYPRESS");
        // An empty program would make the count and the comparisons below meaningless, so the test
        // stops here.
        ASSERT_FALSE(program.empty());
        // Read before the open, because the wait for the camera to return happens inside it.
        const uint64_t start = virtual_ms();
        EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport()) << "the open that loads the program fails";
        EXPECT_TRUE(usb_machinery_idle());

        // CPUCS 1, the program in 64-byte requests, CPUCS 0, and nothing else.
        const std::vector<WireEntry> wire = vendor_requests(dev);
        // Rounds up, so a shorter last piece still counts as a request: 100 bytes need two.
        const size_t writes = (program.size() + 63) / 64;
        ASSERT_EQ(wire.size(), writes + 2);
        for (size_t i = 0; i < wire.size(); ++i) {
            const SetupOf s(wire[i]);
            EXPECT_EQ(s.request, 0xA0) << i;
            if (i == 0 || i == wire.size() - 1) {
                EXPECT_EQ(s.value, 0xE600) << i;
                EXPECT_EQ(wire[i].head[0], i == 0 ? 1 : 0) << "CPUCS";
            } else {
                // Entry 0 is the CPUCS write, so entry 1 goes to address 0, entry 2 to 64 and so
                // on.
                EXPECT_EQ(s.value, (i - 1) * 64) << i;
                EXPECT_EQ(s.length, 64) << i;
                // The last piece can hold fewer than 16 program bytes, and the minimum keeps the
                // comparison inside the program.
                EXPECT_EQ(0, memcmp(wire[i].head, program.data() + (i - 1) * 64,
                                    std::min<size_t>(16, program.size() - (i - 1) * 64)))
                    << "the program of resource " << c.resource;
            }
        }
        // The open returns once the camera is back; its count settles on the library's clock.
        EXPECT_TRUE(tqsim::plugged(dev));
        // The wait lasts at least 2000 ms, or as long as the camera stays away if that is more:
        // 3000 ms for the blank one. The upper bound of 100 ms more catches a wait that runs on
        // after the camera is back.
        const uint64_t settled = std::max<uint64_t>(2000, c.config.reenumerate_delay_ms);
        EXPECT_GE(virtual_ms() - start, settled);
        EXPECT_LT(virtual_ms() - start, settled + 100);
        EXPECT_EQ(camera->program_loads(), 1);
        const tqsim::DeviceDesc* d = tqsim::description(dev);
        EXPECT_EQ(d->vendor, 0x6C3A);
        EXPECT_EQ(d->product, 0xA003);
        EXPECT_EQ(d->bcd_device, c.bcd_after);
        // Without this the requests of the program load would be counted as part of the next open.
        tqsim::clear_wire_log();
    }

    // The second open for a camera that was just loaded, the first one for the others.
    void* ctx = OpenDeviceUSB20(tqsim::usb_id(dev));
    EXPECT_EQ(ctx != no_transport(), c.opens);
    EXPECT_EQ(bitstream_chunks(dev) > 0, c.bitstream);
    if (c.pins) {
        EXPECT_EQ(pin_writes(dev), *c.pins);
        // The text follows the bcdDevice the camera has now: 101 for 3, 103 for 5 and 128 for 7.
        // The refused case passes through here too, as its camera received the bytes although it
        // did not configure itself.
        const std::vector<uint8_t> bitstream = section_image(embedded_text(c.bcd_after == 3   ? 101
                                                                           : c.bcd_after == 5 ? 103
                                                                                              : 128),
                                                             "//FPGA");
        // What arrived may be longer than the bitstream because of the filler, so only its start
        // is compared.
        const std::vector<uint8_t> got = camera->bitstream_received();
        ASSERT_GE(got.size(), bitstream.size());
        EXPECT_TRUE(std::equal(bitstream.begin(), bitstream.end(), got.begin())) << "the text's own bitstream";
    } else {
        EXPECT_TRUE(pin_writes(dev).empty());
    }
    if (c.config.bcd_device == 8) {
        EXPECT_TRUE(vendor_requests(dev).empty()) << "no text, no request";
    }
    // A failed open must clean up after itself, since there is no context to close.
    if (ctx == no_transport()) {
        EXPECT_TRUE(usb_machinery_idle());
        return;
    }
    EXPECT_TRUE(camera->fpga_configured());
    EXPECT_EQ(static_cast<tUSB20CTX*>(ctx)->descriptor.bcdDevice, c.bcd_after);
    EXPECT_EQ(tqsim::alt_setting(dev), 4) << "the streaming setting of 512-byte packets";
    EXPECT_EQ(CloseDeviceUSB20(ctx), 0);
    EXPECT_TRUE(usb_machinery_idle());
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique.
// Dropping the rest turns "bcdDevice 3, cold FPGA" into "bcdDevice3coldFPGA", so two cases must
// differ in more than spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, Usb20Open, ::testing::ValuesIn(kOpenCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

TEST_F(Usb20Test, NoCameraNoOpen) {
    EXPECT_EQ(OpenDeviceUSB20(0x0102), no_transport());
    const int other = Usb20Camera::add(Usb20CameraConfig::ready(3));
    // One camera is plugged in, but the id asked for is one beside it, so the open must not settle
    // for whatever is there.
    EXPECT_EQ(OpenDeviceUSB20(static_cast<uint16_t>(tqsim::usb_id(other) + 1)), no_transport()) << "no such id";
    // The value that a failed open returns can be passed to the close, which answers 1 and not 0.
    EXPECT_EQ(CloseDeviceUSB20(no_transport()), 1);
}

// Counting the devices loads the blank camera's program as well, so both cameras are listed with
// their serial numbers and can be initialized right away.
TEST_F(Usb20Test, EnumerationListsBlankAndReadyCameras) {
    Usb20CameraConfig blank = Usb20CameraConfig::blank();
    blank.serial = 0x11170058; // 'X', KF9P
    Usb20CameraConfig ready = Usb20CameraConfig::ready(7);
    ready.serial = 0x31180059; // 'Y' with 8: KF9J
    ready.large_eeprom = true;
    Usb20Camera::add(blank);
    Usb20Camera::add(ready);

    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    ASSERT_EQ(count, 2u);
    std::vector<uint32_t> serials;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serial = 0, kind = 0;
        EXPECT_EQ(kvGetDevice(i, &serial), 0);
        EXPECT_EQ(kvGetModelFamilyById(i, &kind), 0);
        EXPECT_EQ(kind, 2u);
        serials.push_back(serial);
    }
    // The blank camera was added first but is listed second, because it left the bus for its
    // program load and came back behind the other.
    EXPECT_EQ(serials, (std::vector<uint32_t>{0x31180059, 0x11170058})) << "the loaded camera came back last";

    for (auto [serial, model] : {std::pair{0x11170058u, "KF9P"}, std::pair{0x31180059u, "KF9J"}}) {
        void* h = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, serial, &h), 0) << std::hex << serial;
        uint32_t code = 0;
        EXPECT_EQ(kvGetModelName(h, &code), 0);
        // The model name is four characters packed into the integer in memory order, without a
        // terminating NUL, so the length has to be given.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&code), 4), model);
        EXPECT_EQ(kvUninitialize(h), 0);
    }
}

// The start of the program that went to the device. The request for address 0 carries it, while
// the CPUCS writes go to 0xE600 and are passed over. Empty when no program was sent.
std::string program_head(int device) {
    for (const WireEntry& e : vendor_requests(device))
        if (SetupOf(e).request == 0xA0 && SetupOf(e).value == 0) return std::string(e.head, e.head + e.head_size);
    return {};
}

TEST_F(Usb20Test, ResourcesFileTakesThePlaceOfTheEmbeddedText) {
    // Has its own content, so the first bytes on the wire tell which text the program came from.
    const std::vector<uint8_t> own = standin::make_image(standin::kProgram, 300, 4711, 0x6C3A, 0xA003, 3);
    write_resource("KF9P.TM", "; KF9P from the Resources folder\n" + standin::section("//CYPRESS", own) +
                                  standin::section("//FPGA", standin::make_image(standin::kBitstream, 100, 1)));
    tqtest::CaptureStderr err;
    const int dev = Usb20Camera::add(Usb20CameraConfig::needs_program(2));
    EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport());
    EXPECT_EQ(program_head(dev), std::string(own.begin(), own.begin() + 16));
    EXPECT_NE(err.text().find("Timing text from the Resources folder: " + dir_ + "/KF9P.TM\n"), std::string::npos)
        << err.text();

    // A file that cannot be read gives way to the embedded text, and the log says so.
    ASSERT_EQ(mkdir((dir_ + "/KF9PS.TM").c_str(), 0700), 0);
    const int other = Usb20Camera::add(Usb20CameraConfig::needs_program(4));
    EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(other)), no_transport());
    const std::vector<uint8_t> embedded = section_image(embedded_text(103), "//CYPRESS");
    EXPECT_EQ(program_head(other), std::string(embedded.begin(), embedded.begin() + 16));
    // The embedded program was loaded in full, as the camera came back with a new bcdDevice.
    EXPECT_EQ(tqsim::description(other)->bcd_device, 5);
    EXPECT_NE(err.text().find("Timing text " + dir_ + "/KF9PS.TM not used: the embedded one is\n"), std::string::npos)
        << err.text();
    rmdir((dir_ + "/KF9PS.TM").c_str());

    // So does a file over 16 MiB.
    write_resource("KF_MT9J003.TM", "");
    // Extends the empty file to 16777217 bytes, one more than the limit, without writing them.
    ASSERT_EQ(truncate((dir_ + "/KF_MT9J003.TM").c_str(), (16 << 20) + 1), 0);
    const int third = Usb20Camera::add(Usb20CameraConfig::needs_program(6));
    EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(third)), no_transport());
    // The file holds no section at all, so the change from 6 to 7 shows that the embedded text was
    // used.
    EXPECT_EQ(tqsim::description(third)->bcd_device, 7);
    EXPECT_NE(err.text().find("Timing text " + dir_ + "/KF_MT9J003.TM not used: the embedded one is\n"),
              std::string::npos);
}

TEST_F(Usb20Test, PacketSizeKeyChoosesTheStreamingSetting) {
    // The row without a key has to come first, because the config.ini that later rows write stays
    // in place. Only the value 1 selects setting 3; an absent key, 0 and an unknown value such as
    // 1234 all give packet setting 0 and alternate setting 4.
    const struct {
        const char* ini;
        int setting;
        uint8_t alt;
    } cases[] = {
        {nullptr, 0, 4}, {"usb20pktsize=1\n", 1, 3}, {"usb20pktsize=0\n", 0, 4}, {"usb20pktsize=1234\n", 0, 4}};
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "absent");
        if (c.ini) write_resource("config.ini", std::string("[BrimCode\\kv77api]\n") + c.ini);
        void* ctx = OpenDeviceUSB20(tqsim::usb_id(dev));
        ASSERT_NE(ctx, no_transport());
        EXPECT_EQ(static_cast<tUSB20CTX*>(ctx)->packet_setting, c.setting);
        EXPECT_EQ(tqsim::alt_setting(dev), c.alt);
        // Closed in every round, so that the next open reads the key afresh and selects the
        // setting again.
        EXPECT_EQ(CloseDeviceUSB20(ctx), 0);
    }
}

TEST_F(Usb20Test, FailedI2csReadFailsTheOpen) {
    // A ready camera needs no load, so the I2CS read is the third transfer on endpoint 0. The
    // fault below lets two pass and stalls one; an extra request early in the open would shift it
    // to another transfer.
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3));
    // The open's requests on endpoint 0: FPGA register 0, GET_INTERFACE, then I2CS.
    tqsim::fail_transfers(dev, 0, LIBUSB_TRANSFER_STALL, 1, 2);
    EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport());
    const std::vector<WireEntry> wire = vendor_requests(dev);
    ASSERT_FALSE(wire.empty());
    // The failed read of I2CS is the last vendor request, so the open gives up there and does not
    // go on with a guessed EEPROM kind.
    EXPECT_EQ(SetupOf(wire.back()).request, 0xB6);
    EXPECT_EQ(SetupOf(wire.back()).value, 0xE678);
    EXPECT_TRUE(usb_machinery_idle());
}

TEST_F(Usb20Test, DefaultSetUpHoldsAReadyKF9P) {
    ASSERT_TRUE(tqsim::install_setup("default"));
    uint32_t count = 0;
    ASSERT_EQ(kvGetNumberDevices(nullptr, &count), 0);
    ASSERT_EQ(count, 6u) << "the KF9P, then the USB 3.0 KD2C, KDEV, KD3C, KDNO and colour KD2C";
    uint32_t serial = 0, kind = 0;
    // Index 0 is the USB 2.0 camera, and the checks below depend on that place in the list.
    EXPECT_EQ(kvGetDevice(0, &serial), 0);
    EXPECT_EQ(kvGetModelFamilyById(0, &kind), 0);
    EXPECT_EQ(kind, 2u);
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, serial, &h), 0);
    uint32_t code = 0;
    EXPECT_EQ(kvGetModelName(h, &code), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&code), 4), "KF9P");
    EXPECT_EQ(kvUninitialize(h), 0);
}

} // namespace
} // namespace usb20test
