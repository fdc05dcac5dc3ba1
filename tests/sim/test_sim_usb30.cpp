// The simulated USB 3.0 camera, driven with plain libusb calls: command frames and control requests,
// old firmware, the SPI devices in both request styles, the NOR flash, I2C EEPROM, link board, C2,
// streaming gates and the default set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "sim/core/sim_fixture.h"
#include "sim/models/usb30_camera.h"

namespace {

using tqsim::NorFlash;
using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;

// Drives simulated USB 3.0 cameras as a host would and checks both the answers and the state the
// camera objects expose. A request travels either as a command frame, built here, written to
// endpoint 0x02 and answered on 0x82, or as a control transfer; images come from endpoint 0x81.
// The fixture holds the libusb context, the open handle, the camera and the next frame id, and its
// helpers build on one another. Where a request must be refused, the expected violation text is
// announced before the request is sent. The flash and DLL models are also tested without USB.
std::vector<uint8_t> frame(uint16_t id, bool in, uint8_t request, std::vector<uint8_t> data, uint16_t value = 0,
                           uint16_t index = 0) {
    const auto n = static_cast<uint16_t>(data.size());
    std::vector<uint8_t> f = {0x70, 0x56, 0x33, 0x55, 0, 0, 0x3F, 0};
    // Seven 16-bit words follow the 8 fixed bytes, low byte first: length at offset 8, id at 10,
    // direction at 12, request at 14, value at 16, index at 18, data count at 20. The length
    // counts from offset 12, so five words and the data: 3 data bytes give 13, in a frame of 25
    // bytes.
    for (uint16_t v :
         {static_cast<uint16_t>(n + 10), id, static_cast<uint16_t>(in ? 1 : 0), uint16_t{request}, value, index, n}) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Reverses the bits inside each byte and keeps the order of the bytes, which is how link board
// data looks on the wire.
std::vector<uint8_t> reversed(std::vector<uint8_t> bytes) {
    for (uint8_t& b : bytes)
        b = tqsim::reverse_bits(b);
    return bytes;
}

// Holds one open camera at a time. A test that wants another must close h_ and set it to null
// first, since open() overwrites the handle and uses null to notice that no device matched.
class Usb30Sim : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        tqsim::set_fast_timeouts(true);
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        // Handles must be closed before libusb_exit. The null check covers tests that closed their
        // handle themselves or never opened one.
        if (h_) libusb_close(h_);
        libusb_exit(ctx_);
        SimTest::TearDown();
    }

    // Plugs a camera in and opens it.
    void plug(Usb30CameraConfig config = Usb30CameraConfig::kd2c()) {
        id_ = Usb30Camera::add(config, &cam_);
        open(id_);
    }
    void open(int device) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        // The simulator's id for a device is the bus number in the high byte and the address in
        // the low byte, so the camera is found even when others are plugged in.
        for (ssize_t i = 0; i < n; ++i)
            if ((libusb_get_bus_number(list[i]) << 8 | libusb_get_device_address(list[i])) == tqsim::usb_id(device)) {
                EXPECT_EQ(libusb_open(list[i], &h_), 0);
            }
        // Drops the list's references; an opened handle keeps its own reference to the device.
        libusb_free_device_list(list, 1);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
    }

    // One framed exchange: the reply bytes, or empty when none came.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& f, int* write_rc = nullptr) {
        // Both a failed write and a missing reply give an empty result. Pass write_rc to tell them
        // apart: a refused frame may be taken by the write and simply not answered, while old
        // firmware stalls the write itself.
        int moved = 0;
        const int rc =
            libusb_bulk_transfer(h_, 0x02, const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), &moved, 1000);
        if (write_rc) *write_rc = rc;
        if (rc != 0) return {};
        std::vector<uint8_t> reply(1024);
        if (libusb_bulk_transfer(h_, 0x82, reply.data(), 1024, &moved, 1000) != 0) return {};
        reply.resize(static_cast<size_t>(moved));
        return reply;
    }
    // A framed request as the host sends it: the reply's data, or nullopt when the exchange failed.
    std::optional<std::vector<uint8_t>> framed(uint8_t request, std::vector<uint8_t> data, bool in = false,
                                               uint16_t value = 0, uint16_t index = 0) {
        // The id moves on after every exchange, failed ones too, so a late reply to an earlier
        // request is not taken for this one. The check compares the id's low byte.
        const std::vector<uint8_t> reply = exchange(frame(next_id_, in, request, std::move(data), value, index));
        const uint16_t id = next_id_++;
        // 12 bytes is a bare reply: 8 fixed bytes, the length and the id. Data, if there is some,
        // starts behind them.
        if (reply.size() < 12 || reply[10] != static_cast<uint8_t>(id)) return std::nullopt;
        return std::vector<uint8_t>(reply.begin() + 12, reply.end());
    }
    // True means that a reply with the right id came back, with or without data.
    bool out(uint8_t request, std::vector<uint8_t> data = {}) { return framed(request, std::move(data)).has_value(); }
    // A read carries n zero bytes as placeholders, and their count tells the camera how much to
    // answer. An empty result stands for a failed read.
    std::vector<uint8_t> in(uint8_t request, size_t n, uint16_t value = 0, uint16_t index = 0) {
        return framed(request, std::vector<uint8_t>(n), true, value, index).value_or(std::vector<uint8_t>{});
    }
    // A control request; no data means the one-byte stage of a request without data.
    int control(uint8_t request, bool dir_in, std::vector<uint8_t>* data) {
        // Old firmware refuses a request without a data stage, so a null pointer still sends one
        // zero byte.
        std::vector<uint8_t> one(1);
        std::vector<uint8_t>& d = data ? *data : one;
        // Gives the byte count or a negative libusb error, so a successful request without data
        // returns 1, not 0.
        return libusb_control_transfer(h_, dir_in ? 0xC0 : 0x40, request, 0, 0, d.data(),
                                       static_cast<uint16_t>(d.size()), 1000);
    }
    // Builds the block of request 0xE4: four command bytes, then the count of command bits as 32
    // bits, low byte first. Reading flash at 0x05000C gives 03 05 00 0C 20 00 00 00. A shorter
    // command sits at the end of the word: an 8-bit register address is the fourth byte.
    std::vector<uint8_t> e4(std::vector<uint8_t> word, uint32_t bits) {
        for (int i = 0; i < 4; ++i)
            word.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return word;
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* h_ = nullptr;
    std::shared_ptr<Usb30Camera> cam_;
    int id_ = 0;
    uint16_t next_id_ = 0;
};

