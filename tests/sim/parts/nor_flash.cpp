// The simulated SPI NOR flash.
#include "sim/parts/nor_flash.h"

#include <algorithm>
#include <cstdio>

#include "sim/core/tqsim.h"

namespace tqsim {

namespace {

// Emulates an SPI flash chip in front of a cell model that does the erasing and bit clearing.
// Direct calls and the SPI side end in the same do_read, do_program and do_erase, which check the
// chip's state and range before touching cells; direct calls send a refusal to the violation
// handler, the SPI side returns it as text. There, select starts a command, write collects its
// bytes, read answers it and deselect runs programs, erases and latch commands. A program or erase
// needs write_enable first, clears the latch and sets the busy count that status reads run down.
std::string hex(unsigned v, int digits = 6) {
    char s[16];
    snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

} // namespace

NorFlash::NorFlash(size_t size) : model_(static_cast<uint32_t>(size), kSector) {
    model_.set_logging(false); // this part keeps its own log
    violation_ = [](const std::string& what) { report_violation("NOR flash: " + what); };
}

// Bytes that would land past the last cell are dropped without a report.
void NorFlash::load(size_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size() && address + i < memory().size(); ++i)
        memory()[address + i] = bytes[i];
}

bool NorFlash::keep_in_file(const std::string& path, std::string* error) {
    file_ = FileStore::open(path, memory(), error);
    return file_ != nullptr;
}

// Takes the bytes from the cells, not from the command, so it must run after the model has changed
// them.
void NorFlash::stored(uint32_t address, size_t n) {
    if (file_) file_->store(address, memory().data() + address, n);
}

void NorFlash::program_cells(uint32_t address, const uint8_t* data, size_t n) {
    // Programming over cleared bits is what the chip does (they stay 0), not a misuse here.
    model_.program(address, static_cast<uint32_t>(n), data);
    model_.clear_violations();
    stored(address, n);
}

void NorFlash::set_violation_handler(std::function<void(const std::string&)> handler) {
    violation_ = std::move(handler);
}

void NorFlash::set_busy_reads(int after_program, int after_erase) {
    busy_after_program_ = after_program;
    busy_after_erase_ = after_erase;
}

// do_program raises programs_ before it looks for a failure: after 3 accepted programs, nth = 1
// stores index 4, which the next program matches.
void NorFlash::fail_program(int nth, size_t keep) {
    failures_.push_back({true, programs_ + static_cast<uint64_t>(nth), keep});
}

// Sector and bulk erases share one counter, so nth counts both kinds together.
void NorFlash::fail_erase(int nth, size_t keep) {
    failures_.push_back({false, erases_ + static_cast<uint64_t>(nth), keep});
}

// Each injected failure hits once and is then removed. Without a match *keep is left alone, so the
// caller's full length stands.
bool NorFlash::take_failure(bool program, size_t* keep) {
    const uint64_t index = program ? programs_ : erases_;
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->program == program && it->index == index) {
            *keep = it->keep;
            // erase invalidates the iterator, so the loop must end here.
            failures_.erase(it);
            return true;
        }
    }
    return false;
}

