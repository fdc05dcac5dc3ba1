// In-memory NOR flash for tests: AND programming, sector erase, counters, a call log, and failures and
// power cuts injected by count with seeded partial effects.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tqtest {

class NorFlash {
  public:
    enum class Op : uint8_t { Read = 0, Program = 1, Erase = 2 };

    // What an interrupted (cut or failing) program or erase leaves behind.
    enum class Effect : uint8_t {
        Nothing,    // no change
        Prefix,     // program: the first n bytes; erase: the first n bytes of the sector back at 0xFF
        BitSubset,  // program: a random subset of the bits it would clear; erase: random bits back at 1
        ByteSubset, // program: random bytes programmed; erase: random bytes back at 0xFF
        Full,       // the whole operation took effect
    };

    struct LogEntry {
        Op op;
        uint32_t address;
        uint32_t count; // bytes (for an erase: the size the caller passed)
        bool ok;
    };

    // An image of `size` bytes, erased, in sectors of `sector_size` (a power of two dividing size).
    NorFlash(uint32_t size, uint32_t sector_size, uint64_t seed = 1);
    // Starts from a copy of an image (for example one frozen at a power cut).
    NorFlash(std::vector<uint8_t> image, uint32_t sector_size, uint64_t seed = 1);

    // The device operations; false when the call fails. Addresses are absolute.
    bool read(uint32_t address, uint32_t count, uint8_t* out);
    bool program(uint32_t address, uint32_t count, const uint8_t* data);
    bool erase(uint32_t address, uint32_t size); // erases the sector holding the address

    uint32_t size() const { return static_cast<uint32_t>(image_.size()); }
    uint32_t sector_size() const { return sector_size_; }
    uint64_t seed() const { return seed_; }
    // Direct access, not counted and not logged (for building and inspecting images).
    std::vector<uint8_t>& image() { return image_; }
    const std::vector<uint8_t>& image() const { return image_; }

    // ---- Faults: k counts the calls of one kind from 1 ----------------------------------------------
    // The k-th call of `op` fails; a failing program or erase first applies `effect`.
    void fail_at(Op op, uint64_t k, Effect effect = Effect::Nothing, uint32_t prefix = kRandomPrefix);
    // Power is cut at the k-th program or erase: frozen() is the image with `effect` applied to that
    // call. The live image completes the call and runs on, unless fail_after_cut is set: then the
    // live image takes the same effect, that call fails, and so does every later call.
    void cut_at(Op op, uint64_t k, Effect effect, uint32_t prefix = kRandomPrefix);
    void set_fail_after_cut(bool on) { fail_after_cut_ = on; }
    bool cut_happened() const { return cut_done_; }
    const std::vector<uint8_t>& frozen() const { return frozen_; }
    // "seed=S op=program index=K effect=prefix(n)" of the last injected fault, for failure messages.
    const std::string& fault_description() const { return fault_text_; }
    static constexpr uint32_t kRandomPrefix = 0xFFFFFFFFu; // n drawn from the seed
    // The bits of `mask` at `address` are worn: they stay 0 through every later erase, which still
    // reports success.
    void wear_bits(uint32_t address, uint8_t mask) { worn_[address] |= mask; }

    // ---- Counters, log, violations ------------------------------------------------------------------
    uint64_t calls(Op op) const { return calls_[static_cast<int>(op)]; }
    uint64_t bytes(Op op) const { return bytes_[static_cast<int>(op)]; }
    uint64_t erases_of_sector(uint32_t sector) const { return sector < erases_.size() ? erases_[sector] : 0; }
    const std::vector<LogEntry>& log() const { return log_; }
    void set_logging(bool on) { logging_ = on; }
    void clear_log() { log_.clear(); }
    void reset_counters();
    // Programs that tried to turn 0 bits into 1, misaligned or mis-sized erases, accesses outside the
    // image. Every test should end with none.
    const std::vector<std::string>& violations() const { return violations_; }
    void clear_violations() { violations_.clear(); }

  private:
    struct Fault {
        bool armed = false;
        Op op = Op::Read;
        uint64_t index = 0;
        Effect effect = Effect::Nothing;
        uint32_t prefix = kRandomPrefix;
    };

    bool in_range(uint32_t address, uint64_t count) const { return address + count <= image_.size(); }
    void apply_program(std::vector<uint8_t>& image, uint32_t address, uint32_t count, const uint8_t* data,
                       Effect effect, uint32_t prefix, std::mt19937_64& rng) const;
    void apply_erase(std::vector<uint8_t>& image, uint32_t sector_start, Effect effect, uint32_t prefix,
                     std::mt19937_64& rng) const;
    std::mt19937_64 effect_rng(uint64_t index) const;
    void describe(const char* what, const Fault& f);
    void record(Op op, uint32_t address, uint32_t count, bool ok);

    std::vector<uint8_t> image_;
    std::vector<uint8_t> frozen_;
    uint32_t sector_size_;
    uint64_t seed_;
    Fault fail_;
    Fault cut_;
    bool cut_done_ = false;
    bool fail_after_cut_ = false;
    uint64_t calls_[3] = {};
    uint64_t bytes_[3] = {};
    std::vector<uint64_t> erases_;
    std::vector<LogEntry> log_;
    bool logging_ = true;
    std::vector<std::string> violations_;
    std::string fault_text_;
    std::map<uint32_t, uint8_t> worn_; // address -> bits that no erase sets
};

const char* op_name(NorFlash::Op op);
const char* effect_name(NorFlash::Effect effect);

} // namespace tqtest
