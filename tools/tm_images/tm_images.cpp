// Build-time tool: appends a stand-in controller program and FPGA bitstream, made from a fixed seed,
// to a USB 2.0 camera's timing text.
//
//   tm_images <text in> <text out> <bcdDevice after reset> <seed>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "stand_in_image.h"

namespace {

constexpr size_t kProgramPayload = 6000;    // fits the controller's 16 KiB program memory when escaped
constexpr size_t kBitstreamPayload = 20000; // three 8 KiB chunks, the last one part filler
constexpr uint16_t kCameraVendor = 0x6C3A;
constexpr uint16_t kCameraProduct = 0xA003;

// A row that the section search would take for a marker: it starts at any '/'.
bool holds_marker_row(const std::string& stored) {
    for (const char* marker : {"//CYPRESS", "//FPGA"}) {
        const std::string m = marker;
        for (size_t at = stored.find(m); at != std::string::npos; at = stored.find(m, at + 1)) {
            const size_t end = at + m.size();
            if (end == stored.size() || stored[end] == '\r' || stored[end] == '\n' || stored[end] == '\0') return true;
        }
    }
    return false;
}

// The image of the seed, or of the next seed whose stored form holds no marker row.
std::vector<uint8_t> image_for(standin::Kind kind, size_t payload, uint32_t seed, uint16_t bcd) {
    for (;; ++seed) {
        std::vector<uint8_t> image = kind == standin::kProgram
                                         ? standin::make_image(kind, payload, seed, kCameraVendor, kCameraProduct, bcd)
                                         : standin::make_image(kind, payload, seed);
        if (!holds_marker_row(standin::escape(image))) return image;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <text in> <text out> <bcdDevice after reset> <seed>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "tm_images: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    const auto bcd = static_cast<uint16_t>(strtoul(argv[3], nullptr, 0));
    const auto seed = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));

    text += standin::section("//CYPRESS", image_for(standin::kProgram, kProgramPayload, seed, bcd));
    text += standin::section("//FPGA", image_for(standin::kBitstream, kBitstreamPayload, seed ^ 0x5A5A5A5Au, 0));

    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            fprintf(stderr, "tm_images: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (rename(tmp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "tm_images: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