TEST_F(Usb30Sim, FrameIsAnsweredWithItsIdEchoedAndDataAtOffset12) {
    plug();
    const std::vector<uint8_t> reply = exchange(frame(0x1234, true, 0xC0, {0xAA, 0xAA}));
    // The reply repeats the fixed bytes, then has length 2, id 0x1234 as 34 12, and the data 7, 2:
    // the firmware version, minor number first. Unlike in a request, the length here equals the
    // data count, as nothing stands between the id and the data.
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x70, 0x56, 0x33, 0x55, 0, 0, 0x3F, 0, 2, 0, 0x34, 0x12, 7, 2}));
    EXPECT_EQ(exchange(frame(5, false, 0xB6, {})).size(), 12u) << "a command without data: a bare reply";

    const auto cmds = cam_->commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(cmds[0].framed && cmds[0].in);
    EXPECT_EQ(cmds[0].id, 0x1234);
    EXPECT_EQ(cmds[0].raw, frame(0x1234, true, 0xC0, {0xAA, 0xAA}));
}

TEST_F(Usb30Sim, MalformedFramesAreRefusedWithoutReply) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t byte;
    };
    // Each case spoils one byte of a valid frame. The true length is 10, so 11 is wrong; direction
    // may be 0 or 1; offset 15 is the high byte of the request, which must be 0.
    const Case cases[] = {{"magic", 0, 0x71},
                          {"frame type", 6, 0x3E},
                          {"payload length", 8, 11},
                          {"direction", 12, 2},
                          {"request", 15, 1}};
    plug();
    for (const Case& c : cases) {
        std::vector<uint8_t> f = frame(1, false, 0xB6, {});
        f[c.offset] = c.byte;
        expect_violation(c.what);
        EXPECT_TRUE(exchange(f).empty()) << c.what;
    }
    std::vector<uint8_t> cut = frame(1, false, 0xEF, {1, 2, 3});
    // The header still announces 3 data bytes while 2 are sent.
    cut.pop_back();
    expect_violation("bytes for 3 data bytes");
    EXPECT_TRUE(exchange(cut).empty());
    // Data limit: one packet minus 10 bytes.
    EXPECT_TRUE(out(0xEF, std::vector<uint8_t>(1014)));
    // The length word covers 10 bytes besides the data, and it may reach one 1024-byte packet:
    // 1014 + 10 = 1024.
    expect_violation("the link takes 1014");
    EXPECT_FALSE(out(0xEF, std::vector<uint8_t>(1015)));
    // One frame on the board shows that neither the cut frame nor the oversized one got through.
    EXPECT_EQ(cam_->link_board().frames().size(), 1u);
    // A known request with the wrong shape.
    expect_violation("request 0xC0 in the wrong direction");
    EXPECT_FALSE(out(0xC0, {0, 0}));
    expect_violation("request 0xB6 takes no data");
    EXPECT_FALSE(out(0xB6, {0}));
}

TEST_F(Usb30Sim, HighSpeedLinkTakes502DataBytes) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c();
    c.super_speed = false;
    plug(c);
    EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h_)), LIBUSB_SPEED_HIGH);
    EXPECT_TRUE(out(0xEF, std::vector<uint8_t>(502)));
    // A high-speed bulk packet has 512 bytes, and 512 - 10 leaves 502 for data.
    expect_violation("the link takes 502");
    EXPECT_FALSE(out(0xEF, std::vector<uint8_t>(503)));
}

TEST_F(Usb30Sim, OldFirmwareTakesOnlyControlRequestsWithADataStage) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c();
    c.framed = false;
    c.firmware_minor = 6;
    c.ready_after = 2;
    plug(c);
    int rc = 0;
    // The write's own result matters here: this firmware stalls the endpoint, whereas newer
    // firmware takes a bad frame and stays silent.
    exchange(frame(0, false, 0xB6, {}), &rc);
    EXPECT_EQ(rc, LIBUSB_ERROR_PIPE) << "the framed probe stalls";

    EXPECT_EQ(control(0xB6, false, nullptr), 1);
    std::vector<uint8_t> version(2);
    EXPECT_EQ(control(0xC0, true, &version), 2);
    EXPECT_EQ(version, (std::vector<uint8_t>{6, 2}));
    std::vector<uint8_t> ready(1);
    // With ready_after at 2 the first two polls answer 0 and every later one here answers 1.
    for (int expected : {0, 0, 1, 1}) {
        ASSERT_EQ(control(0xC1, true, &ready), 1);
        EXPECT_EQ(ready[0], expected);
    }
    // Same request as the accepted one above, but with length 0 instead of one byte.
    expect_violation("without a data stage");
    EXPECT_EQ(libusb_control_transfer(h_, 0x40, 0xB6, 0, 0, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);
}

TEST_F(Usb30Sim, NeverReadyAndInjectedRequestFailures) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c();
    c.ready_after = Usb30CameraConfig::kNeverReady;
    plug(c);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(in(0xC1, 1), std::vector<uint8_t>{0});
    EXPECT_EQ(cam_->ready_polls(), 5);

    // The first request passes and the next one fails, after which requests work again, as the
    // three calls below show.
    cam_->fail_requests(0xC0, 1, 1);
    EXPECT_TRUE(framed(0xC0, {0, 0}, true).has_value());
    EXPECT_FALSE(framed(0xC0, {0, 0}, true).has_value()) << "framed: no reply";
    EXPECT_TRUE(framed(0xC0, {0, 0}, true).has_value());
    cam_->fail_requests(0xB6);
    EXPECT_EQ(control(0xB6, false, nullptr), LIBUSB_ERROR_PIPE) << "control: a stall";

    // Flipping bit 0 of the first byte turns 0x70 into 0x71. The reply keeps its 12 bytes, so a
    // host can notice the damage only by looking at the contents.
    cam_->tamper_next_reply([](std::vector<uint8_t>& r) { r[0] ^= 1; });
    const std::vector<uint8_t> bad = exchange(frame(9, false, 0xB6, {}));
    ASSERT_EQ(bad.size(), 12u);
    EXPECT_EQ(bad[0], 0x71);
}

