// In-memory NOR flash: AND programming, sector erase, counters, log, seeded failures and power cuts.
#include "nor_flash.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tqtest {

namespace {

// Scrambles the bits so that neighbouring inputs, such as call indices 1 and 2, lead to unrelated
// generator seeds.
uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

const char* op_name(NorFlash::Op op) {
    switch (op) {
    case NorFlash::Op::Read:
        return "read";
    case NorFlash::Op::Program:
        return "program";
    case NorFlash::Op::Erase:
        return "erase";
    }
    return "?";
}

const char* effect_name(NorFlash::Effect effect) {
    switch (effect) {
    case NorFlash::Effect::Nothing:
        return "nothing";
    case NorFlash::Effect::Prefix:
        return "prefix";
    case NorFlash::Effect::BitSubset:
        return "bit-subset";
    case NorFlash::Effect::ByteSubset:
        return "byte-subset";
    case NorFlash::Effect::Full:
        return "full";
    }
    return "?";
}

// A new flash is fully erased, which for NOR means that every bit is 1. The size should be a
// multiple of the sector size, as there is one erase counter per whole sector: 0x8000 / 0x1000
// gives 8.
NorFlash::NorFlash(uint32_t size, uint32_t sector_size, uint64_t seed)
    : image_(size, 0xFF), sector_size_(sector_size), seed_(seed), erases_(size / sector_size) {}

// Starts from existing contents. The sector count has to come from image_ because the parameter
// has already been moved from, so image_ must be declared ahead of erases_.
NorFlash::NorFlash(std::vector<uint8_t> image, uint32_t sector_size, uint64_t seed)
    : image_(std::move(image)), sector_size_(sector_size), seed_(seed), erases_(image_.size() / sector_size) {}

// Armed faults compare their index with these call counts, so after a reset the index counts from
// here again.
void NorFlash::reset_counters() {
    for (int i = 0; i < 3; ++i)
        calls_[i] = bytes_[i] = 0;
    for (auto& e : erases_)
        e = 0;
}

// Makes the k-th call of this operation fail, leaving the chosen effect behind. Calls are counted
// from 1 and separately for each operation. There is one slot, so a second fail_at replaces the
// first.
void NorFlash::fail_at(Op op, uint64_t k, Effect effect, uint32_t prefix) {
    fail_ = Fault{true, op, k, effect, prefix};
}

void NorFlash::cut_at(Op op, uint64_t k, Effect effect, uint32_t prefix) {
    cut_ = Fault{true, op, k, effect, prefix};
    // Arming a new cut also ends the state after an earlier one: calls work again and the old
    // frozen image is dropped.
    cut_done_ = false;
    frozen_.clear();
}

std::mt19937_64 NorFlash::effect_rng(uint64_t index) const {
    // Depends only on the seed and the call's index, not on earlier draws.
    return std::mt19937_64(splitmix(seed_ ^ splitmix(index)));
}

void NorFlash::describe(const char* what, const Fault& f) {
    char text[160];
    // Records the seed, operation and index, from which the random part of the effect can be drawn
    // again. The text of an earlier fault is overwritten.
    snprintf(text, sizeof text, "%s: seed=%" PRIu64 " op=%s index=%" PRIu64 " effect=%s", what, seed_, op_name(f.op),
             f.index, effect_name(f.effect));
    fault_text_ = text;
}

void NorFlash::record(Op op, uint32_t address, uint32_t count, bool ok) {
    if (logging_) log_.push_back(LogEntry{op, address, count, ok});
}

// Works on the image passed in, so the same code can damage the frozen copy or the live contents.
// Programming is an AND, as NOR can turn bits from 1 to 0 but not back: 0x3C over 0xF0 leaves
// 0x30.
void NorFlash::apply_program(std::vector<uint8_t>& image, uint32_t address, uint32_t count, const uint8_t* data,
                             Effect effect, uint32_t prefix, std::mt19937_64& rng) const {
    uint8_t* p = image.data() + address;
    switch (effect) {
    case Effect::Nothing:
        break;
    case Effect::Prefix: {
        // A random prefix is 0 to count - 1 bytes long, so at least the last byte is missing. The
        // test for a count of 0 avoids a division by zero. A given prefix is limited to count
        // below.
        uint32_t n = prefix == kRandomPrefix ? (count ? static_cast<uint32_t>(rng() % count) : 0) : prefix;
        if (n > count) n = count;
        for (uint32_t i = 0; i < n; ++i)
            p[i] &= data[i];
        break;
    }
    case Effect::BitSubset:
        // Random 1 bits mask out part of the data, and the cells under them are left as they were.
        // Data 0x0F with random bits 0x30 programs 0x3F, so bits 4 and 5 are not cleared.
        for (uint32_t i = 0; i < count; ++i)
            p[i] &= static_cast<uint8_t>(data[i] | (rng() & 0xFF));
        break;
    case Effect::ByteSubset:
        // Here a byte is programmed completely or not at all.
        for (uint32_t i = 0; i < count; ++i)
            if (rng() & 1) p[i] &= data[i];
        break;
    case Effect::Full:
        for (uint32_t i = 0; i < count; ++i)
            p[i] &= data[i];
        break;
    }
}

// The counterpart for erases, always within one sector from its start. Erasing sets bits, so a
// partial effect is an OR with random bits or a run of 0xFF, and what it does not reach keeps its
// old value.
void NorFlash::apply_erase(std::vector<uint8_t>& image, uint32_t start, Effect effect, uint32_t prefix,
                           std::mt19937_64& rng) const {
    uint8_t* p = image.data() + start;
    switch (effect) {
    case Effect::Nothing:
        break;
    case Effect::Prefix: {
        uint32_t n = prefix == kRandomPrefix ? static_cast<uint32_t>(rng() % sector_size_) : prefix;
        if (n > sector_size_) n = sector_size_;
        memset(p, 0xFF, n);
        break;
    }
    case Effect::BitSubset:
        for (uint32_t i = 0; i < sector_size_; ++i)
            p[i] |= static_cast<uint8_t>(rng() & 0xFF);
        break;
    case Effect::ByteSubset:
        for (uint32_t i = 0; i < sector_size_; ++i)
            if (rng() & 1) p[i] = 0xFF;
        break;
    case Effect::Full:
        memset(p, 0xFF, sector_size_);
        break;
    }
}

bool NorFlash::read(uint32_t address, uint32_t count, uint8_t* out) {
    // Counted before any check, so refused calls use up an index too, and the first call is number
    // 1.
    const uint64_t k = ++calls_[0];
    bytes_[0] += count;
    bool ok = true;
    // After a cut with fail_after_cut_ set the device counts as switched off, and this comes
    // before every other check. The buffer is left untouched whenever a read fails.
    if (cut_done_ && fail_after_cut_) {
        ok = false;
    } else if (!in_range(address, count)) {
        char text[96];
        snprintf(text, sizeof text, "read of %u bytes at 0x%x outside the image", count, address);
        violations_.push_back(text);
        ok = false;
    } else if (fail_.armed && fail_.op == Op::Read && fail_.index == k) {
        describe("failed", fail_);
        ok = false;
    } else {
        memcpy(out, image_.data() + address, count);
    }
    record(Op::Read, address, count, ok);
    return ok;
}

bool NorFlash::program(uint32_t address, uint32_t count, const uint8_t* data) {
    const uint64_t k = ++calls_[1];
    bytes_[1] += count;
    bool ok = true;
    if (cut_done_ && fail_after_cut_) {
        ok = false;
    } else if (!in_range(address, count)) {
        char text[96];
        snprintf(text, sizeof text, "program of %u bytes at 0x%x outside the image", count, address);
        violations_.push_back(text);
        ok = false;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            // Finds bits that are 1 in the data and 0 on flash, which would need an erase first.
            // For data 0x0F over 0xF0 the result is 0x0F, a violation. Just the first such byte is
            // noted, and the program still goes ahead with the AND result.
            if (data[i] & ~image_[address + i]) {
                char text[128];
                snprintf(text, sizeof text, "program at 0x%x turns 0 bits to 1 (0x%02x over 0x%02x)", address + i,
                         data[i], image_[address + i]);
                violations_.push_back(text);
                break;
            }
        }
        // The cut is tested before the failure, so it wins when both are armed for the same call.
        // The frozen image holds everything up to this call plus its partial effect.
        if (cut_.armed && !cut_done_ && cut_.op == Op::Program && cut_.index == k) {
            auto rng = effect_rng(k);
            frozen_ = image_;
            apply_program(frozen_, address, count, data, cut_.effect, cut_.prefix, rng);
            cut_done_ = true;
            describe("cut", cut_);
            if (fail_after_cut_) {
                // Power is gone: the live contents become the frozen ones and later calls fail.
                image_ = frozen_;
                ok = false;
            } else {
                // Otherwise the run carries on as if nothing had happened, while frozen_ keeps
                // what a cut at this call would have left on flash.
                apply_program(image_, address, count, data, Effect::Full, 0, rng);
            }
        } else if (fail_.armed && fail_.op == Op::Program && fail_.index == k) {
            auto rng = effect_rng(k);
            apply_program(image_, address, count, data, fail_.effect, fail_.prefix, rng);
            describe("failed", fail_);
            ok = false;
        } else {
            // A full effect draws no random numbers; the generator is there to satisfy the
            // signature.
            std::mt19937_64 unused;
            apply_program(image_, address, count, data, Effect::Full, 0, unused);
        }
    }
    record(Op::Program, address, count, ok);
    return ok;
}

