// Power cuts at every program and erase of a seeded random workload over the file manager, checked
// against a reference; and the same workload with the k-th program or erase failing instead.
//
// Environment (all optional):
//   TQ_CRASH_SEED=<n>      first seed (default 1)      TQ_CRASH_SEEDS=<n>      seeds per volume (default 1)
//   TQ_CRASH_OPS=<n>       operations per workload     TQ_CRASH_CONFIG=<name>  one volume only
//   TQ_CRASH_CUT=<n>       check only this cut index (replays a failure, printing what it checks)
//   TQ_CRASH_FAIL=<op>:<k> run the failure sweep only for the k-th "program" or "erase"
//   TQ_CRASH_SWEEP_RUNS=<n>, TQ_CRASH_SWEEP_OPS=<n>   failing calls per volume, operations per sweep run
//   TQ_CRASH_VERBOSE=1, TQ_CRASH_DUMP=<operation>     a line per operation; the tables around one
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flashfs_fixture.h"
#include "mfm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;

// One volume shape with its workload limits. Both tests run every selected row, so a new row
// lengthens the cut test and the failure sweep alike.
struct Config {
    const char* name;
    uint32_t block_size;
    uint32_t blocks;
    uint32_t ops;       // operations of the cut workload
    uint32_t sweep_ops; // operations of the failure sweep's workload
    uint32_t max_write; // bytes of one write at most
    // Compared with Model::bytes(), which adds 64 for each committed file or directory: two files
    // of 100 and 50 bytes count as 278.
    uint32_t max_total; // live bytes the workload keeps the volume below
};

// The names are what TQ_CRASH_CONFIG is matched against and what the replay lines print. Runner
// keeps a reference to its row, so the rows must outlive the runners.
const Config kConfigs[] = {
    {"4x4KiB", 0x1000, 4, 1000, 40, 700, 2600},
    {"6x4KiB", 0x1000, 6, 1000, 40, 1500, 6000},
    {"4x64KiB", 0x10000, 4, 400, 24, 24000, 120000},
};

// Base 0 lets a value be decimal, 0x hexadecimal or octal with a leading 0, so "010" reads as 8.
// An unset or empty variable gives the fallback; several callers pass UINT64_MAX to mean "not
// set".
uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

// ---- Flash records and cut effects ---------------------------------------------------------------------

struct Record {
    bool erase;
    uint32_t address;
    // Empty for an erase, which is why messages about an erase speak of 0 bytes.
    std::vector<uint8_t> data;
};

// Captures the programs and erases of one volume in call order, so that they can be replayed onto
// a copy of the image taken before them. Nothing is kept while `on` is false, which keeps the
// checking mounts out of the list.
class Recorder : public VolumeFlash::Observer {
  public:
    int volume = 1;
    bool on = false;
    std::vector<Record> records;
    void before_program(int v, uint32_t address, uint32_t count, const uint8_t* data) override {
        // The bytes are copied because the replay happens after the file manager call has
        // returned, when its buffer may hold something else.
        if (on && v == volume) records.push_back(Record{false, address, std::vector<uint8_t>(data, data + count)});
    }
    void before_erase(int v, uint32_t address) override {
        if (on && v == volume) records.push_back(Record{true, address, {}});
    }
};

// What a cut leaves of one program or erase; the variants cycle with the cut index.
const char* variant_name(const Record& r, uint64_t cut) {
    // The order of both tables must match the variant numbers in apply(): 0 leaves the flash
    // unchanged, 1 is a prefix, 2 is a bit subset for a program and a complete erase for an erase.
    static const char* programs[] = {"nothing", "prefix", "bit subset"};
    static const char* erases[] = {"no erase", "partial erase", "full erase"};
    return r.erase ? erases[cut % 3] : programs[cut % 3];
}

// Applies one record to the image. A negative variant performs it completely; 0 to 2 leave the
// partial effects that variant_name() names. The generator depends only on seed, variant and
// address, so replaying a cut yields the same image.
void apply(std::vector<uint8_t>& image, const Record& r, uint32_t sector, int variant, uint64_t seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(variant) * 7919 + r.address);
    if (r.erase) {
        // Rounds down to the start of the sector: address 0x1234 with sector 0x1000 gives 0x1000.
        uint8_t* p = image.data() + (r.address - r.address % sector);
        if (variant < 0 || variant == 2) {
            memset(p, 0xFF, sector);
        } else if (variant == 1) {
            // Clears between 0 and sector - 1 leading bytes, so this variant never completes the
            // erase; the rest of the sector keeps its old content.
            memset(p, 0xFF, rng() % sector);
        }
        return;
    }
    uint8_t* p = image.data() + r.address;
    const uint32_t n = static_cast<uint32_t>(r.data.size());
    if (variant < 0) {
        // Programming can only turn 1 bits into 0, hence AND and not assignment: 0x3C programmed
        // over 0xF0 leaves 0x30.
        for (uint32_t i = 0; i < n; ++i)
            p[i] &= r.data[i];
    } else if (variant == 1) {
        // k is at most n - 1, so the last byte is never programmed. The test for n avoids a modulo
        // by zero.
        const uint32_t k = n ? static_cast<uint32_t>(rng() % n) : 0;
        for (uint32_t i = 0; i < k; ++i)
            p[i] &= r.data[i];
    } else if (variant == 2) {
        // Random 1 bits shield bits that the program would have cleared. Data 0x0F should clear
        // the top four bits; with a random 0xA5 the mask is 0xAF, and only bits 6 and 4 are
        // cleared.
        for (uint32_t i = 0; i < n; ++i)
            p[i] &= static_cast<uint8_t>(r.data[i] | (rng() & 0xFF));
    }
}