// Register and flash access in both request styles: the same values either way.
TEST_F(Usb30Sim, SpiDevicesAgreeAcrossRequestStylesAndPaths) {
    struct Case {
        int format;
        uint16_t address;
        uint16_t value;
    };
    for (bool framed_path : {true, false}) {
        // The addresses and values fit the sensor formats: format 0 has 7-bit addresses and 16-bit
        // values, formats 1 and 3 have 8-bit values, and format 2 has 9-bit addresses, hence
        // 0x1FF.
        for (const Case& c : {Case{0, 0x55, 0xBEEF}, Case{1, 0x7F, 0xA5}, Case{3, 3, 0x5A}, Case{2, 0x1FF, 0x1234}}) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << (framed_path ? " framed" : " control"));
            // Every round plugs in a new camera, so the old handle is closed and cleared first;
            // open() could not otherwise tell a missing device from the old handle.
            if (h_) libusb_close(h_);
            h_ = nullptr;
            next_id_ = 0;
            Usb30CameraConfig cfg = Usb30CameraConfig::kd2c();
            cfg.sensor_format = c.format;
            cfg.framed = framed_path;
            plug(cfg);
            // Hides the request style from the checks below. A control transfer counts as done
            // when the full byte count moved, which is 1 for a request without data.
            auto send = [&](uint8_t request, std::vector<uint8_t> data) {
                if (framed_path) return out(request, std::move(data));
                if (data.empty()) return control(request, false, nullptr) == 1;
                return control(request, false, &data) == static_cast<int>(data.size());
            };
            // A short or failed control read becomes an empty vector, the same result that in()
            // gives for a failed framed read.
            auto receive = [&](uint8_t request, size_t n) {
                if (framed_path) return in(request, n);
                std::vector<uint8_t> d(n);
                return control(request, true, &d) == static_cast<int>(n) ? d : std::vector<uint8_t>{};
            };
            const auto hi = static_cast<uint8_t>(c.value >> 8), lo = static_cast<uint8_t>(c.value);
            const auto a = static_cast<uint8_t>(c.address);

            // FPGA register 0x21: write command, then read back both ways.
            ASSERT_TRUE(send(0xE3, {0x80 | 0x21, 0xCA, 0xFE}));
            EXPECT_EQ(cam_->fpga_register(0x21), 0xCAFE);
            // 0xBC selects the FPGA, 0xB0 shifts the address out, 0xB1 shifts the answer in and
            // 0xBB releases the chip. The release matters, because selecting another chip while
            // one is held is a violation.
            ASSERT_TRUE(send(0xBC, {}) && send(0xB0, {0x21}));
            EXPECT_EQ(receive(0xB1, 2), (std::vector<uint8_t>{0xCA, 0xFE})) << "the chip sends high byte first";
            ASSERT_TRUE(send(0xBB, {}));
            ASSERT_TRUE(send(0xE4, e4({0, 0, 0, 0x21}, 8)));
            EXPECT_EQ(receive(0xE7, 2), (std::vector<uint8_t>{0xFE, 0xCA})) << "0xE7 answers low byte first";

            // Sensor register in the camera's format.
            if (c.format == 2) {
                // Format 2 sends nine address bits and then a write bit. For 0x1FF the first two
                // bytes are 03 and FF, and the value follows as 12 34.
                ASSERT_TRUE(send(
                    0xE2, {static_cast<uint8_t>(c.address >> 7), static_cast<uint8_t>(c.address << 1 | 1), hi, lo}));
                // The read command has the same ten bits with the last one 0: 03 FE at the end of
                // the word, with a bit count of 10.
                ASSERT_TRUE(send(0xE4, e4({0, 0, static_cast<uint8_t>(c.address >> 7),
                                           static_cast<uint8_t>((c.address & 0x7F) << 1)},
                                          10)));
                EXPECT_EQ(receive(0xE5, 2), (std::vector<uint8_t>{lo, hi}));
            } else if (c.format == 0) {
                // Address 0x55 with the write bit is 0xD5, so the bytes are D5 BE EF.
                ASSERT_TRUE(send(0xE2, {static_cast<uint8_t>(0x80 | a), hi, lo}));
                ASSERT_TRUE(send(0xBE, {}) && send(0xB0, {a}));
                EXPECT_EQ(receive(0xB1, 2), (std::vector<uint8_t>{hi, lo}));
                ASSERT_TRUE(send(0xBD, {}));
                ASSERT_TRUE(send(0xE4, e4({0, 0, 0, a}, 8)));
                EXPECT_EQ(receive(0xE5, 2), (std::vector<uint8_t>{lo, hi}));
            } else {
                // Formats 1 and 3 take a single value byte, so a write is two bytes long and a
                // read returns one.
                ASSERT_TRUE(send(0xE2, {static_cast<uint8_t>(0x80 | a), lo}));
                ASSERT_TRUE(send(0xBE, {}) && send(0xB0, {a}));
                EXPECT_EQ(receive(0xB1, 1), std::vector<uint8_t>{lo});
                ASSERT_TRUE(send(0xBD, {}));
                ASSERT_TRUE(send(0xE4, e4({0, 0, 0, a}, 8)));
                EXPECT_EQ(receive(0xE5, 1), std::vector<uint8_t>{lo});
            }
            EXPECT_EQ(cam_->sensor_register(c.address), c.value);

            // Flash: the information page, through chip select and through the command word.
            ASSERT_TRUE(send(0xBA, {}) && send(0xB0, {0x03, 0x05, 0x00, 0x08}));
            EXPECT_EQ(receive(0xB1, 4), (std::vector<uint8_t>{'K', 'D', '2', 'C'}));
            ASSERT_TRUE(send(0xB9, {}));
            ASSERT_TRUE(send(0xE4, e4({0x03, 0x05, 0x00, 0x0C}, 32)));
            // The serial number at 0x05000C is 0x13380082, stored low byte first. 0xE6 returns
            // flash bytes in memory order, without the swap seen with 0xE5 and 0xE7.
            EXPECT_EQ(receive(0xE6, 4), (std::vector<uint8_t>{0x82, 0x00, 0x38, 0x13}));
        }
    }
}

TEST_F(Usb30Sim, SpiRequestsTheCameraCannotHonourAreViolations) {
    Usb30CameraConfig c = Usb30CameraConfig::kd2c();
    c.firmware_minor = 6;
    plug(c);
    expect_violation("which has no command-word reads");
    // The command block itself is accepted; the violation comes with the 0xE6 read that follows.
    EXPECT_TRUE(out(0xE4, e4({3, 0, 0, 0}, 32)));
    EXPECT_TRUE(in(0xE6, 4).empty());
    // The block sent above no longer serves after the refused 0xE6, so this read finds none.
    expect_violation("without a 0xE4 command block");
    EXPECT_TRUE(in(0xE5, 1).empty());
    expect_violation("bytes shifted out with no chip selected");
    EXPECT_FALSE(out(0xB0, {1}));
    expect_violation("FPGA selected while the flash select is held");
    EXPECT_TRUE(out(0xBA));
    // The refused select leaves the flash selected, and 0xB9 has to release it before the FPGA can
    // be selected below.
    EXPECT_FALSE(out(0xBC));
    EXPECT_TRUE(out(0xB9));
    expect_violation("read of 1 bytes from registers of 2");
    EXPECT_TRUE(out(0xBC) && out(0xB0, {0x01}));
    EXPECT_TRUE(in(0xB1, 1).empty());
    EXPECT_TRUE(out(0xBB));
    expect_violation("sensor write of 3 bytes; format 1 takes 2");
    // Format 1 takes one address byte and one value byte, so a third byte is too many.
    EXPECT_FALSE(out(0xE2, {0x81, 0, 0}));
}

