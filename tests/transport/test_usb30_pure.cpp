// The USB 3.0 transport's pure parts: command frames and reply judging, SPI command blocks and
// register payloads, link-board frames and the flash descriptor check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/usb30.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame in a buffer of exactly header plus n bytes, then trims it to the size
// u3_build_frame reports. A refused build reports 0 and would come back as an empty vector.
Bytes frame(uint16_t id, bool out, uint8_t request, uint16_t value, uint16_t index, const Bytes& data, uint32_t n) {
    Bytes f(kU3CommandHeader + n);
    const size_t size = u3_build_frame(f.data(), f.size(), id, out, request, value, index, data.data(), n);
    f.resize(size);
    return f;
}

// Builds a reply of a 12-byte header followed by data. The stated length is passed separately from
// the data so that a case can make the two disagree; magic and type can be spoiled in the same
// way.
Bytes reply(uint16_t id, const Bytes& data, uint16_t stated, uint32_t magic = kU3Magic, uint16_t type = kU3FrameType) {
    Bytes r(kU3ReplyHeader + data.size());
    memcpy(r.data(), &magic, 4);
    r[4] = 0xAA; // not examined
    r[5] = 0x55;
    r[6] = static_cast<uint8_t>(type);
    r[7] = static_cast<uint8_t>(type >> 8);
    r[8] = static_cast<uint8_t>(stated);
    r[9] = static_cast<uint8_t>(stated >> 8);
    r[10] = static_cast<uint8_t>(id);
    r[11] = static_cast<uint8_t>(id >> 8);
    std::copy(data.begin(), data.end(), r.begin() + kU3ReplyHeader);
    return r;
}

TEST(Usb30Frame, WriteFrameCarriesHeaderAndData) {
    // All fields are little-endian. The length at offset 8 counts from offset 12, so three data
    // bytes give 10 + 3 = 13. The id follows at 10, the direction at 12 (0 for a write, 1 for a
    // read), the request at 14, value at 16, index at 18, the data count at 20 and the data from
    // 22.
    const Bytes f = frame(0x1234, true, 0xE3, 0x0102, 0x0304, {0x81, 0x12, 0x34}, 3);
    const Bytes want = {0x70, 0x56, 0x33, 0x55, 0x00, 0x00, 0x3F, 0x00, 13,   0x00, 0x34, 0x12, 0x00,
                        0x00, 0xE3, 0x00, 0x02, 0x01, 0x04, 0x03, 0x03, 0x00, 0x81, 0x12, 0x34};
    EXPECT_EQ(f, want);
}