// The image after the first `count` records fully and record `count` cut with the variant.
std::vector<uint8_t> frozen_image(const std::vector<uint8_t>& start, const std::vector<Record>& records, size_t count,
                                  uint32_t sector, int variant, uint64_t seed) {
    // `start` must be the image from just before the first record, and `count` must be a valid
    // index. With count 2, records 0 and 1 are applied in full, record 2 is cut, and later ones
    // never happen.
    std::vector<uint8_t> image = start;
    for (size_t i = 0; i < count; ++i)
        apply(image, records[i], sector, -1, 0);
    apply(image, records[count], sector, variant, seed);
    return image;
}

// ---- Reference model -----------------------------------------------------------------------------------

struct Model {
    // What a fresh mount must show. Changes to an existing file enter here as soon as their call
    // returns, while a new file enters only when its close succeeds.
    Tree committed;
    bool pending = false; // a new file opened and not yet closed
    std::string pending_path;
    std::string pending_data;
    // Set when a write or truncation of the new file failed for a reason other than a full medium.
    // Closing such a file must not report success.
    bool poisoned = false;

    // What the running context must show: the committed files plus the new file that is still
    // open. Check a fresh mount against `committed` instead.
    Tree live() const {
        Tree t = committed;
        if (pending) t[pending_path] = Node{false, pending_data};
        return t;
    }
    size_t bytes() const {
        // The pending file counts without the 64 that each committed entry adds.
        size_t n = pending ? pending_data.size() : 0;
        for (const auto& [path, node] : committed)
            n += node.data.size() + 64;
        return n;
    }
};

// Mirrors a write at `pos`. A gap past the old end reads as 0xFF: writing "xy" at 5 into "abc"
// grows it to 5 bytes, with 0xFF at 3 and 4, and then to 7 with "xy" at the end.
std::string write_into(std::string data, uint32_t pos, const std::string& bytes) {
    if (pos > data.size()) data.resize(pos, '\xFF');
    if (pos + bytes.size() > data.size()) data.resize(pos + bytes.size());
    data.replace(pos, bytes.size(), bytes);
    return data;
}

// ---- The workload --------------------------------------------------------------------------------------

enum class Mode { Cut, Sweep };

// Drives one random workload on volume 1 and keeps the Model in step with it. Each flash-changing
// call goes through op(), which compares the live volume with the model and, in cut mode, mounts
// every interrupted image on volume 2. The first failed check sets failed_, after which op() does
// nothing and the run unwinds.
class Runner {
  public:
    Runner(const Config& cfg, uint64_t seed, Mode mode, uint32_t ops)
        : cfg_(cfg), seed_(seed), mode_(mode), ops_(ops), rng_(seed), vf_(cfg.block_size, cfg.blocks, cfg.blocks) {
        only_cut_ = env_u64("TQ_CRASH_CUT", UINT64_MAX);
        verbose_ = env_u64("TQ_CRASH_VERBOSE", 0) != 0;
        // The recorder starts switched off, so the format and mount below are not recorded and cut
        // 0 belongs to the workload.
        vf_.set_observer(&recorder_);
        ctx_ = new_context();
        EXPECT_EQ(format_and_mount(ctx_.get(), "kvf1"), 0u);
    }

    NorFlash& live_flash() { return vf_.flash(1); }
    uint64_t cuts() const { return cuts_; }
    uint64_t recovery_cuts() const { return recovery_cuts_; }
    uint64_t ops_done() const { return op_index_; }
    bool failed() const { return failed_; }
    void set_fault_text(std::string text) { fault_text_ = std::move(text); }

    // Runs the workload; false once a check failed (it has been reported).
    bool run() {
        // One action may run several operations, so the total can pass ops_: an action begun at
        // index 999 that opens, writes and closes ends at 1002. An action that finds nothing to do
        // leaves the index alone and another is drawn.
        while (op_index_ < ops_ && !failed_)
            action();
        if (!failed_ && stream_) close_stream();
        if (!failed_) final_checks();
        return !failed_;
    }

  private:
    // ---- checks ----

    std::string where() const {
        char text[256];
        snprintf(text, sizeof text, "[%s seed=%" PRIu64 " operation %" PRIu64 " (%s)%s%s]", cfg_.name, seed_, op_index_,
                 op_name_.c_str(), fault_text_.empty() ? "" : " ", fault_text_.c_str());
        return text;
    }

    void fail(const std::string& text) {
        // Only the first failure is reported; whatever follows it works on a model and a volume
        // that already disagree.
        if (failed_) return;
        failed_ = true;
        ADD_FAILURE() << where() << " " << text;
    }

