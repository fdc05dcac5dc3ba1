// The device address space of the CCD cameras: write decoding into lines, fields, AFE registers, AFE slots,
// step and pattern RAM, the status read, and the write log decoders.
#include "sim/parts/ccd_address_space.h"

#include <algorithm>
#include <cstring>

namespace tqsim {

namespace {

uint32_t le32(const uint8_t* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

} // namespace

CcdControl decode_control(uint8_t byte) {
    CcdControl c{};
    c.field = (byte & 0x10) != 0;
    if (c.field) {
        c.index = byte >> 5;
        c.value = byte & 0x0F;
    } else {
        c.line = byte & 0x7F;
        c.level = (byte & 0x80) != 0;
    }
    return c;
}

// Bytes 34 12 00 00 00 assemble to 0x1234, which splits into register 0x234 and data 1. The caller
// must supply five readable bytes.
AfePacket decode_afe(const uint8_t* packet) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i)
        v |= uint64_t{packet[i]} << (8 * i);
    return {static_cast<uint32_t>(v & 0xFFF), static_cast<uint32_t>(v >> 12)};
}

int CcdAddressSpace::failure(uint32_t address) const {
    auto it = fail.find(address);
    return it == fail.end() ? 0 : it->second;
}

int CcdAddressSpace::write(uint16_t space, uint32_t address, const uint8_t* data, uint32_t length) {
    // Counted before the failure checks, so a refused write uses up its number and a retry is the
    // next one.
    const int nth = ++write_calls_[address];
    if (int rc = failure(address)) return rc;
    for (const NthFailure& f : fail_nth)
        if (f.address == address && f.nth == nth) return f.status;
    if (space == kCcdSpace) apply(address, data, length);
    // A line 7 byte carries the level it sets.
    writes.push_back({space, address, std::vector<uint8_t>(data, data + length), tg_loading});
    return 0;
}

// Stores what fits and counts the rest: 10 bytes at 4090 of a 4096-byte RAM keep 6 and add 4 to
// the overrun. A start at or past the end gets no room, which also keeps the subtraction from
// wrapping.
void CcdAddressSpace::store_bank(std::vector<uint8_t>& ram, uint32_t at, const uint8_t* data, uint32_t length) {
    const uint32_t room = at < ram.size() ? static_cast<uint32_t>(ram.size()) - at : 0;
    const uint32_t n = std::min(length, room);
    if (n > 0) memcpy(&ram[at], data, n);
    overrun_ += static_cast<int>(length - n);
}

void CcdAddressSpace::apply(uint32_t address, const uint8_t* data, uint32_t length) {
    if (address == kCcdControl && length == 1) {
        const CcdControl c = decode_control(data[0]);
        if (c.field) {
            fields_[c.index] = static_cast<uint8_t>(c.value);
        } else {
            lines_[c.line] = c.level;
            if (c.line == kCcdLoadLine) tg_loading = c.level;
        }
    } else if (address == kCcdAfeSerial && length == 5) {
        const AfePacket p = decode_afe(data);
        afe_[p.reg] = p.data;
    } else if (address >= kCcdAfeSlots && address < kCcdAfeSlots + 0x10000) {
        store_bank(slots_, address - kCcdAfeSlots, data, length);
    } else if (address >= kCcdTGRam && address < kCcdTGRam + 0x10000) {
        const uint32_t offset = address - kCcdTGRam;
        if (!tg_loading) {
            store_bank(step_ram_, offset * 2, data, length);
        } else if (offset >= kCcdPatternOffset) {
            store_bank(pattern_ram_, (offset - kCcdPatternOffset) * 2, data, length);
        } else {
            overrun_ += static_cast<int>(length); // below the pattern RAM
        }
    }
}

int CcdAddressSpace::read(uint32_t address, uint8_t* out, uint32_t length) const {
    // An injected failure returns before the output buffer is touched.
    if (int rc = failure(address)) return rc;
    memset(out, 0, length);
    auto it = blocks.find(address);
    if (it != blocks.end()) memcpy(out, it->second.data(), std::min<size_t>(length, it->second.size()));
    // Only the low nibble is replaced: a stored 0xA3 with pending 2 reads as 0xA2.
    if (address == kCcdStatus && pending >= 0 && length > 0)
        out[0] = static_cast<uint8_t>((out[0] & 0xF0) | (pending & 0x0F));
    return 0;
}