// The flash on its own, as the flash-file-system tests may use it.
TEST(NorFlash, ProgramsWrapInTheirPageAndOnlyClearBits) {
    NorFlash f(1 << 20);
    // After a program the next 2 status reads show busy, after an erase the next 300. Time is
    // counted in reads, which keeps the test independent of the clock.
    f.set_busy_reads(2, 300);
    std::vector<std::string> refused;
    // Collects refusals in a list, so that they can be counted at the end as well as checked by
    // their text.
    f.set_violation_handler([&](const std::string& v) { refused.push_back(v); });

    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_FALSE(f.page_program(0x100FE, data, 4));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("without write enable"), std::string::npos);
    EXPECT_EQ(f.memory()[0x100FE], 0xFF);

    f.write_enable();
    // Four bytes from 0x100FE run past the end of the 256-byte page at 0x100FF. The last two land
    // at 0x10000 and 0x10001, and 0x10100 in the next page stays erased.
    ASSERT_TRUE(f.page_program(0x100FE, data, 4));
    EXPECT_FALSE(f.write_enabled()) << "the latch clears when the program ends";
    const std::vector<uint8_t> page(f.memory().begin() + 0x10000, f.memory().begin() + 0x10100);
    EXPECT_EQ(page[0xFE], 0x11);
    EXPECT_EQ(page[0xFF], 0x22);
    EXPECT_EQ(page[0x00], 0x33) << "wraps to the start of its page";
    EXPECT_EQ(page[0x01], 0x44);
    EXPECT_EQ(f.memory()[0x10100], 0xFF);

    // Busy for the configured count of status reads; commands meanwhile are refused.
    EXPECT_EQ(f.read_status() & NorFlash::kBusy, NorFlash::kBusy);
    uint8_t b = 0;
    // A refused command does not use up the busy count: the second status read still shows busy
    // and the third shows 0.
    EXPECT_FALSE(f.read(0, &b, 1));
    EXPECT_NE(refused.back().find("while busy"), std::string::npos);
    EXPECT_EQ(f.read_status() & NorFlash::kBusy, NorFlash::kBusy);
    EXPECT_EQ(f.read_status(), 0);

    f.set_busy_reads(0, 300);
    const uint8_t over[1] = {0xF0};
    f.write_enable();
    ASSERT_TRUE(f.page_program(0x100FE, over, 1));
    // Programming can turn ones into zeros but not back, so the stored byte is the AND of old and
    // new. Setting bits again takes an erase.
    EXPECT_EQ(f.memory()[0x100FE], 0x10) << "0x11 AND 0xF0";

    f.write_enable();
    // An address anywhere in the sector will do. 0x1FFFF belongs to the 64 KiB sector that starts
    // at 0x10000, which is also the address the log records.
    ASSERT_TRUE(f.sector_erase(0x1FFFF));
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(f.read_status() & NorFlash::kBusy) << i;
    EXPECT_FALSE(f.read_status() & NorFlash::kBusy) << "ready on the 301st read";
    EXPECT_EQ(f.memory()[0x100FE], 0xFF);

    // Injected: the second program from now lands 2 bytes, the next erase erases 16.
    f.set_busy_reads(0, 0);
    // The first number counts operations from now, the second tells how many bytes still take
    // effect.
    f.fail_program(2, 2);
    f.fail_erase(1, 16);
    const uint8_t zeros[8] = {};
    for (uint32_t at : {0x20000u, 0x20010u}) {
        f.write_enable();
        // The program cut short returns true as well. A caller learns of the failure only by
        // reading the memory back, or here from the log's failed mark.
        ASSERT_TRUE(f.page_program(at, zeros, 8));
    }
    EXPECT_EQ(std::count(f.memory().begin() + 0x20010, f.memory().begin() + 0x20018, 0), 2);
    f.write_enable();
    // Of this sector only 0x20000 to 0x2000F become 0xFF; 0x20010 keeps the zero that the
    // shortened program left there.
    ASSERT_TRUE(f.sector_erase(0x20000));
    EXPECT_EQ(f.memory()[0x2000F], 0xFF);
    EXPECT_EQ(f.memory()[0x20010], 0x00) << "beyond the erased part";
    f.write_enable();
    ASSERT_TRUE(f.bulk_erase());
    EXPECT_EQ(std::count(f.memory().begin(), f.memory().end(), 0xFF), 1 << 20);

    using Op = NorFlash::Op;
    // The entries are two programs, an erase, the whole and the cut program, the cut erase and the
    // bulk erase. The two refused commands appear in the refusal list instead.
    ASSERT_EQ(f.log().size(), 7u);
    EXPECT_EQ(f.log()[2].kind, Op::SectorErase);
    EXPECT_EQ(f.log()[2].address, 0x10000u);
    EXPECT_TRUE(f.log()[4].failed);
    EXPECT_TRUE(f.log()[5].failed);
    EXPECT_EQ(f.log()[6].kind, Op::BulkErase);
    EXPECT_EQ(refused.size(), 2u);
}