    std::string replay(uint64_t cut) const {
        char text[200];
        // The cut number identifies the same interrupted call again because numbering does not
        // depend on which cuts are checked. A changed TQ_CRASH_OPS or TQ_CRASH_SWEEP_OPS is not
        // part of this text.
        snprintf(text, sizeof text, "replay: TQ_CRASH_CONFIG=%s TQ_CRASH_SEED=%" PRIu64 " TQ_CRASH_CUT=%" PRIu64,
                 cfg_.name, seed_, cut);
        return text;
    }

    // Mounts an image as "kvf2" and returns its tree; a second mount must not write and must agree.
    bool mount_image(const std::vector<uint8_t>& image, Tree* tree, const std::string& what) {
        // The flash model gets its own copy, so recovery writes never reach the caller's image,
        // and its call counters start from zero.
        vf_.replace(2, std::make_unique<NorFlash>(image, cfg_.block_size, seed_));
        ContextPtr c = new_context();
        uint32_t status = mount(c.get(), "kvf2");
        if (status != 0) {
            fail(what + ": mount gave " + std::to_string(status));
            return false;
        }
        status = read_tree(c.get(), tree);
        if (status != 0) {
            fail(what + ": reading the files gave " + std::to_string(status));
            return false;
        }
        // The context goes before the violations and counters are read, so anything its teardown
        // does to the flash is charged to the first mount and not to the second.
        c.reset();
        if (!vf_.flash(2).violations().empty()) {
            fail(what + ": flash model violation " + vf_.flash(2).violations().front());
            return false;
        }
        const uint64_t writes = vf_.flash(2).calls(Op::Program) + vf_.flash(2).calls(Op::Erase);
        c = new_context();
        if (mount(c.get(), "kvf2") != 0) {
            fail(what + ": second mount failed");
            return false;
        }
        // Recovery has to finish in a single mount: one more program or erase here means the first
        // mount left work behind.
        if (vf_.flash(2).calls(Op::Program) + vf_.flash(2).calls(Op::Erase) != writes) {
            fail(what + ": the second mount needed recovery again");
            return false;
        }
        Tree again;
        // Equal trees from two separate contexts show that the result comes from the flash and not
        // from state held in memory.
        if (read_tree(c.get(), &again) != 0 || again != *tree) {
            fail(what + ": the second mount shows other files: " + difference(*tree, again));
            return false;
        }
        return true;
    }

    void check_cut(const std::vector<uint8_t>& image, const Tree& before, const Tree& after, uint64_t cut,
                   const Record& r) {
        // The cut counts as harmless only if the mounted files equal one of the two trees exactly;
        // a mixture of old and new fails. For a write to a file that is still new, both trees are
        // equal, so no trace of it may appear.
        const std::string what = "cut " + std::to_string(cut) + " at " + (r.erase ? "erase" : "program") + " of " +
                                 std::to_string(r.data.size()) + " bytes at 0x" +
                                 [&] {
                                     char h[16];
                                     snprintf(h, sizeof h, "%x", r.address);
                                     return std::string(h);
                                 }() +
                                 " (" + variant_name(r, cut) + "); " + replay(cut);
        if (only_cut_ != UINT64_MAX) printf("checking %s\n", what.c_str());
        Tree t;
        if (!mount_image(image, &t, what)) return;
        if (t != before && t != after) {
            fail(what + ": files are neither as before nor as after the operation: against before " +
                 difference(before, t) + "; against after " + difference(after, t) + "\nmounted:\n" + describe(t) +
                 "before:\n" + describe(before) + "after:\n" + describe(after));
            return;
        }
        // Every 16th cut gets the costlier check. As 16 is not a multiple of 3, the variants still
        // take turns: cut 0 uses variant 0, cut 16 variant 1, cut 32 variant 2.
        if (cut % 16 == 0) beyond_the_cut(image, t, cut);
    }

