// kb AFE programming: gain codes, serial register writes, the bring-up register set and the
// 128-byte AFE block that the camera applies with each program.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/camera.h"

namespace {

// Packs camera settings into 40-bit register words and delivers them by two paths. kb_afeInit
// sends the bring-up set word by word through kb_AFE_Write, with the clock settings of HST row 0
// and one 16-register bank per pattern row and field row. LoadAR sends nothing itself: it packs
// one request into the current slot of the AFE ring in tTWORK and returns that slot's index. Both
// place the field banks directly behind the pattern banks, so both must clamp the pattern count
// alike.
constexpr int32_t kAfe9970 = 9970, kAfe29970 = 29970;
constexpr uint32_t kMask13 = 0x1FFF;
constexpr uint32_t kBankBase = 0x800; // register banks: 16 registers per pattern or field row
constexpr uint32_t kTrailerMark = 0x3039;

// Entry codes of the AFE block.
constexpr uint32_t kBoth = 7, kChannelA = 5, kChannelB = 6, kDac = 4, kLineParameters = 2, kEmpty = 0;

// Gain stages of the AD9970: PGA steps, then the VGA in 1/27.93 dB from 5.75 dB.
constexpr double kVgaFloor = 5.749;
// The floor lies just under this origin, so a gain that lands on 5.75 with a small rounding error
// takes no further PGA step; vga_code turns the tiny negative rest into 0.
constexpr double kVgaOrigin = 5.75;
constexpr double kVgaCodesPerDb = 27.93;
constexpr uint32_t kVgaMax = 1023;

// A serial packet: 12-bit register address, 28 bits of data.
uint64_t packet(uint32_t reg, uint32_t data) {
    // The data is widened before the shift, or its upper bits would be lost. Register 0x04 with
    // data 1 gives 0x1004.
    return (reg & 0xFFFu) | (uint64_t{data & 0xFFFFFFFu} << 12);
}

// A block entry: 3-bit code, 12-bit register, 25 bits of data.
uint64_t entry(uint32_t code, uint32_t reg, uint32_t data) {
    return (code & 7u) | (uint64_t{reg & 0xFFFu} << 3) | (uint64_t{data & 0x1FFFFFFu} << 15);
}

// Lowest byte first; bits 40 and up are dropped.
void put40(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 5; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t m13(uint32_t v) {
    return v & kMask13;
}
// The low value takes bits 0 to 12, the high one bits 13 to 25. Negative values keep their low 13
// bits, so -1 becomes 0x1FFF.
uint32_t pair13(uint32_t lo, uint32_t hi) {
    return m13(lo) | m13(hi) << 13;
}
// Text values added as the AFE adds them: modulo 2^32.
uint32_t sum32(int32_t a, int32_t b) {
    // Added as unsigned because signed overflow is undefined in C++.
    return static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
}
const uint32_t kFull = pair13(kMask13, kMask13);

// Clock locations of a row: position and edge (6 bits each) and the polarity bit.
uint32_t loc(const int32_t v[3]) {
    return (static_cast<uint32_t>(v[0]) & 0x3F) | (static_cast<uint32_t>(v[1]) & 0x3F) << 8 |
           (static_cast<uint32_t>(v[2]) & 1) << 16;
}
// The same with the polarity inverted (the channel drives the opposite phase).
uint32_t loc_inverted(const int32_t v[3]) {
    return (static_cast<uint32_t>(v[0]) & 0x3F) | (static_cast<uint32_t>(v[1]) & 0x3F) << 8 |
           ((static_cast<uint32_t>(v[2]) ^ 1u) & kMask13) << 16;
}
uint32_t drive(const int32_t hds[6]) {
    uint32_t v = 0;
    // The values sit 4 bits apart but are masked to 13, so each must be 0 to 15 to stay clear of
    // its neighbours. 1 and 2 in the first two places give 0x21.
    for (int i = 0; i < 6; ++i)
        v |= m13(hds[i]) << (4 * i);
    return v;
}
uint32_t sample(const int32_t sh[3]) {
    return (static_cast<uint32_t>(sh[0]) & 0x3F) | (static_cast<uint32_t>(sh[1]) & 0x3F) << 6 |
           (static_cast<uint32_t>(sh[2]) & 0x3F) << 12;
}

// A row outside the table reads as zeros. The fallback is static, so the returned reference stays
// valid after the call.
const KBHST& hst_row(const _CAMERA* camera, int32_t row) {
    static const KBHST kNone{};
    return row >= 0 && row < kAfeRows ? camera->HST[row] : kNone;
}
const KBAFLD& field_row(const _CAMERA* camera, int32_t row) {
    static const KBAFLD kNone{};
    return row >= 0 && row < kAfeRows ? camera->AFLD[row] : kNone;
}

double clamp_gain(const _CAMERA* camera, double g) {
    if (g < camera->MinGain) g = camera->MinGain;
    if (g > camera->MaxGain) g = camera->MaxGain;
    return g;
}

uint32_t vga_code(double g) {
    double v = (g - kVgaOrigin) * kVgaCodesPerDb;
    // Written as a negated comparison so that NaN also ends at 0. Adding 0.5 and truncating rounds
    // to the nearest code: 10.75 dB gives 139.65 and thus 140. The cap is applied before the cast,
    // which is undefined for a double out of range.
    if (!(v >= 0.0)) v = 0.0;
    v = std::trunc(v + 0.5);
    return v > kVgaMax ? kVgaMax : static_cast<uint32_t>(v);
}

// An unsigned register value from a real; below 0 (or not a number) gives 0.
uint32_t to_register(double v) {
    if (!(v > 0.0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

} // namespace

void kb_setGain(_CAMERA* camera, double gain_db, uint32_t* vga_a, uint32_t* vga_b, uint32_t* pga) {
    // A gain that is not a number is coded as the lowest gain.
    if (!std::isfinite(gain_db)) gain_db = camera->MinGain;
    double gA = clamp_gain(camera, gain_db);
    // The offset is added before clamping, so channel B keeps to the gain limits by itself.
    double gB = clamp_gain(camera, gain_db + static_cast<uint32_t>(camera->iGainOffsetB));
    // The lower gain picks the shared step, since its VGA is the first to run out of range at the
    // bottom.
    double t = std::min(gA, gB);
    uint32_t p = 3;
    t -= 5.0, gA -= 5.0, gB -= 5.0;
    const double steps[3] = {2.1, 2.9, 2.7};
    // What the PGA gives up is added to both channels alike, which keeps their difference. From
    // 5.749 up no step is taken and the code stays 3.
    for (int i = 0; i < 3 && t < kVgaFloor; ++i) {
        p = 2 - static_cast<uint32_t>(i);
        t += steps[i], gA += steps[i], gB += steps[i];
    }
    if (pga) *pga = p;
    if (vga_a) *vga_a = vga_code(gA);
    if (vga_b) *vga_b = vga_code(gB);
}

int kb_AFE_Write(_DEVICE* h, _CAMERA*, uint64_t value) {
    uint8_t bytes[5];
    put40(bytes, value);
    return kb_write_block(h, kKbAfeSerial, sizeof bytes, bytes);
}

bool kb_afe_supported(const _CAMERA* camera) {
    return camera->AFE == kAfe9970 || camera->AFE == kAfe29970;
}

int kb_afeInit(_DEVICE* h, _CAMERA* camera) {
    if (!kb_afe_supported(camera)) {
        TQ_LOG(4, "AFE type %d not supported\r\n", camera->AFE);
        return KV_ERR_INVALID_ARG;
    }
    // Results are ORed and sending goes on after a failure. Nonzero means that at least one write
    // failed, but differing error codes blend, so compare the return with zero only.
    int result = 0;
    auto send = [&](uint32_t reg, uint32_t data) { result |= kb_AFE_Write(h, camera, packet(reg, data)); };

    const KBHST& row0 = camera->HST[0];
    send(0x10, 1);
    send(0x04, 1);
    send(0x05, 0);
    send(0x06, 0x200);
    send(0x0D, 0);
    send(0x17, 0);
    send(0x21, 0);
    send(0x23, camera->HCLKMODE);
    send(0x28, static_cast<uint32_t>(camera->APatCnt));
    send(0x2A, 1);
    send(0x2B, 0);
    send(0x2C, 0);
    send(0x30, loc(row0.H1LOC));
    send(0x31, loc(row0.H2LOC));
    send(0x32, loc(row0.HLLOC));
    send(0x33, loc(row0.RGLOC));
    send(0x34, camera->HL_HBLKE | 7);
    send(0x35, drive(row0.HDS));
    send(0x36, sample(row0.SHLOC));
    send(0x37, 0x4020);
    send(0x42, 0);
    send(0x43, 3);
    send(0x44, 0);
    send(0x45, 0xFFFF);
    for (uint32_t reg = 0x46; reg <= 0x4C; ++reg)
        send(reg, 0);
    send(0x4D, 0x401C);
    send(0x4E, 0);
    send(0x4F, 0);

    // The clamp keeps the loops inside APAT and AFLD. The bank addresses follow from these counts:
    // with 3 patterns, field row 1 starts at 0x800 + 16 * 4 = 0x840.
    const int32_t patterns = std::clamp(camera->APatCnt, 0, kAfeRows);
    const int32_t fields = std::clamp(camera->AFldCnt, 0, kAfeRows);
    const int32_t px0 = camera->PX0pos;
    for (int32_t k = 0; k < patterns; ++k) {
        const KBAPAT& p = camera->APAT[k];
        const uint32_t base = kBankBase + 16 * static_cast<uint32_t>(k);
        // The position in the array is the register offset within the bank. LoadAR later rewrites
        // offset 9 for channel B, in the bank that the field's first selector names.
        const uint32_t bank[16] = {pair13(p.HTO[0], p.HTO[1]),
                                   pair13(p.HTO[2], p.HTO[3]),
                                   pair13(p.HTO[4], p.HTO[5]),
                                   pair13(p.HTE[0], p.HTE[1]),
                                   pair13(p.HTE[2], p.HTE[3]),
                                   pair13(p.HTE[4], p.HTE[5]),
                                   kFull,
                                   kMask13,
                                   0,
                                   kMask13 | (camera->HBLKMASK & 0x1F) << 21,
                                   kFull,
                                   kFull,
                                   pair13(sum32(p.CT[0], px0), sum32(p.CT[1], px0)),
                                   kFull,
                                   pair13(sum32(p.PT[0], px0), sum32(p.PT[1], px0)),
                                   kFull};
        for (uint32_t j = 0; j < 16; ++j)
            send(base + j, bank[j]);
    }
    for (int32_t k = 0; k < fields; ++k) {
        const KBAFLD& f = camera->AFLD[k];
        const uint32_t base = kBankBase + 16 * static_cast<uint32_t>(patterns + k);
        uint32_t sel_a = 0, sel_b = 0;
        // Nine selectors are spread over two registers, five and four, at 5 bits each; a value
        // above 31 would run into the next one.
        for (int i = 0; i < 5; ++i)
            sel_a |= m13(f.SEL[i]) << (5 * i);
        for (int i = 0; i < 4; ++i)
            sel_b |= m13(f.SEL[5 + i]) << (5 * i);
        // Offsets 9 to 11 start at 0 here; LoadAR fills them with the request's line positions.
        const uint32_t bank[16] = {pair13(f.SCP[0], f.SCP[1]),
                                   pair13(f.SCP[2], f.SCP[3]),
                                   pair13(f.SCP[4], f.SCP[5]),
                                   pair13(f.SCP[6], f.SCP[7]),
                                   m13(f.SCP[8]),
                                   sel_a,
                                   sel_b,
                                   kFull,
                                   0x1FF,
                                   0,
                                   0,
                                   0,
                                   0,
                                   pair13(f.PBM[0], f.PBM[1]),
                                   pair13(f.PBM[2], f.PBM[3]),
                                   pair13(f.PBM[4], f.PBM[5])};
        for (uint32_t j = 0; j < 16; ++j)
            send(base + j, bank[j]);
    }

    send(0x00, 0xC8);
    send(0x01, 8);
    // The constant leaves bits 3 to 6 clear for LVDel: 5 gives 0x2AB.
    send(0x41, 0x283 | (static_cast<uint32_t>(camera->LVDel) & 0xF) << 3);
    send(0x14, 0);
    send(0x14, 1);
    send(0x40, 2);
    send(0x11, 1);
    // Replaces the 0x4020 sent to this register earlier; phases of 32 and 0 would give that same
    // value.
    send(0x37, (static_cast<uint32_t>(camera->DOutPhase[0]) & 0x3F) |
                   (static_cast<uint32_t>(camera->DOutPhase[1]) & 0x3F) << 6 | 0x4000);
    return result;
}

namespace kb {

int LoadAR(_CAMERA* camera, const tXMODE* request, tTWORK& tw, int32_t skip) {
    // The mask brings any stored index into the ring, which works only while kAfeRingSlots is a
    // power of two.
    const int slot = tw.iAfeSlot & (kAfeRingSlots - 1);
    const KBMODE& m = request->mode;
    const KBHST& H = hst_row(camera, m.HSSEL);
    const KBAFLD& Fr = field_row(camera, m.FSEL);
    const uint32_t P = static_cast<uint32_t>(std::clamp(camera->APatCnt, 0, kAfeRows));
    const uint32_t fsel = static_cast<uint32_t>(m.FSEL);
    const uint32_t* lp = request->dwLinePos;

    uint32_t vga_a = 0, vga_b = 0, pga = 0;
    kb_setGain(camera, request->dGain, &vga_a, &vga_b, &pga);

    // Register 9 of the pattern row that the field's first selector names.
    const int64_t blanking_reg = int64_t{kBankBase} + 16 * int64_t{Fr.SEL[0]} + 9;
    // XORed into channel B's blanking mask below: 1 flips bit 0, 2 flips bit 1, and 0 leaves the
    // mask as it is.
    const uint32_t channel_x = static_cast<uint32_t>(std::clamp(m.CH_REV, 0, 2));
    uint64_t clocks[3];
    // Every case yields exactly three entries, so the later entries keep their places in the
    // block. Case 0 needs no split, yet writes register 0x31 once per channel for that reason. In
    // cases 1 and 2 channel B gets the inverted polarity, on 0x30 or 0x31.
    switch (m.CH_REV) {
    case 0:
        clocks[0] = entry(kBoth, 0x30, loc(H.H1LOC));
        clocks[1] = entry(kChannelA, 0x31, loc(H.H2LOC));
        clocks[2] = entry(kChannelB, 0x31, loc(H.H2LOC));
        break;
    case 1:
        clocks[0] = entry(kChannelA, 0x30, loc(H.H1LOC));
        clocks[1] = entry(kChannelB, 0x30, loc_inverted(H.H1LOC));
        clocks[2] = entry(kBoth, 0x31, loc(H.H2LOC));
        break;
    default: // 2; requests with other values are refused before they are composed
        clocks[0] = entry(kBoth, 0x30, loc(H.H1LOC));
        clocks[1] = entry(kChannelA, 0x31, loc(H.H2LOC));
        clocks[2] = entry(kChannelB, 0x31, loc_inverted(H.H2LOC));
        break;
    }

    // The substrate voltage's DAC code, 255 where the voltage has no code.
    double vsub = std::trunc(camera->kVsub * request->dVsub + 0.5);
    // A NaN fails both comparisons and also ends at 255. The range is tested before the cast; a
    // product of 100.6 becomes 101.
    const uint32_t vsub_code = (vsub >= 0.0 && vsub <= 254.0) ? static_cast<uint32_t>(vsub) : 255u;
    // Four full bytes need 32 bits, more than entry() keeps, so the DAC word is joined to its
    // 3-bit code directly and carries no register address.
    const uint32_t dacs = vsub_code | (static_cast<uint32_t>(m.Dac0) & 0xFF) << 8 |
                          (static_cast<uint32_t>(m.Dac1) & 0xFF) << 16 | (static_cast<uint32_t>(m.Dac2) & 0xFF) << 24;

    // The count is fixed: 24 entries of 5 bytes fill bytes 0 to 119, and the trailer starts at
    // 120. Empty entries hold their places, so replace one rather than removing it.
    const uint64_t entries[24] = {
        entry(kBoth, 0x04, pga),
        entry(kChannelA, 0x05, vga_a),
        entry(kChannelB, 0x05, vga_b),
        entry(kBoth, 0x2B, fsel & kMask13),
        entry(kBoth, 0x4D, sum32(m.SynPos, camera->PX0pos) | 0x4000),
        entry(kChannelB, blanking_reg < 0 ? 50u : static_cast<uint32_t>(blanking_reg),
              kMask13 | ((camera->HBLKMASK ^ channel_x) & 0x1F) << 21),
        entry(kBoth, (P + fsel) * 16 + 0x809, (lp[0] & kMask13) | (lp[1] & kMask13) << 13),
        entry(kBoth, (P + fsel) * 16 + 0x80A, (lp[2] & kMask13) | (lp[3] & kMask13) << 13),
        entry(kBoth, (P + fsel) * 16 + 0x80B, (lp[4] & kMask13) | (lp[5] & kMask13) << 13),
        entry(kBoth, 0x06, to_register(request->dClamp)),
        clocks[0],
        clocks[1],
        clocks[2],
        entry(kBoth, 0x32, loc(H.HLLOC)),
        entry(kBoth, 0x33, loc(H.RGLOC)),
        entry(kBoth, 0x35, drive(H.HDS)),
        entry(kEmpty, 0, 0),
        entry(kEmpty, 0, 0),
        entry(kBoth, 0x36, sample(H.SHLOC)),
        entry(kLineParameters, static_cast<uint32_t>(m.Htotal / 2) & 0xFFF,
              ((static_cast<uint32_t>(m.HW_BinX) - 1u) & 7) | (m.HW_Aux & 0xF) << 3 |
                  (static_cast<uint32_t>(request->dwMult) & 0x1FFFF) << 7),
        entry(kEmpty, 0, 0),
        entry(kBoth, 0x14, 0),
        entry(kBoth, 0x14, 1),
        kDac | uint64_t{dacs} << 3,
    };

    uint8_t* block = tw.AfeRing[slot];
    for (int i = 0; i < 24; ++i)
        put40(block + 5 * i, entries[i]);
    block[120] = static_cast<uint8_t>(request->dwEffBitDepth);
    block[121] = request->bySlot;
    block[122] = kTrailerMark & 0xFF;
    block[123] = kTrailerMark >> 8;
    // Stored lowest byte first in two's complement; -1 becomes four 0xFF bytes.
    const uint32_t s = static_cast<uint32_t>(skip);
    for (int i = 0; i < 4; ++i)
        block[124 + i] = static_cast<uint8_t>(s >> (8 * i));
    // Moves on for the next call, while the caller gets the slot just filled. Its contents last
    // until the ring comes round again.
    tw.iAfeSlot = (slot + 1) % kAfeRingSlots;
    return slot;
}

} // namespace kb
