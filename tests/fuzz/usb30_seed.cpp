// Writes the seeds of the usb30_reply fuzz target: the simulated USB 3.0 camera's replies to framed
// commands of each kind the transport sends. Usage: tq_usb30_seed <folder>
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
    tqsim::Usb30Camera camera(tqsim::Usb30CameraConfig::kd2c(0x13380082, "Line 3 camera"));
    const SpiCommandBlock page = spi_flash_block(0x03, kInfoPageAddress);
    const SpiCommandBlock fpga = spi_register_read_block(1, kFormatNone);
    const Request requests[] = {
        {"probe", kU3Probe, true, 0, 0, {}},
        {"ready", kU3Ready, false, 0, 0, std::vector<uint8_t>(1)},
        {"version", kU3Version, false, 0, 0, std::vector<uint8_t>(2)},
        {"page_block", kU3SpiCommand, true, 0, 0, {page.bytes, page.bytes + 8}},
        {"page_read", kU3FlashRead, false, 0, 0, std::vector<uint8_t>(256)},
        {"fpga_block", kU3SpiCommand, true, 0, 0, {fpga.bytes, fpga.bytes + 8}},
        {"fpga_read", kU3FpgaRead, false, 0, 0, std::vector<uint8_t>(2)},
        {"user_id", kU3I2cRead, false, kI2cUserEeprom << 8 | 2, kUserIdAddress, std::vector<uint8_t>(72)},
    };
    uint16_t id = 0x00FE; // ids cross a byte boundary
    int written = 0;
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
        std::ofstream(dir + "/" + r.name + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(reply.data()), static_cast<std::streamsize>(reply.size()));
        ++written;
    }
    return written == static_cast<int>(std::size(requests)) ? 0 : 1;
}