    // Cuts the recovery mount of an image at each of its programs and erases, then works on the
    // recovered volume and mounts it again.
    void beyond_the_cut(const std::vector<uint8_t>& image, const Tree& expected, uint64_t cut) {
        // `expected` is the tree that the recovered image already showed. Volume 2 is recorded
        // during one recovery mount, then that mount is itself cut at each recorded call.
        recorder_.volume = 2;
        recorder_.records.clear();
        vf_.replace(2, std::make_unique<NorFlash>(image, cfg_.block_size, seed_));
        {
            ContextPtr c = new_context();
            recorder_.on = true;
            const uint32_t status = mount(c.get(), "kvf2");
            recorder_.on = false;
            if (status != 0) return fail("recovery mount after cut " + std::to_string(cut) + " failed");
        }
        // A copy of the list, with the recorder pointed back at volume 1 for the workload.
        const std::vector<Record> records = recorder_.records;
        recorder_.volume = 1;
        for (size_t j = 0; j < records.size() && !failed_; ++j) {
            const std::string what = "cut " + std::to_string(j) + " of the recovery mount after cut " +
                                     std::to_string(cut) + " (" + variant_name(records[j], j) + "); " + replay(cut);
            Tree t;
            if (!mount_image(frozen_image(image, records, j, cfg_.block_size, static_cast<int>(j % 3), seed_ + j), &t,
                             what))
                return;
            // Stricter than check_cut(): the first cut has settled which tree the volume holds, so
            // an interrupted recovery may not switch to the other one.
            if (t != expected) return fail(what + ": files changed: " + difference(expected, t));
            ++recovery_cuts_;
        }

        // Go on working on the recovered volume.
        vf_.replace(2, std::make_unique<NorFlash>(image, cfg_.block_size, seed_));
        ContextPtr c = new_context();
        if (mount(c.get(), "kvf2") != 0) return fail("remount after cut " + std::to_string(cut) + " failed");
        Tree model = expected;
        // A separate generator. Drawing from rng_ would make the main workload depend on which
        // cuts were checked, and a replay with TQ_CRASH_CUT would run other operations.
        std::mt19937_64 rng(seed_ ^ cut);
        for (int i = 0; i < 4; ++i) {
            // The workload creates only names with f, m and d, so these three paths never collide
            // with its files.
            const std::string path = "/r" + std::to_string(rng() % 3);
            if (rng() % 3 == 0 && model.count(path)) {
                if (MFM_Delete(c.get(), path.c_str(), 0) != 0)
                    return fail("delete after cut " + std::to_string(cut) + " failed");
                model.erase(path);
                continue;
            }
            const std::string data = pattern_bytes(rng() % 300, static_cast<uint32_t>(rng()));
            const uint32_t stream = MFM_Open(c.get(), path.c_str(), 0x52, 0);
            if (stream == 0) {
                // The model keeps its entry here, so an open refused for lack of space must leave
                // an existing file with its old content.
                if (c->last_error == FFS_StatusMediaFull) continue;
                return fail("open after cut " + std::to_string(cut) + " gave " + std::to_string(c->last_error));
            }
            uint32_t n = 0;
            const uint32_t status =
                data.empty() ? 0 : MFM_Write(c.get(), data.data(), &n, static_cast<uint32_t>(data.size()), stream);
            // A full medium may stop a write part way. The n bytes it counted are expected to
            // survive, so the model takes just that prefix.
            if (status != 0 && status != FFS_StatusMediaFull)
                return fail("write after cut " + std::to_string(cut) + " gave " + std::to_string(status));
            if (MFM_Close(c.get(), stream) != 0) return fail("close after cut " + std::to_string(cut) + " failed");
            model[path] = Node{false, data.substr(0, n)};
        }
        // A new context forces the files to be read back from flash.
        c.reset();
        c = new_context();
        Tree t;
        if (mount(c.get(), "kvf2") != 0 || read_tree(c.get(), &t) != 0)
            return fail("mount after working past cut " + std::to_string(cut) + " failed");
        if (t != model) return fail("work after cut " + std::to_string(cut) + " was lost: " + difference(model, t));
    }

    // After an operation that ran to its end: the live volume shows the reference, and a fresh mount
    // of its image shows the committed files and accounts each block as the live context does.
    void check_live() {
        Tree t;
        const uint32_t status = read_tree(ctx_.get(), &t);
        if (status != 0) return fail("reading the live files gave " + std::to_string(status));
        const Tree expected = model_.live();
        if (t != expected) return fail("live files differ from the reference: " + difference(expected, t));
        // This holds in the sweep too: a single failed program or erase must not mark the volume
        // damaged.
        if (ctx_->damaged) return fail("the live volume marked itself damaged");

        // Mounted from a copy, so whatever the fresh mount writes cannot disturb the live volume.
        vf_.replace(2, std::make_unique<NorFlash>(live_flash().image(), cfg_.block_size, seed_));
        ContextPtr c = new_context();
        if (mount(c.get(), "kvf2") != 0) return fail("fresh mount of the live image failed");
        if (read_tree(c.get(), &t) != 0) return fail("fresh mount: reading failed");
        // A new file that is still open belongs to the live view only, hence the comparison with
        // `committed` here and with live() above.
        if (t != model_.committed)
            return fail("fresh mount differs from the committed files: " + difference(model_.committed, t));
        // The live context's block figures must equal those a mount works out from the flash.
        // Skipped for the rest of the run once an injected failure has struck.
        if (exact_accounting_) {
            if (c->MFM_SpareBlock != ctx_->MFM_SpareBlock) return fail("fresh mount finds another spare");
            for (uint16_t b = 0; b < cfg_.blocks; ++b) {
                const MFM_PHYS_BLK& fresh = c->MFM_PhysBlkTbl[b];
                const MFM_PHYS_BLK& live = ctx_->MFM_PhysBlkTbl[b];
                if (fresh.used_space != live.used_space || fresh.header_count != live.header_count) {
                    char text[160];
                    snprintf(text, sizeof text, "block %u: live used %u headers %u, fresh mount used %u headers %u", b,
                             live.used_space, live.header_count, fresh.used_space, fresh.header_count);
                    return fail(text);
                }
            }
        }
    }