TEST(Usb30Frame, ReadFrameCarriesFillerOfTheAskedLength) {
    // The caller's 0xEE bytes must not appear: a read frame is padded with zeros to the length
    // asked for, and that padding counts in the length field (10 + 2 = 12).
    const Bytes f = frame(7, false, 0xC0, 0, 0, {0xEE, 0xEE}, 2);
    const Bytes want = {0x70, 0x56, 0x33, 0x55, 0, 0, 0x3F, 0, 12, 0, 7, 0, 1, 0, 0xC0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(f, want);
}

TEST(Usb30Frame, CommandWithoutDataIs22Bytes) {
    const Bytes f = frame(0, true, 0xB6, 0, 0, {}, 0);
    const Bytes want = {0x70, 0x56, 0x33, 0x55, 0, 0, 0x3F, 0, 10, 0, 0, 0, 0, 0, 0xB6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(f, want);
}

TEST(Usb30Frame, FrameThatDoesNotFitIsNotBuilt) {
    uint8_t small[30] = {};
    // With the 22-byte header, nine data bytes need 31 bytes and are refused with 0, while eight
    // fill the 30 bytes exactly.
    EXPECT_EQ(u3_build_frame(small, sizeof small, 0, true, 0xEF, 0, 0, small, 9), 0u);
    EXPECT_EQ(u3_build_frame(small, sizeof small, 0, true, 0xEF, 0, 0, small, 8), 30u);
    // The limit is the given size less 10, not less 22: it is the value of the length field, 10
    // plus the data, that may reach 1024 or 512.
    EXPECT_EQ(u3_max_data(1024), 1014u);
    EXPECT_EQ(u3_max_data(512), 502u);
}

TEST(Usb30Reply, JudgedByShapeIdAndLength) {
    struct Case {
        const char* what;
        Bytes reply;
        uint32_t wanted;
        U3Reply expected;
    };
    const Bytes four = {1, 2, 3, 4};
    Bytes truncated = reply(5, four, 4);
    // One byte short of the 12-byte reply header.
    truncated.resize(11);
    // Each reply is judged against command id 5. The shape is judged before the id: a foreign id
    // gives OtherId only if the magic is right, as the last row shows. Extra data is accepted, too
    // little is not.
    const Case cases[] = {
        {"exact read", reply(5, four, 4), 4, U3Reply::Ok},
        {"more data than asked", reply(5, four, 4), 2, U3Reply::Ok},
        {"write acknowledged", reply(5, {}, 0), 0, U3Reply::Ok},
        {"fewer data than asked", reply(5, {1, 2}, 2), 4, U3Reply::Bad},
        {"no data for a read", reply(5, {}, 0), 1, U3Reply::Bad},
        {"stated length past what arrived", reply(5, {1, 2}, 4), 2, U3Reply::Bad},
        {"under 12 bytes", truncated, 0, U3Reply::Bad},
        {"wrong magic", reply(5, four, 4, 0x55335671), 4, U3Reply::Bad},
        {"wrong type", reply(5, four, 4, kU3Magic, 0x3E), 4, U3Reply::Bad},
        {"earlier command's reply", reply(4, four, 4), 4, U3Reply::OtherId},
        {"wrong id and wrong magic", reply(4, four, 4, 0), 4, U3Reply::Bad},
    };
    for (const Case& c : cases) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(u3_check_reply(c.reply.data(), c.reply.size(), 5, c.wanted, &data, &length), c.expected) << c.what;
        if (c.expected == U3Reply::Ok) {
            // The result points into the reply itself and is only good while that buffer lives.
            // The length is what arrived, not what was wanted: four bytes for the row that asked
            // for two.
            EXPECT_EQ(data, c.reply.data() + 12) << c.what;
            EXPECT_EQ(length, c.reply.size() - 12) << c.what;
        }
    }
    // The two output arguments may be left out, and an empty reply is refused even with a null
    // pointer.
    EXPECT_EQ(u3_check_reply(nullptr, 0, 0, 0), U3Reply::Bad);
}

TEST(Usb30Spi, CommandBlocks) {
    struct Case {
        const char* what;
        SpiCommandBlock block;
        Bytes expected;
    };
    // Addresses go high byte first and are right-aligned in the first four bytes. Format 2 shifts
    // its 9-bit register left by one and leaves bit 0 clear for a read: 0x1FF becomes 0x3FE, sent
    // as 3, 0xFE, and byte 4 is then 10 instead of 8.
    const Case cases[] = {
        {"flash read at 0x123456", spi_flash_block(0x03, 0x123456), {0x03, 0x12, 0x34, 0x56, 32, 0, 0, 0}},
        {"flash read past 24 bits drops the top",
         spi_flash_block(0x03, 0x1FFFFFF),
         {0x03, 0xFF, 0xFF, 0xFF, 32, 0, 0, 0}},
        {"FPGA register 1", spi_register_read_block(1, kFormatNone), {0, 0, 0, 1, 8, 0, 0, 0}},
        {"sensor register 127, format 0", spi_register_read_block(127, 0), {0, 0, 0, 127, 8, 0, 0, 0}},
        {"sensor register 0x1FF, format 2", spi_register_read_block(0x1FF, 2), {0, 0, 3, 0xFE, 10, 0, 0, 0}},
        {"sensor register 0x080, format 2", spi_register_read_block(0x080, 2), {0, 0, 1, 0x00, 10, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bytes(c.block.bytes, c.block.bytes + 8), c.expected) << c.what;
}

TEST(Usb30Spi, RegisterWritePayloads) {
    struct Case {
        const char* what;
        int mode, format;
        uint32_t address;
        Bytes value; // little-endian as the caller gives it
        Bytes expected;
    };
    // The value is turned round to go high byte first. The 7-bit registers mark a write with bit
    // 7, so 5 becomes 0x85. Format 2 uses bit 0 after the shift: 0x1A5 << 1 | 1 = 0x34B. Formats 1
    // and 3 send one value byte. A register out of range, an unknown format or a mode without
    // registers yields no payload.
    const Case cases[] = {
        {"FPGA register", kSpiFpga, kFormatNone, 96, {0x34, 0x12}, {0x80 | 96, 0x12, 0x34}},
        {"sensor format 0", kSpiSensor, 0, 5, {0xCD, 0xAB}, {0x85, 0xAB, 0xCD}},
        {"sensor format 1", kSpiSensor, 1, 127, {0x5A}, {0xFF, 0x5A}},
        {"sensor format 3", kSpiSensor, 3, 0, {0x01}, {0x80, 0x01}},
        {"sensor format 2", kSpiSensor, 2, 0x1A5, {0x02, 0x01}, {0x03, 0x4B, 0x01, 0x02}},
        {"FPGA register 128", kSpiFpga, kFormatNone, 128, {0, 0}, {}},
        {"format 0 register 128", kSpiSensor, 0, 128, {0, 0}, {}},
        {"format 2 register 512", kSpiSensor, 2, 512, {0, 0}, {}},
        {"format 4", kSpiSensor, 4, 1, {0, 0}, {}},
        {"flash has no register", kSpiFlash, kFormatNone, 1, {0, 0}, {}},
    };
    for (const Case& c : cases) {
        // Four bytes hold the longest payload in the table, format 2 with two address and two
        // value bytes.
        uint8_t out[4] = {};
        const size_t n = spi_register_write(c.mode, c.format, c.address, c.value.data(), out);
        EXPECT_EQ(Bytes(out, out + n), c.expected) << c.what;
    }
    EXPECT_EQ(spi_register_width(kSpiFpga, kFormatNone), 2);
    EXPECT_EQ(spi_register_width(kSpiSensor, 1), 1);
    EXPECT_EQ(spi_register_width(kSpiSensor, 2), 2);
    // A width of 0 means the mode has no registers.
    EXPECT_EQ(spi_register_width(kSpiRaw, kFormatNone), 0);
}

TEST(Usb30Link, BitReversal) {
    EXPECT_EQ(bit_reverse(0x44), 0x22);
    EXPECT_EQ(bit_reverse(0x01), 0x80);
    EXPECT_EQ(bit_reverse(0x38), 0x1C);
    // Reversing twice must give every byte back. A function that changed nothing would pass this
    // too, so the fixed values above are needed as well.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(bit_reverse(bit_reverse(static_cast<uint8_t>(b))), b);
}

TEST(Usb30Link, AddressClasses) {
    struct Case {
        uint32_t address;
        LinkClass expected;
    };
    // The class depends on the high bits of the address, and the bank digit does not matter: 0x80
    // and 0x8F are both Ram8, but 0x90 is not. Bits above the 24th are not dropped, so 0x1800000
    // is not taken for 0x800000.
    const Case cases[] = {
        {0x800000, LinkClass::Ram8},  {0x8F1234, LinkClass::Ram8}, {0xC00000, LinkClass::Ram18},
        {0xCA0010, LinkClass::Ram18}, {0xFD001C, LinkClass::Afe},  {0xFE0000, LinkClass::None},
        {0xFF0024, LinkClass::None},  {0x000000, LinkClass::None}, {0x1800000, LinkClass::None},
        {0x900000, LinkClass::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(link_class(c.address), c.expected) << std::hex << c.address;
}

TEST(Usb30Link, Ram8FramePerByte) {
    const uint8_t data[2] = {0xA5, 0x5A};
    uint8_t out[12];
    // The frames are written without passing a buffer size, so the size must agree before the call
    // below may fill out.
    ASSERT_EQ(link_frames_size(LinkClass::Ram8, 2), sizeof out);
    // Each byte takes six: the word's high and low bytes, each after a zero, then bank << 1 (3
    // gives 0x06) and the data. The second word wraps to 0x0000 and the bank byte stays 0x06.
    link_ram8_frames(0x83FFFF, data, 2, out);
    // Bank 3, word 0xFFFF then 0x0000.
    const Bytes want = {0, 0xFF, 0, 0xFF, 0x06, 0xA5, 0, 0x00, 0, 0x00, 0x06, 0x5A};
    EXPECT_EQ(Bytes(out, out + 12), want);
}

TEST(Usb30Link, Ram18FramePerFourBytes) {
    // d2 = 0b10: bit 0 clear keeps the bank's low bit, bit 1 set sets it in the second half.
    const uint8_t data[8] = {0x11, 0x22, 0x02, 0xEE, 0x33, 0x44, 0x01, 0xEE};
    uint8_t out[16];
    ASSERT_EQ(link_frames_size(LinkClass::Ram18, 8), sizeof out);
    // Each group takes eight bytes. Bank 4 gives 0x08, and bit 1 of that byte carries the extra
    // data bit: with d2 = 2 the halves get 0x08 and 0x0A, with d2 = 1 they get 0x0A and 0x08. The
    // second group is at word 0x0102, and the 0xEE bytes are left out.
    link_ram18_frames(0xC40100, data, 8, out);
    const Bytes want = {0, 0x01, 0, 0x00, 0x08, 0x11, 0x0A, 0x22, 0, 0x01, 0, 0x02, 0x0A, 0x33, 0x08, 0x44};
    EXPECT_EQ(Bytes(out, out + 16), want);
}

TEST(Usb30Link, AfeFramePairsWithTheLastRegisterOneUp) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t out[10];
    ASSERT_EQ(link_frames_size(LinkClass::Afe, 5), sizeof out);
    // Works on unreversed bytes: the mirrored form that goes to the camera is not part of this
    // frame.
    link_afe_frame(0xFD001C, data, 5, out);
    const Bytes want = {0x38, 1, 0x38, 2, 0x38, 3, 0x38, 4, 0x3A, 5};
    EXPECT_EQ(Bytes(out, out + 10), want);
}

// A descriptor with the given words.
Bytes descriptor(uint32_t version, uint32_t size, uint32_t flash, uint32_t factory, uint32_t sub1, uint32_t sub2) {
    // Words that are not set stay 0xFF, so the valid rows also show that the check does not look
    // at them.
    Bytes d(96, 0xFF);
    auto put = [&](size_t at, uint32_t v) { memcpy(d.data() + at, &v, 4); };
    put(0, version);
    put(4, size);
    put(12, flash);
    put(32, factory);
    put(48, sub1);
    put(52, sub2);
    return d;
}

TEST(Usb30Flash, DescriptorCheck) {
    struct Case {
        const char* what;
        Bytes d;
        bool valid;
    };
    // Limits are met exactly where possible: two halves of 0x800000 fill the largest flash, and
    // 0xFFFFFF is the last factory address inside it. 0x180000 + 0x90000 = 0x210000 is past a
    // 0x200000 flash. 0xFFFF0000 + 0x100000 wraps to 0xF0000 in 32 bits, so a plain 32-bit sum
    // would wrongly fit.
    const Case cases[] = {
        {"the KD2C's", descriptor(1, 96, 0x200000, 0x60000, 0x100000, 0x40000), true},
        {"smallest flash", descriptor(1, 96, 0x10000, 0, 0, 0x10000), true},
        {"largest flash, full", descriptor(1, 96, 0x1000000, 0xFFFFFF, 0x800000, 0x800000), true},
        {"version 2", descriptor(2, 96, 0x200000, 0x60000, 0x100000, 0x40000), false},
        {"size 95", descriptor(1, 95, 0x200000, 0x60000, 0x100000, 0x40000), false},
        {"flash not a power of two", descriptor(1, 96, 0x300000, 0x60000, 0x100000, 0x40000), false},
        {"flash 32 KiB", descriptor(1, 96, 0x8000, 0, 0, 0), false},
        {"flash 32 MiB", descriptor(1, 96, 0x2000000, 0, 0x100000, 0), false},
        {"flash size 0", descriptor(1, 96, 0, 0, 0, 0), false},
        {"sub-array not whole sectors", descriptor(1, 96, 0x200000, 0x60000, 0x100800, 0x40000), false},
        {"second sub-array not whole sectors", descriptor(1, 96, 0x200000, 0x60000, 0x100000, 0x100), false},
        {"sub-arrays past the flash", descriptor(1, 96, 0x200000, 0x60000, 0x180000, 0x90000), false},
        {"sub-array sizes wrap round", descriptor(1, 96, 0x200000, 0x60000, 0xFFFF0000, 0x100000), false},
        {"factory address outside", descriptor(1, 96, 0x200000, 0x200000, 0x100000, 0x40000), false},
    };
    for (const Case& c : cases) {
        // Starts with values no descriptor here yields, so that a refused descriptor can be seen
        // to leave the caller's flash_size alone.
        FlashGeometry g{1, 2, 3, 4};
        EXPECT_EQ(flash_descriptor_check(c.d.data(), c.d.size(), &g), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(g.flash_size, 1u) << c.what << ": geometry touched";
        }
    }
    FlashGeometry g{};
    const Bytes kd2c = descriptor(1, 96, 0x200000, 0x60000, 0x100000, 0x40000);
    ASSERT_TRUE(flash_descriptor_check(kd2c.data(), kd2c.size(), &g));
    EXPECT_EQ(g.flash_size, 0x200000u);
    EXPECT_EQ(g.factory_address, 0x60000u);
    EXPECT_EQ(g.sub1_size, 0x100000u);
    EXPECT_EQ(g.sub2_size, 0x40000u);
    // The content is valid and states 96 bytes, but only 95 are handed over: the buffer length is
    // checked as well as the size field.
    EXPECT_FALSE(flash_descriptor_check(kd2c.data(), 95, &g));
}

TEST(Usb30Flash, InformationPageHeader) {
    // Versions 1 and 2 are accepted with a size of 304; the version on either side and a size one
    // byte smaller are refused.
    EXPECT_TRUE(info_page_valid(1, 304));
    EXPECT_TRUE(info_page_valid(2, 304));
    EXPECT_FALSE(info_page_valid(3, 304));
    EXPECT_FALSE(info_page_valid(0, 304));
    EXPECT_FALSE(info_page_valid(1, 303));
}

} // namespace
