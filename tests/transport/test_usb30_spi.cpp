// USB 3.0 SPI operations against the simulated camera: FPGA and sensor registers over every format,
// firmware style and request path; flash-read wire sequences; limits; chip selects released; no register read sent
// behind a failed command.
#include "usb30_fixture.h"

namespace usb30test {
namespace {

// One row of the firmware table: the version decides which requests a register access uses, and
// framed decides which path carries them.
struct Firmware {
    const char* what;
    uint8_t major, minor;
    bool framed;
};

const Firmware kFirmwares[] = {
    {"2.6 framed", 2, 6, true},   {"2.6 control", 2, 6, false}, {"2.7 framed", 2, 7, true},
    {"2.7 control", 2, 7, false}, {"3.0 framed", 3, 0, true},
};

// The requests a register read sends, by firmware style and sensor format.
Bytes register_read_requests(bool v27, int mode, int format) {
    // The format plays no part for the FPGA. From 2.7 on a read is a command block and a data
    // request, while before that it is select, address, data and release.
    if (mode == kSpiFpga) return v27 ? Bytes{0xE4, 0xE7} : Bytes{0xBC, 0xB0, 0xB1, 0xBB};
    // Sensor format 2 uses the command block on 2.6 as well, so only the other formats fall
    // through to the four-step sequence.
    if (format == 2 || v27) return {0xE4, 0xE5};
    return {0xBE, 0xB0, 0xB1, 0xBD};
}

// Crosses five firmware rows with four sensor formats. Writes are checked in the chips' registers
// and reads against values set there, so a matching mistake in write and read cannot cancel out.
TEST_F(Usb30Test, RegistersOverModesFormatsFirmwareAndPaths) {
    for (const Firmware& fw : kFirmwares) {
        for (int format = 0; format <= 3; ++format) {
            SCOPED_TRACE(std::string(fw.what) + ", sensor format " + std::to_string(format));
            open(firmware(fw.major, fw.minor, fw.framed, format));
            // The major version has to be tested as well, since 3.0 has minor 0 and would
            // otherwise count as older than 2.7.
            const bool v27 = fw.major > 2 || fw.minor > 6;
            const int width = format == 1 || format == 3 ? 1 : 2;
            // Format 2 accepts registers below 512, so it is tried with 0x1A5 = 421, which does
            // not fit in 8 bits. The others stop at 127 and use 0x65 = 101.
            const uint32_t sensor_reg = format == 2 ? 0x1A5 : 0x65;

            // Writes read back, and land in the chips as the values given.
            const uint8_t fpga_value[2] = {0x34, 0x12};
            // The caller's buffer holds the low byte first: 0x34, 0x12 is the value 0x1234.
            EXPECT_EQ(WriteSPI(h_, 17, fpga_value, 2, kSpiFpga, kFormatNone), 0);
            EXPECT_EQ(camera_->fpga_register(17), 0x1234);
            const uint8_t sensor_value[2] = {0xCD, 0xAB};
            EXPECT_EQ(WriteSPI(h_, static_cast<int>(sensor_reg), sensor_value, width, kSpiSensor, format), 0);
            // With a width of 1 only the first byte, 0xCD, is written.
            EXPECT_EQ(camera_->sensor_register(static_cast<uint16_t>(sensor_reg)), width == 2 ? 0xABCD : 0xCD);

            // Values set in the chips read the same in both firmware styles.
            camera_->set_fpga_register(18, 0xBEEF);
            // The register next to the written one, so the read cannot pass on a value left over
            // from the write.
            camera_->set_sensor_register(static_cast<uint16_t>(sensor_reg + 1), width == 2 ? 0x1357 : 0x57);
            camera_->clear_commands();
            uint8_t v[2] = {0, 0};
            EXPECT_EQ(ReadSPI(h_, 18, v, 2, kSpiFpga, kFormatNone), 0);
            EXPECT_EQ(v[0] | v[1] << 8, 0xBEEF);
            EXPECT_EQ(codes(camera_->commands()), register_read_requests(v27, kSpiFpga, format));
            camera_->clear_commands();
            // Cleared so that the FPGA value read just before cannot be mistaken for the sensor's.
            v[0] = v[1] = 0;
            EXPECT_EQ(ReadSPI(h_, static_cast<int>(sensor_reg + 1), v, width, kSpiSensor, format), 0);
            EXPECT_EQ(width == 2 ? v[0] | v[1] << 8 : v[0], width == 2 ? 0x1357 : 0x57);
            EXPECT_EQ(codes(camera_->commands()), register_read_requests(v27, kSpiSensor, format));
            for (const Command& c : camera_->commands())
                EXPECT_EQ(c.framed, fw.framed);
            close();
            tqsim::remove(dev_);
        }
    }
}

// Reads 300 bytes and rebuilds the expected commands piece by piece, so the splitting, the
// addresses and the lengths are all compared with what the camera saw.
TEST_F(Usb30Test, FlashReadWireSequences) {
    for (const Firmware& fw : kFirmwares) {
        SCOPED_TRACE(fw.what);
        open(firmware(fw.major, fw.minor, fw.framed));
        Bytes content(300);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<uint8_t>(i * 7 + 1);
        // The address bytes 0x12, 0x34 and 0x00 all differ, so a wrong byte order would show.
        camera_->with([&](Usb30Camera& c) { c.flash().load(0x123400, content); });
        Bytes got(300);
        ASSERT_EQ(ReadSPI(h_, 0x123400, got.data(), 300, kSpiFlash, kFormatNone), 0);
        EXPECT_EQ(got, content);

        const bool v27 = fw.major > 2 || fw.minor > 6;
        // 300 bytes become 256 + 44 on the framed path and four times 64 plus 44 on the control
        // path.
        const uint32_t piece = fw.framed ? 256 : 64;
        std::vector<Command> want;
        const std::vector<Command> seen = camera_->commands();
        size_t at = 0;
        for (uint32_t done = 0; done < 300; done += piece) {
            const uint32_t n = std::min<uint32_t>(piece, 300 - done);
            // Every piece carries its own address. The second one starts at 0x123500 when framed
            // and at 0x123440 on the control path.
            const uint32_t a = 0x123400 + done;
            const Bytes word = {0x03, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                                static_cast<uint8_t>(a)};
            if (v27) {
                // Stops the test before seen is indexed past its end if commands are missing.
                ASSERT_LT(at + 1, seen.size());
                EXPECT_EQ(seen[at].request, 0xE4);
                Bytes block = word;
                block.insert(block.end(), {32, 0, 0, 0});
                // The block is the same for a full and for a short piece. The number of bytes
                // wanted travels only as the length of the 0xE6 request.
                EXPECT_EQ(seen[at].data, block);
                EXPECT_EQ(seen[at + 1].request, 0xE6);
                EXPECT_EQ(seen[at + 1].length, n);
                at += 2;
            } else {
                ASSERT_LT(at + 3, seen.size());
                // Select, command word, data, release: the chip select is let go after each piece,
                // so the next one has to begin with a new command word.
                EXPECT_EQ(codes({seen.begin() + at, seen.begin() + at + 4}), (Bytes{0xBA, 0xB0, 0xB1, 0xB9}));
                EXPECT_EQ(seen[at + 1].data, word);
                EXPECT_EQ(seen[at + 2].length, n);
                at += 4;
            }
        }
        // Nothing was sent beyond the expected pieces.
        EXPECT_EQ(at, seen.size());
        close();
        tqsim::remove(dev_);
    }
}

// The camera is opened with sensor format 1, yet the cases also pass formats 0, 2 and 4: the
// checks follow the format argument of the call.
TEST_F(Usb30Test, AccessesOutsideTheLimitsSendNothing) {
    open(firmware(2, 7, true, 1));
    uint8_t b[4] = {};
    struct Case {
        const char* what;
        bool write;
        int address, n, mode, format;
        uint8_t* data;
        int expected;
    };
    // The flash case starts at the last byte, 0xFFFFFF, and asks for 2, so only its second byte
    // crosses the end. Sensor format 4 is the one case that sends nothing and still answers 0.
    const Case cases[] = {
        {"FPGA register 128", false, 128, 2, kSpiFpga, kFormatNone, b, 1},
        {"FPGA register write 128", true, 128, 2, kSpiFpga, kFormatNone, b, 1},
        {"FPGA read of 1 byte", false, 1, 1, kSpiFpga, kFormatNone, b, 1},
        {"FPGA write of 1 byte", true, 1, 1, kSpiFpga, kFormatNone, b, 1},
        {"FPGA write of 3 bytes", true, 1, 3, kSpiFpga, kFormatNone, b, 1},
        {"sensor format 1 register 128", false, 128, 1, kSpiSensor, 1, b, 1},
        {"sensor format 2 register 512", true, 512, 2, kSpiSensor, 2, b, 1},
        {"sensor format 1 with 2 bytes", true, 5, 2, kSpiSensor, 1, b, 1},
        {"sensor format 0 with 1 byte", false, 5, 1, kSpiSensor, 0, b, 1},
        {"sensor format 4 does nothing", true, 5, 2, kSpiSensor, 4, b, 0},
        {"flash read past 16 MiB", false, 0xFFFFFF, 2, kSpiFlash, kFormatNone, b, 1},
        {"negative flash address", false, -1, 1, kSpiFlash, kFormatNone, b, 1},
        {"NULL data", false, 0, 4, kSpiFlash, kFormatNone, nullptr, 1},
        {"negative length", true, 0, -1, kSpiRaw, kFormatNone, b, 1},
        {"unknown mode", false, 0, 1, 4, kFormatNone, b, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = c.write ? WriteSPI(h_, c.address, c.data, c.n, c.mode, c.format)
                               : ReadSPI(h_, c.address, c.data, c.n, c.mode, c.format);
        EXPECT_EQ(rc, c.expected);
        EXPECT_TRUE(camera_->commands().empty()) << "nothing sent";
    }
}

// A sensor write made with WriteSPIDevice must first set FPGA register 96 to 0 and only then write
// the sensor. The order of the two commands is what matters here.
TEST_F(Usb30Test, SensorWriteThroughTheDeviceCallClosesTheFpgaGateFirst) {
    open(firmware(2, 7, true, 0));
    // Starts at 1, so the 0 found at the end proves that the register was really written.
    camera_->set_fpga_register(96, 1);
    const uint8_t value[2] = {0x22, 0x11};
    EXPECT_EQ(WriteSPIDevice(h_, 9, value, 2, kSpiSensor, 0), 0);
    const std::vector<Command> c = camera_->commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].request, 0xE3);
    // A write sets the top bit of the address, so 96 goes out as 0xE0, followed by the value with
    // its high byte first.
    EXPECT_EQ(c[0].data, (Bytes{0x80 | 96, 0x00, 0x00}));
    EXPECT_EQ(c[1].request, 0xE2);
    // Register 9 becomes 0x89, and the caller's low-first bytes 0x22, 0x11 are swapped to 0x11,
    // 0x22 on the wire.
    EXPECT_EQ(c[1].data, (Bytes{0x89, 0x11, 0x22}));
    EXPECT_EQ(camera_->fpga_register(96), 0);
    EXPECT_EQ(camera_->sensor_register(9), 0x1122);
    camera_->clear_commands();
    EXPECT_EQ(WriteSPIDevice(h_, 10, value, 2, kSpiFpga, kFormatNone), 0);
    EXPECT_EQ(codes(camera_->commands()), (Bytes{0xE3})) << "other modes write only their register";
}

TEST_F(Usb30Test, RawBytesGoOutAndComeInUnchanged) {
    open();
    const Bytes out = {0x01, 0x02, 0x80};
    EXPECT_EQ(WriteSPI(h_, 0, out.data(), 3, kSpiRaw, kFormatNone), 0);
    ASSERT_EQ(camera_->commands().size(), 1u);
    EXPECT_EQ(camera_->commands()[0].request, 0xEF);
    EXPECT_EQ(camera_->commands()[0].data, out);
    uint8_t in[2] = {};
    EXPECT_EQ(ReadSPI(h_, 0, in, 2, kSpiRaw, kFormatNone), 0);
    EXPECT_EQ(camera_->commands().back().request, 0xE9);
    EXPECT_EQ(camera_->commands().back().length, 2);
}

// The FPGA's release request 0xBB fails once. The read must repeat it and still succeed, because a
// select left active would block the other chips on the bus.
TEST_F(Usb30Test, LostChipSelectReleaseIsSentAgain) {
    open(firmware(2, 6, false));
    camera_->set_fpga_register(3, 0x0A0B);
    camera_->fail_requests(0xBB);
    uint8_t v[2] = {};
    EXPECT_EQ(ReadSPI(h_, 3, v, 2, kSpiFpga, kFormatNone), 0);
    EXPECT_EQ(v[0] | v[1] << 8, 0x0A0B);
    EXPECT_EQ(codes(camera_->commands()), (Bytes{0xBC, 0xB0, 0xB1, 0xBB, 0xBB}));
    // The bus is free again: the flash answers.
    Bytes page(4);
    EXPECT_EQ(ReadSPI(h_, 0x50000, page.data(), 4, kSpiFlash, kFormatNone), 0);
    EXPECT_EQ(page, (Bytes{2, 0, 0, 0}));
    // A release lost twice fails the read.
    camera_->fail_requests(0xB9, 2);
    EXPECT_NE(ReadSPI(h_, 0x50000, page.data(), 4, kSpiFlash, kFormatNone), 0);
}

// A register read whose command did not go out sends nothing behind it: the chip would shift out the command it held
// before (another register). A chip-selected read still releases its select. The caller's buffer keeps its bytes.
TEST_F(Usb30Test, RegisterReadBehindAFailedCommandIsNotSent) {
    struct Case {
        const char* what;
        Firmware fw;
        int mode, format;
        // The request code made to fail. The list below is everything the camera may see, the
        // failed request included.
        uint8_t failed;
        Bytes sent;
    };
    // The rows are picked by index: 0 is 2.6 framed, 1 is 2.6 control and 2 is 2.7 framed.
    // Reordering kFirmwares would change what these cases test.
    const Case cases[] = {
        {"FPGA, command block", kFirmwares[2], kSpiFpga, kFormatNone, 0xE4, {0xE4}},
        {"sensor format 0, command block", kFirmwares[2], kSpiSensor, 0, 0xE4, {0xE4}},
        {"sensor format 2, command block", kFirmwares[0], kSpiSensor, 2, 0xE4, {0xE4}},
        {"FPGA, lost select", kFirmwares[1], kSpiFpga, kFormatNone, 0xBC, {0xBC, 0xBB}},
        {"sensor, lost address", kFirmwares[1], kSpiSensor, 0, 0xB0, {0xBE, 0xB0, 0xBD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The FPGA cases have no sensor format of their own, so the camera is opened with format 0
        // for them.
        open(firmware(c.fw.major, c.fw.minor, c.fw.framed, c.format == kFormatNone ? 0 : c.format));
        camera_->clear_commands();
        camera_->fail_requests(c.failed);
        uint8_t v[2] = {0x5A, 0xA5};
        EXPECT_NE(ReadSPI(h_, 3, v, 2, c.mode, c.format), 0);
        EXPECT_EQ(codes(camera_->commands()), c.sent);
        // Both bytes still hold their starting values, 0x5A and 0xA5, which read as 0xA55A low
        // byte first.
        EXPECT_EQ(v[0] | v[1] << 8, 0xA55A);
        close();
        tqsim::remove(dev_);
    }
}

} // namespace
} // namespace usb30test