    void final_checks() {
        // Unmount and mount the live volume itself.
        ctx_.reset();
        ctx_ = new_context();
        if (mount(ctx_.get(), "kvf1") != 0) return fail("final remount failed");
        Tree t;
        if (read_tree(ctx_.get(), &t) != 0) return fail("final read failed");
        if (t != model_.committed) return fail("final remount differs: " + difference(model_.committed, t));
        if (!live_flash().violations().empty()) return fail("flash model violation " + live_flash().violations()[0]);
    }

    // ---- operations ----

    // Runs one flash-changing call: records its programs and erases, checks the live state after it,
    // and in cut mode mounts the image at every one of them.
    void op(const char* name, const std::function<void()>& body) {
        // After a failure the body does not run, so callers can go on through their remaining
        // steps without testing failed_ each time.
        if (failed_) return;
        op_name_ = name;
        // Taken before the body runs, because the body updates the model as part of the operation.
        const Tree before = model_.committed;
        std::vector<uint8_t> start;
        // This must precede every call that the recorder captures, as frozen_image() replays the
        // records on top of it.
        if (mode_ == Mode::Cut) start = live_flash().image();
        recorder_.volume = 1;
        recorder_.records.clear();
        recorder_.on = mode_ == Mode::Cut;
        const uint64_t failures_before = failures_seen();
        const bool dump = env_u64("TQ_CRASH_DUMP", UINT64_MAX) == op_index_;
        if (dump) printf("before:\n%s", snapshot(ctx_.get()).c_str());
        body();
        if (dump) printf("after:\n%s", snapshot(ctx_.get()).c_str());
        // Switched off before the statistics and checks, so that the list holds the calls of the
        // body alone.
        recorder_.on = false;
        if (verbose_) {
            uint32_t f = 0, d = 0, u = 0;
            MFM_Statistics(ctx_.get(), &f, &d, &u);
            printf("op %" PRIu64 " %-16s programs %zu  free %u dirty %u used %u  model %zu\n", op_index_, name,
                   recorder_.records.size(), f, d, u, model_.bytes());
        }
        // The flag goes from 0 to 1 in the operation that the fault hit, and exact_accounting_ is
        // never set back.
        if (failures_seen() != failures_before) exact_accounting_ = false; // a failed write is dirty, not used
        if (!failed_) check_live();
        if (mode_ == Mode::Cut && !failed_) {
            const Tree after = model_.committed;
            // A copy is needed: beyond_the_cut(), reached through check_cut(), clears and refills
            // recorder_.records while this loop is still walking the list.
            const std::vector<Record> records = recorder_.records;
            for (size_t i = 0; i < records.size() && !failed_; ++i) {
                // The number advances before the filter below, so a cut has the same number
                // whether one cut or all are checked.
                const uint64_t cut = cuts_++;
                if (only_cut_ != UINT64_MAX && cut != only_cut_) continue;
                check_cut(frozen_image(start, records, i, cfg_.block_size, static_cast<int>(cut % 3), seed_ + cut),
                          before, after, cut, records[i]);
            }
        }
        // Raised last, so messages and TQ_CRASH_DUMP refer to the operation in progress.
        ++op_index_;
    }

    // Not a count but a flag: 0 until the injected fault has fired, then 1. Without a fault text,
    // as in cut mode, it stays 0.
    uint64_t failures_seen() const {
        return fault_text_.empty() ? 0 : (live_flash_const().fault_description().empty() ? 0 : 1);
    }
    const NorFlash& live_flash_const() const { return const_cast<Runner*>(this)->vf_.flash(1); }

    void expect_status(uint32_t status, const char* what) {
        if (verbose_ && status != 0) printf("  %s gave 0x%x\n", what, status);
        // Without injected faults a full medium is the only acceptable error. In a sweep any
        // status is let through, and the comparison in check_live() decides whether its effects
        // were right.
        if (mode_ == Mode::Cut && status != 0 && status != FFS_StatusMediaFull)
            fail(std::string(what) + " gave " + std::to_string(status));
    }

    // The file that the open stream writes to. An existing file is changed directly in
    // `committed`, so a cut during a write must show the file entirely without it or with all that
    // it counted.
    std::string& target_data() { return stream_new_ ? model_.pending_data : model_.committed[stream_path_].data; }

    void open_stream(const std::string& path, int mode, bool is_new) {
        op(is_new ? "open new" : (mode == 0x52 ? "open truncating" : "open"), [&] {
            const uint32_t stream = MFM_Open(ctx_.get(), path.c_str(), mode, 0);
            // stream_ stays 0 when the open fails, which callers test before going on. The model
            // is untouched, so a failed truncating open must leave the old content.
            if (stream == 0) {
                expect_status(ctx_->last_error, "open");
                return;
            }
            stream_ = stream;
            stream_path_ = path;
            stream_new_ = is_new;
            stream_pos_ = 0;
            if (is_new) {
                model_.pending = true;
                model_.pending_path = path;
                model_.pending_data.clear();
                model_.poisoned = false;
            } else if (mode == 0x52) {
                // An existing file is emptied in the committed state by the open itself, not by
                // the later close.
                model_.committed[path].data.clear();
            }
        });
    }

