// USB 3.0 requests against the simulated camera: frame limits, replies of every wrong shape, a late
// reply, the control path, I2C and the user-id record.
#include "sim/parts/identity_records.h"
#include "support/capture_stderr.h"
#include "usb30_fixture.h"

namespace usb30test {
namespace {

// Runs one request exactly at the limit and one a byte over it on each link speed. The first must
// go out whole, the second must be refused before anything reaches the wire.
TEST_F(Usb30Test, FramedDataLimitFollowsTheLink) {
    for (bool super : {true, false}) {
        SCOPED_TRACE(super ? "SuperSpeed" : "high speed");
        Usb30CameraConfig c = Usb30CameraConfig::kd2c();
        c.super_speed = super;
        open(c);
        // Both limits lie 10 bytes below the link's bulk packet size: 1024 - 10 = 1014 and 512 -
        // 10 = 502.
        const uint32_t limit = super ? 1014 : 502;
        // One byte longer than the limit, so the oversized request below still points at real
        // memory.
        Bytes data(limit + 1, 0x5A);
        EXPECT_EQ(u3VrReq(h_, kU3RawWrite, 0, 0, data.data(), limit, true, true), 0);
        ASSERT_EQ(camera_->commands().size(), 1u);
        EXPECT_EQ(camera_->commands()[0].length, limit);
        // The raw bytes are 22 more than the payload: 1036 on SuperSpeed, 524 on high speed.
        EXPECT_EQ(camera_->commands()[0].raw.size(), 22u + limit);
        camera_->clear_commands();
        // The log is emptied and the id noted after the accepted request, so the checks below see
        // only the refused one.
        tqsim::clear_wire_log();
        const uint16_t id = req_id.load();
        EXPECT_EQ(u3VrReq(h_, kU3RawWrite, 0, 0, data.data(), limit + 1, true, true), 1);
        EXPECT_TRUE(camera_->commands().empty());
        EXPECT_TRUE(tqsim::wire_log(Wire::Bulk, dev_).empty()) << "nothing sent";
        EXPECT_EQ(req_id.load(), id) << "a command never sent takes no id";
        close();
        tqsim::remove(dev_);
    }
}

// Reply edits, each applied to the reply of one framed read of 4 bytes.
void append_bytes(Bytes& r) {
    // The length in byte 8 grows along with the data, from 4 to 7, so the frame stays consistent
    // and differs only in carrying more than was asked.
    r.insert(r.end(), {0xD1, 0xD2, 0xD3});
    r[8] = static_cast<uint8_t>(r[8] + 3);
}
void shorten_data(Bytes& r) {
    // Data and length both drop from 4 to 2. The frame agrees with itself, so only the comparison
    // with the asked length can fail it.
    r.resize(r.size() - 2);
    r[8] = static_cast<uint8_t>(r[8] - 2);
}
void overstate_length(Bytes& r) {
    // The header now claims 5 bytes while 4 arrived.
    r[8] = static_cast<uint8_t>(r[8] + 1);
}
void cut_header(Bytes& r) {
    // One byte short of the 12-byte header, so the id in bytes 10 and 11 is incomplete.
    r.resize(11);
}
void wrong_magic(Bytes& r) {
    r[3] ^= 0x01;
}
void wrong_type(Bytes& r) {
    r[6] = 0x3E;
}
void previous_id(Bytes& r) {
    // The id is stored low byte first. The cast keeps the subtraction in 16 bits, so id 0x0100
    // becomes 0x00FF and id 0 wraps to 0xFFFF.
    const uint16_t id = static_cast<uint16_t>((r[10] | r[11] << 8) - 1);
    r[10] = static_cast<uint8_t>(id);
    r[11] = static_cast<uint8_t>(id >> 8);
}
void untouched_header_bytes(Bytes& r) {
    r[4] = 0x12;
    r[5] = 0x34;
}

// Each case sends a flash command, then edits the reply of the 4-byte read behind it. Result, id
// count, waiting time and the caller's buffer are checked for every shape of reply.
TEST_F(Usb30Test, RepliesOfWrongShapesFailTheRequest) {
    open();
    camera_->with([](Usb30Camera& c) { c.flash().load(0x200000 - 16, {1, 2, 3, 4}); });
    struct Case {
        const char* what;
        void (*edit)(Bytes&);
        int expected;
        uint64_t min_ms; // the request waited at least this long for its reply
    };
    const Case cases[] = {
        {"more data than asked: only the asked bytes are copied", append_bytes, 0, 0},
        {"bytes 4 and 5 are not examined", untouched_header_bytes, 0, 0},
        {"less data than asked", shorten_data, 1, 0},
        {"a length past what arrived", overstate_length, 1, 0},
        {"under 12 bytes", cut_header, 1, 0},
        {"wrong magic", wrong_magic, 1, 0},
        {"wrong frame type", wrong_type, 1, 0},
        {"the previous request's id: dropped, and no other reply comes", previous_id, 1, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Twice the asked length, filled with 0xEE, so a copy that runs past 4 bytes shows up in
        // the upper half.
        uint8_t data[8];
        memset(data, 0xEE, sizeof data);
        // The command block goes out untouched, then the read's reply is edited.
        const SpiCommandBlock block = spi_flash_block(0x03, 0x200000 - 16);
        ASSERT_EQ(u3VrReq(h_, kU3SpiCommand, 0, 0, const_cast<uint8_t*>(block.bytes), 8, true, true), 0);
        // Set only after the command block has been answered, because the edit applies to the next
        // reply and must hit the read.
        camera_->tamper_next_reply(c.edit);
        const uint16_t id = req_id.load();
        const uint64_t before = virtual_ms();
        EXPECT_EQ(u3VrReq(h_, kU3FlashRead, 0, 0, data, 4, false, true), c.expected);
        EXPECT_EQ(req_id.load(), static_cast<uint16_t>(id + 1)) << "one id per command, whatever the outcome";
        // A reply with the wrong id does not end the wait, so that case uses up 1000 ms of virtual
        // time. The upper bound below shows that the other bad replies fail at once instead of
        // running into the timeout.
        EXPECT_GE(virtual_ms() - before, c.min_ms);
        EXPECT_LE(virtual_ms() - before, c.min_ms + 50);
        if (c.expected == 0) {
            EXPECT_EQ(Bytes(data, data + 4), (Bytes{1, 2, 3, 4}));
        }
        // Checked for failed requests too, while the first four bytes are compared only on
        // success.
        EXPECT_EQ(Bytes(data + 4, data + 8), Bytes(4, 0xEE)) << "nothing past the asked length";
    }
}

// A request times out, then its reply turns up in front of the next one's. The id in the header
// must keep the two apart, or every later request would read its predecessor's answer.
TEST_F(Usb30Test, LateReplyFailsOnlyTheRequestThatTimedOut) {
    open();
    uint8_t version[2] = {};
    camera_->fail_requests(kU3Version); // its reply never comes in time
    // Read before the request is sent, which makes it the id that request takes. The late frame
    // below is built with it.
    const uint16_t late_id = req_id.load();
    EXPECT_EQ(u3VrReq(h_, kU3Version, 0, 0, version, 2, false, true), 1);

    // The late reply arrives ahead of the next request's own.
    Bytes late = {
        0x70, 0x56, 0x33, 0x55, 0, 0, 0x3F, 0, 2, 0, static_cast<uint8_t>(late_id), static_cast<uint8_t>(late_id >> 8),
        0x99, 0x99};
    // The frame is well formed, with a 12-byte header and 2 data bytes, so nothing but its old id
    // gives it away.
    tqsim::queue_stale_in(dev_, kU3CommandIn, late);
    uint8_t ready = 0;
    EXPECT_EQ(u3VrReq(h_, kU3Ready, 0, 0, &ready, 1, false, true), 0);
    // A longer reply than asked is acceptable, so if the late frame were taken here, ready would
    // be 0x99.
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(u3VrReq(h_, kU3Version, 0, 0, version, 2, false, true), 0);
    EXPECT_EQ(version[0], 7);
    EXPECT_EQ(version[1], 2);
}

// Uses unframed 2.6 firmware, so the requests take the control path. Failures on the wire and
// refusals before the wire must both come back as 1.
TEST_F(Usb30Test, RequestFailuresAnswerOne) {
    open(firmware(2, 6, false));
    uint8_t data[4] = {};
    camera_->fail_requests(kU3Version);
    EXPECT_EQ(u3VrReq(h_, kU3Version, 0, 0, data, 2, false, true), 1) << "a stalled control request";
    tqsim::short_transfer(dev_, 0, 1);
    EXPECT_EQ(u3VrReq(h_, kU3Version, 0, 0, data, 2, false, true), 1) << "a short reply";
    // Emptied here so that the check for no vendor requests covers the four refused calls that
    // follow.
    tqsim::clear_wire_log();
    EXPECT_EQ(u3VrReqControl(h_, kU3Version, 0, 0, nullptr, 2, false, true), 1) << "NULL buffer with a length";
    // The broken handles are copies, so h_ keeps its own mutex and transport for the rest of the
    // test and for closing.
    _DEVICE unlocked = *h_;
    unlocked.resource_mutex = nullptr;
    tqtest::CaptureStderr err;
    EXPECT_EQ(u3VrReq(&unlocked, kU3Version, 0, 0, data, 2, false, true), 1);
    EXPECT_NE(err.text().find("hRWMutex failed\r\n"), std::string::npos);
    _DEVICE closed = *h_;
    closed.transport = no_transport();
    EXPECT_EQ(u3VrReq(&closed, kU3Version, 0, 0, data, 2, false, true), 1);
    EXPECT_EQ(u3VrReqBulk(&closed, kU3Version, 0, 0, data, 2, false, true), 1);
    EXPECT_TRUE(vendor_requests(dev_).empty());
    // The same copy without a mutex succeeds once the last argument is false, because the lock is
    // then not looked at.
    EXPECT_EQ(u3VrReq(&unlocked, kU3Version, 0, 0, data, 2, false, false), 0) << "no lock asked, none needed";
}

TEST_F(Usb30Test, I2cRequestsCarryDeviceWidthAndAddress) {
    open();
    const Bytes bytes = {0x10, 0x20, 0x30};
    const uint64_t before = virtual_ms();
    EXPECT_EQ(u3WriteI2C(h_, 0xA0, 0x0300, 2, bytes.data(), 3), 0);
    // Three bytes at 10 ms each give the 30 ms.
    EXPECT_GE(virtual_ms() - before, 30u) << "10 ms of write time per byte";
    EXPECT_EQ(camera_->eeprom_bytes(0x300, 3), bytes);
    uint8_t back[3] = {};
    EXPECT_EQ(u3ReadI2C(h_, 0xA0, 0x0300, 2, back, 3), 0);
    EXPECT_EQ(Bytes(back, back + 3), bytes);
    const std::vector<Command> c = camera_->commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].request, 0xB4);
    EXPECT_EQ(c[1].request, 0xB5);
    for (const Command& x : c) {
        // The device 0xA0 sits in the high byte and the address width 2 in the low byte. The
        // register address travels separately, in the index.
        EXPECT_EQ(x.value, 0xA002);
        EXPECT_EQ(x.index, 0x0300);
        EXPECT_EQ(x.length, 3);
    }
    camera_->fail_requests(0xB4);
    tqtest::CaptureStderr err;
    const uint64_t at = virtual_ms();
    // Two bytes this time, hence the 20 ms below although the request fails.
    EXPECT_EQ(u3WriteI2C(h_, 0xA0, 0x0300, 2, bytes.data(), 2), 1);
    EXPECT_GE(virtual_ms() - at, 20u) << "the write time passes whatever the result";
    EXPECT_NE(err.text().find("WriteI2C: VR_WRITE_I2C err:"), std::string::npos);
    camera_->fail_requests(0xB5);
    EXPECT_EQ(u3ReadI2C(h_, 0xA0, 0x0300, 2, back, 3), 1);
    EXPECT_NE(err.text().find("ReadI2C: VR_READ_I2C err:"), std::string::npos);
}

// Writes one record after another into the EEPROM at 0x200 and reads each back as text. The output
// buffer is checked in full: text, zeros up to len, and the untouched byte behind it.
TEST_F(Usb30Test, UserIdRecord) {
    open();
    struct Case {
        const char* what;
        Bytes record;
        int len;
        int expected;
        std::string text;
    };
    tqsim::UserIdRecord valid{"Line 3 camera"};
    tqsim::UserIdRecord magic{"Line 3 camera"};
    // Just one field differs from the valid record, so the refusal can come only from that field.
    magic.magic = 2014;
    tqsim::UserIdRecord version{"Line 3 camera"};
    version.version = 2;
    const std::string full(56, 'U');
    const Case cases[] = {
        {"valid", valid.bytes(), 1024, 1, "Line 3 camera"},
        {"wrong magic", magic.bytes(), 1024, 0, ""},
        {"wrong version", version.bytes(), 1024, 0, ""},
        {"an unterminated 56-byte text is cut at its field", tqsim::UserIdRecord{full + "overrun"}.bytes(), 1024, 1,
         full},
        {"len 8: seven characters and the NUL", valid.bytes(), 8, 1, "Line 3 "},
        {"len 1: only the NUL", valid.bytes(), 1, 1, ""},
        {"erased EEPROM", Bytes(72, 0xFF), 1024, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record = c.record;
        // Padded to the full 72 bytes so that no bytes of the previous case's record stay behind
        // in the EEPROM.
        if (record.size() < 72) record.resize(72, 0);
        camera_->write_eeprom(0x200, record);
        // Larger than the longest len of 1024, so that out[c.len] is still inside the array.
        char out[1100];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(GetDeviceUserIdUSB30(h_, out, c.len), c.expected);
        EXPECT_EQ(std::string(out), c.text);
        // With len 1024 the 13 characters are followed by 1011 zeros. When the record is refused
        // the text is empty and all len bytes must be zero.
        EXPECT_EQ(Bytes(out + c.text.size(), out + c.len), Bytes(c.len - c.text.size(), 0)) << "the rest cleared";
        EXPECT_EQ(out[c.len], 'x') << "nothing written past len";
    }
    char out[4] = {'x', 'x', 'x', 'x'};
    // With len 0 there is no room even for the NUL, so the call fails and leaves the buffer alone.
    EXPECT_EQ(GetDeviceUserIdUSB30(h_, out, 0), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(GetDeviceUserIdUSB30(h_, nullptr, 8), 0);

    // The last case left an erased record behind. A valid one is put back so that the failed
    // request is the only reason for the 0.
    camera_->write_eeprom(0x200, valid.bytes());
    camera_->clear_commands();
    camera_->fail_requests(0xB5);
    char failed[16];
    EXPECT_EQ(GetDeviceUserIdUSB30(h_, failed, sizeof failed), 0) << "an unreadable record";
    // One read of 72 bytes fetches the whole record, and it is not repeated after the failure.
    ASSERT_EQ(camera_->commands().size(), 1u);
    EXPECT_EQ(camera_->commands()[0].value, 0xA002);
    EXPECT_EQ(camera_->commands()[0].index, 0x200);
    EXPECT_EQ(camera_->commands()[0].length, 72);
}

} // namespace
} // namespace usb30test
