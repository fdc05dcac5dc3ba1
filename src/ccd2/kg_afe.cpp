// kg AFE programming: the static and per-row AFE registers written once when the sensor is enabled, and
// the 128-byte AFE block of each mode (24 packed entries and a trailer) built into the work area's ring.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd2/kg.h"
#include "core/camera.h"
#include "core/device.h"

namespace {

// Programs the AFE in two ways that share one register layout. kg_afeInit sends the fixed
// registers and the pattern and field rows one by one, each as a five-byte packet, and stops at
// the first failure. SAL_KG_LoadAR instead packs what depends on the mode in copy 0 into the next
// block of the work area's ring and sends nothing itself. Its block addresses rows by the
// placement kg_afeInit used, so the pattern count must be the same for both. The block also
// carries the line mask that the composer leaves in copy 0, so composing comes first.
constexpr int kEntries = 24;
// 24 entries of 5 bytes fill 120 bytes, and the trailer takes the remaining 8 of the 128.
constexpr int kEntryBytes = 5;
constexpr uint32_t kTrailerMarker = 12345;
constexpr double kMinGain = 3.05, kMaxGain = 47.3; // dB the AFE can give
constexpr uint32_t kProductMax = 0x1FFFF;          // 17-bit gain products
constexpr uint32_t kOffsetMax = 0xFFF;             // 12-bit doubled offsets

// Two 13-bit fields, the first one lowest: pair(1, 2) is 0x4001. Larger values lose their upper
// bits, and -1 becomes 0x1FFF.
uint32_t pair(int64_t a, int64_t b) {
    return static_cast<uint32_t>((a & 0x1FFF) | ((b & 0x1FFF) << 13));
}

// Two six-bit positions at bits 0 and 8, and the low bit of the third value at bit 16. The values
// 0, 32, 1 give 0x12000, or 0x2000 when inverted.
uint32_t edge(const int32_t (&loc)[3], bool invert) {
    return (loc[0] & 0x3F) | (loc[1] & 0x3F) << 8 | (((loc[2] & 1) ^ (invert ? 1 : 0)) << 16);
}

// Five four-bit fields from bit 0 up, then the sixth value with eight bits from bit 20.
uint32_t drive_strengths(const KBHST& s) {
    return (s.HDS[0] & 0xF) | (s.HDS[1] & 0xF) << 4 | (s.HDS[2] & 0xF) << 8 | (s.HDS[3] & 0xF) << 12 |
           (s.HDS[4] & 0xF) << 16 | static_cast<uint32_t>(s.HDS[5] & 0xFF) << 20;
}

uint32_t shutter(const KBHST& s) {
    return (s.SHLOC[0] & 0x3F) | (s.SHLOC[1] & 0x3F) << 6 | (s.SHLOC[2] & 0x3F) << 12;
}

// Five-bit fields, five to a register. The nine selectors of a field row therefore need two
// registers, the second filled up with 0.
uint32_t selectors(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    return (a & 0x1F) | (b & 0x1F) << 5 | (c & 0x1F) << 10 | (d & 0x1F) << 15 | static_cast<uint32_t>(e & 0x1F) << 20;
}

// An AFE register write: 12-bit address, data above it.
uint64_t reg_write(uint32_t address, uint64_t data) {
    return (address & 0xFFF) | (data << 12);
}

// A non-negative integer from a real, truncated and saturated; NaN gives 0.
uint32_t saturate(double x, uint32_t max) {
    // The negated test sends NaN to 0 as well. Both limits are tested before the cast, because
    // converting a real that does not fit the integer type is undefined.
    if (!(x > 0.0)) return 0;
    if (x >= max) return max;
    return static_cast<uint32_t>(x);
}

int send(SAL_ctx_t* ctx, uint32_t address, uint64_t data) {
    // The packet holds 40 bits, so 28 are left for data above the address. Register 0x004 with
    // data 1 is 0x1004 and goes out low byte first as 04 10 00 00 00.
    const uint64_t v = reg_write(address, data);
    uint8_t packet[5];
    for (int b = 0; b < 5; ++b)
        packet[b] = static_cast<uint8_t>(v >> (8 * b));
    return SAL_SetAFE(ctx, packet);
}

} // namespace

