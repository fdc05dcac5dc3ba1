// Raw block slots and the C2 interface of the USB 3.0 transport against the simulated camera.
#include "sim/parts/link_board.h"
#include "usb30_fixture.h"

namespace usb30test {
namespace {

using tqsim::LinkBoard;

// Returns a copy of the frames the simulated board has recorded, taken inside the with callback,
// so a later clear() or write does not change what a test is comparing.
std::vector<Bytes> link_frames(Usb30Camera& camera) {
    std::vector<Bytes> frames;
    camera.with([&](Usb30Camera& c) { frames = c.link_board().frames(); });
    return frames;
}

TEST_F(Usb30Test, AnalogFrontEndWriteIsOneFrameOfPairs) {
    open();
    uint8_t data[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // The address's low byte, 0x1C, becomes the first byte of each pair shifted left by one: 0x1C
    // << 1 = 0x38. The last pair uses the next register, 0x1D << 1 = 0x3A.
    EXPECT_EQ(kvWriteBlockRawUSB30(h_, 0xFFFF, 0xFD001C, 5, data), 0);
    const std::vector<Bytes> frames = link_frames(*camera_);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{0x38, 0x01, 0x38, 0x02, 0x38, 0x03, 0x38, 0x04, 0x3A, 0x05}));
    // The same frame as the camera received it. Each byte is mirrored, register bytes included:
    // 0x38 arrives as 0x1C, 0x3A as 0x5C and 0x05 as 0xA0.
    const std::vector<Command> c = camera_->commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].request, 0xEF);
    EXPECT_EQ(c[0].data, (Bytes{0x1C, 0x80, 0x1C, 0x40, 0x1C, 0xC0, 0x1C, 0x20, 0x5C, 0xA0}))
        << "bit-reversed on the wire";
}

TEST_F(Usb30Test, FpgaRamWritesDecodeToTheDataGiven) {
    open();
    uint8_t bytes8[3] = {0xA1, 0xB2, 0xC3};
    // 0x83FFFE is bank 3, word 0xFFFE. Three bytes run past the end of the bank, and the word
    // number wraps to 0 without carrying into the bank.
    EXPECT_EQ(h_->ftbl.WriteBlockRaw(h_, 0xFFFF, 0x83FFFE, 3, bytes8), 0);
    std::vector<Bytes> frames = link_frames(*camera_);
    ASSERT_EQ(frames.size(), 3u) << "one frame per byte";
    const uint16_t words[3] = {0xFFFE, 0xFFFF, 0x0000};
    for (size_t i = 0; i < 3; ++i) {
        const auto w = LinkBoard::decode_ram8(frames[i]);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->bank, 3);
        EXPECT_EQ(w->word, words[i]);
        EXPECT_EQ(w->data, bytes8[i]);
    }
    // Without this the 8-bit frames would still be in the list and the count of two below would
    // fail.
    camera_->with([](Usb30Camera& c) { c.link_board().clear(); });

    // Two 18-bit words: d0, d1 and the low two bits of d2; d3 is not sent.
    uint8_t bytes18[8] = {0x11, 0x22, 0x03, 0xFF, 0x33, 0x44, 0x02, 0xFF};
    // Each group of four bytes makes one word, low byte first: 0x11, 0x22 and 0x03 give 0x32211.
    // The 0xFF fillers would show up in the data if the fourth byte were used. The word address
    // goes up by 2 per group.
    EXPECT_EQ(h_->ftbl.WriteBlockRaw(h_, 0xFFFF, 0xC40100, 8, bytes18), 0);
    frames = link_frames(*camera_);
    ASSERT_EQ(frames.size(), 2u);
    const uint32_t want[2] = {0x32211, 0x24433};
    for (size_t i = 0; i < 2; ++i) {
        const auto w = LinkBoard::decode_ram18(frames[i]);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->bank, 4); // an even bank: its bit 0 carries data bit 16
        EXPECT_EQ(w->word, 0x0100 + 2 * i);
        EXPECT_EQ(w->data, want[i]);
    }
}

