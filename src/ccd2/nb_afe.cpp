// The nb AFE register block: 24 packed 40-bit register writes and an 8-byte tail per mode, kept in a
// 16-slot ring of the work area and applied by the camera with the program that names the slot.
#include <cmath>
#include <cstring>

#include "ccd/kb_mode.h"
#include "ccd2/nb.h"

namespace {

// 24 entries of 5 bytes fill 120 bytes and the tail adds 8, so kNbAfeBytes must be at least 128.
constexpr int kEntries = 24;
constexpr int kEntryBytes = 5;
constexpr uint64_t kDataMask = 0x1FFFFFF; // 25 data bits above the code and the address

// Code sits in bits 0-2, address in bits 3-14 and data in bits 15-39, which fills the 40 bits
// exactly. Code 7 with address 0x030 gives 0x187 in the low 15 bits. Oversized arguments are cut
// by the masks and never spill into a neighbouring field.
uint64_t entry(uint32_t code, uint32_t address, uint64_t data) {
    return (code & 7) | (uint64_t{address & 0xFFF} << 3) | ((data & kDataMask) << 15);
}

// Negative values keep their two's complement low bits, so bits(-1, 6) is 63. n must stay below
// 32, because a wider shift of 1u is undefined.
uint32_t bits(int32_t v, int n) {
    return static_cast<uint32_t>(v) & ((1u << n) - 1);
}

// A position pair and polarity: [0] at data bit 0, [1] at bit 8, polarity [2] at bit 16.
uint32_t clock_word(const int32_t (&loc)[3], bool inverted) {
    return bits(loc[0], 6) | bits(loc[1], 6) << 8 | ((bits(loc[2], 1) ^ (inverted ? 1u : 0u)) << 16);
}

// An unsigned field from a real, saturated; NaN gives 0.
uint32_t saturate(double x, uint32_t max) {
    // The negated test catches NaN as well as zero and negatives. Both range tests must come
    // before the cast, which is undefined for a double that does not fit.
    if (!(x > 0.0)) return 0;
    if (x >= max) return max;
    return static_cast<uint32_t>(x);
}

} // namespace

// Rounds by adding one half and truncating, so 12.6 becomes 13. A result that falls below zero
// gives 255 too, not 0.
uint32_t nb_VsubCode(double kvsub, double vsub) {
    const double v = std::trunc(kvsub * vsub + 0.5);
    if (!(v >= 0.0) || v >= 255.0) return 255; // also NaN
    return static_cast<uint32_t>(v);
}