// A number out of range reads as a low line instead of indexing past the array.
bool CcdAddressSpace::line(unsigned n) const {
    return n < kCcdLines && lines_[n];
}

unsigned CcdAddressSpace::field(unsigned index) const {
    return index < kCcdFields ? fields_[index] : 0;
}

std::optional<uint32_t> CcdAddressSpace::afe_register(uint32_t reg) const {
    auto it = afe_.find(reg);
    if (it == afe_.end()) return std::nullopt;
    return it->second;
}

std::array<uint8_t, kCcdAfeSlotBytes> CcdAddressSpace::slot(unsigned index) const {
    std::array<uint8_t, kCcdAfeSlotBytes> out{};
    if (index < kCcdAfeSlotCount) memcpy(out.data(), &slots_[index * kCcdAfeSlotBytes], out.size());
    return out;
}

std::array<uint32_t, 4> CcdAddressSpace::step(unsigned position) const {
    std::array<uint32_t, 4> out{};
    if (position < kCcdSteps)
        for (int k = 0; k < 4; ++k)
            out[k] = le32(&step_ram_[position * 16 + 4 * k]);
    return out;
}

uint32_t CcdAddressSpace::pattern_word(unsigned index) const {
    return index < kCcdPatternWords ? le32(&pattern_ram_[index * 4]) : 0;
}

std::vector<uint8_t> CcdAddressSpace::control_bytes() const {
    std::vector<uint8_t> out;
    for (const CcdWrite& w : writes)
        if (w.address == kCcdControl && w.data.size() == 1) out.push_back(w.data[0]);
    return out;
}

std::vector<CcdControl> CcdAddressSpace::controls() const {
    std::vector<CcdControl> out;
    for (uint8_t b : control_bytes())
        out.push_back(decode_control(b));
    return out;
}

std::vector<AfePacket> CcdAddressSpace::afe_packets() const {
    std::vector<AfePacket> out;
    for (const CcdWrite& w : writes)
        if (w.address == kCcdAfeSerial && w.data.size() == 5) out.push_back(decode_afe(w.data.data()));
    return out;
}

std::vector<CcdStep> CcdAddressSpace::steps() const {
    std::vector<CcdStep> out;
    for (const CcdWrite& w : writes) {
        if (w.tg_words || w.address < kCcdTGRam || w.address >= kCcdTGRam + kCcdSteps * 8 || w.data.size() % 16)
            continue;
        for (size_t s = 0; s < w.data.size() / 16; ++s) {
            CcdStep e{};
            // A 32-byte write at 0xC80010 yields positions 2 and 3.
            e.position = (w.address - kCcdTGRam) / 8 + static_cast<uint32_t>(s);
            for (int k = 0; k < 4; ++k)
                e.words[k] = le32(&w.data[16 * s + 4 * k]);
            out.push_back(e);
        }
    }
    return out;
}

// Walks the log in order, so a later block for a slot replaces the earlier one; partial blocks are
// ignored.
std::map<uint32_t, std::vector<uint8_t>> CcdAddressSpace::afe_slots() const {
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (const CcdWrite& w : writes)
        if (w.address >= kCcdAfeSlots && w.address < kCcdAfeSlots + kCcdAfeSlotCount * kCcdAfeSlotBytes &&
            w.data.size() == kCcdAfeSlotBytes)
            out[(w.address - kCcdAfeSlots) / kCcdAfeSlotBytes] = w.data;
    return out;
}

std::vector<std::vector<uint8_t>> CcdAddressSpace::writes_to(uint32_t address) const {
    std::vector<std::vector<uint8_t>> out;
    for (const CcdWrite& w : writes)
        if (w.address == address) out.push_back(w.data);
    return out;
}

// Judges a write by its start address alone: a block that begins below the range and runs into it
// is not counted.
int CcdAddressSpace::block_writes_to(uint32_t first, uint32_t end) const {
    return static_cast<int>(std::count_if(writes.begin(), writes.end(),
                                          [&](const CcdWrite& w) { return w.address >= first && w.address < end; }));
}

} // namespace tqsim
