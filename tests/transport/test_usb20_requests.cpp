// USB 2.0 vendor requests, register helpers, qlets, the EEPROM, presence and the transport table,
// against the simulated camera.
#include "core/camera.h"
#include "support/capture_stderr.h"
#include "usb20_fixture.h"

namespace usb20test {
namespace {

// Packs four characters in memory order, the form in which the model name is returned. The text
// needs at least four characters, and its NUL is not copied.
uint32_t code(const char* c) {
    uint32_t v = 0;
    memcpy(&v, c, 4);
    return v;
}

// Whatever goes wrong, VrReq answers 1. The table also records whether the request reached the
// wire, which separates a refused call from a failed transfer.
TEST_F(Usb20Test, VendorRequestFailuresAnswerOne) {
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3), &camera);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    uint8_t data[4] = {};
    // The data stage of an I2C write: the register address, then two data bytes.
    const uint8_t three[3] = {0x01, 0x5A, 0xA5};

    struct Case {
        const char* what;
        // Arms the simulator for the next request; null leaves the transfer alone.
        void (*fault)(int dev);
        uint8_t request;
        bool out;
        void* buffer;
        int length;
        int expected;
        // A transfer that fails or falls short is still logged. Only a call refused beforehand
        // leaves the log empty.
        bool on_wire;
    };
    // A short transfer counts as a failure in both directions: one byte of the two asked for, or
    // two of the three sent.
    const Case cases[] = {
        {"an FPGA register read", nullptr, 0xB4, false, data, 2, 0, true},
        {"a short IN reply", [](int d) { tqsim::short_transfer(d, 0, 1); }, 0xB4, false, data, 2, 1, true},
        {"a short OUT data stage", [](int d) { tqsim::short_transfer(d, 0, 2); }, 0xB0, true,
         const_cast<uint8_t*>(three), 3, 1, true},
        {"a NULL buffer with a length", nullptr, 0xB4, false, nullptr, 2, 1, false},
        {"a time-out", [](int d) { tqsim::fail_transfers(d, 0, LIBUSB_TRANSFER_TIMED_OUT); }, 0xB4, false, data, 2, 1,
         true},
        {"a stall", [](int d) { tqsim::fail_transfers(d, 0, LIBUSB_TRANSFER_STALL); }, 0xB4, false, data, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tqsim::clear_wire_log();
        if (c.fault) c.fault(dev);
        // For the I2C write the value field is the device address 0x70, for the FPGA read it is
        // register 10.
        const uint16_t value = c.request == 0xB0 ? 0x70 : 10;
        EXPECT_EQ(VrReq(o.h, c.request, value, 0, c.buffer, c.length, c.out), c.expected);
        EXPECT_EQ(vendor_requests(dev).size(), c.on_wire ? 1u : 0u);
    }

    // No open device, or no resource mutex: nothing goes out.
    tqsim::clear_wire_log();
    // A copy of the device is changed, so the opened one keeps its transport for the steps that
    // follow.
    _DEVICE closed = *o.h;
    closed.transport = no_transport();
    EXPECT_EQ(VrReq(&closed, 0xB4, 10, 0, data, 2, false), 1);
    libusb_device_handle* saved = o.ctx()->handle;
    o.ctx()->handle = no_usb_handle();
    EXPECT_EQ(VrReq(o.h, 0xB4, 10, 0, data, 2, false), 1);
    // Put back before the next step: the copy made below shares this context, and without the
    // handle its request would fail for that reason and not for the missing mutex.
    o.ctx()->handle = saved;
    _DEVICE unlocked = *o.h;
    unlocked.resource_mutex = nullptr;
    tqtest::CaptureStderr err;
    EXPECT_EQ(VrReq(&unlocked, 0xB4, 10, 0, data, 2, false), 1);
    EXPECT_NE(err.text().find("hRWMutex failed\r\n"), std::string::npos);
    EXPECT_TRUE(vendor_requests(dev).empty());
}

TEST_F(Usb20Test, FpgaRegisterSixteenGoesOutUnswapped) {
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3), &camera);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    tqsim::clear_wire_log();
    // The register number goes into the value field and the word into the index field, so the
    // request needs no data stage to carry it.
    EXPECT_EQ(kf_WriteWordAx(o.h, 16, 0x1234), 0);
    const std::vector<WireEntry> wire = vendor_requests(dev);
    ASSERT_EQ(wire.size(), 1u);
    const SetupOf s(wire[0]);
    EXPECT_EQ(s.type, 0x40);
    EXPECT_EQ(s.request, 0xB3);
    EXPECT_EQ(s.value, 16);
    EXPECT_EQ(s.index, 0x1234);
    // Checked in the camera as well as by reading back, since a swap on both the write and the
    // read would cancel out.
    EXPECT_EQ(camera->fpga_register(16), 0x1234);
    uint16_t v = 0;
    EXPECT_EQ(kf_ReadWordAx(o.h, 16, &v), 0);
    EXPECT_EQ(v, 0x1234);
    // A null output pointer is answered with -1.
    EXPECT_EQ(ReadAx(o.h, 16, nullptr), -1);
}