// Bits are numbered from the low bit of byte 0 and may cross bytes: value 5 in 3 bits at position
// 6 sets bit 6 of byte 0 and bit 0 of byte 1. Bits are only set, so the target range must be zero
// beforehand, and the buffer must reach to position + n.
void BF(uint8_t* buffer, uint64_t value, int n, int position) {
    for (int i = 0; i < n; ++i) {
        if (!((value >> i) & 1)) continue;
        const int bit = position + i;
        buffer[bit >> 3] = static_cast<uint8_t>(buffer[bit >> 3] | (1u << (bit & 7)));
    }
}

// Starts at PGA step 3 and lowers the step while the rest is too small for the VGA, adding back
// what each step takes away. 20 dB leaves 15, stays at step 3 and gives code 258. 3.05 dB starts
// at -1.95, gains 2.1, 2.9 and 2.7, and ends at step 0 with 5.75, which is code 0.
void kg_AfeGain(double db, uint32_t* pga, uint32_t* vga) {
    // Infinity is treated like NaN and gives the lowest gain, not the highest.
    const double g = std::isfinite(db) ? std::clamp(db, kMinGain, kMaxGain) : kMinGain;
    double m = g - 5.0;
    int step = 3;
    static const double kStepDb[3] = {2.7, 2.9, 2.1}; // added when lowering to step 0, 1, 2
    // The limit lies just below the 5.75 that code 0 stands for, so a rounding error at that point
    // does not cost another step.
    while (step > 0 && m < 5.749) {
        --step;
        m += kStepDb[step];
    }
    const double code = std::round((m - 5.75) * 27.93);
    *pga = static_cast<uint32_t>(step);
    *vga = code < 0.0 ? 0 : static_cast<uint32_t>(std::min(code, 1023.0));
}