    void write_stream(uint32_t length) {
        // Drawn outside the body, so the random sequence advances even when op() skips the call.
        const std::string data = pattern_bytes(length, static_cast<uint32_t>(rng_()));
        op("write", [&] {
            uint32_t n = 0;
            const uint32_t status = MFM_Write(ctx_.get(), data.data(), &n, static_cast<uint32_t>(data.size()), stream_);
            expect_status(status, "write");
            // The count must fit the status: success counts everything, a full medium may count a
            // part, any other error counts nothing. If 120 of 300 bytes are counted on a full
            // medium, the first 120 enter the model and the position moves by 120.
            if (status == 0 && n != data.size()) return fail("a write reported success with a short count");
            if (status != 0 && status != FFS_StatusMediaFull && n != 0) return fail("a failed write counted bytes");
            if (n > data.size()) return fail("a write counted more bytes than it was given");
            if (n > 0) target_data() = write_into(target_data(), stream_pos_, data.substr(0, n));
            stream_pos_ += n;
            if (stream_new_ && status != 0 && status != FFS_StatusMediaFull) model_.poisoned = true;
        });
    }

    void seek_stream(uint32_t pos) {
        // Called outside op(), so a seek takes no operation number and triggers no checks.
        const int32_t r = MFM_Seek(ctx_.get(), stream_, static_cast<int32_t>(pos), 0);
        if (r != static_cast<int32_t>(pos)) return fail("seek failed");
        stream_pos_ = pos;
    }

    void truncate_stream(uint32_t size) {
        op("truncate", [&] {
            const uint32_t status = MFM_Truncate(ctx_.get(), stream_, size);
            expect_status(status, "truncate");
            if (status == 0) {
                std::string& d = target_data();
                // Growing fills with 0xFF, as a gap before a write does. stream_pos_ is left alone
                // because callers either seek before the next write or close the stream.
                d.resize(size, '\xFF');
            } else if (stream_new_ && status != FFS_StatusMediaFull) {
                model_.poisoned = true;
            }
        });
    }

    void close_stream() {
        op("close", [&] {
            const uint32_t status = MFM_Close(ctx_.get(), stream_);
            if (stream_new_) {
                // This is the moment a new file joins the committed state, so cuts during the
                // close may show either no file or the whole file.
                if (status == 0) {
                    if (model_.poisoned) fail("a new file whose write failed was committed");
                    model_.committed[model_.pending_path] = Node{false, model_.pending_data};
                } else {
                    expect_status(status, "close");
                }
                // Dropped on failure as well: a new file whose close failed must be gone from the
                // live volume too.
                model_.pending = false;
                model_.pending_data.clear();
            } else if (status != 0) {
                // Fails in the sweep as well, since the changes to an existing file were already
                // committed by earlier calls.
                fail("close of an existing file gave " + std::to_string(status));
            }
            stream_ = 0;
        });
    }