// Writes one register and reads another through the helpers, once for each address width. The
// camera's serial number selects the sensor, and the width shows in the read request and in the
// bytes of the write stage.
TEST_F(Usb20Test, I2cHelpersSendRegistersHighByteFirst) {
    struct Case {
        uint32_t serial; // the camera's model chooses its sensor
        uint8_t device;
        uint16_t reg, other; // two registers the sensor has
        uint8_t read_request;
        uint16_t index_on_wire; // the register address as the setup packet carries it
        std::vector<uint8_t> write_stage;
    };
    // A setup packet sends its index field low byte first, so the address 0x301A is swapped to
    // 0x1A30 to put 0x30 on the wire first. An 8-bit address such as 0x05 goes in unchanged. The
    // data word 0x1234 follows the address as 12 34 in both cases.
    const Case cases[] = {
        {0x13370059, 0x48, 0x05, 0x06, 0xB1, 0x0005, {0x05, 0x12, 0x34}},           // MT9P031: 8-bit addresses
        {0x13380059, 0x10, 0x301A, 0x3012, 0xB9, 0x1A30, {0x30, 0x1A, 0x12, 0x34}}, // MT9J003: 16-bit, high first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.device));
        std::shared_ptr<Usb20Camera> camera;
        Usb20CameraConfig config = Usb20CameraConfig::ready(3);
        config.serial = c.serial;
        const int dev = Usb20Camera::add(config, &camera);
        Opened o(tqsim::usb_id(dev));
        ASSERT_TRUE(o);
        tqsim::clear_wire_log();
        EXPECT_EQ(WriteWordI2C(o.h, c.device, c.reg, 0x1234), 0);
        EXPECT_EQ(camera->i2c_register(c.device, c.reg), 0x1234);
        // Set from the camera's side and in a different register, so the read cannot pass by
        // returning the value just written.
        camera->set_i2c_register(c.device, c.other, 0xABCD);
        EXPECT_EQ(ReadWordI2C(o.h, c.device, c.other), 0xABCD);
        const std::vector<WireEntry> wire = vendor_requests(dev);
        ASSERT_EQ(wire.size(), 2u);
        const SetupOf w(wire[0]), r(wire[1]);
        EXPECT_EQ(w.request, 0xB0);
        EXPECT_EQ(w.value, c.device);
        EXPECT_EQ(w.index, c.index_on_wire);
        // The stage is three or four bytes long, so the log entry holds it whole and its length is
        // checked as well.
        EXPECT_EQ(std::vector<uint8_t>(wire[0].head, wire[0].head + wire[0].head_size), c.write_stage);
        EXPECT_EQ(r.request, c.read_request);
        EXPECT_EQ(r.value, c.device);
        EXPECT_EQ(wire[1].head[0], 0xAB) << "the first byte is the high one";
        // These calls use one-byte register addresses, which is the width of the first row's
        // sensor.
        if (c.device == 0x48) {
            EXPECT_EQ(ReadRegisters(o.h, 0x06), 0xABCD) << "the MT9P031's registers";
            EXPECT_EQ(WriteByteI2C(o.h, 0x70, 0x21, 0x5A), 0);
            EXPECT_EQ(camera->i2c_register(0x70, 0x21), 0x5A);
            EXPECT_EQ(ReadByteI2C(o.h, 0x70, 0x21), 0x5A);
            // One byte more than the limit of 255, so the call must be refused.
            std::vector<uint8_t> too_long(256);
            EXPECT_EQ(u2WriteI2C(o.h, 0x48, 0, too_long.data(), 256), 1) << "255 data bytes with a one-byte address";
        }
    }
    // A two-byte register address takes 510 data bytes (the 16 KiB EEPROM wraps them within its page).
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    config.large_eeprom = true;
    const int dev = Usb20Camera::add(config);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    // 510 data bytes and the two address bytes make a stage of 512.
    std::vector<uint8_t> wide(510);
    EXPECT_EQ(u2WriteI2C(o.h, 0x50, 0x0000, wide.data(), 510), 0) << "510 with a two-byte address";
}

