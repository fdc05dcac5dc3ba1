// The device address space of the CCD cameras (raw block space 0xFFFF): control lines and fields, the AFE
// register file, the AFE block slots of bank 6, the TG step and pattern RAMs of bank 8, the held-program
// nibble of the status block, a log of block writes and failures injected by address or by count.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tqsim {

constexpr uint16_t kCcdSpace = 0xFFFF;
constexpr uint32_t kCcdControl = 0x830000;   // one byte: a line byte (bit 7 the level) or a field byte (bit 4 set)
constexpr uint32_t kCcdAfeSlots = 0x860000;  // bank 6: AFE blocks, 16 slots of 128 bytes
constexpr uint32_t kCcdTGRam = 0xC80000;     // bank 8: two bytes per offset, 0x800 offsets
constexpr uint32_t kCcdAfeSerial = 0xFD001C; // one AFE register write, 5 bytes little-endian
constexpr uint32_t kCcdStatus = 0xFF0024;    // status block; the low nibble of byte 0 counts held programs
constexpr int kCcdAfeSlotCount = 16;
constexpr int kCcdAfeSlotBytes = 128;
constexpr int kCcdSteps = 256;        // 16-byte steps, 8 offsets each
constexpr int kCcdPatternWords = 512; // 4-byte words at offset 0x400 + 2 w
constexpr uint32_t kCcdPatternOffset = 0x400;
constexpr unsigned kCcdLoadLine = 7; // raised: bank 8 writes go to the pattern RAM, not the steps
constexpr unsigned kCcdLines = 128;
constexpr unsigned kCcdFields = 8;

// A control byte as the camera reads it: a line byte (line, level) or a 4-bit field byte.
struct CcdControl {
    bool field;
    unsigned line; // line bytes
    bool level;
    unsigned index; // field bytes
    unsigned value;
};
CcdControl decode_control(uint8_t byte);

// A 5-byte AFE serial packet: 12-bit register address and 28-bit data.
struct AfePacket {
    uint32_t reg;
    uint32_t data;
    bool operator==(const AfePacket&) const = default;
};
AfePacket decode_afe(const uint8_t* packet);

// One step written to the step RAM: its position and four words.
struct CcdStep {
    uint32_t position;
    uint32_t words[4];
};

// One block write as it reached the camera.
struct CcdWrite {
    uint16_t space;
    uint32_t address;
    std::vector<uint8_t> data;
    bool tg_words; // written while control line 7 was raised: pattern words, not steps
};

// The nth block write to an address (1: the first) fails with status.
struct NthFailure {
    uint32_t address;
    int nth;
    int status;
};

struct CcdAddressSpace {
    // What reads answer: blocks by address (a shorter one reads as zero beyond its end).
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    // Programs the camera holds, reported in the low nibble of status byte 0 (the test sets and lowers it);
    // -1 leaves the status block as `blocks` gives it.
    int pending = -1;
    // Failures: the status of any access to these addresses.
    std::map<uint32_t, int> fail;
    // Failures of single block writes, by their number at an address.
    std::vector<NthFailure> fail_nth;
    // The block writes that reached the camera, in order.
    std::vector<CcdWrite> writes;
    bool tg_loading = false; // control line 7 raised

    // One block write: 0, or the injected status (then nothing changes but the count of writes to the
    // address). A write to an address outside the modelled devices is logged and kept in no RAM.
    int write(uint16_t space, uint32_t address, const uint8_t* data, uint32_t length);
    // One block read from `blocks` with the held-program nibble: 0, or the injected status.
    int read(uint32_t address, uint8_t* out, uint32_t length) const;
    // The injected status of any access to the address, or 0.
    int failure(uint32_t address) const;

    // The state the writes left.
    bool line(unsigned n) const;
    unsigned field(unsigned index) const;
    std::optional<uint32_t> afe_register(uint32_t reg) const;
    std::array<uint8_t, kCcdAfeSlotBytes> slot(unsigned index) const;
    std::array<uint32_t, 4> step(unsigned position) const;
    uint32_t pattern_word(unsigned index) const;
    // Bytes of bank writes that reached past the end of their RAM (dropped).
    int overrun_bytes() const { return overrun_; }

    // The write log decoded, in order.
    std::vector<uint8_t> control_bytes() const; // single bytes to the control byte
    std::vector<CcdControl> controls() const;
    std::vector<AfePacket> afe_packets() const;                 // to the AFE serial register
    std::vector<CcdStep> steps() const;                         // step writes, one entry per step
    std::map<uint32_t, std::vector<uint8_t>> afe_slots() const; // last whole block written to each slot
    std::vector<std::vector<uint8_t>> writes_to(uint32_t address) const;
    int block_writes_to(uint32_t first, uint32_t end) const; // writes to [first, end)

  private:
    void apply(uint32_t address, const uint8_t* data, uint32_t length);
    void store_bank(std::vector<uint8_t>& ram, uint32_t at, const uint8_t* data, uint32_t length);

    std::array<bool, kCcdLines> lines_{};
    std::array<uint8_t, kCcdFields> fields_{};
    std::map<uint32_t, uint32_t> afe_;
    std::vector<uint8_t> slots_ = std::vector<uint8_t>(kCcdAfeSlotCount * kCcdAfeSlotBytes);
    std::vector<uint8_t> step_ram_ = std::vector<uint8_t>(kCcdSteps * 16);
    std::vector<uint8_t> pattern_ram_ = std::vector<uint8_t>(kCcdPatternWords * 4);
    std::map<uint32_t, int> write_calls_;
    int overrun_ = 0;
};

} // namespace tqsim