TEST_F(Usb30Test, RawBlockRefusalsAndOtherAddresses) {
    open();
    uint8_t data[8] = {};
    struct Case {
        const char* what;
        bool write;
        uint32_t address, n;
        uint8_t* buffer;
        int expected;
    };
    // Code 11 is for a NULL buffer with a non-zero count or an 18-bit length that is not a
    // multiple of four. Addresses that no handler takes are accepted with 0, and a zero count
    // returns 0 even with a NULL buffer.
    const Case cases[] = {
        {"18-bit words of 6 bytes", true, 0xC00000, 6, data, 11},
        {"NULL buffer, write", true, 0x800000, 2, nullptr, 11},
        {"NULL buffer, read", false, 0xFF0024, 1, nullptr, 11},
        {"another device address", true, 0xFE0010, 4, data, 0},
        {"the read register written", true, 0xFF0024, 1, data, 0},
        {"an address below the devices", true, 0x000100, 4, data, 0},
        {"a read elsewhere", false, 0xFD001C, 1, data, 0},
        {"no data", true, 0x800000, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = c.write ? kvWriteBlockRawUSB30(h_, 0xFFFF, c.address, c.n, c.buffer)
                               : kvReadBlockRawUSB30(h_, 0xFFFF, c.address, c.n, c.buffer);
        EXPECT_EQ(rc, c.expected);
        // The command log is not cleared between rows, so this also holds for the rows before.
        EXPECT_TRUE(camera_->commands().empty()) << "nothing sent";
    }
}

TEST_F(Usb30Test, LinkRegisterReadReturnsTheBoardsByte) {
    open();
    camera_->with([](Usb30Camera& c) { c.link_board().set_read_value(0x5A); });
    uint8_t b[4] = {0, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(h_->ftbl.ReadBlockRaw(h_, 0xFFFF, 0xFF0024, 4, b), 0);
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(b[1], 0xEE) << "one byte is read";
    const std::vector<Command> c = camera_->commands();
    // A read takes two requests: 0xE4 delivers the eight-byte block, then 0xE9 fetches the single
    // byte, although the caller asked for four.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].request, 0xE4);
    EXPECT_EQ(c[0].data, (Bytes{0x22, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(c[1].request, 0xE9);
    EXPECT_EQ(c[1].length, 1);

    // A failure in either half of the read gives 2, whichever request it hits; writes report 3
    // instead.
    camera_->fail_requests(0xE9);
    EXPECT_EQ(kvReadBlockRawUSB30(h_, 0xFFFF, 0xFF0024, 1, b), 2) << "a failed read";
    camera_->fail_requests(0xE4);
    EXPECT_EQ(kvReadBlockRawUSB30(h_, 0xFFFF, 0xFF0024, 1, b), 2);
    // Lets the first 0xEF through and fails the second. Three bytes need three frames, so one
    // recorded frame shows that the third was never tried.
    camera_->fail_requests(0xEF, 1, 1);
    uint8_t d[3] = {1, 2, 3};
    EXPECT_EQ(kvWriteBlockRawUSB30(h_, 0xFFFF, 0x800000, 3, d), 3) << "a failed write";
    EXPECT_EQ(link_frames(*camera_).size(), 1u) << "the writes stop at the failed frame";
}

TEST_F(Usb30Test, C2SequencesOnBothPaths) {
    for (const bool framed : {true, false}) {
        SCOPED_TRACE(framed ? "framed" : "control");
        open(firmware(2, 7, framed));
        camera_->set_c2_read_value(0x6B);
        Bytes in(300, 0);
        EXPECT_EQ(ReadC2I(h_, 0x1234, in.data(), 300, 1), 0);
        EXPECT_EQ(in, Bytes(300, 0x6B));
        std::vector<Usb30Camera::C2Request> log = camera_->c2_log();
        // The transfer is cut at 255 bytes on the framed path and 64 on the control path. 300
        // bytes therefore take two pieces (255 + 45) or five (4 × 64 + 44).
        const uint32_t piece = framed ? 255 : 64;
        const size_t pieces = (300 + piece - 1) / piece;
        // The extra entry is the 0xEA start, sent because the last argument of the read is 1.
        ASSERT_EQ(log.size(), 1 + pieces);
        EXPECT_EQ(log[0].request, 0xEA);
        for (size_t i = 1; i < log.size(); ++i) {
            EXPECT_EQ(log[i].request, 0xEC);
            // Every piece is logged with the same block, the address 0x1234 low byte first, so the
            // host does not move the address on between pieces.
            EXPECT_EQ(log[i].block, (Bytes{0x34, 0x12, 0, 0, 8, 0, 0, 0}));
            EXPECT_EQ(log[i].data.size(), std::min<size_t>(piece, 300 - (i - 1) * piece));
        }

        camera_->clear_commands();
        const Bytes out(100, 0x3C);
        EXPECT_EQ(WriteC2I(h_, 0x0400, out.data(), 100, 0), 0);
        Bytes want_codes = {0xE4};
        // 100 bytes need one 0xEB when framed and two (64 + 36) over control requests, after a
        // single 0xE4 for the address.
        for (uint32_t done = 0; done < 100; done += piece)
            want_codes.push_back(0xEB);
        EXPECT_EQ(codes(camera_->commands()), want_codes) << "no start without the flag";

        camera_->clear_commands();
        EXPECT_EQ(SectorEraseC2I(h_, 3), 0);
        EXPECT_EQ(codes(camera_->commands()), (Bytes{0xEA, 0xE4, 0xEE}));
        // Sector 3 is sent as byte address 0x0600, which is 3 × 512, again low byte first. The
        // 0xE4 carrying it has to come between the start and the 0xEE.
        EXPECT_EQ(camera_->commands()[1].data, (Bytes{0x00, 0x06, 0, 0, 8, 0, 0, 0}));

        camera_->fail_requests(0xEC);
        EXPECT_NE(ReadC2I(h_, 0, in.data(), 10, 0), 0);
        EXPECT_NE(ReadC2I(h_, 0, nullptr, 10, 0), 0);
        // Each pass opens its own camera with different firmware, so this one is closed and
        // removed first.
        close();
        tqsim::remove(dev_);
    }
}

} // namespace
} // namespace usb30test