// The flash over USB: the write-enable sequence, program, status polls, erase.
TEST_F(Usb30Sim, FlashProgramAndEraseOverChipSelectRequests) {
    plug();
    // Select, shift out, release: one whole flash command. The release ends it, so a write enable
    // and the program it allows are two separate calls.
    auto command = [&](std::vector<uint8_t> bytes) { return out(0xBA) && out(0xB0, std::move(bytes)) && out(0xB9); };
    // Each call is one status read and so uses up one step of the busy count. -1 marks a read that
    // brought no byte, which cannot be mistaken for a status.
    auto status = [&]() {
        EXPECT_TRUE(out(0xBA) && out(0xB0, {0x05}));
        const std::vector<uint8_t> s = in(0xB1, 1);
        EXPECT_TRUE(out(0xB9));
        return s.empty() ? -1 : s[0];
    };
    cam_->flash().set_busy_reads(2, 2);
    ASSERT_TRUE(command({0x06}));
    // The command with its address and the data go out as two 0xB0 requests under a single select.
    // Releasing the chip between them would split the program into two commands.
    ASSERT_TRUE(out(0xBA) && out(0xB0, {0x02, 0x10, 0x00, 0xF0}) && out(0xB0, {1, 2, 3, 4}) && out(0xB9));
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(cam_->flash_bytes(0x1000F0, 4), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The program above has used up its write enable, so this erase is refused until a new 0x06 is
    // sent.
    expect_violation("sector erase at 0x100000 without write enable");
    EXPECT_FALSE(command({0xD8, 0x10, 0x00, 0x00}));
    ASSERT_TRUE(command({0x06}) && command({0xD8, 0x10, 0x00, 0x00}));
    EXPECT_EQ(status() & 1, 1);
    expect_violation("read at 0x100000 while busy");
    // The busy flash is noticed when 0xE6 fetches the data, not when 0xE4 stores the command. The
    // refused read leaves the busy count alone, so one more poll still shows 1.
    EXPECT_TRUE(out(0xE4, e4({0x03, 0x10, 0x00, 0x00}, 32)));
    EXPECT_TRUE(in(0xE6, 4).empty());
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(cam_->flash_bytes(0x1000F0, 4), std::vector<uint8_t>(4, 0xFF));
    // The program and the accepted erase are logged; the refused erase is not.
    ASSERT_EQ(cam_->flash().log().size(), 2u);
}

TEST_F(Usb30Sim, StreamFlowsOnlyBetweenStartAndStop) {
    plug();
    // Gives the bytes received or the negative libusb error, so one comparison covers both
    // outcomes.
    auto transfer = [&](int n) {
        std::vector<uint8_t> buf(static_cast<size_t>(n));
        int moved = -1;
        const int rc = libusb_bulk_transfer(h_, 0x81, buf.data(), n, &moved, 1000);
        return rc == 0 ? moved : rc;
    };
    auto source = std::make_shared<tqsim::CounterSource>();
    // Transfers count from 0 here: the second one ends after 1500 bytes.
    source->cut_transfer(1, 1500);
    cam_->set_image_source(source);

    EXPECT_EQ(transfer(4096), LIBUSB_ERROR_TIMEOUT) << "no stream before 0xD0";
    ASSERT_TRUE(out(0xD0));
    EXPECT_EQ(transfer(4096), 4096);
    EXPECT_EQ(transfer(4096), 1500) << "the source ends the transfer short";
    ASSERT_TRUE(out(0xD1));
    EXPECT_EQ(transfer(4096), LIBUSB_ERROR_TIMEOUT);
    // 4096 bytes are 4 packets of 1024; 1500 bytes are one of 1024 and one of 476. The transfers
    // that timed out took nothing from the source.
    EXPECT_EQ(source->sent(), 6u) << "4 packets, then 1 full and 1 partial";

    ASSERT_TRUE(out(0xD2));
    EXPECT_EQ(cam_->stream(), Usb30Camera::Stream::Test);
    EXPECT_EQ(transfer(2048), 2048);
    expect_violation("while the other stream runs");
    // The refused start leaves the test stream running, and it takes 0xD3, not 0xD1, to stop it.
    EXPECT_FALSE(out(0xD0));
    ASSERT_TRUE(out(0xD3));
    EXPECT_EQ(transfer(2048), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(source->sent(), 6u) << "the test stream has its own source";
    // Two image transfers and one test transfer; the timed-out ones do not count.
    EXPECT_EQ(cam_->transfers_sent(), 3u);

    ASSERT_TRUE(out(0xFF));
    EXPECT_EQ(cam_->resets(), 1);
}

TEST_F(Usb30Sim, EepromLinkBoardAndC2) {
    plug();
    // The user-id record at 0x200 of the EEPROM at 0xA0, two address bytes.
    const std::vector<uint8_t> record = in(0xB5, 72, 0xA002, 0x200);
    EXPECT_EQ(record, tqsim::UserIdRecord{"KD2C sim"}.bytes());
    const std::vector<uint8_t> other = tqsim::UserIdRecord{std::string(56, 'x')}.bytes();
    ASSERT_TRUE(framed(0xB4, other, false, 0xA002, 0x200).has_value());
    // 0x200 is a multiple of 128, so the 72 bytes end at 0x247, well before the page ends at
    // 0x27F.
    EXPECT_EQ(cam_->eeprom_bytes(0x200, 72), other) << "a 72-byte write fits one 128-byte page";
    expect_violation("with a 1-byte register address; it takes 2");
    EXPECT_TRUE(in(0xB5, 4, 0xA001, 0x10).empty());
    expect_violation("I2C read of 0x90: no device answers there");
    EXPECT_TRUE(in(0xB5, 2, 0x9001, 0).empty());

    // Raw serial port: frames kept as meant; a read answers the set value, reversed on the wire.
    const std::vector<uint8_t> ram8 = {0x00, 0x12, 0x00, 0x34, 0x06, 0xAB};
    // The bytes are reversed for sending, and the board turns them back, so frames() can be
    // compared with the bytes as written here.
    ASSERT_TRUE(out(0xEF, reversed(ram8)));
    const std::vector<uint8_t> ram18 = {0x00, 0x00, 0x00, 0x08, 0x06, 0x11, 0x04, 0x22};
    ASSERT_TRUE(out(0xEF, reversed(ram18)));
    const auto& frames = cam_->link_board().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], ram8);
    const auto w8 = tqsim::LinkBoard::decode_ram8(frames[0]);
    ASSERT_TRUE(w8);
    EXPECT_EQ(w8->bank, 3);
    // The word address comes from the second and fourth bytes, 0x12 and 0x34; the data is the last
    // byte.
    EXPECT_EQ(w8->word, 0x1234);
    EXPECT_EQ(w8->data, 0xABu);
    const auto w18 = tqsim::LinkBoard::decode_ram18(frames[1]);
    ASSERT_TRUE(w18);
    EXPECT_EQ(w18->bank, 2);
    EXPECT_EQ(w18->word, 8);
    // 0x11 and 0x22 give the lower 16 bits, 0x2211. The remaining bit, 0x10000, fits in neither
    // data byte and travels outside them.
    EXPECT_EQ(w18->data, 0x12211u);

    cam_->link_board().set_read_value(0x5C);
    ASSERT_TRUE(out(0xE4, e4({0x22, 0, 0, 0}, 1)));
    // 0x5C is 01011100; read backwards it is 00111010, so 0x3A comes over USB.
    EXPECT_EQ(in(0xE9, 1), std::vector<uint8_t>{tqsim::reverse_bits(0x5C)});
    ASSERT_EQ(cam_->link_board().reads().size(), 1u);
    EXPECT_EQ(cam_->link_board().reads()[0].command, e4({0x22, 0, 0, 0}, 1));

    // C2: recorded with the block before them.
    ASSERT_TRUE(out(0xEA) && out(0xE4, e4({0, 2, 0, 0}, 8)) && out(0xEB, {9, 8}));
    EXPECT_EQ(in(0xEC, 3), std::vector<uint8_t>(3, 0xFF));
    const auto c2 = cam_->c2_log();
    // The log has 0xEA, 0xEB and 0xEC. 0xE4 has no entry of its own; its block is kept with the
    // request that follows it.
    ASSERT_EQ(c2.size(), 3u);
    EXPECT_EQ(c2[1].request, 0xEB);
    EXPECT_EQ(c2[1].block, e4({0, 2, 0, 0}, 8));
    EXPECT_EQ(c2[1].data, (std::vector<uint8_t>{9, 8}));
}