    // ---- the random workload ----

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& [path, node] : model_.committed)
            if (!node.dir) out.push_back(path);
        return out;
    }
    std::vector<std::string> dirs() const {
        // The empty string stands for the root, so joining with "/" gives "/f3" there and "/d1/f3"
        // in a directory. The list is therefore never empty.
        std::vector<std::string> out{""};
        for (const auto& [path, node] : model_.committed)
            if (node.dir) out.push_back(path);
        return out;
    }
    // The list must not be empty, or the modulo divides by zero.
    std::string pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
    std::string new_name(const std::string& prefix) {
        // Each directory has 12 names per prefix, so they can run out. After 50 taken draws the
        // result is empty, and callers then delete a file or skip the rename.
        for (int tries = 0; tries < 50; ++tries) {
            const std::string path = pick(dirs()) + "/" + prefix + std::to_string(rng_() % 12);
            if (!model_.committed.count(path)) return path;
        }
        return "";
    }
    uint32_t write_length() {
        const uint32_t r = static_cast<uint32_t>(rng_() % 100);
        // At least half of the writes are 1 to 64 bytes long; the others range up to max_write.
        // The length is never 0.
        if (r < 50) return 1 + static_cast<uint32_t>(rng_() % 64);
        return 1 + static_cast<uint32_t>(rng_() % cfg_.max_write);
    }
    // Checked before a new or rewritten file is opened and before each write in the editing
    // branch, so the writes that follow can carry the total past max_total.
    bool roomy() const { return model_.bytes() < cfg_.max_total; }

    void action() {
        const std::vector<std::string> fs = files();
        const uint32_t choice = static_cast<uint32_t>(rng_() % 100);
        // With no files this branch is taken whatever was drawn, so the branches below can pick
        // from `fs` without a check.
        if (choice < 28 || fs.empty()) {
            // A new file: created, written, closed.
            const std::string path = new_name("f");
            if (path.empty() || !roomy()) return delete_some(fs);
            open_stream(path, 0x52, true);
            if (!stream_) return;
            // Zero to two writes, so empty new files occur as well.
            for (uint32_t i = static_cast<uint32_t>(rng_() % 3); i > 0; --i)
                write_stream(write_length());
            // Shrinks or extends: with 100 pending bytes the new size lies between 0 and 139.
            if (rng_() % 6 == 0) truncate_stream(static_cast<uint32_t>(rng_() % (model_.pending_data.size() + 40)));
            close_stream();
        } else if (choice < 40) {
            // An existing file rewritten from empty.
            if (!roomy()) return delete_some(fs);
            open_stream(pick(fs), 0x52, false);
            if (!stream_) return;
            for (uint32_t i = 1 + static_cast<uint32_t>(rng_() % 2); i > 0; --i)
                write_stream(write_length());
            close_stream();
        } else if (choice < 70) {
            // Overwrites, appends, writes past the end, truncations and extensions.
            const std::string path = pick(fs);
            open_stream(path, rng_() % 2 ? 0x02 : 0x04, false);
            if (!stream_) return;
            for (uint32_t i = 1 + static_cast<uint32_t>(rng_() % 3); i > 0 && stream_; --i) {
                const uint32_t size = static_cast<uint32_t>(model_.committed[path].data.size());
                const uint32_t kind = static_cast<uint32_t>(rng_() % 10);
                if (kind < 6) {
                    if (!roomy()) break;
                    // Kinds 0 to 2 start anywhere from 0 to the end, 3 and 4 append, and 5 starts
                    // up to 299 bytes past the end. With size 100 and a draw of 50, bytes 100 to
                    // 149 become 0xFF.
                    const uint32_t pos = kind < 3   ? static_cast<uint32_t>(rng_() % (size + 1))
                                         : kind < 5 ? size
                                                    : size + static_cast<uint32_t>(rng_() % 300);
                    seek_stream(pos);
                    // Kinds 6 to 8, and kind 9 when space is short, shrink the file instead of
                    // growing it.
                    write_stream(write_length());
                } else if (kind < 9 || !roomy()) {
                    truncate_stream(size ? static_cast<uint32_t>(rng_() % size) : 0);
                } else {
                    truncate_stream(size + 1 + static_cast<uint32_t>(rng_() % 400));
                }
            }
            close_stream();
        } else if (choice < 82) {
            delete_some(fs);
        } else if (choice < 88) {
            const std::vector<std::string> ds = dirs();
            // The root is in the list, so this means fewer than two directories; with two, the
            // other branch tries to remove one.
            if (ds.size() < 3) {
                const std::string path = "/d" + std::to_string(rng_() % 3);
                if (model_.committed.count(path)) return;
                op("mkdir", [&] {
                    const uint32_t r = MFM_Open(ctx_.get(), path.c_str(), MFM_OPEN_DIRECTORY, 0);
                    // Opening a directory reports success as 1 and not as a stream, so stream_ is
                    // not set and no close follows.
                    if (r == 1)
                        model_.committed[path] = Node{true, ""};
                    else
                        expect_status(ctx_->last_error, "mkdir");
                });
            } else {
                // An empty directory goes.
                for (const std::string& d : ds) {
                    if (d.empty()) continue;
                    bool empty = true;
                    // The added "/" limits the match to entries inside this directory.
                    for (const auto& [path, node] : model_.committed)
                        if (path.rfind(d + "/", 0) == 0) empty = false;
                    if (!empty) continue;
                    op("rmdir", [&] {
                        const uint32_t status = MFM_Delete(ctx_.get(), d.c_str(), 1);
                        expect_status(status, "rmdir");
                        if (status == 0) model_.committed.erase(d);
                    });
                    break;
                }
            }
        } else {
            // A rename, possibly into another directory.
            const std::string from = pick(fs);
            const std::string to = new_name("m");
            if (to.empty()) return;
            op("rename", [&] {
                const uint32_t status = MFM_Move(ctx_.get(), from.c_str(), to.c_str());
                expect_status(status, "rename");
                if (status == 0) {
                    // `to` was free when chosen, so nothing is overwritten. A cut must show the
                    // file under exactly one of the two names.
                    model_.committed[to] = model_.committed[from];
                    model_.committed.erase(from);
                }
            });
        }
    }

    void delete_some(const std::vector<std::string>& fs) {
        if (fs.empty()) return;
        const std::string path = pick(fs);
        op("delete", [&] {
            const uint32_t status = MFM_Delete(ctx_.get(), path.c_str(), 0);
            expect_status(status, "delete");
            if (status == 0) model_.committed.erase(path);
        });
    }

    const Config& cfg_;
    uint64_t seed_;
    Mode mode_;
    uint64_t ops_;
    std::mt19937_64 rng_;
    VolumeFlash vf_;
    Recorder recorder_;
    // Declared after vf_ and recorder_, so it is destroyed before the flash and the observer.
    ContextPtr ctx_;
    Model model_;
    uint32_t stream_ = 0;
    std::string stream_path_;
    bool stream_new_ = false;
    uint32_t stream_pos_ = 0;
    uint64_t op_index_ = 0;
    std::string op_name_;
    uint64_t cuts_ = 0;
    uint64_t recovery_cuts_ = 0;
    uint64_t only_cut_ = UINT64_MAX;
    bool failed_ = false;
    bool exact_accounting_ = true;
    bool verbose_ = false;
    std::string fault_text_;
};

