// Fuzz target: bytes as kv packets (an 8-byte IHKV header, then a payload, given or made from a seed byte) through
// the header check, the field start, the unpack and the three merges, on two fixed mode blocks: one whose line
// length is a multiple of 64 with line pairs, one whose is not with an odd line count. Nothing may be written
// outside a field or frame buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccd/kv_stream.h"
#include "core/camera.h"
#include "core/field_ring.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr size_t kPayload = 4640 - 32;

tKVBLOCK block(uint32_t width, uint32_t lines, uint32_t fields, uint32_t readout) {
    tKVBLOCK b{};
    b.lineLength = width;
    b.fieldLines = lines;
    b.fieldCount = fields;
    b.readout = readout;
    b.roiWidth = width;
    b.roiHeight = lines * fields;
    b.binX = b.binY = b.hDivisor = b.binYOut = 1;
    return b;
}

struct KvState {
    KvState() {
        camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        if (!camera) return;
        camera->kv.KvBlock[0] = block(320, 40, 2, 3);
        camera->kv.KvBlock[1] = block(200, 31, 3, 2);
        // Shading tables of the largest frame: 320 x 80 and 200 x 93 samples.
        tables.assign(320 * 93, 0);
        gains.assign(320 * 93, 16384);
    }
    _CAMERA* camera = nullptr;
    FLD* slot = nullptr;
    tFLW* frame = nullptr;
    std::vector<int16_t> tables, gains;
};

} // namespace

int fuzz_kv_stream(const uint8_t* data, size_t size) {
    static KvState s;
    if (!s.camera) return 0;
    std::vector<uint8_t> packet(32 + kPayload);
    uint32_t last = 0xFFFFF;
    bool complete = true;
    size_t at = 0;
    while (size - at >= sizeof(IHKV) + 1) {
        std::memset(packet.data(), 0, packet.size());
        std::memcpy(packet.data(), data + at, sizeof(IHKV));
        at += sizeof(IHKV);
        const uint8_t how = data[at++];
        if (how & 0x80) {
            const size_t n = std::min(kPayload, size - at);
            std::memcpy(packet.data() + 32, data + at, n);
            at += n;
        } else {
            for (size_t i = 0; i < kPayload; ++i)
                packet[32 + i] = static_cast<uint8_t>(how * 31 + i * 7);
        }
        const auto* h = reinterpret_cast<const IHKV*>(packet.data());
        const IHKV ih = read_kv_header(h);
        s.camera->kv.iRunHalf = kv_half_of(ih);
        const bool normal = kv_IsNormalPH(s.camera, h) == 1;
        if (normal && ih.wField != last && ih.iIndex == 0) {
            complete = kv_CheckFieldBuffer(s.camera, s.slot, h) != KV_SUCCESS;
            last = ih.wField;
        }
        // The unpack is given every packet, normal or not.
        const int done = kv_U12_16(s.camera, s.slot, h);
        if (!normal || complete || done != 1) continue;
        complete = true;
        switch (ih.wField % 3) {
        case 0:
            kv_UpdateFrameBuffer(s.camera, s.frame, s.slot);
            break;
        case 1:
            kv_UpdateBayerFrameBuffer(s.camera, s.frame, s.slot);
            break;
        default:
            kv_UpdateFrameBufferShading(s.camera, s.frame, s.slot, s.tables.data(), s.gains.data());
            break;
        }
        kv_measure_border(kv_frame(s.frame));
    }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_kv_stream)
