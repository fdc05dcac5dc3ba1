// The image sections of the USB 2.0 timing texts and the controller program and FPGA bitstream
// loaders, against the simulated camera (which checks what it received).
#include "support/capture_stderr.h"
#include "usb20_fixture.h"

namespace usb20test {
namespace {

// Takes the values one by one rather than as a C string, so a zero byte stays in the result and
// does not end it.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// Each row goes through both steps, find_image_section and then decode_image_section, and the
// first failure is the row's answer. A row that expects -1 therefore does not say which of the two
// steps refused it.
TEST(ImageSections, ReaderTakesTextAndLength) {
    // A status of 0 means found and decoded, -1 means refused. The image is compared only for rows
    // that end with 0.
    struct Case {
        const char* what;
        std::string text;
        int status;
        std::string image;
    };
    // The length row holds the decoded length first and the stored length second. In the first row
    // five stored bytes give three: DB DC becomes 0A, 41 stays, and DB DE becomes DB. An escape
    // byte before some other value, such as DB 41, is kept as two plain bytes, but one at the very
    // end of the stored bytes is an error.
    const Case cases[] = {
        {"escapes", "; kf\n//FPGA\r\n00000003 00000005\r\n" + bytes({0xDB, 0xDC, 0x41, 0xDB, 0xDE}), 0,
         bytes({0x0A, 0x41, 0xDB})},
        {"blank rows before the lengths", "//FPGA\n\n  \t\r\n 00000001   00000001 \nA", 0, "A"},
        {"the search starts at any slash", "x//FPGA\n00000001 00000001\nA", 0, "A"},
        {"line ends before the image", "//FPGA\n00000001 00000001\r\n\r\nA", 0, "A"},
        {"marker row ended by NUL", std::string("//FPGA\0", 7) + "00000001 00000001\nA", 0, "A"},
        {"NUL bytes are data", "//FPGA\n00000003 00000003\n" + bytes({0x41, 0x00, 0x42}) + "\n", 0,
         bytes({0x41, 0x00, 0x42})},
        {"an escape byte before another byte", "//FPGA\n00000002 00000002\n" + bytes({0xDB, 0x41}), 0,
         bytes({0xDB, 0x41})},
        {"an empty image", "//FPGA\n00000000 00000000\n", 0, ""},
        {"a longer row is not the marker", "//FPGAX\n00000001 00000001\nA", -1, ""},
        {"no section", "; kf timing\n", -1, ""},
        {"a hex digit too many", "//FPGA\n000000001 00000001\nA", -1, ""},
        {"not hexadecimal", "//FPGA\n0000000G 00000001\nA", -1, ""},
        {"one length", "//FPGA\n00000001\nA", -1, ""},
        {"three fields", "//FPGA\n00000001 00000001 1\nA", -1, ""},
        {"the text ends on the length row", "//FPGA\n00000001 00000001", -1, ""},
        {"stored beyond the text", "//FPGA\n00000002 00000005\nAB", -1, ""},
        {"a lone trailing escape byte", "//FPGA\n00000001 00000002\nA" + bytes({0xDB}), -1, ""},
        {"a decoded count that differs", "//FPGA\n00000003 00000002\nAB", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageSection s{};
        // The fill value 0xEE makes an output byte that the decoder left unwritten show up in the
        // comparison.
        std::vector<uint8_t> out(64, 0xEE);
        int status = find_image_section(c.text.data(), c.text.size(), "//FPGA", &s);
        // Decoding runs only after a successful search, because the section is filled in by the
        // search.
        if (status == 0) status = decode_image_section(s, out.data(), out.size());
        EXPECT_EQ(status, c.status);
        if (status == 0) {
            // decoded_length alone bounds the comparison, so a wrong length fails here even when
            // the bytes are right.
            EXPECT_EQ(std::string(out.begin(), out.begin() + s.decoded_length), c.image);
        }
    }

    // The text ends at its length: what follows it is not read.
    const std::string text = "//FPGA\n00000002 00000002\nAB";
    ImageSection s{};
    // One byte less cuts off the B: the row promises two stored bytes and only one lies within the
    // given length. The B is still in memory, so a reader that ignored the length would succeed.
    EXPECT_EQ(find_image_section(text.data(), text.size() - 1, "//FPGA", &s), -1);
    // Stored bytes that do not fit the buffer.
    ASSERT_EQ(find_image_section(text.data(), text.size(), "//FPGA", &s), 0);
    // The section itself is good and needs two bytes, so only the buffer's size can cause the
    // refusal.
    uint8_t small[1];
    EXPECT_EQ(decode_image_section(s, small, sizeof small), -1);
    // A decoded length that no stored bytes can give is refused before it sizes any buffer.
    const std::string huge = "//FPGA\nFFFFFFFF 00000001\nA";
    // An escape pair shrinks two bytes to one and no sequence grows, so one stored byte can never
    // give 0xFFFFFFFF decoded ones. The search has to refuse this itself, since callers take the
    // buffer size from its result.
    EXPECT_EQ(find_image_section(huge.data(), huge.size(), "//FPGA", &s), -1);
}

// A KF9P text of the Resources folder with these sections.
std::string kf9p_text(const std::string& program_section, const std::string& bitstream_section) {
    // Either argument may be empty, which leaves that section out of the text.
    return "; KF9P from the Resources folder\n" + program_section + bitstream_section;
}

// The 76 payload bytes and the image header make 100 bytes. The last arguments are the vendor,
// product and bcdDevice that the camera reports once it runs this program.
std::string good_program() {
    return standin::section("//CYPRESS", standin::make_image(standin::kProgram, 76, 3, 0x6C3A, 0xA003, 3));
}

// The default payload keeps the image well below one 8192-byte chunk.
std::string good_bitstream(size_t payload = 100) {
    return standin::section("//FPGA", standin::make_image(standin::kBitstream, payload, 9));
}

TEST_F(Usb20Test, ProgramOfHundredBytesGoesOutInTwoRequests) {
    // The arguments must stay the same as in good_program(), because the bytes on the wire are
    // compared with this copy.
    const std::vector<uint8_t> image = standin::make_image(standin::kProgram, 76, 3, 0x6C3A, 0xA003, 3);
    ASSERT_EQ(image.size(), 100u);
    write_resource("KF9P.TM", kf9p_text(good_program(), good_bitstream()));
    std::shared_ptr<Usb20Camera> camera;
    const int dev = Usb20Camera::add(Usb20CameraConfig::needs_program(2), &camera);
    // The open that loads a program fails even when the load succeeds: the camera leaves the bus
    // and comes back, and the caller has to open it again.
    EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport());

    const std::vector<WireEntry> wire = vendor_requests(dev);
    ASSERT_EQ(wire.size(), 4u);
    // 100 bytes go out as 64 and 36, and the second request is still 64 long. The writes to 0xE600
    // enclose them: 1 holds the controller in reset while its memory is replaced, and 0 starts the
    // new program.
    const uint16_t values[] = {0xE600, 0, 64, 0xE600};
    const uint16_t lengths[] = {1, 64, 64, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(SetupOf(wire[i]).request, 0xA0);
        EXPECT_EQ(SetupOf(wire[i]).value, values[i]);
        EXPECT_EQ(SetupOf(wire[i]).length, lengths[i]);
    }
    EXPECT_EQ(wire[0].head[0], 1);
    EXPECT_EQ(wire[3].head[0], 0);
    // The second piece starts at image offset 64, and 16 bytes from there still lie within the
    // 100.
    EXPECT_EQ(0, memcmp(wire[2].head, image.data() + 64, 16));
    EXPECT_EQ(camera->program_loads(), 1) << "the camera took the image it decoded";
    // The camera was added with bcdDevice 2, so 3 can only come from the loaded image.
    EXPECT_EQ(tqsim::description(dev)->bcd_device, 3);
}

TEST_F(Usb20Test, BitstreamOfTwoWholeChunksEndsWithAFillerChunk) {
    // The header counts towards the image, so it is taken off the payload to reach exactly 16384
    // bytes, which is two chunks of 8192.
    const std::vector<uint8_t> image = standin::make_image(standin::kBitstream, 16384 - standin::kHeaderSize, 9);
    write_resource("KF9P.TM", kf9p_text(good_program(), standin::section("//FPGA", image)));
    std::shared_ptr<Usb20Camera> camera;
    // A camera with a cold FPGA already runs its program, so this one open loads the bitstream and
    // returns a context.
    const int dev = Usb20Camera::add(Usb20CameraConfig::cold(3), &camera);
    void* ctx = OpenDeviceUSB20(tqsim::usb_id(dev));
    ASSERT_NE(ctx, no_transport());
    std::vector<WireEntry> chunks;
    for (const WireEntry& e : tqsim::wire_log(Wire::Bulk, dev))
        if (e.endpoint == Usb20Camera::kBitstreamEndpoint) chunks.push_back(e);
    ASSERT_EQ(chunks.size(), 3u);
    for (const WireEntry& e : chunks)
        EXPECT_EQ(e.actual, 8192);
    // 0xFF reads the same in either bit order, so the filler needs no reversing here.
    for (int i = 0; i < chunks[2].head_size; ++i)
        EXPECT_EQ(chunks[2].head[i], 0xFF);
    // Each byte goes out least significant bit first; the camera puts them back in order.
    EXPECT_EQ(chunks[0].head[0], 0x2A) << "'T' (0x54) reversed";
    const std::vector<uint8_t> got = camera->bitstream_received();
    // The camera also received the filler, hence at least and not equal. The check must stop the
    // test, because std::equal below reads as many bytes from the received data as the image has.
    ASSERT_GE(got.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
    EXPECT_TRUE(camera->fpga_configured());
    EXPECT_EQ(CloseDeviceUSB20(ctx), 0);
}

// Sections a loader must refuse, each whole in the text.
std::vector<std::pair<const char*, std::string>> bad_sections(const char* marker, size_t capacity) {
    const std::string m = marker;
    // Each row breaks one rule, so a loader that drops a single check fails on a row that names
    // it. The capacity is the size of the loader's buffer, and the row that overruns it has all
    // its bytes in the text.
    return {
        {"no section", ""},
        {"a bad length row", m + "\n00000001 0000000Z\nA"},
        {"stored beyond the text", m + "\n00000002 00000009\nAB"},
        {"stored beyond the buffer", m + "\n00000001 " +
                                         [&] {
                                             char hex[16];
                                             // For a capacity of 16384 this gives 00004001. The
                                             // row must have eight digits, as a ninth is refused
                                             // for its own sake.
                                             snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(capacity + 1));
                                             return std::string(hex);
                                         }() +
                                         "\n" + std::string(capacity + 1, 'A')},
        {"a lone trailing escape byte", m + "\n00000001 00000002\nA" + bytes({0xDB})},
        {"a decoded count that differs", m + "\n00000004 00000003\nABC"},
    };
}

TEST_F(Usb20Test, BadProgramSectionFailsBeforeAnyRequest) {
    // One camera serves all the rows, since a refused program leaves it as it was.
    const int dev = Usb20Camera::add(Usb20CameraConfig::needs_program(2));
    for (const auto& [what, section] : bad_sections("//CYPRESS", 16384)) {
        SCOPED_TRACE(what);
        // The bitstream section is good, so the program section alone can make the open fail.
        write_resource("KF9P.TM", kf9p_text(section, good_bitstream()));
        tqsim::clear_wire_log();
        tqtest::CaptureStderr err;
        EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport());
        EXPECT_TRUE(vendor_requests(dev).empty());
        EXPECT_NE(err.text().find("USB20: could not upload cy bitstream\n"), std::string::npos);
        EXPECT_TRUE(tqsim::plugged(dev)) << "the controller was not touched";
    }
    // The loader's own answer, on a camera that runs its program: nothing goes out either.
    const int ready = Usb20Camera::add(Usb20CameraConfig::ready(3));
    Opened o(tqsim::usb_id(ready));
    ASSERT_TRUE(o);
    for (const auto& [what, section] : bad_sections("//CYPRESS", 16384)) {
        SCOPED_TRACE(what);
        tqsim::clear_wire_log();
        // The section is passed without the rest of the text, and the loader's -1 is seen directly
        // instead of the open's failure.
        EXPECT_EQ(u2LoadFW_TXT(o.h, section.data(), section.size()), -1);
        EXPECT_TRUE(vendor_requests(ready).empty());
    }
}

TEST_F(Usb20Test, BadBitstreamSectionRestoresTheStreamingSetting) {
    std::shared_ptr<Usb20Camera> camera;
    // The camera runs its program already, so the open gets as far as the bitstream section.
    const int dev = Usb20Camera::add(Usb20CameraConfig::cold(3), &camera);
    // A 100-byte bitstream has a buffer of one chunk.
    for (const auto& [what, section] : bad_sections("//FPGA", 8192)) {
        SCOPED_TRACE(what);
        write_resource("KF9P.TM", kf9p_text(good_program(), section));
        tqsim::clear_wire_log();
        EXPECT_EQ(OpenDeviceUSB20(tqsim::usb_id(dev)), no_transport());
        const std::vector<WireEntry> alts = tqsim::wire_log(Wire::AltSetting, dev);
        ASSERT_FALSE(alts.empty());
        // For an alternate setting entry the log's length field carries the number of the setting.
        // The last entry counts, because the loader may switch away and must switch back on
        // failure.
        EXPECT_EQ(alts.back().length, 4) << "the streaming setting again";
        EXPECT_EQ(tqsim::alt_setting(dev), 4);
        EXPECT_TRUE(tqsim::wire_log(Wire::Bulk, dev).empty());
        for (const WireEntry& e : vendor_requests(dev))
            EXPECT_EQ(SetupOf(e).request, 0xB4) << "only FPGA register 0 is read";
        // The FPGA stays cold after each row, so the next open tries the bitstream again.
        EXPECT_FALSE(camera->fpga_configured());
    }
    const int ready = Usb20Camera::add(Usb20CameraConfig::ready(3));
    Opened o(tqsim::usb_id(ready));
    ASSERT_TRUE(o);
    for (const auto& [what, section] : bad_sections("//FPGA", 8192)) {
        SCOPED_TRACE(what);
        tqsim::clear_wire_log();
        // Called directly on a configured camera, the loader has to find the fault in the section
        // before it writes a pin or leaves setting 4.
        EXPECT_EQ(u2LoadBit_TXT(o.h, section.data(), section.size(), 0), -1);
        EXPECT_TRUE(vendor_requests(ready).empty()) << "no pin is touched";
        EXPECT_EQ(tqsim::alt_setting(ready), 4);
    }
}

} // namespace
} // namespace usb20test
