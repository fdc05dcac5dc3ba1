// Writes the seeds of the usb30_reply fuzz target: the simulated USB 3.0 camera's replies to framed
// commands of every kind the transport sends. Usage: tq_usb30_seed <folder>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/models/usb30_camera.h"
#include "transport/usb30.h"

namespace {

struct Request {
    const char* name;
    uint8_t request;
    bool out;
    uint16_t value, index;
    std::vector<uint8_t> data; // written bytes; for a read, its length
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const tqsim::Usb30CameraConfig config = tqsim::Usb30CameraConfig::kd2c(0x13380082, "Line 3 camera");
    tqsim::Usb30Camera camera(config);
    const SpiCommandBlock page = spi_flash_block(0x03, kInfoPageAddress);
    const SpiCommandBlock fpga = spi_register_read_block(1, kFormatNone);
    const SpiCommandBlock sensor = spi_register_read_block(1, config.sensor_format);
    uint8_t flash_read[4];
    spi_flash_command(0x03, kInfoPageAddress, flash_read);
    // Sensor and FPGA register writes as the transport builds them, and a sensor read of its register's width.
    const uint8_t value[2] = {0x21, 0x43};
    uint8_t sensor_write[4], fpga_write[4];
    const size_t sensor_bytes = spi_register_write(kSpiSensor, config.sensor_format, 1, value, sensor_write);
    const size_t fpga_bytes = spi_register_write(kSpiFpga, kFormatNone, 1, value, fpga_write);
    const auto sensor_width = static_cast<size_t>(spi_register_width(kSpiSensor, config.sensor_format));
    const uint32_t largest = kU3PacketSuper - kU3ReplyHeader; // the data of a reply that fills its packet
    // Every reply the transport reads: acknowledgements of the writes and data of every read, up to a full
    // packet. The first eight keep their ids (and files) from the first version of this list.
    const Request requests[] = {
        {"probe", kU3Probe, true, 0, 0, {}},
        {"ready", kU3Ready, false, 0, 0, std::vector<uint8_t>(1)},
        {"version", kU3Version, false, 0, 0, std::vector<uint8_t>(2)},
        {"page_block", kU3SpiCommand, true, 0, 0, {page.bytes, page.bytes + 8}},
        {"page_read", kU3FlashRead, false, 0, 0, std::vector<uint8_t>(256)},
        {"fpga_block", kU3SpiCommand, true, 0, 0, {fpga.bytes, fpga.bytes + 8}},
        {"fpga_read", kU3FpgaRead, false, 0, 0, std::vector<uint8_t>(2)},
        {"user_id", kU3I2cRead, false, kI2cUserEeprom << 8 | 2, kUserIdAddress, std::vector<uint8_t>(72)},
        {"flash_select", kU3FlashSelect, true, 0, 0, {}},
        {"spi_out", kU3SpiOut, true, 0, 0, {flash_read, flash_read + 4}},
        {"spi_in", kU3SpiIn, false, 0, 0, std::vector<uint8_t>(16)},
        {"flash_release", kU3FlashRelease, true, 0, 0, {}},
        {"fpga_select", kU3FpgaSelect, true, 0, 0, {}},
        {"fpga_release", kU3FpgaRelease, true, 0, 0, {}},
        {"sensor_select", kU3SensorSelect, true, 0, 0, {}},
        {"sensor_release", kU3SensorRelease, true, 0, 0, {}},
        {"i2c_write", kU3I2cWrite, true, kI2cUserEeprom << 8 | 2, kUserIdAddress + 0x40, {1, 2, 3, 4}},
        {"sensor_write", kU3SensorWrite, true, 0, 0, {sensor_write, sensor_write + sensor_bytes}},
        {"fpga_write", kU3FpgaWrite, true, 0, 0, {fpga_write, fpga_write + fpga_bytes}},
        {"sensor_block", kU3SpiCommand, true, 0, 0, {sensor.bytes, sensor.bytes + 8}},
        {"sensor_read", kU3SensorRead, false, 0, 0, std::vector<uint8_t>(sensor_width)},
        {"page_block_full", kU3SpiCommand, true, 0, 0, {page.bytes, page.bytes + 8}},
        {"page_read_full", kU3FlashRead, false, 0, 0, std::vector<uint8_t>(largest)},
        {"raw_write", kU3RawWrite, true, 0, 0, {0x9F}},
        {"raw_read", kU3RawRead, false, 0, 0, std::vector<uint8_t>(3)},
        {"image_start", kU3ImageStart, true, 0, 0, {}},
        {"image_stop", kU3ImageStop, true, 0, 0, {}},
        {"test_start", kU3TestStart, true, 0, 0, {}},
        {"test_stop", kU3TestStop, true, 0, 0, {}},
        {"c2_start", kU3C2Start, false, 0, 0, {}},
        {"c2_write", kU3C2Write, true, 0, 0, {0x10, 0x20}},
        {"c2_read", kU3C2Read, false, 0, 0, std::vector<uint8_t>(8)},
        {"c2_page_erase", kU3C2PageErase, true, 0, 0, {}},
        {"device_reset", kU3DeviceReset, true, 0, 0, {}},
    };
    uint16_t id = 0x00FE; // ids cross a byte boundary
    int written = 0;
    auto save = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir + "/" + name + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    std::vector<uint8_t> ack, data;
    for (const Request& r : requests) {
        std::vector<uint8_t> frame(kU3CommandHeader + r.data.size());
        const size_t size = u3_build_frame(frame.data(), frame.size(), id++, r.out, r.request, r.value, r.index,
                                           r.data.data(), static_cast<uint32_t>(r.data.size()));
        std::vector<uint8_t> reply;
        if (camera.bulk_out(kU3CommandOut, frame.data(), size) != tqsim::Answer::Ok ||
            camera.bulk_in(kU3CommandIn, kU3PacketSuper, reply) != tqsim::Answer::Ok) {
            fprintf(stderr, "%s: no reply\n", r.name);
            continue;
        }
        save(r.name, reply);
        if (std::string(r.name) == "probe") ack = reply;
        if (std::string(r.name) == "page_read") data = reply;
        ++written;
    }
    if (ack.size() != kU3ReplyHeader || data.size() <= kU3ReplyHeader + 100) return 1;
    // And the replies the transport turns away: cut inside the header, another magic or frame type, data
    // stated beyond what arrived.
    save("cut_header", std::vector<uint8_t>(ack.begin(), ack.begin() + kU3ReplyHeader - 1));
    std::vector<uint8_t> magic = ack, type = ack;
    magic[0] ^= 0x01;
    type[6] ^= 0x40;
    save("other_magic", magic);
    save("other_type", type);
    save("cut_data", std::vector<uint8_t>(data.begin(), data.begin() + kU3ReplyHeader + 100));
    return written == static_cast<int>(std::size(requests)) ? 0 : 1;
}