TEST_F(Usb20Test, ControllerAndSpecialFunctionRegisters) {
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3), &camera);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    // Controller registers and special function registers have separate requests, so each pair of
    // helpers is tried on an address of its own kind.
    EXPECT_EQ(VrWriteCSReg(o.h, 0xE618, 0x11), 0);
    EXPECT_EQ(camera->control_register(0xE618), 0x11);
    EXPECT_EQ(VrWriteSFRReg(o.h, 0xB5, 0x50), 0);
    uint8_t v = 0;
    EXPECT_EQ(VrReadSFRReg(o.h, 0xB5, &v), 0);
    EXPECT_EQ(v, 0x50);
    // The large EEPROM would show as bit 0x10 in this register, and 0x08 does not have it.
    EXPECT_EQ(VrReadCSReg(o.h, 0xE678, &v), 0);
    EXPECT_EQ(v, 0x08) << "I2CS of a camera with the small EEPROM";
    // All four bytes of the value differ, so a lost or swapped byte would show when it is read
    // back.
    EXPECT_EQ(VrWriteMasterID(o.h, 2, 0xCAFEF00D), 0);
    uint32_t id = 0;
    EXPECT_EQ(VrReadMasterID(o.h, 2, &id), 0);
    EXPECT_EQ(id, 0xCAFEF00Du);
}