TEST_F(Usb30Sim, Ev76c5x0SensorHoldsResetFollowsItsControlWordAndGatesFrames) {
    Usb30CameraConfig config = Usb30CameraConfig::kdev();
    plug(config);
    auto fpga = [&](uint8_t reg, uint16_t v) {
        return out(0xE3, {static_cast<uint8_t>(0x80 | reg), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    };
    auto sensor = [&](uint8_t reg, uint16_t v) {
        return out(0xE2, {static_cast<uint8_t>(0x80 | reg), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    };
    // Returns the register's 16 bits, or -1 when the read failed. 0xE5 answers low byte first, the
    // reverse of the order used for writing.
    auto read = [&](uint8_t reg) {
        EXPECT_TRUE(out(0xE4, e4({0, 0, 0, reg}, 8)));
        const std::vector<uint8_t> v = in(0xE5, 2);
        return v.size() == 2 ? v[0] | v[1] << 8 : -1;
    };
    auto fpga_read = [&](uint8_t reg) {
        EXPECT_TRUE(out(0xE4, e4({0, 0, 0, reg}, 8)));
        const std::vector<uint8_t> v = in(0xE7, 2);
        return v.size() == 2 ? v[0] | v[1] << 8 : -1;
    };
    // Far larger than one frame, so a transfer ends where the frame ends and its length gives the
    // frame's size.
    std::vector<uint8_t> buf(1 << 20);
    auto transfer = [&]() {
        int moved = -1;
        const int rc = libusb_bulk_transfer(h_, 0x81, buf.data(), static_cast<int>(buf.size()), &moved, 1000);
        return rc == 0 ? moved : rc;
    };
    // Held in reset the sensor reads 0 and ignores writes; leaving reset restores the power-on values.
    ASSERT_TRUE(sensor(21, 640));
    ASSERT_TRUE(fpga(96, 1));
    EXPECT_EQ(read(21), 0);
    ASSERT_TRUE(sensor(19, 100));
    ASSERT_TRUE(fpga(96, 16));
    // The 640 written before the reset is gone, and the 100 written during the reset never
    // arrived: both registers show their power-on values.
    EXPECT_EQ(read(21), 1280);
    EXPECT_EQ(read(19), 1024);
    // Register 62 follows register 11 at the second read; the other bits echo it.
    cam_->ev_sensor()->set_status_reads(2);
    ASSERT_TRUE(fpga(4, 2));
    ASSERT_TRUE(sensor(11, 0x144));
    // Bits 6 and 7 lag behind and the rest is echoed at once: 0x144 first reads as 0x104, with the
    // two bits still 0, then as 0x1C4, with both set.
    EXPECT_EQ(read(62), 0x104);
    EXPECT_EQ(read(62), 0x1C4);
    // Frames flow while it runs free: the window of registers 18-21 (here 32 x 4), skipped by register 10.
    ASSERT_TRUE(sensor(10, 0x0201));
    ASSERT_TRUE(sensor(20, 100));
    ASSERT_TRUE(sensor(18, 50));
    ASSERT_TRUE(sensor(21, 64));
    ASSERT_TRUE(sensor(19, 8));
    // 0x000C selects 12-bit samples in 16-bit words, hence the mask 0xFFF in the pixel check
    // below.
    ASSERT_TRUE(fpga(8, 0x000C));
    ASSERT_TRUE(out(0xD0));
    // 16 header bytes, 256 pixel bytes and 2 closing bytes make 274.
    EXPECT_EQ(transfer(), 16 + 32 * 4 * 2 + 2);
    EXPECT_EQ(cam_->ev_sensor()->frames_taken(), 1u);
    // Triggered (FPGA 4 idle as it starts): one frame per pulse; none while it is stopped.
    ASSERT_TRUE(sensor(11, 0));
    // Stopping lags in the same way: the echoed bits are 0 at once, while bits 6 and 7 still read
    // 3 (0xC0) until the second read.
    EXPECT_EQ(read(62), 0xC0);
    EXPECT_EQ(read(62), 0x0);
    // FPGA register 4 has to be idle before register 11 starts the sensor; that choice makes it
    // wait for pulses. The state in bits 6 and 7 then becomes 2, where running free gave 3.
    ASSERT_TRUE(fpga(4, 0));
    ASSERT_TRUE(sensor(11, 0x140));
    EXPECT_EQ(read(62) >> 6 & 3, 0);
    EXPECT_EQ(read(62) >> 6 & 3, 2);
    // The sensor is started, but no pulse has come yet, so there is no frame to send.
    EXPECT_EQ(transfer(), LIBUSB_ERROR_TIMEOUT);
    ASSERT_TRUE(fpga(4, 1));
    EXPECT_EQ(transfer(), 16 + 32 * 4 * 2 + 2);
    EXPECT_EQ(cam_->ev_sensor()->frames_taken(), 2u);
    // The pixels tell sensor column, sensor row and frame (16-bit words after the 16-byte header).
    for (uint32_t y : {0u, 3u})
        for (uint32_t x : {0u, 31u}) {
            const size_t at = 16 + 2 * (y * 32 + x);
            // Frames count from 0, so the second one is number 1. The last pixel, x = 31 and y =
            // 3, is at byte 16 + 2 * 127 = 270 and shows sensor column 162, row 56.
            EXPECT_EQ(buf[at] | buf[at + 1] << 8, tqsim::KdFrameSource::pattern(1, 100 + 2 * x, 50 + 2 * y) & 0xFFF);
        }
    EXPECT_EQ(transfer(), LIBUSB_ERROR_TIMEOUT);
    // The DLL locks at the second poll after a start within its clock range, and not outside it; a reset
    // drops the lock. Without the DLL register 34 reads 0.
    EXPECT_EQ(fpga_read(34), tqsim::PixelClockDll::kIdle);
    // 60 * 256 - 157 is 15203, or 0x3B63: the clock in MHz less one in the high byte, and 0x63 in
    // the low byte. The setting must be in place before register 33 starts the DLL.
    ASSERT_TRUE(fpga(32, 60 * 256 - 157));
    ASSERT_TRUE(fpga(33, 0xF0));
    EXPECT_EQ(fpga_read(34), tqsim::PixelClockDll::kCalibrating);
    EXPECT_EQ(fpga_read(34), tqsim::PixelClockDll::kLocked);
    // 0xAA in register 33 is the reset. The setting in register 32 is not enough by itself; a new
    // 0xF0 has to follow.
    ASSERT_TRUE(fpga(33, 0xAA));
    EXPECT_EQ(fpga_read(34), tqsim::PixelClockDll::kIdle);
    ASSERT_TRUE(fpga(32, 115 * 256 - 157));
    ASSERT_TRUE(fpga(33, 0xF0));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fpga_read(34), tqsim::PixelClockDll::kCalibrating);
    // Starts are counted, not locks: the second one, at 115 MHz, never locked.
    EXPECT_EQ(cam_->dll()->calibrations(), 2);
    cam_->dll()->set_present(false);
    EXPECT_EQ(fpga_read(34), 0);
}

TEST_F(Usb30Sim, DefaultSetUpHoldsKdCamerasOfTheirSensorsWithIdentityAndFlashLayout) {
    ASSERT_TRUE(tqsim::install_setup("default"));
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    int kd_cameras = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        // The default set-up may hold other devices as well, so only those with this vendor and
        // product id are counted.
        if (d.idVendor == 0x6C3A && d.idProduct == 0x3001) {
            ++kd_cameras;
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_SUPER);
        }
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(kd_cameras, 5);
    ASSERT_EQ(Usb30Camera::devices().size(), 5u);
    // Copies instead of casting, since the offset need not be aligned. The flash stores low byte
    // first, so this relies on a little-endian host.
    auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // Each in plug order: its model code, its serial (the model byte and variant of its sensor), the sensor id
    // its hardware number carries, its user id, what streams, and the scene's filters.
    const struct {
        const char* model;
        uint32_t serial;
        uint32_t sensor_id;
        const char* user_id;
        bool ev_sensor;
        uint32_t cfa;
    } want[] = {{"KD2C", 0x13340250, 0x620, "KD2C sim", false, 0},
                {"KDEV", 0x13320150, 0xE13, "KDEV sim", true, 0},
                {"KD3C", 0x13390350, 0xC03, "KD3C sim", false, 0},
                {"KDNO", 0x13300450, 0x103, "KDNO sim", false, 0},
                {"KD2C", 0x13340551, 0x620, "KD2C colour sim", false, 6}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(want[i].serial);
        std::shared_ptr<Usb30Camera> cam = Usb30Camera::of(Usb30Camera::devices()[i]);
        ASSERT_TRUE(cam);
        // In the information page the model code is at offset 8, the serial at 12 and the hardware
        // number at 16. The sensor id is the top 12 bits of that number.
        const std::vector<uint8_t> page = cam->flash_bytes(0x50000, 304);
        EXPECT_EQ(std::string(page.begin() + 8, page.begin() + 12), want[i].model);
        EXPECT_EQ(u32(page, 12), want[i].serial);
        EXPECT_EQ(u32(page, 16) >> 20, want[i].sensor_id);
        EXPECT_EQ(cam->eeprom_bytes(0x200, 72), tqsim::UserIdRecord{want[i].user_id}.bytes());
        EXPECT_EQ(static_cast<bool>(cam->ev_sensor()), want[i].ev_sensor);
        EXPECT_TRUE(cam->sensor_frames()) << "its sensor streams the images";
        EXPECT_TRUE(cam->dll());
        ASSERT_TRUE(cam->scene()) << "it shows the scene";
        EXPECT_EQ(cam->scene()->sensor().cfa, want[i].cfa);
    }

    // The KD2C: its flash layout holds a formatted, empty file system of four blocks, the last the spare, and its
    // profile list holds the calibrated clock range (type 1), the CMV2000 table (type 2) and the black-level clock
    // model (type 5).
    std::shared_ptr<Usb30Camera> cam = Usb30Camera::of(Usb30Camera::devices()[0]);
    EXPECT_EQ(cam->flash().size(), 2u << 20);
    const std::vector<uint8_t> desc = cam->flash_bytes(0x40000, 96);
    // The descriptor gives its version-like first word 1, its own size of 96 bytes, the flash size
    // at 12, and the file system's start and length at 48 and 52. 0x40000 bytes are the four
    // blocks of 0x10000 checked below.
    EXPECT_EQ(u32(desc, 0), 1u);
    EXPECT_EQ(u32(desc, 4), 96u);
    EXPECT_EQ(u32(desc, 12), 2u << 20);
    EXPECT_EQ(u32(desc, 48), 0x100000u);
    EXPECT_EQ(u32(desc, 52), 0x40000u);
    for (uint32_t block = 0; block < 4; ++block) {
        SCOPED_TRACE(block);
        std::vector<uint8_t> want_block(0x10000, 0xFF);
        want_block[0] = want_block[1] = 0xB4;
        // The first three blocks carry their number and zeros in bytes 2 to 6. The spare has just
        // the two 0xB4 bytes, and comparing whole blocks proves that the rest is erased.
        if (block < 3) {
            want_block[2] = static_cast<uint8_t>(block);
            want_block[3] = 0;
            want_block[4] = want_block[5] = want_block[6] = 0;
        }
        EXPECT_EQ(cam->flash_bytes(0x100000 + block * 0x10000, 0x10000), want_block);
    }
    std::vector<uint16_t> types;
    const std::vector<uint8_t> list_bytes = cam->flash_bytes(0x51000, 4096);
    // Each entry starts with its length, these four bytes included, and its type. Erased flash
    // reads as type 0xFFFF and ends the list; a length below 4 must end it too, since a length of
    // 0 would never advance.
    for (size_t at = 0; at + 4 <= list_bytes.size();) {
        const uint16_t length = static_cast<uint16_t>(list_bytes[at] | list_bytes[at + 1] << 8);
        const uint16_t type = static_cast<uint16_t>(list_bytes[at + 2] | list_bytes[at + 3] << 8);
        if (type == 0xFFFF || length < 4) break;
        types.push_back(type);
        at += length;
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{1, 2, 5}));
    // Starts at 0x51004, behind the first entry's four bytes of length and type.
    EXPECT_EQ(cam->flash_bytes(0x51004, 8), (std::vector<uint8_t>{24, 0, 48, 0, 24, 0, 2, 0}));

    // The KDEV's two-point profile {40, 60}.
    std::shared_ptr<Usb30Camera> kdev = Usb30Camera::of(Usb30Camera::devices()[1]);
    // Length 12 is the 4-byte head and two 32-bit values, 40 and 60; the type is 4. The 0xFF
    // behind them is the erased flash that ends the list.
    EXPECT_EQ(kdev->flash_bytes(0x51000, 13), (std::vector<uint8_t>{12, 0, 4, 0, 40, 0, 0, 0, 60, 0, 0, 0, 0xFF}));
}

// One DLL model serves the EV76C5x0 cameras (clock settings within their range) and the CMV and VITA sensor
// link, where a fixed setting that codes no clock (the CMV2000's 1048) locks too.
TEST(PixelClockDllSettings, LockByFormAndRange) {
    struct Case {
        const char* name;
        bool raw_settings;
        uint16_t setting;
        bool locks;
    } cases[] = {
        {"EV: 40 MHz", false, 39 << 8 | 0x63, true},
        {"EV: 115 MHz, above the range", false, 114 << 8 | 0x63, false},
        {"EV: the CMV2000's 1048", false, 1048, false},
        {"link: the CMV2000's 1048", true, 1048, true},
        {"link: 48 MHz", true, 47 << 8 | 0x63, true},
        {"link: 115 MHz, above the range", true, 114 << 8 | 0x63, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqsim::PixelClockDll::Config config;
        // With raw settings off, a setting must have the clock form. 1048 is 0x0418, whose low
        // byte is 0x18 and not 0x63, so it locks only with raw settings on.
        config.raw_settings = c.raw_settings;
        tqsim::PixelClockDll dll(config);
        tqsim::SpiRegisters fpga(tqsim::SpiRegisters::Format::Addr7Value16, 128, "FPGA");
        // The model is attached before the first write, so that it sees both the setting and the
        // start.
        dll.attach(fpga);
        ASSERT_TRUE(fpga.registers().write(32, c.setting));
        ASSERT_TRUE(fpga.registers().write(33, 0xF0));
        uint16_t status = 0;
        for (int i = 0; i < config.polls_to_lock; ++i)
            ASSERT_TRUE(fpga.registers().read(34, &status));
        // Four bits of the last poll decide: 0xE is locked, 0x1 still calibrating.
        EXPECT_EQ(status & 0xF, c.locks ? 0xE : 0x1);
        EXPECT_EQ(dll.start_setting(), c.setting);
    }
    // The sensor link's DLL: the k-th read after a start shows the lock (k + 1 with set_dll_polls(k)), never
    // with kNever.
    Usb30Camera camera(Usb30CameraConfig::kd2c());
    auto& fpga = camera.fpga().registers();
    uint16_t status = 0;
    camera.sensor_link().set_dll_polls(2);
    ASSERT_TRUE(fpga.write(32, 1048));
    ASSERT_TRUE(fpga.write(33, 240));
    // With 2 polls set, two reads show calibrating and the third shows the lock.
    for (uint16_t want : {0x1, 0x1, 0xE}) {
        ASSERT_TRUE(fpga.read(34, &status));
        EXPECT_EQ(status & 0xF, want);
    }
    EXPECT_EQ(camera.sensor_link().dll_setting(), 1048);
    camera.sensor_link().set_dll_polls(tqsim::SensorLink::kNever);
    // Register 32 still holds 1048, so writing 240 (0xF0) again is a full second start, and it is
    // counted even though it never locks.
    ASSERT_TRUE(fpga.write(33, 240));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(fpga.read(34, &status));
        EXPECT_NE(status & 0xF, 0xE);
    }
    EXPECT_EQ(camera.sensor_link().dll_starts(), 2);
}

// Two cameras, each driven from its own thread while the test reads their state.
TEST_F(Usb30Sim, CamerasDrivenFromTwoThreads) {
    std::shared_ptr<Usb30Camera> cams[2];
    libusb_device_handle* handles[2] = {};
    for (int i = 0; i < 2; ++i) {
        // open() leaves its handle in h_, so it is moved out and h_ cleared before the next camera
        // is opened. TearDown then has nothing to close, and the test closes both handles itself.
        open(Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380082 + static_cast<uint32_t>(i) * 0x100), &cams[i]));
        handles[i] = h_;
        h_ = nullptr;
    }
    // Uses its own libusb calls because the fixture's helpers share h_ and next_id_, which two
    // threads must not do.
    auto drive = [&](int i) {
        for (uint16_t id = 0; id < 200; ++id) {
            const std::vector<uint8_t> f = frame(id, false, 0xE3, {0x80 | 0x10, static_cast<uint8_t>(i), 0});
            int moved = 0;
            ASSERT_EQ(libusb_bulk_transfer(handles[i], 0x02, const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()),
                                           &moved, 1000),
                      0);
            std::vector<uint8_t> reply(1024);
            ASSERT_EQ(libusb_bulk_transfer(handles[i], 0x82, reply.data(), 1024, &moved, 1000), 0);
            // Compares the whole 16-bit id, so a reply that reached the wrong thread or came out
            // of order shows up.
            ASSERT_EQ(reply[10] | reply[11] << 8, id);
        }
    };
    std::thread a(drive, 0), b(drive, 1);
    // The values are dropped; the reads are there to overlap with the writes of both threads.
    for (int k = 0; k < 100; ++k)
        for (auto& c : cams)
            c->fpga_register(0x10);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        // Camera i was sent the bytes i, 0 with the high byte first, so register 0x10 holds i <<
        // 8: 0 and 256. A mix-up between the cameras would show here or in the count of 200.
        EXPECT_EQ(cams[i]->fpga_register(0x10), i << 8);
        EXPECT_EQ(cams[i]->commands().size(), 200u);
        libusb_close(handles[i]);
    }
}

TEST_F(Usb30Sim, ListingOnlyDevicesTakeNoRequests) {
    for (auto [vendor, product] : {std::pair{0x6C3A, 0x3000}, std::pair{0x04B4, 0x00F3}}) {
        const int id = Usb30Camera::add_listing_only(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product));
        // Such a device can still be found, opened and claimed; it is the first request that is
        // refused.
        open(id);
        expect_violation("listing-only USB 3.0 device: request 0xB6");
        EXPECT_EQ(control(0xB6, false, nullptr), LIBUSB_ERROR_PIPE);
        libusb_close(h_);
        // Cleared so that open() in the next round can tell whether it found its device.
        h_ = nullptr;
    }
}

} // namespace
