// Shared set-up of the flash file system tests: a NOR model bound as the process's flash, a volume
// context with its named mutexes, a hand-built block table, header placement as the scan sees it, and
// a failing allocator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"
#include "support/nor_flash.h"

namespace tqtest {

// Fragment types of hand-built headers: file information, a data fragment, the first fragment of a write
// that still needs its commit; NONE is an unlinked fragment's link.
constexpr uint8_t INFO = FRAG_FILE_INFO | FRAG_NO_COMMIT;
constexpr uint8_t DATA = FRAG_DATA | FRAG_NO_COMMIT;
constexpr uint8_t FIRST = FRAG_DATA | FRAG_NEEDS_COMMIT;
constexpr uint32_t NONE = 0xFFFFFFFFu;

// Flash callbacks over a NorFlash passed as the device handle. Failures answer like the USB 3.0
// transport: 2 for a read, 3 for a program or erase.
int nor_read(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer);
int nor_write(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer);
int nor_erase(struct _DEVICE* device, uint32_t address, uint32_t size);
inline struct _DEVICE* nor_device(NorFlash* flash) {
    return reinterpret_cast<struct _DEVICE*>(flash);
}

// Fails the k-th allocation made through OS_Mem_Malloc_FuncPtr (1-based; 0 never) and counts them.
struct AllocFailer {
    static uint64_t count;
    static uint64_t fail_at;
    static void* malloc(uint32_t size);
    static void install(uint64_t k);
    static void remove();
};

// One header as the scan would find it: where it lies and what the block table learned of it.
struct Placed {
    MFM_FRAG_HEADER header;
    uint32_t data_address; // payload address, or the block's start for a header-only fragment
    uint16_t header_number;
};

// Members are public so that tables of cases (lambdas taking the fixture) can use them.
class FlashFsTest : public ::testing::Test {
  public:
    void TearDown() override;

    // A NOR image holding "kerrnel" (one block), "kvf1" (`blocks` blocks) and no "kvf2", bound through
    // kvfsSetConfig and kvfsSetFunctions; the flash port's driver is initialised.
    void bind(uint32_t block_size, uint32_t blocks);
    // bind(), the six named mutexes, and LOW_FlashInit of "kvf1".
    void open_volume(uint32_t block_size, uint32_t blocks);
    // The block table of a freshly formatted volume, built by hand: spare N - 1, last valid N - 1.
    void formatted_table();
    // Places a fragment in `block` after the fragments placed there so far, accounts its header as the
    // mount scan does and hands it to the link table. Returns where it went.
    Placed place(uint16_t block, uint32_t id, uint32_t edit, uint8_t type, uint32_t size, uint32_t file_offset);
    // Payload bytes that still fit into `block` behind one more header slot and the erased one.
    uint32_t room(uint16_t block) const;
    // Places without the link-table intake (for tests of the intake itself).
    Placed place_only(uint16_t block, uint32_t id, uint32_t edit, uint8_t type, uint32_t size, uint32_t file_offset);
    // INT_DLT_BuildLinks in mount mode for every entry in use, in DLT index order, under "mDLT".
    uint32_t build_all();
    DLT_ENTRY* entry_of(uint32_t id);
    MFM_PHYS_BLK& blk(uint16_t b) { return ctx->MFM_PhysBlkTbl[b]; }
    MFM_NOR_PHYS_BLK& nor(uint16_t b) { return ctx->MFM_NOR_PhysBlkTbl[b]; }
    uint32_t volume_base() const { return base_; }

    std::unique_ptr<NorFlash> flash;
    std::unique_ptr<MFM_CONTEXT> ctx;

  private:
    uint32_t base_ = 0;
    std::vector<uint32_t> next_data_;   // per block: lowest payload placed so far
    std::vector<uint16_t> next_header_; // per block: header slots used so far
    bool mutexes_ = false;
};

// The links of a list as (file offset, size, orig size, edit, offset inside the fragment, type).
struct LinkView {
    uint32_t file_offset, size, orig_size, edit, inside;
    uint8_t type;
    bool operator==(const LinkView&) const = default;
};
std::vector<LinkView> view(const DLT_LINK* head);
std::string describe(const std::vector<LinkView>& links);
// Every entry, link and list of the table as text, to compare a table before and after a call.
std::string snapshot(MFM_CONTEXT* context);

MFM_FRAG_HEADER make_header(uint32_t id, uint32_t edit, uint8_t type, uint32_t size, uint32_t file_offset);

} // namespace tqtest
