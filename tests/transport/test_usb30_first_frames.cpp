// The first framed commands of a fresh process, byte for byte: request ids count from 0.
#include "usb30_fixture.h"

namespace usb30test {
namespace {

// Builds the 22 bytes ahead of a command's data. The 16-bit fields are little-endian: at offset 8
// the count of bytes after the id, at 10 the id, at 20 the data length n. The ten bytes from
// offset 12 on plus the data make n + 10, so n = 8 gives 18, sent as 0x12 0x00.
Bytes header(uint16_t id, uint16_t dir, uint8_t request, uint16_t n) {
    const auto payload = static_cast<uint16_t>(n + 10);
    return {0x70,
            0x56,
            0x33,
            0x55,
            0x00,
            0x00,
            0x3F,
            0x00,
            static_cast<uint8_t>(payload),
            static_cast<uint8_t>(payload >> 8),
            static_cast<uint8_t>(id),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(dir),
            0x00,
            request,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8)};
}

// Commands with direction 1 carry data too: as many zero bytes as they ask to read.
Bytes with(Bytes frame, const Bytes& data) {
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

TEST_F(Usb30Test, FirstFramesOfAFreshProcess) {
    // The counter is shared by the whole process, so a command sent by an earlier test would shift
    // every id below.
    ASSERT_EQ(req_id.load(), 0) << "this test needs a process of its own";
    std::shared_ptr<Usb30Camera> camera;
    const int dev = Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380082), &camera);
    Opened o(tqsim::usb_id(dev));
    ASSERT_TRUE(o);
    uint32_t serial = 0;
    ASSERT_EQ(kvReadQletUSB30(o.h, 0x4858, &serial), 0);
    EXPECT_EQ(serial, 0x13380082u);

    // Each flash read is a pair: 0xE4 sends 0x03 and the address, highest byte first (0x05 0x00
    // 0x0C is 0x5000C), then 0xE6 fetches four bytes.
    const std::vector<Bytes> want = {
        header(0, 0, 0xB6, 0),                                              // the probe
        header(1, 0, 0xB6, 0),                                              // ... again on the chosen path
        with(header(2, 1, 0xC1, 1), {0x00}),                                // ready
        with(header(3, 1, 0xC0, 2), {0x00, 0x00}),                          // firmware version
        with(header(4, 0, 0xE4, 8), {0x03, 0x05, 0x00, 0x00, 32, 0, 0, 0}), // flash read at 0x50000
        with(header(5, 1, 0xE6, 4), Bytes(4, 0)),                           // ... the page's version
        with(header(6, 0, 0xE4, 8), {0x03, 0x05, 0x00, 0x04, 32, 0, 0, 0}),
        with(header(7, 1, 0xE6, 4), Bytes(4, 0)), // ... its size
        with(header(8, 0, 0xE4, 8), {0x03, 0x05, 0x00, 0x0C, 32, 0, 0, 0}),
        with(header(9, 1, 0xE6, 4), Bytes(4, 0)), // ... the serial number
    };
    const std::vector<Command> seen = camera->commands();
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(seen[i].framed) << i;
        EXPECT_EQ(seen[i].raw, want[i]) << "frame " << i << ": " << hex(seen[i].raw);
    }
    // Ids 0 to 9 were used, one per frame.
    EXPECT_EQ(req_id.load(), 10);
}

} // namespace
} // namespace usb30test
