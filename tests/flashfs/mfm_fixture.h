// Set-up of the file manager tests: NOR models bound as the volumes "kvf1" and "kvf2" of one flash,
// volume contexts mounted through MFM_Init, whole-volume snapshots and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flashfs/mfm_fm_api.h"
#include "support/nor_flash.h"

namespace tqtest {

// The block size of the test volumes.
constexpr uint32_t B = 0x1000;

// The two volumes of one flash, each on its own NOR model; the flash callbacks route an absolute
// address to the model of the volume that holds it. "kerrnel" is one block below them, never used.
class VolumeFlash {
  public:
    VolumeFlash(uint32_t block_size, uint32_t blocks1, uint32_t blocks2 = 0);
    ~VolumeFlash();
    VolumeFlash(const VolumeFlash&) = delete;
    VolumeFlash& operator=(const VolumeFlash&) = delete;

    NorFlash& flash(int volume) { return *models_[volume - 1]; }
    // Puts another model under a volume (for example one built from a frozen image).
    void replace(int volume, std::unique_ptr<NorFlash> model) { models_[volume - 1] = std::move(model); }
    uint32_t block_size() const { return block_size_; }
    uint32_t blocks(int volume) const { return blocks_[volume - 1]; }

    // Called before every program and erase of a volume's model when set (cut enumeration).
    struct Observer {
        virtual ~Observer() = default;
        virtual void before_program(int volume, uint32_t address, uint32_t count, const uint8_t* data) = 0;
        virtual void before_erase(int volume, uint32_t address) = 0;
    };
    void set_observer(Observer* observer) { observer_ = observer; }

    static int read(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer);
    static int write(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer);
    static int erase(struct _DEVICE* device, uint32_t address, uint32_t size);

    // Fails the running test when either model saw a misuse (a program without erase, ...).
    void expect_no_violations();

  private:
    int volume_of(uint32_t address, uint32_t* offset) const;

    uint32_t block_size_;
    uint32_t blocks_[2];
    uint32_t base_[2];
    std::unique_ptr<NorFlash> models_[2];
    Observer* observer_ = nullptr;
    // One call at a time reaches the models, as a camera's transport serialises its flash requests (the
    // flash port lets an erase run beside a read).
    std::mutex io_;
};

// A volume context on the heap; its mutex handles are closed when it goes (the file manager itself
// never destroys them).
struct ContextDeleter {
    void operator()(MFM_CONTEXT* context) const;
};
using ContextPtr = std::unique_ptr<MFM_CONTEXT, ContextDeleter>;
ContextPtr new_context();

uint32_t mount(MFM_CONTEXT* context, const char* volume, uint16_t streams = 3);
uint32_t format_and_mount(MFM_CONTEXT* context, const char* volume);

// One file or directory of a snapshot.
struct Node {
    bool dir = false;
    std::string data;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>; // "/a", "/a/b", ...

// Every file and directory with its contents, read through the file manager.
uint32_t read_tree(MFM_CONTEXT* context, Tree* tree);
std::string describe(const Tree& tree);
// The first difference between two snapshots, or "".
std::string difference(const Tree& expected, const Tree& actual);

// Writes a whole file through a new stream (mode 0x52); returns the first failing status.
uint32_t put_file(MFM_CONTEXT* context, const std::string& path, const std::string& data);
// Reads a whole file; returns the status of the first failing call.
uint32_t get_file(MFM_CONTEXT* context, const std::string& path, std::string* data);
std::string pattern_bytes(size_t n, uint32_t seed);

// Mounted volume "kvf1" over a formatted NOR model.
class MfmTest : public ::testing::Test {
  public:
    void TearDown() override;
    // A flash of `blocks` blocks for "kvf1", formatted and mounted with `streams` streams.
    void make_volume(uint32_t block_size, uint32_t blocks, uint16_t streams = 3);
    // Unmounts and mounts again in a fresh context.
    void remount();
    MFM_CONTEXT* c() { return ctx.get(); }
    MFM_PHYS_BLK& blk(uint16_t b) { return ctx->MFM_PhysBlkTbl[b]; }
    MFM_NOR_PHYS_BLK& nor(uint16_t b) { return ctx->MFM_NOR_PhysBlkTbl[b]; }
    // The files a mount of the live image would show now, as after a power loss (mounted as "kvf2").
    Tree after_power_loss();
    Tree tree();
    // Every complete fragment header on the live flash, in scan order, with the block it lies in.
    struct Found {
        MFM_FRAG_HEADER header;
        uint16_t block;
        uint32_t data_address;
    };
    std::vector<Found> headers();
    DLT_ENTRY* entry_of(const std::string& path);
    uint64_t programs() { return vf->flash(1).calls(NorFlash::Op::Program); }
    uint64_t erases() { return vf->flash(1).calls(NorFlash::Op::Erase); }

    std::unique_ptr<VolumeFlash> vf;
    ContextPtr ctx;
    uint16_t streams_ = 3;
};

} // namespace tqtest
