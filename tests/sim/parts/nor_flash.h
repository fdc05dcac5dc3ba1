// An SPI NOR flash with the standard command set: reads, page programs that wrap inside their
// 256-byte page and can only clear bits, a write-enable latch, busy status by count of status reads,
// sector and bulk erase, a log of programs and erases, and failures injected by count. The cells are the
// flash file system's test NOR model, so both share one fault scheme; they may live in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flashfs/support/nor_flash.h"
#include "sim/parts/file_store.h"
#include "sim/parts/spi_bus.h"

namespace tqsim {

class NorFlash : public SpiDevice {
  public:
    static constexpr size_t kPage = 256;
    static constexpr size_t kSector = 0x10000;
    static constexpr int kForever = -1; // a busy count that never runs out
    static constexpr uint8_t kRead = 0x03, kProgram = 0x02, kWriteEnable = 0x06, kWriteDisable = 0x04,
                             kReadStatus = 0x05, kSectorErase = 0xD8, kBulkErase = 0xC7;
    static constexpr uint8_t kBusy = 0x01, kWriteEnabled = 0x02; // status register bits

    explicit NorFlash(size_t size = 2 << 20); // erased: all 0xFF
    size_t size() const { return model_.size(); }
    // The cells themselves, for set-up and checks (no log entry, no busy time). A file-backed flash
    // stores only what commands change.
    std::vector<uint8_t>& memory() { return model_.image(); }
    void load(size_t address, const std::vector<uint8_t>& bytes);
    // The cells from now on live in this file (see FileStore::open): a new file takes the memory as it
    // is, an existing one replaces it. False, with the reason, when the file is refused.
    bool keep_in_file(const std::string& path, std::string* error);
    // The model under the cells, for its fault scheme (cuts and partial programs by count).
    tqtest::NorFlash& model() { return model_; }

    // Commands as one selection of the chip would carry them. A command the chip cannot take (a
    // program or erase without the write-enable latch, anything but status and latch commands while
    // busy, an address beyond the chip) changes nothing and goes to the violation handler.
    bool read(uint32_t address, uint8_t* out, size_t n);
    void write_enable();
    void write_disable();
    uint8_t read_status(); // each read while busy uses up one of the busy count
    bool page_program(uint32_t address, const uint8_t* data, size_t n);
    bool sector_erase(uint32_t address); // the 64 KiB sector holding the address
    bool bulk_erase();

    bool write_enabled() const { return wel_; }
    bool busy() const { return busy_left_ != 0; }
    // Status reads that answer busy after each program and each erase (kForever: never ready).
    void set_busy_reads(int after_program, int after_erase);
    // The chip is busy now for `reads` status reads.
    void set_busy_now(int reads) { busy_left_ = reads; }

    // Failure injection by count, from now on: the nth program (1 = the next one) lands only its first
    // `keep` bytes; the nth erase (sector or bulk) erases only the first `keep` bytes of its range.
    // Neither shows in the status register: like a worn cell or a power cut, it is seen on reading back.
    void fail_program(int nth, size_t keep = 0);
    void fail_erase(int nth, size_t keep = 0);

    struct Op {
        enum Kind { Program, SectorErase, BulkErase } kind;
        uint32_t address; // first byte programmed or erased
        uint32_t length;  // data bytes sent, or bytes of the erased range
        bool failed;      // an injected failure hit it
    };
    const std::vector<Op>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    // Where refused commands are reported (default: tqsim::report_violation, "NOR flash: ...").
    void set_violation_handler(std::function<void(const std::string&)> handler);

    // The SPI side (bytes only: command bits come in whole bytes).
    void select() override;
    bool write_bits(uint32_t bits, int count, std::string* error) override;
    bool write(const uint8_t* data, size_t n, std::string* error) override;
    bool read(uint8_t* out, size_t n, std::string* error) override;
    bool deselect(std::string* error) override;

  private:
    struct Failure {
        bool program;
        uint64_t index;
        size_t keep;
    };
    bool refuse(std::string* error, const std::string& what);
    bool report(bool ok, const std::string& error);
    bool do_read(uint32_t address, uint8_t* out, size_t n, std::string* error);
    bool do_program(uint32_t address, const uint8_t* data, size_t n, std::string* error);
    bool do_erase(uint32_t start, size_t length, bool bulk, std::string* error);
    bool take_failure(bool program, size_t* keep);
    uint32_t command_address() const;

    void program_cells(uint32_t address, const uint8_t* data, size_t n);
    void stored(uint32_t address, size_t n);

    tqtest::NorFlash model_;
    std::unique_ptr<FileStore> file_;
    bool wel_ = false;
    int busy_left_ = 0;
    int busy_after_program_ = 1;
    int busy_after_erase_ = 2;
    uint64_t programs_ = 0;
    uint64_t erases_ = 0;
    std::vector<Failure> failures_;
    std::vector<Op> log_;
    std::function<void(const std::string&)> violation_;
    // The selection in progress.
    std::vector<uint8_t> command_;
    bool reading_ = false;
    size_t read_pos_ = 0;
};

} // namespace tqsim