bool NorFlash::refuse(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

bool NorFlash::report(bool ok, const std::string& error) {
    if (!ok && violation_) violation_(error);
    return ok;
}

bool NorFlash::do_read(uint32_t address, uint8_t* out, size_t n, std::string* error) {
    if (busy()) return refuse(error, "read at " + hex(address) + " while busy");
    // Comparing n with the room left, after the address test, avoids a sum of address and n that
    // could wrap.
    if (address >= size() || n > size() - address)
        return refuse(error, "read of " + std::to_string(n) + " bytes at " + hex(address) + " runs past the " +
                                 std::to_string(size()) + "-byte chip");
    std::copy_n(memory().begin() + address, n, out);
    return true;
}

// The checks come before the counter and the latch, so a refused program is not counted, uses up
// no injected failure and leaves write enable set.
bool NorFlash::do_program(uint32_t address, const uint8_t* data, size_t n, std::string* error) {
    if (busy()) return refuse(error, "page program at " + hex(address) + " while busy");
    if (!wel_) return refuse(error, "page program at " + hex(address) + " without write enable");
    if (address >= size()) return refuse(error, "page program at " + hex(address) + " beyond the chip");
    if (n == 0) return refuse(error, "page program at " + hex(address) + " without data");
    ++programs_;
    size_t keep = n;
    const bool failed = take_failure(true, &keep);
    // The chip latches the data into its page buffer, wrapping at the page end (later bytes win),
    // then can only clear bits of the cells: from the start column to the page end, then (wrapped) from the
    // page start. A failed program latches only its first `keep` bytes.
    const size_t base = address - address % kPage;
    const size_t column = address - base;
    uint8_t latch[kPage];
    std::fill_n(latch, kPage, 0xFF);
    const size_t landed = std::min(n, keep);
    // With column 250 and 10 bytes, bytes 0 to 5 fill latch 250 to 255 and bytes 6 to 9 wrap to
    // latch 0 to 3. The rest stays 0xFF, which clears no bits.
    for (size_t i = 0; i < landed; ++i)
        latch[(column + i) % kPage] = data[i];
    // Past a full page the latch has no more columns to fill: 300 bytes give a span of 256, the
    // last 44 having replaced earlier ones. With keep = 0 both parts are empty and no cell
    // changes.
    const size_t span = std::min(landed, kPage);
    const size_t first = std::min(span, kPage - column);
    if (first > 0) program_cells(static_cast<uint32_t>(address), latch + column, first);
    if (span > first) program_cells(static_cast<uint32_t>(base), latch, span - first);
    // A failed program is logged with the length sent, clears the latch and returns true like a
    // good one; only the log's flag and the cells show it.
    log_.push_back({Op::Program, address, static_cast<uint32_t>(n), failed});
    wel_ = false;
    busy_left_ = busy_after_program_;
    return true;
}

bool NorFlash::do_erase(uint32_t start, size_t length, bool bulk, std::string* error) {
    const std::string what = bulk ? "bulk erase" : "sector erase at " + hex(start);
    if (busy()) return refuse(error, what + " while busy");
    if (!wel_) return refuse(error, what + " without write enable");
    if (start >= size()) return refuse(error, what + " beyond the chip");
    ++erases_;
    size_t keep = length;
    const bool failed = take_failure(false, &keep);
    // Sector by sector through the model; a failed erase stops after its first `keep` bytes.
    for (size_t at = 0; at < length && at < keep; at += kSector) {
        // A bulk erase with keep = 0x18000 takes a part of 0x10000, then one of 0x8000, and stops
        // before the third sector.
        const size_t part = std::min(kSector, keep - at);
        // The model is asked for a whole sector each time, so a shorter part is made by arming its
        // very next erase call to stop after that prefix.
        if (part < kSector)
            model_.fail_at(tqtest::NorFlash::Op::Erase, model_.calls(tqtest::NorFlash::Op::Erase) + 1,
                           tqtest::NorFlash::Effect::Prefix, static_cast<uint32_t>(part));
        model_.erase(static_cast<uint32_t>(start + at), static_cast<uint32_t>(kSector));
        // Only the erased part goes to the file; the rest of the sector has not changed.
        stored(static_cast<uint32_t>(start + at), part);
    }
    log_.push_back({bulk ? Op::BulkErase : Op::SectorErase, start, static_cast<uint32_t>(length), failed});
    wel_ = false;
    busy_left_ = busy_after_erase_;
    return true;
}

bool NorFlash::read(uint32_t address, uint8_t* out, size_t n) {
    std::string error;
    return report(do_read(address, out, n, &error), error);
}

void NorFlash::write_enable() {
    if (!busy()) wel_ = true; // a busy chip ignores it
}

void NorFlash::write_disable() {
    if (!busy()) wel_ = false;
}

uint8_t NorFlash::read_status() {
    // The status is taken before the count falls: with a busy count of 1 this read still answers
    // busy and the next one ready. kForever is negative, so it is never counted down.
    const uint8_t status = static_cast<uint8_t>((busy() ? kBusy : 0) | (wel_ ? kWriteEnabled : 0));
    if (busy_left_ > 0) --busy_left_;
    return status;
}

bool NorFlash::page_program(uint32_t address, const uint8_t* data, size_t n) {
    std::string error;
    return report(do_program(address, data, n, &error), error);
}

bool NorFlash::sector_erase(uint32_t address) {
    std::string error;
    // Rounds down to the sector start: 0x12345 becomes 0x10000.
    const uint32_t start = static_cast<uint32_t>(address - address % kSector);
    return report(do_erase(start, kSector, false, &error), error);
}

bool NorFlash::bulk_erase() {
    std::string error;
    return report(do_erase(0, size(), true, &error), error);
}

// Drops whatever an earlier selection left, so that the next byte written is taken as a command
// code.
void NorFlash::select() {
    command_.clear();
    reading_ = false;
    read_pos_ = 0;
}

bool NorFlash::write_bits(uint32_t bits, int count, std::string* error) {
    if (count % 8 != 0) return refuse(error, "NOR flash: " + std::to_string(count) + " command bits, not whole bytes");
    uint8_t bytes[4];
    const int n = count / 8;
    // The highest byte goes first: 16 bits of 0x0102 are sent as 0x01, then 0x02.
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * (n - 1 - i)));
    return write(bytes, static_cast<size_t>(n), error);
}