TEST_F(Usb20Test, QletRegisters) {
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    // The two words tell the version registers apart: the firmware version joins them to
    // 0x01020304, while the FPGA version takes their low bytes, 02 and 04, into its upper half.
    config.fpga_version[0] = 0x0102;
    config.fpga_version[1] = 0x0304;
    config.serial = 0x00170058;
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(config, &camera);
    // kvInitialize is used instead of a plain open because the chunk size comes from the camera
    // context, which a plain open does not set up.
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, config.serial, &handle), 0);
    auto* h = static_cast<_DEVICE*>(handle);
    tUSB20CTX* ctx = usb20_context(h);
    ASSERT_NE(ctx, nullptr);

    // Changes the serial number in the camera's EEPROM while the camera is open. The rows below
    // rely on ReadQlet fetching it from there on each call.
    const auto serial = [&](uint32_t s) {
        std::vector<uint8_t> b(4);
        standin::put32(b.data(), s);
        camera->write_eeprom(8, b);
    };
    // Put into the output before each read, so a call that fails and still writes a value is
    // noticed.
    const uint32_t kUntouched = 0x5EED5EED;
    struct Case {
        const char* what;
        uint32_t serial_word; // 0: as it is
        uint16_t bcd;         // the descriptor's bcdDevice while it is read
        uint32_t address;
        int status;
        uint32_t value;
    };
    // The model depends on the serial number's low byte, a letter, and on the digit at bits 16 to
    // 19. In 0x00080059 these are Y and 8, which gives KF9J; with X the same digit gives KF9P, and
    // 9 gives KF9J. Digits outside the rule fall back on bcdDevice, and when that is unknown too
    // the answer is status 21.
    const Case cases[] = {
        {"FPGA version", 0, 3, 10, 0, 0x02040000},
        {"firmware version", 0, 3, 0x4834, 0, 0x01020304},
        {"serial number", 0x00370058, 3, 0x4858, 0, 0x00370058},
        {"Y with 1", 0x00010059, 3, 0x4830, 0, code("KF9P")},
        {"Y with 7", 0x00070059, 3, 0x4830, 0, code("KF9P")},
        {"Y with 9", 0x00090059, 3, 0x4830, 0, code("KF9P")},
        {"Y with 8", 0x00080059, 3, 0x4830, 0, code("KF9J")},
        {"X with 7", 0x00070058, 3, 0x4830, 0, code("KF9P")},
        {"X with 8", 0x00080058, 3, 0x4830, 0, code("KF9P")},
        {"X with 9", 0x00090058, 3, 0x4830, 0, code("KF9J")},
        {"another letter with 9", 0x00090041, 3, 0x4830, 0, code("KF9J")},
        {"X with 1: bcdDevice 3", 0x00010058, 3, 0x4830, 0, code("KF9P")},
        {"Y with 2: bcdDevice 7", 0x00020059, 7, 0x4830, 0, code("KF9P")},
        {"unknown: blank bcdDevice", 0x00020059, 0xA001, 0x4830, 0, code("KF9P")},
        {"unknown: bcdDevice 9", 0x00020059, 9, 0x4830, 21, kUntouched},
        {"hardware X", 0x00070058, 3, 0x485A, 0, 0x9310000F},
        {"hardware Y", 0x00070059, 3, 0x485A, 0, 0x9311000F},
        {"hardware other", 0x0007005A, 3, 0x485A, 0, 0},
        {"zero", 0, 3, 0xA000, 0, 0},
        {"unknown address", 0, 3, 0x1234, 12, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A row with 0 keeps the serial number of the row before it, so a new row that depends on
        // the number should set its own.
        if (c.serial_word) serial(c.serial_word);
        // Overwrites the descriptor kept in the context, which tries other bcdDevice values
        // without plugging in another camera.
        ctx->descriptor.bcdDevice = c.bcd;
        uint32_t v = kUntouched;
        EXPECT_EQ(h->ftbl.ReadQlet(h, c.address, &v), c.status);
        EXPECT_EQ(v, c.value);
    }
    // Back to the value the camera really has, so the checks below do not run on the last row's.
    ctx->descriptor.bcdDevice = 3;
    EXPECT_EQ(h->ftbl.ReadQlet(h, 0x4858, nullptr), 11);

    // The chunk size comes from the camera context.
    uint32_t v = 0;
    // Selection 0 means 512 bytes and 1 means 1024. No transfer is involved, so changing the field
    // is enough.
    h->camera->dwIsoChunkSel = 0;
    EXPECT_EQ(h->ftbl.ReadQlet(h, 0x48BC, &v), 0);
    EXPECT_EQ(v, 512u);
    h->camera->dwIsoChunkSel = 1;
    EXPECT_EQ(h->ftbl.ReadQlet(h, 0x48BC, &v), 0);
    EXPECT_EQ(v, 1024u);

    // A read that fails answers 2 and leaves the output alone.
    for (uint32_t address : {10u, 0x4834u, 0x4830u, 0x4858u, 0x485Au}) {
        SCOPED_TRACE(address);
        // Armed anew for each address, since each of these registers needs the camera to answer.
        tqsim::fail_transfers(dev, 0, LIBUSB_TRANSFER_ERROR);
        v = kUntouched;
        EXPECT_EQ(h->ftbl.ReadQlet(h, address, &v), 2);
        EXPECT_EQ(v, kUntouched);
    }
    // A write is accepted with 0.
    EXPECT_EQ(h->ftbl.WriteQlet(h, 0x4858, 1), 0);
    EXPECT_EQ(kvUninitialize(handle), 0);

    // Without a camera context there is no chunk value.
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    v = kUntouched;
    // The same register that answered 512 and 1024 above now gives status 20, because this device
    // was opened without a camera context.
    EXPECT_EQ(o.h->ftbl.ReadQlet(o.h, 0x48BC, &v), 20);
    EXPECT_EQ(v, kUntouched);
}