// The order is the fixed registers, the pattern rows, the field rows and the closing writes. A
// failure returns 1 at once, and the registers sent before it keep their new values.
int kg_afeInit(SAL_ctx_t* ctx) {
    _CAMERA* c = ctx->camera;
    const KBHST& s0 = c->HST[0];
    // Both counts are limited to the table size, so the row loops stay inside APAT and AFLD
    // whatever the timing description says.
    const int pats = std::clamp(c->APatCnt, 0, kAfeRows);
    const int flds = std::clamp(c->AFldCnt, 0, kAfeRows);
    // A negative position may wrap here: pair keeps only 13 bits, so 100 plus a wrapped -1 still
    // gives 99.
    const uint32_t px0 = static_cast<uint32_t>(c->PX0pos);
    struct Write {
        uint32_t address;
        uint64_t data;
    };
    // Sent in table order. Some of these are only starting values: 0x037 is written again at the
    // end with the output phases, and 0x04D by each mode's block.
    const Write statics[] = {
        {0x010, 1},
        {0x004, 1},
        {0x005, 0},
        {0x006, 0x200},
        {0x00D, 0},
        {0x017, 0},
        {0x021, 0},
        {0x023, c->HCLKMODE},
        {0x028, static_cast<uint32_t>(c->APatCnt)},
        {0x02A, 1},
        {0x02B, 0},
        {0x02C, 0},
        {0x030, edge(s0.H1LOC, false)},
        {0x031, edge(s0.H2LOC, false)},
        {0x032, edge(s0.HLLOC, false)},
        {0x033, edge(s0.RGLOC, false)},
        {0x034, c->HL_HBLKE | 7},
        {0x035, drive_strengths(s0)},
        {0x036, shutter(s0)},
        {0x037, 0x4020},
        {0x042, 0},
        {0x043, 3},
        {0x044, 0},
        {0x045, 0xFFFF},
        {0x046, 0},
        {0x047, 0},
        {0x048, 0},
        {0x049, 0},
        {0x04A, 0},
        {0x04B, 0},
        {0x04C, 0},
        {0x04D, 0x401C},
        {0x04E, 0},
        {0x04F, 0},
    };
    for (const Write& w : statics)
        if (send(ctx, w.address, w.data) != 0) return 1;

    for (int r = 0; r < pats; ++r) {
        const KBAPAT& p = c->APAT[r];
        // Each row takes 16 registers, so row 2 starts at 0x820.
        const uint32_t b = 0x800 + 16 * static_cast<uint32_t>(r);
        // The index in this array is the register's offset in the row, so no entry may be moved.
        // Offset 9, with the HBLK mask, is rewritten by SAL_KG_LoadAR for the row its mode
        // selects.
        const uint64_t regs[16] = {
            pair(p.HTO[0], p.HTO[1]),
            pair(p.HTO[2], p.HTO[3]),
            pair(p.HTO[4], p.HTO[5]),
            pair(p.HTE[0], p.HTE[1]),
            pair(p.HTE[2], p.HTE[3]),
            pair(p.HTE[4], p.HTE[5]),
            0x3FFFFFF,
            0x1FFF,
            0,
            0x1FFF | ((uint64_t{c->HBLKMASK} << 1) & 0x3F) << 20,
            0x3FFFFFF,
            0x3FFFFFF,
            pair(int64_t{p.CT[0]} + px0, int64_t{p.CT[1]} + px0),
            0x3FFFFFF,
            pair(int64_t{p.PT[0]} + px0, int64_t{p.PT[1]} + px0),
            0x3FFFFFF,
        };
        for (int k = 0; k < 16; ++k)
            if (send(ctx, b + static_cast<uint32_t>(k), regs[k]) != 0) return 1;
    }

    for (int f = 0; f < flds; ++f) {
        const KBAFLD& a = c->AFLD[f];
        // Field rows follow directly after the pattern rows: with three patterns, field 1 starts
        // at 0x840.
        const uint32_t b = 0x800 + 16 * static_cast<uint32_t>(pats + f);
        // Offsets 9 to 11 start as 0 here; SAL_KG_LoadAR fills them with the mode's line mask.
        const uint64_t regs[16] = {
            pair(a.SCP[0], a.SCP[1]),
            pair(a.SCP[2], a.SCP[3]),
            pair(a.SCP[4], a.SCP[5]),
            pair(a.SCP[6], a.SCP[7]),
            static_cast<uint32_t>(a.SCP[8]) & 0x1FFF,
            selectors(a.SEL[0], a.SEL[1], a.SEL[2], a.SEL[3], a.SEL[4]),
            selectors(a.SEL[5], a.SEL[6], a.SEL[7], a.SEL[8], 0),
            0x3FFFFFF,
            0x1FF,
            0,
            0,
            0,
            0,
            pair(a.PBM[0], a.PBM[1]),
            pair(a.PBM[2], a.PBM[3]),
            pair(a.PBM[4], a.PBM[5]),
        };
        for (int k = 0; k < 16; ++k)
            if (send(ctx, b + static_cast<uint32_t>(k), regs[k]) != 0) return 1;
    }

    // The order counts here, as 0x014 gets 0 and then 1. The register writes of each mode's block
    // end with the same pair.
    const Write closing[] = {
        {0x000, 0xC8},
        {0x001, 8},
        {0x041, 0x283 | ((static_cast<uint32_t>(c->LVDel) & 0xF) << 3)},
        {0x014, 0},
        {0x014, 1},
        {0x040, 2},
        {0x011, 1},
        {0x037, static_cast<uint32_t>((c->DOutPhase[0] & 0x3F) | (c->DOutPhase[1] & 0x3F) << 6 | 0x4000)},
    };
    for (const Write& w : closing)
        if (send(ctx, w.address, w.data) != 0) return 1;
    return 0;
}

