// The kv stream source of the fake camera.
#include "ccd/kv_stream_source.h"

#include <algorithm>
#include <cstring>

#include "core/camera.h"
#include "core/device.h"

namespace kvsource {

namespace {

// Builds the byte stream a kv camera would send: field_packets packs an image and slices it into
// numbered packets, cut lays those out in fixed-size transfers, and split gives the buffer layout
// to compare the result with. install() puts the stream source into the handle and stores the
// transfer length here, where calculate picks it up when the library asks for its resources.
int32_t g_transfer_bytes = kStride * 100;

int calculate(_DEVICE*, _CAMERA* camera, uint32_t) {
    camera->m_maxBufferSize = g_transfer_bytes;
    return 0;
}

} // namespace

std::vector<uint8_t> pack12(const std::vector<uint16_t>& samples) {
    const size_t groups = (samples.size() + 15) / 16;
    std::vector<uint8_t> out(groups * 24, 0);
    for (size_t i = 0; i < groups * 16; ++i) {
        const unsigned v = i < samples.size() ? samples[i] & 0xFFF : 0;
        uint8_t* g = out.data() + (i / 16) * 24;
        const unsigned j = i % 16;
        g[j] = static_cast<uint8_t>(v >> 4);
        // Two samples share a low-nibble byte, hence the OR into zeroed memory: p0 = 0xABC and p1
        // = 0x123 give byte 0 = 0xAB, byte 1 = 0x12 and byte 16 = 0x3C.
        g[16 + j / 2] |= static_cast<uint8_t>((v & 0xF) << (j % 2 ? 4 : 0));
    }
    return out;
}

std::vector<Packet> field_packets(const std::vector<uint16_t>& image, uint16_t field, bool upper_half) {
    const std::vector<uint8_t> bytes = pack12(image);
    const size_t payload = kStride - kHeader;
    std::vector<Packet> out;
    for (size_t at = 0, n = 0; at < bytes.size(); at += payload, ++n) {
        Packet p{};
        p.header.iIndex = static_cast<int32_t>(n);
        p.header.wField = field;
        p.header.byHalf = upper_half ? 0x80 : 0;
        // The last packet keeps full length with a zero tail: 5000 samples pack to 7512 bytes, so
        // packet 1 holds 2904 bytes of image.
        p.payload.assign(payload, 0);
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(at),
                  bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + payload)), p.payload.begin());
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::vector<uint8_t>> cut(const std::vector<Packet>& packets, uint32_t per_transfer,
                                      uint32_t transfer_packets) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t first = 0; first < packets.size(); first += per_transfer) {
        std::vector<uint8_t> t(size_t{kStride} * transfer_packets, 0);
        for (size_t j = 0; j < transfer_packets; ++j) {
            uint8_t* at = t.data() + j * kStride;
            std::memset(at + sizeof(IHKV), 0xEE, kHeader - sizeof(IHKV));
            // Filler packets name the half of the transfer's last packet, as the camera's would.
            const size_t last = std::min(packets.size(), first + per_transfer) - 1;
            IHKV filler = packets[last].header;
            filler.iIndex = -1;
            // With 130 packets at 60 per transfer, the third transfer has ten real packets and
            // fillers from slot 10 on.
            const bool real = j < per_transfer && first + j < packets.size();
            std::memcpy(at, real ? &packets[first + j].header : &filler, sizeof(IHKV));
            if (real) std::memcpy(at + kHeader, packets[first + j].payload.data(), kStride - kHeader);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<uint16_t> split(const std::vector<uint16_t>& image, uint32_t width) {
    std::vector<uint16_t> out(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        const size_t line = i / width, x = i % width;
        // For width 4, columns 0 1 2 3 go to places 0 2 1 3. The width must be even, or two
        // columns would share a place.
        out[line * width + (x % 2) * (width / 2) + x / 2] = image[i];
    }
    return out;
}

void install(_DEVICE* h, uint32_t transfer_bytes) {
    kbfake::install_stream(h);
    g_transfer_bytes = static_cast<int32_t>(transfer_bytes);
    h->ftbl.CalculateResources = calculate;
}

} // namespace kvsource