bool selected(const Config& cfg) {
    const char* only = getenv("TQ_CRASH_CONFIG");
    // The name must match exactly; an unset or empty variable selects every volume.
    return !only || !*only || strcmp(only, cfg.name) == 0;
}

TEST(CrashTest, EveryCutLeavesEachFileBeforeOrAfterItsOperation) {
    const uint64_t first = env_u64("TQ_CRASH_SEED", 1);
    const uint64_t seeds = env_u64("TQ_CRASH_SEEDS", 1);
    uint64_t total = 0;
    for (const Config& cfg : kConfigs) {
        if (!selected(cfg)) continue;
        for (uint64_t seed = first; seed < first + seeds; ++seed) {
            Runner runner(cfg, seed, Mode::Cut, static_cast<uint32_t>(env_u64("TQ_CRASH_OPS", cfg.ops)));
            const bool ok = runner.run();
            printf("crash test %s seed %" PRIu64 ": %" PRIu64 " operations, %" PRIu64 " erases, %" PRIu64
                   " cuts checked, %" PRIu64 " cuts of recovery mounts\n",
                   cfg.name, seed, runner.ops_done(), runner.live_flash().calls(Op::Erase), runner.cuts(),
                   runner.recovery_cuts());
            total += runner.cuts() + runner.recovery_cuts();
            // The runner has already reported the failure, so the test just stops.
            if (!ok) return;
        }
    }
    printf("crash test: %" PRIu64 " cuts checked in all\n", total);
}

// The workload's programs and erases counted once, then each one failing in turn (strided so that a
// volume gets at most `budget` runs), with a partial effect that cycles.
TEST(CrashTest, AFailingProgramOrEraseReportsAnErrorAndLosesNothing) {
    const uint64_t first = env_u64("TQ_CRASH_SEED", 1);
    const uint64_t seeds = env_u64("TQ_CRASH_SEEDS", 1);
    const char* only = getenv("TQ_CRASH_FAIL");
    const uint64_t budget = env_u64("TQ_CRASH_SWEEP_RUNS", 120);
    uint64_t runs = 0;
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        for (const Config& cfg : kConfigs) {
            if (!selected(cfg)) continue;
            const uint32_t ops = static_cast<uint32_t>(env_u64("TQ_CRASH_SWEEP_OPS", cfg.sweep_ops));
            uint64_t programs, erases;
            {
                // Counted from after the format and mount, as the failing runs count.
                Runner count(cfg, seed, Mode::Sweep, ops);
                const uint64_t p0 = count.live_flash().calls(Op::Program);
                const uint64_t e0 = count.live_flash().calls(Op::Erase);
                // The same seed gives the same calls up to the injected failure, so each k up to
                // these totals is certain to be reached.
                ASSERT_TRUE(count.run());
                programs = count.live_flash().calls(Op::Program) - p0;
                erases = count.live_flash().calls(Op::Erase) - e0;
            }
            static const Effect program_effects[] = {Effect::Prefix, Effect::BitSubset, Effect::Nothing, Effect::Full};
            static const Effect erase_effects[] = {Effect::Prefix, Effect::Nothing, Effect::BitSubset};
            for (Op op : {Op::Program, Op::Erase}) {
                const char* op_text = op == Op::Program ? "program" : "erase";
                const uint64_t n = op == Op::Program ? programs : erases;
                // Programs and erases are strided separately. With 500 calls and a budget of 120
                // the stride is 5, so k runs 1, 6, ... 496 in 100 runs; below 120 calls each one
                // is tried.
                const uint64_t stride = n / budget + 1;
                for (uint64_t k = 1; k <= n; k += stride) {
                    if (only) {
                        char want[64];
                        snprintf(want, sizeof want, "%s:%" PRIu64, op_text, k);
                        // Only the k values on the stride are compared, so a replay needs the same
                        // sweep settings as the run that failed.
                        if (strcmp(only, want) != 0) continue;
                    }
                    Runner runner(cfg, seed, Mode::Sweep, ops);
                    const Effect effect = op == Op::Program ? program_effects[k % 4] : erase_effects[k % 3];
                    // fail_at() counts from the creation of the flash, formatting included, so the
                    // calls made so far are added: after 5 programs, k = 3 arms the 8th.
                    // Effect::Full reports failure although everything was written.
                    runner.live_flash().fail_at(op, runner.live_flash().calls(op) + k, effect);
                    char text[200];
                    snprintf(text, sizeof text,
                             "failing %s %" PRIu64 " (%s); replay: TQ_CRASH_CONFIG=%s TQ_CRASH_SEED=%" PRIu64
                             " TQ_CRASH_FAIL=%s:%" PRIu64,
                             op_text, k, effect_name(effect), cfg.name, seed, op_text, k);
                    // Also needed for the accounting check: failures_seen() reports the fault only
                    // when this text is set.
                    runner.set_fault_text(text);
                    ++runs;
                    if (!runner.run()) return;
                }
            }
        }
    }
    printf("failure sweep: %" PRIu64 " runs\n", runs);
}

} // namespace