// Builds the block at the area's current slot and then moves the slot on. The composers put
// afeSlot into the program, so the program has to be composed on this area before this call;
// afterwards it would name the next slot.
int SAL_KG_LoadAR(SAL_ctx_t* ctx, tkgTWORK* work, uint32_t value) {
    _CAMERA* c = ctx->camera;
    // The second modulo brings a negative slot into the ring as well: -1 becomes the last slot.
    const int slot = ((work->afeSlot % kNbAfeSlots) + kNbAfeSlots) % kNbAfeSlots;
    uint8_t* block = work->afe[slot];
    // BF only sets bits, so what an earlier round left in this block must be cleared first.
    memset(block, 0, kNbAfeBytes);

    const int fsel = SAL_KG_GetFSEL(ctx, 0), hssel = SAL_KG_GetHSSEL(ctx, 0);
    // The clamped rows only index tables and form addresses; register 0x02B gets the mode's own
    // field number, cut to five bits.
    const int frow = std::clamp(fsel, 0, kAfeRows - 1), hrow = std::clamp(hssel, 0, kAfeRows - 1);
    const KBHST& s = c->HST[hrow];
    // The pattern row that the field's first selector names; the HBLK mask is rewritten there.
    const int32_t sel0 = std::clamp(c->AFLD[frow].SEL[0], 0, kAfeRows - 1);
    const int ch = SAL_KG_GetCH_REV(ctx, 0);
    const uint32_t* cp = SAL_KG_GetCPmask(ctx, 0);
    const uint32_t fieldBase = 0x800 + 16 * static_cast<uint32_t>(std::clamp(c->APatCnt, 0, kAfeRows) + frow);

    uint32_t pga = 0, vga = 0;
    kg_AfeGain(SAL_KG_GetGain(ctx, 0), &pga, &vga);

    // The tap calibration counts only when all eight values were set and are numbers.
    tkgCALIB cal{};
    SAL_KG_GetCalibTapSet(ctx, &cal);
    // Without a usable calibration every tap keeps gain 1 and offset 0.
    double gain[4] = {1.0, 1.0, 1.0, 1.0}, offset[4] = {0.0, 0.0, 0.0, 0.0};
    const float g[4] = {cal.MULT_LB, cal.MULT_RB, cal.MULT_LT, cal.MULT_RT};
    const float o[4] = {cal.OFFSET_LB, cal.OFFSET_RB, cal.OFFSET_LT, cal.OFFSET_RT};
    // It is all or nothing: one value that is no number drops the calibration of all four taps.
    bool valid = cal.mask == kKgCalibValid;
    for (int i = 0; i < 4 && valid; ++i)
        valid = std::isfinite(g[i]) && std::isfinite(o[i]);
    if (valid)
        for (int i = 0; i < 4; ++i) {
            gain[i] = g[i];
            offset[i] = o[i];
        }
    const double mult = SAL_KG_GetMULT(ctx, 0);
    uint32_t product[4], off2[4];
    for (int i = 0; i < 4; ++i) {
        product[i] = saturate(mult * gain[i], kProductMax);
        // Offsets travel as doubled magnitudes, which keeps half steps: -3.5 becomes 7, and its
        // sign goes into the word below.
        off2[i] = saturate(2.0 * std::fabs(offset[i]), kOffsetMax);
    }
    // Taps 0 to 3 own bits 15 down to 12, just above the 12-bit offset of tap 0 that shares their
    // word.
    const uint32_t signs = (offset[0] < 0 ? 0x8000u : 0) | (offset[1] < 0 ? 0x4000u : 0) |
                           (offset[2] < 0 ? 0x2000u : 0) | (offset[3] < 0 ? 0x1000u : 0);

    // Half the line width in 12 bits, halved again for each of the two channel bits: 1024 columns
    // give 512, or 128 when both are set.
    uint32_t half = (static_cast<uint32_t>(SAL_KG_GetreadCX(ctx, 0)) >> 1) & 0xFFF;
    if (ch & 0x40) half >>= 1;
    if (ch & 0x80) half >>= 1;
    // Adding 0.4 before cutting rounds up only from a fraction of about 0.6: 100.5 gives 100,
    // 100.7 gives 101.
    const double vs = std::trunc(SAL_KG_GetkVsub(ctx) * SAL_KG_GetVsub(ctx, 0) + 0.4);
    // Anything outside 0 to 255 becomes 255, and that includes negative values, which do not go to
    // 0.
    const uint32_t vsub = (vs >= 0.0 && vs < 256.0) ? static_cast<uint32_t>(vs) : 255; // NaN: 255

    // Codes 5, 6 and 7 carry an AFE register write; codes 2 and 4 a parameter word.
    struct Entry {
        uint32_t code;
        uint64_t v;
    };
    const uint64_t w17 = (uint64_t{off2[3]}) | (uint64_t{off2[2]} << 12) | (uint64_t{off2[1]} << 24);
    // Offset in bits 0 to 11, signs in 12 to 15, and the gain product of tap 3 from bit 18.
    const uint64_t w18 = off2[0] | signs | (uint64_t{product[3]} << 18);
    const uint64_t w20 = product[2] | (uint64_t{product[1]} << 18);
    // The binning is stored less one in three bits, so factor 1 is 0 and factor 2 is 1.
    const uint64_t w21 = half | (uint64_t(static_cast<uint32_t>(int64_t{SAL_KG_GetBinX(ctx, 0)} - 1) & 7) << 12) |
                         (uint64_t(static_cast<uint32_t>(SAL_KG_GetHW_Aux(ctx, 0)) & 0xF) << 15) |
                         (uint64_t{product[0]} << 19);
    const uint64_t w24 = vsub | (uint64_t(SAL_KG_GetDac(ctx, 0, 0) & 0xFF) << 8) |
                         (uint64_t(SAL_KG_GetDac(ctx, 1, 0) & 0xFF) << 16) |
                         (uint64_t(SAL_KG_GetDac(ctx, 2, 0) & 0xFF) << 24);
    // The table order is the order in the block. Registers 0x005 and 0x031 appear twice, under
    // codes 5 and 6. For 0x031 the code 5 entry is always inverted, the code 6 entry only when one
    // of the two upper channel bits is set.
    const Entry entries[kEntries] = {
        {7, reg_write(0x004, pga)},
        {5, reg_write(0x005, vga)},
        {6, reg_write(0x005, vga)},
        {7, reg_write(0x02B, static_cast<uint32_t>(fsel) & 0x1F)},
        {7,
         reg_write(0x04D, static_cast<uint32_t>(int64_t{SAL_KG_GetSynPos(ctx, 0)} + SAL_KG_GetPX0pos(ctx)) | 0x4000)},
        {6, reg_write(0x809 + 16 * static_cast<uint32_t>(sel0), 0x1FFF | ((uint64_t{c->HBLKMASK} << 1) & 0x3E) << 20)},
        {7, reg_write(fieldBase + 9, pair(cp[0], cp[1]))},
        {7, reg_write(fieldBase + 10, pair(cp[2], cp[3]))},
        {7, reg_write(fieldBase + 11, pair(cp[4], cp[5]))},
        {7, reg_write(0x006, saturate(SAL_KG_GetClamp(ctx, 0), 0x1FFFFFF))},
        {7, reg_write(0x030, edge(s.H1LOC, true))},
        {5, reg_write(0x031, edge(s.H2LOC, true))},
        {6, reg_write(0x031, edge(s.H2LOC, (ch & 0xC0) != 0))},
        {7, reg_write(0x032, edge(s.HLLOC, false))},
        {7, reg_write(0x033, edge(s.RGLOC, false))},
        {7, reg_write(0x035, drive_strengths(s))},
        {2, w17},
        {2, w18},
        {7, reg_write(0x036, shutter(s))},
        {2, w20},
        {2, w21},
        {7, reg_write(0x014, 0)},
        {7, reg_write(0x014, 1)},
        {4, w24},
    };
    // With 12 address bits, 37 leave 25 for register data, which is the limit the clamp level
    // saturates at.
    constexpr uint64_t kValueBits = (uint64_t{1} << 37) - 1;
    for (int i = 0; i < kEntries; ++i) {
        // Each entry is 40 bits, the code in the low three: entry 2 starts at bit 80, which is
        // byte 10.
        const int at = i * kEntryBytes * 8;
        BF(block, entries[i].code, 3, at);
        BF(block, entries[i].v & kValueBits, 37, at + 3);
    }
    uint8_t* tail = block + kEntries * kEntryBytes;
    // The bit depth shares this byte with the upper four channel bits, and channel bit 0x40 sets
    // 0x20 too: 12 bits with 0x40 gives 0x6C.
    tail[0] =
        static_cast<uint8_t>(static_cast<uint32_t>(SAL_KG_GetcurBPP(ctx, 0)) | (ch & 0xF0) | ((ch & 0x40) ? 0x20 : 0));
    tail[1] = static_cast<uint8_t>(SAL_KG_GetiFXM(ctx, 0));
    // Low byte first: 12345 is 0x3039, so 0x39 comes before 0x30.
    tail[2] = static_cast<uint8_t>(kTrailerMarker & 0xFF);
    tail[3] = static_cast<uint8_t>(kTrailerMarker >> 8);
    for (int b = 0; b < 4; ++b)
        tail[4 + b] = static_cast<uint8_t>(value >> (8 * b));
    // Counting on from the wrapped slot keeps the stored number in range, and the finished block
    // stays untouched until the ring comes round to it again.
    work->afeSlot = (slot + 1) % kNbAfeSlots;
    return 0;
}