bool NorFlash::write(const uint8_t* data, size_t n, std::string* error) {
    if (reading_) return refuse(error, "NOR flash: bytes shifted out after the chip began to answer");
    command_.insert(command_.end(), data, data + n);
    return true;
}

// Needs four collected bytes, which the callers check first. The address follows the command code
// high byte first: 01 23 45 gives 0x012345.
uint32_t NorFlash::command_address() const {
    return static_cast<uint32_t>(command_[1] << 16 | command_[2] << 8 | command_[3]);
}

bool NorFlash::read(uint8_t* out, size_t n, std::string* error) {
    if (command_.size() == 1 && command_[0] == kReadStatus) {
        reading_ = true;
        // Each byte is a status read of its own, so a long read runs the busy count down as
        // polling does.
        for (size_t i = 0; i < n; ++i)
            out[i] = read_status();
        return true;
    }
    if (command_.size() == 4 && command_[0] == kRead) {
        // read_pos_ lets one selection read on in pieces: 16 bytes from 0x100, then the next read
        // starts at 0x110. A refused read does not move it.
        if (!do_read(command_address() + static_cast<uint32_t>(read_pos_), out, n, error)) {
            *error = "NOR flash: " + *error;
            return false;
        }
        reading_ = true;
        read_pos_ += n;
        return true;
    }
    std::string sent;
    for (uint8_t b : command_)
        sent += (sent.empty() ? "" : " ") + hex(b, 2);
    return refuse(error, "NOR flash: read after the command bytes [" + sent + "]");
}

bool NorFlash::deselect(std::string* error) {
    // A selection that has already answered has nothing left to run.
    if (reading_ || command_.empty()) return true;
    std::string what;
    bool ok = true;
    const uint8_t op = command_[0];
    const size_t n = command_.size();
    if (op == kWriteEnable && n == 1) {
        write_enable();
    } else if (op == kWriteDisable && n == 1) {
        write_disable();
    } else if ((op == kReadStatus && n == 1) || (op == kRead && n == 4)) {
        // selected and released before reading: nothing happens
    } else if (op == kProgram && n >= 4) {
        // Data starts after the code and three address bytes. With n = 4 there is none, and
        // do_program refuses it.
        ok = do_program(command_address(), command_.data() + 4, n - 4, &what);
    } else if (op == kSectorErase && n == 4) {
        const uint32_t a = command_address();
        ok = do_erase(static_cast<uint32_t>(a - a % kSector), kSector, false, &what);
    } else if (op == kBulkErase && n == 1) {
        ok = do_erase(0, size(), true, &what);
    } else {
        ok = false;
        what = "command " + hex(op, 2) + " with " + std::to_string(n) + " bytes";
    }
    // Cleared even after a refusal, so a second release does not run the command again.
    command_.clear();
    if (!ok) *error = "NOR flash: " + what;
    return ok;
}

} // namespace tqsim
