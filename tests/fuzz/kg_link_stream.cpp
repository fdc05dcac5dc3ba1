// Fuzz target: a script of link transfers (leaders with their block ids, data, short and failed transfers) on a
// small heap ring with a reserve, through the kg assembler and, for every delivered block, the frame update on
// five fixed mode slots (two-tap, four-tap, one-tap, an unused slot, a block inside one transfer) whose gaps,
// field count and MinGap the script's first bytes choose. Nothing may be written outside the ring, the reserve or
// the frame record.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccd2/kg_link.h"
#include "ccd2/kg_stream.h"
#include "core/camera.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr uint64_t kTransfer = 512;
constexpr uint32_t kSlots = 126;
constexpr uint64_t kReserve = 8 * kTransfer;
constexpr size_t kSettings = 7;

struct KgState {
    KgState() {
        camera = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
        ring.assign(kSlots * kTransfer + kReserve, 0);
    }
    _CAMERA* camera = nullptr;
    std::vector<uint8_t> ring;
    tFLW* frame = nullptr;
    FLD field{};
};

void set_mode(tXMODE& x, int32_t htotal, uint32_t lines, int32_t ch_rev, const uint8_t* settings) {
    x = tXMODE{};
    KBMODE& m = x.mode;
    m.Htotal = htotal;
    m.Vtotal = static_cast<int32_t>(lines);
    m.CH_REV = ch_rev;
    m.VblackT = settings[2] % 32;
    m.VgapT = settings[3] % 2;
    m.Vorigin = settings[4] % 64;
    m.VgapB = settings[5] % 2;
    m.dwFields = settings[6] % 4;
    m.HW_BinX = 1;
    m.dwCx = static_cast<uint32_t>(htotal);
    m.Horigin = settings[4] % 16;
    m.HgapL = settings[3];
    x.dwOutLines = x.dwTotalLines = x.dwFieldLines = lines;
    x.dwEffBitDepth = 12;
}

int start(void* context, uint64_t id, uint8_t* payload, uint64_t* bytes) {
    auto& s = *static_cast<KgState*>(context);
    s.field.mode = s.camera->XModeRing[kg_block_slot(id)];
    s.field.frameNumber = kg_block_frame(id);
    s.field.altData = payload;
    *bytes = kg_payload_bytes(s.field.mode);
    return 0;
}

} // namespace

int fuzz_kg_link_stream(const uint8_t* data, size_t size) {
    static KgState s;
    if (!s.camera || size < kSettings) return 0;
    s.camera->MinGap = data[0] == 255 ? 1000 : data[0] % 16;
    s.camera->bEdgeRepair = data[1] & 1;
    s.camera->Hactive = 64;
    set_mode(s.camera->XModeRing[1], 64, 16, kKgTwoTap, data);
    set_mode(s.camera->XModeRing[2], 32, 8, kKgFourTap, data);
    set_mode(s.camera->XModeRing[3], 48, 10, 0, data);
    s.camera->XModeRing[4] = tXMODE{};
    set_mode(s.camera->XModeRing[5], 16, 4, 0, data);
    std::fill(s.ring.begin(), s.ring.end(), 0);
    const KgLinkRing ring{s.ring.data(), kTransfer, kSlots, 1, kReserve};
    KgLinkAssembler link(ring, start, &s);
    uint32_t slot = 0;
    size_t at = kSettings;
    while (size - at >= 3) {
        const uint8_t op = data[at];
        uint64_t n = (data[at + 1] | uint64_t{data[at + 2]} << 8) % (kTransfer + 1);
        if (n == 0) n = kTransfer;
        at += 3;
        uint8_t* t = s.ring.data() + uint64_t{slot} * kTransfer;
        slot = (slot + 1) % kSlots;
        KgLinkResult r;
        switch (op & 3) {
        case 0: { // a leader with the next 8 bytes as its block id
            for (uint64_t i = 0; i < kTransfer; ++i)
                t[i] = static_cast<uint8_t>(op + i * 13);
            const uint64_t mark = kKgLeaderMark;
            std::memcpy(t, &mark, 8);
            uint64_t id = 0;
            const size_t k = std::min<size_t>(8, size - at);
            std::memcpy(&id, data + at, k);
            at += k;
            std::memcpy(t + kKgBlockIdOffset, &id, 8);
            r = link.transfer(t, n);
            break;
        }
        case 1:
            for (uint64_t i = 0; i < kTransfer; ++i)
                t[i] = static_cast<uint8_t>(op * 7 + i);
            r = link.transfer(t, n);
            break;
        case 2:
            r = link.lost();
            break;
        default: { // data bytes taken from the script
            const size_t k = std::min<size_t>(n, size - at);
            std::memcpy(t, data + at, k);
            at += k;
            r = link.transfer(t, n);
            break;
        }
        }
        if (r.event == KgLinkEvent::Delivered) kg_place_field(s.camera, s.frame, &s.field);
    }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_kg_link_stream)