// Returns the slot written, or -1 before anything is touched. The composers put the slot into a
// step word, and must fill dwLinePos before calling because the block copies it.
int nb_LoadAR(_CAMERA* camera, const tXMODE* mode, tnbTWORK* work, uint32_t tag) {
    const KBMODE& m = mode->mode;
    const int layout = m.CH_REV & 0xF;
    if (layout > 2) {
        TQ_LOG(2, "AFE block: readout layout %d has no clock words\n", layout);
        return -1;
    }
    // An out-of-range selector falls back to row 0, so the table lookups below stay in bounds.
    const int32_t fsel = (m.FSEL >= 0 && m.FSEL < kAfeRows) ? m.FSEL : 0;
    const int32_t hssel = (m.HSSEL >= 0 && m.HSSEL < kAfeRows) ? m.HSSEL : 0;
    const KBHST& s = camera->HST[hssel];
    const KBAFLD& f = camera->AFLD[fsel];

    const uint32_t e = 0x800 + 16 * static_cast<uint32_t>(camera->APatCnt + fsel);
    // Half of Htotal, halved again for each of the two CH_REV bits: 4000 gives 2000, or 500 with
    // both set.
    uint32_t w = static_cast<uint32_t>(m.Htotal / 2) & 0xFFF;
    if (m.CH_REV & 0x40) w /= 2;
    if (m.CH_REV & 0x80) w /= 2;
    const uint32_t v = nb_VsubCode(camera->kVsub, mode->dVsub);
    uint32_t vga_a = 0, vga_b = 0, pga = 0;
    kb_setGain(camera, mode->dGain, &vga_a, &vga_b, &pga);

    const uint32_t h1 = clock_word(s.H1LOC, false), h1_inv = clock_word(s.H1LOC, true);
    const uint32_t h2 = clock_word(s.H2LOC, false), h2_inv = clock_word(s.H2LOC, true);
    // Layout 1 sends H1 under codes 5 and 6 with opposite polarity, layout 2 does so with H2, and
    // layout 0 sends H2 under both codes unchanged.
    uint64_t clocks[3];
    if (layout == 0) {
        clocks[0] = entry(7, 0x030, h1);
        clocks[1] = entry(5, 0x031, h2);
        clocks[2] = entry(6, 0x031, h2);
    } else if (layout == 1) {
        clocks[0] = entry(5, 0x030, h1);
        clocks[1] = entry(6, 0x030, h1_inv);
        clocks[2] = entry(7, 0x031, h2);
    } else {
        clocks[0] = entry(7, 0x030, h1);
        clocks[1] = entry(5, 0x031, h2);
        clocks[2] = entry(6, 0x031, h2_inv);
    }
    const uint32_t k = static_cast<uint32_t>(layout);
    const uint32_t* cp = mode->dwLinePos;
    uint32_t hds = 0;
    for (int i = 0; i < 6; ++i)
        hds |= bits(s.HDS[i], 13) << (4 * i);
    // Three, four and 17 bits make the 24 that the w and q word below has room for. The
    // subtraction is done in 64 bits so that it cannot overflow.
    const uint64_t q = (static_cast<uint32_t>(int64_t{m.HW_BinX} - 1) & 7) | (m.HW_Aux & 0xF) << 3 |
                       (static_cast<uint64_t>(static_cast<uint32_t>(mode->dwMult) & 0x1FFFF) << 7);
    const uint64_t dac =
        (v & 0xFF) | (bits(m.Dac0, 8) << 8) | (bits(m.Dac1, 8) << 16) | (static_cast<uint64_t>(bits(m.Dac2, 8)) << 24);

    // Array order is the byte order of the block, and the zeros hold their places. The words with
    // codes 2 and 4 carry no address: their payload starts at bit 3.
    const uint64_t entries[kEntries] = {
        entry(7, 0x004, pga),
        entry(5, 0x005, vga_a),
        entry(6, 0x005, vga_b),
        entry(7, 0x02B, bits(m.FSEL, 13)),
        entry(7, 0x04D, static_cast<uint32_t>(int64_t{m.SynPos} + camera->PX0pos) | 0x4000),
        entry(6, 0x809 + 16 * bits(f.SEL[0], 5), 0x1FFF | (uint64_t{((camera->HBLKMASK ^ k) << 8) & 0x1FFF} << 13)),
        entry(7, e + 9, (cp[0] & 0x1FFF) | uint64_t{cp[1] & 0x1FFF} << 13),
        entry(7, e + 10, (cp[2] & 0x1FFF) | uint64_t{cp[3] & 0x1FFF} << 13),
        entry(7, e + 11, (cp[4] & 0x1FFF) | uint64_t{cp[5] & 0x1FFF} << 13),
        entry(7, 0x006, saturate(mode->dClamp, static_cast<uint32_t>(kDataMask))),
        clocks[0],
        clocks[1],
        clocks[2],
        entry(7, 0x032, clock_word(s.HLLOC, false)),
        entry(7, 0x033, clock_word(s.RGLOC, false)),
        entry(7, 0x035, hds),
        0,
        0,
        entry(7, 0x036, bits(s.SHLOC[0], 6) | bits(s.SHLOC[1], 6) << 6 | bits(s.SHLOC[2], 6) << 12),
        ((w & 0xFFF) | (q & 0xFFFFFF) << 12) << 3 | 2,
        0,
        entry(7, 0x014, 0),
        entry(7, 0x014, 1),
        dac << 3 | 4,
    };

    // The second modulo brings a negative counter back into range: with 16 slots, -3 becomes 13.
    const int slot = ((work->afeSlot % kNbAfeSlots) + kNbAfeSlots) % kNbAfeSlots;
    uint8_t* block = work->afe[slot];
    memset(block, 0, kNbAfeBytes);
    for (int i = 0; i < kEntries; ++i)
        for (int b = 0; b < kEntryBytes; ++b)
            block[i * kEntryBytes + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
    uint8_t* tail = block + kEntries * kEntryBytes;
    // CH_REV bit 0x40 also sets 0x20 here, so depth 12 with CH_REV 0x40 gives 0x6C.
    tail[0] = static_cast<uint8_t>(mode->dwBitDepth | (m.CH_REV & 0xF0) | ((m.CH_REV & 0x40) ? 0x20 : 0));
    tail[1] = mode->bySlot;
    tail[2] = 0x39;
    tail[3] = 0x30;
    for (int b = 0; b < 4; ++b)
        tail[4 + b] = static_cast<uint8_t>(tag >> (8 * b));
    // The ring moves on only after the block is complete.
    work->afeSlot = (slot + 1) % kNbAfeSlots;
    return slot;
}