TEST_F(Usb20Test, EepromKindsAndReads) {
    struct Kind {
        bool large;
        uint32_t size;
        uint8_t request;
    };
    // The small kind has 2048 bytes and one-byte addresses, the large kind 16384 bytes and
    // two-byte addresses. The same reads run on both.
    for (const Kind k : {Kind{false, 2048, 0xB1}, Kind{true, 16384, 0xB9}}) {
        SCOPED_TRACE(k.size);
        Usb20CameraConfig config = Usb20CameraConfig::ready(3);
        config.large_eeprom = k.large;
        std::shared_ptr<Usb20Camera> camera;
        const int dev = Usb20Camera::add(config, &camera);
        Opened o(tqsim::usb_id(dev));
        ASSERT_TRUE(o);
        EXPECT_EQ(o.ctx()->eeprom_size, k.size) << "I2CS bit 0x10 chooses the kind";
        // Taken from the camera itself, so the data read is compared with what the chip holds.
        const std::vector<uint8_t> eeprom = camera->eeprom();

        // 40 bytes go out as 16, 16 and 8.
        tqsim::clear_wire_log();
        uint8_t buffer[64] = {};
        ASSERT_EQ(kvReadEEPROMUSB20(o.h, 0x20, 40, buffer), 0);
        EXPECT_EQ(0, memcmp(buffer, eeprom.data() + 0x20, 40));
        const std::vector<WireEntry> wire = vendor_requests(dev);
        ASSERT_EQ(wire.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const SetupOf s(wire[i]);
            EXPECT_EQ(s.request, k.request);
            EXPECT_EQ(s.value, k.large ? 0x51 : 0x50);
            const uint16_t address = static_cast<uint16_t>(0x20 + 16 * i);
            // The large kind gets its address with the bytes swapped: the second piece, at 0x0030,
            // goes out as 0x3000.
            EXPECT_EQ(s.index, k.large ? static_cast<uint16_t>(address << 8 | address >> 8) : address);
            EXPECT_EQ(s.length, i < 2 ? 16 : 8);
        }

        // Across 0x100: the small kind answers the second block as device 0x51.
        tqsim::clear_wire_log();
        // 0xF8 is 8 bytes short of 0x100, so the 24 bytes split into 8 and 16 at the block border.
        // Each device address of the small kind covers 256 bytes, and a read across the border
        // would need two of them.
        ASSERT_EQ(kvReadEEPROMUSB20(o.h, 0xF8, 24, buffer), 0);
        EXPECT_EQ(0, memcmp(buffer, eeprom.data() + 0xF8, 24));
        const std::vector<WireEntry> across = vendor_requests(dev);
        // Only the small kind must split there. For the large kind just the data is checked, not
        // how the read is divided.
        if (!k.large) {
            ASSERT_EQ(across.size(), 2u);
            EXPECT_EQ(SetupOf(across[0]).value, 0x50);
            EXPECT_EQ(SetupOf(across[0]).index, 0xF8);
            EXPECT_EQ(SetupOf(across[0]).length, 8);
            EXPECT_EQ(SetupOf(across[1]).value, 0x51);
            EXPECT_EQ(SetupOf(across[1]).index, 0x00);
            EXPECT_EQ(SetupOf(across[1]).length, 16);
        }

        // The last bytes, and nothing beyond the EEPROM or into a NULL buffer.
        ASSERT_EQ(kvReadEEPROMUSB20(o.h, k.size - 4, 4, buffer), 0);
        EXPECT_EQ(0, memcmp(buffer, eeprom.data() + k.size - 4, 4));
        tqsim::clear_wire_log();
        // Starts inside and ends one byte beyond: 2044 + 5 is 2049 for the small kind. The whole
        // range is checked before the first request, so nothing is read in part.
        EXPECT_EQ(kvReadEEPROMUSB20(o.h, k.size - 4, 5, buffer), 11);
        EXPECT_EQ(kvReadEEPROMUSB20(o.h, k.size, 1, buffer), 11);
        EXPECT_EQ(kvReadEEPROMUSB20(o.h, 0, 4, nullptr), 11);
        EXPECT_TRUE(vendor_requests(dev).empty());
        // Lets one transfer pass and fails the next.
        tqsim::fail_transfers(dev, 0, LIBUSB_TRANSFER_ERROR, 1, 1);
        EXPECT_EQ(kvReadEEPROMUSB20(o.h, 0, 40, buffer), 1) << "the second piece fails";
        EXPECT_EQ(vendor_requests(dev).size(), 2u) << "and the third is not asked for";
    }
    // Without a device the answer is 1, while bad arguments on an open device give 11.
    EXPECT_EQ(kvReadEEPROMUSB20(KV_NO_DEVICE, 0, 1, nullptr), 1);
    EXPECT_EQ(kvDetectEEPROMsizeUSB20(nullptr), 1);
}

TEST_F(Usb20Test, LargeEepromAddressIsSwapped) {
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    config.large_eeprom = true;
    const int dev = Usb20Camera::add(config);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    tqsim::clear_wire_log();
    uint8_t b[2];
    // Called through the device's function table, so the slot is checked along with the swap of
    // 0x0123 to 0x2301.
    ASSERT_EQ(o.h->ftbl.ReadEEPROM(o.h, 0x0123, 2, b), 0);
    const std::vector<WireEntry> wire = vendor_requests(dev);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(SetupOf(wire[0]).request, 0xB9);
    EXPECT_EQ(SetupOf(wire[0]).value, 0x51);
    EXPECT_EQ(SetupOf(wire[0]).index, 0x2301);
}