bool NorFlash::erase(uint32_t address, uint32_t size) {
    const uint64_t k = ++calls_[2];
    bytes_[2] += sector_size_;
    bool ok = true;
    if (cut_done_ && fail_after_cut_) {
        // Nothing is erased once the power is off, and the sector's erase counter does not move
        // either.
        ok = false;
    } else if (!in_range(address, 1)) {
        char text[96];
        snprintf(text, sizeof text, "erase at 0x%x outside the image", address);
        violations_.push_back(text);
        ok = false;
    } else {
        // A wrong address or size is noted as a violation, but the erase is still carried out on
        // the whole sector that holds the address: 0x1234 with 0x1000-byte sectors erases from
        // 0x1000.
        if (address % sector_size_ != 0 || size != sector_size_) {
            char text[96];
            snprintf(text, sizeof text, "erase at 0x%x of %u bytes is not one aligned sector", address, size);
            violations_.push_back(text);
        }
        const uint32_t start = address - address % sector_size_;
        // Counts the attempt, so an erase that is cut or fails below adds to the sector's wear as
        // well.
        erases_[start / sector_size_]++;
        if (cut_.armed && !cut_done_ && cut_.op == Op::Erase && cut_.index == k) {
            auto rng = effect_rng(k);
            frozen_ = image_;
            apply_erase(frozen_, start, cut_.effect, cut_.prefix, rng);
            cut_done_ = true;
            describe("cut", cut_);
            if (fail_after_cut_) {
                image_ = frozen_;
                ok = false;
            } else {
                apply_erase(image_, start, Effect::Full, 0, rng);
            }
        } else if (fail_.armed && fail_.op == Op::Erase && fail_.index == k) {
            auto rng = effect_rng(k);
            apply_erase(image_, start, fail_.effect, fail_.prefix, rng);
            describe("failed", fail_);
            ok = false;
        } else {
            std::mt19937_64 unused;
            apply_erase(image_, start, Effect::Full, 0, unused);
        }
        // Worn cells are kept as bit masks by address and cleared again after the erase, whatever
        // its effect was. A mask of 0x04 turns an erased 0xFF into 0xFB. The ordered map lets the
        // loop visit just the entries inside this sector.
        for (auto it = worn_.lower_bound(start); it != worn_.end() && it->first < start + sector_size_; ++it)
            image_[it->first] &= static_cast<uint8_t>(~it->second);
    }
    record(Op::Erase, address, size, ok);
    return ok;
}

} // namespace tqtest