TEST_F(Usb20Test, DetectEepromSizeSetsTheFlashGeometry) {
    Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    config.large_eeprom = true;
    Usb20Camera::add(config);
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, config.serial, &h), 0);
    _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
    // Both fields get wrong values first, so the results below must come from this call and not
    // from kvInitialize.
    camera->factoryInfoAddress = 0x1000;
    camera->flashSize = 0;
    EXPECT_EQ(kvDetectEEPROMsizeUSB20(h), 0);
    EXPECT_EQ(camera->flashSize, 16384);
    EXPECT_EQ(camera->factoryInfoAddress, 0);
    EXPECT_EQ(kvUninitialize(h), 0);
}

TEST_F(Usb20Test, TableHoldsExactlyTheTransportsSlots) {
    // Starts zeroed, so a slot that the set-up does not fill stays null and can be told from the
    // others.
    _DEVICE h{};
    DUSB20_InitFtbl(&h);
    const DeviceFtbl& t = h.ftbl;
    // The slots have different function types, so they are cast to one pointer type for a common
    // null check.
    const void* filled[] = {reinterpret_cast<const void*>(t.CloseDevice),
                            reinterpret_cast<const void*>(t.ReadQlet),
                            reinterpret_cast<const void*>(t.WriteQlet),
                            reinterpret_cast<const void*>(t.ReadBlockRaw),
                            reinterpret_cast<const void*>(t.WriteBlockRaw),
                            reinterpret_cast<const void*>(t.StopImageAcquisition),
                            reinterpret_cast<const void*>(t.StartImageAcquisition),
                            reinterpret_cast<const void*>(t.AcquireFirstImage),
                            reinterpret_cast<const void*>(t.AcquireImage),
                            reinterpret_cast<const void*>(t.FreeResources),
                            reinterpret_cast<const void*>(t.InitResources),
                            reinterpret_cast<const void*>(t.IsDeviceExist),
                            reinterpret_cast<const void*>(t.GetSYSVersion),
                            reinterpret_cast<const void*>(t.CalculateResources),
                            reinterpret_cast<const void*>(t.StartVideoStream),
                            reinterpret_cast<const void*>(t.StopVideoStream),
                            reinterpret_cast<const void*>(t.StartDataStream),
                            reinterpret_cast<const void*>(t.StopDataStream),
                            reinterpret_cast<const void*>(t.ReadEEPROM),
                            reinterpret_cast<const void*>(t.DetectEEPROMsize),
                            reinterpret_cast<const void*>(t.WaitForImage)};
    for (const void* p : filled)
        EXPECT_NE(p, nullptr);
    // The raw block calls are filled and the plain ones are not, so a caller has to test these
    // slots before using them.
    EXPECT_EQ(t.ReadBlock, nullptr);
    EXPECT_EQ(t.WriteBlock, nullptr);
    EXPECT_EQ(t.WriteEEPROM, nullptr);
    EXPECT_EQ(t.EraseEEPROM, nullptr);
    EXPECT_EQ(t.Cleanup, nullptr);
    // Nothing is open on this device, and the call must answer 10 without needing a transport.
    EXPECT_EQ(t.AcquireImage(&h, nullptr), 10);
    // Starts at 7, so the 0 expected below shows that the call wrote the output.
    uint32_t version = 7;
    EXPECT_EQ(t.GetSYSVersion(&h, &version), 0);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(t.ReadBlockRaw(&h, 0xFFFF, 0, 4, &version), 0);
}

TEST_F(Usb20Test, UnpluggedCameraIsGone) {
    const int dev = Usb20Camera::add(Usb20CameraConfig::ready(3));
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    // Checked while the camera is still plugged in, so the later answer of 1 is due to the
    // unplugging.
    EXPECT_EQ(o.h->ftbl.IsDeviceExist(o.h), 0);
    tqsim::unplug(dev);
    // The capture starts before the second check, because the message is written during that call.
    tqtest::CaptureStderr err;
    EXPECT_EQ(o.h->ftbl.IsDeviceExist(o.h), 1);
    EXPECT_NE(err.text().find("IsDeviceExist: disconnected\r\n"), std::string::npos);
}

} // namespace
} // namespace usb20test
