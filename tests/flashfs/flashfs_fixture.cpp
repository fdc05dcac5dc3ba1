// Shared set-up of the flash file system tests.
#include "flashfs_fixture.h"

#include <cstdio>
#include <cstring>

namespace tqtest {

// Builds a flash volume in memory and prints its tables for comparison. bind puts a NorFlash
// behind the three callbacks, which cast the device handle back to the model; open_volume then
// adds the context and formatted_table the block table. After that, place and place_only feed
// hand-made headers into the tables, with next_data_ and next_header_ tracking the gap left in a
// block, and build_all links what was placed.
int nor_read(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer) {
    return reinterpret_cast<NorFlash*>(device)->read(address, count, buffer) ? 0 : 2;
}

int nor_write(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer) {
    return reinterpret_cast<NorFlash*>(device)->program(address, count, buffer) ? 0 : 3;
}

int nor_erase(struct _DEVICE* device, uint32_t address, uint32_t size) {
    return reinterpret_cast<NorFlash*>(device)->erase(address, size) ? 0 : 3;
}

uint64_t AllocFailer::count = 0;
uint64_t AllocFailer::fail_at = 0;

// With fail_at 3, calls 1 and 2 allocate, call 3 returns null and call 4 allocates again. The
// count is raised before the comparison, so a fail_at of 0 matches nothing.
void* AllocFailer::malloc(uint32_t size) {
    if (++count == fail_at) return nullptr;
    return OS_Mem_Malloc(size);
}

// Restarting the count makes k relative to this call, so earlier allocations do not shift it.
void AllocFailer::install(uint64_t k) {
    count = 0;
    fail_at = k;
    OS_Mem_Malloc_FuncPtr = AllocFailer::malloc;
}

void AllocFailer::remove() {
    OS_Mem_Malloc_FuncPtr = OS_Mem_Malloc;
}

MFM_FRAG_HEADER make_header(uint32_t id, uint32_t edit, uint8_t type, uint32_t size, uint32_t file_offset) {
    MFM_FRAG_HEADER h{};
    h.id = id;
    h.edit_num = edit;
    h.type = type;
    h.size = size;
    h.file_offset = file_offset;
    return h;
}

// The tables are cleared while their mutexes and the flash binding still exist. Violations are
// checked last, so those caused by the teardown itself count too.
void FlashFsTest::TearDown() {
    AllocFailer::remove();
    if (ctx) {
        INT_DLT_Clear(ctx.get());
        INT_PBT_Clear(ctx.get());
        // Set only after all six creations succeeded, so a set-up that stopped halfway skips this
        // loop.
        if (mutexes_) {
            for (HANDLE* m : {&ctx->pbt_mutex, &ctx->dlt_mutex, &ctx->ost_mutex, &ctx->flt_mutex,
                              &ctx->frag_write_mutex, &ctx->reclaim_mutex})
                OS_Mutex_Destroy(m);
        }
    }
    FLASH_DriverShutdown();
    kvfsNULLFunctions();
    if (flash) {
        std::string list;
        for (const auto& v : flash->violations())
            list += "\n  " + v;
        EXPECT_TRUE(flash->violations().empty()) << "flash model violations:" << list;
    }
}

// One block lies below the volume: bind(0x1000, 16) makes a flash of 0x11000 bytes with "kvf1" at
// 0x1000 to 0x10FFF.
void FlashFsTest::bind(uint32_t block_size, uint32_t blocks) {
    base_ = block_size;
    flash = std::make_unique<NorFlash>(base_ + blocks * block_size, block_size);
    kvfsSetFunctions(nor_read, nor_write, nor_erase, block_size);
    FLASH_DriverInit(OEM_SubArrayInfo, OEM_SubArrayCount);
    kvfsSetConfig(nor_device(flash.get()), 0, 0, base_, 0, base_, blocks * block_size, 0, 0, 0);
}

void FlashFsTest::open_volume(uint32_t block_size, uint32_t blocks) {
    bind(block_size, blocks);
    ctx.reset(new MFM_CONTEXT{});
    ASSERT_EQ(OS_Mutex_Create(&ctx->pbt_mutex, 0, "mPBT"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&ctx->dlt_mutex, 0, "mDLT"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&ctx->ost_mutex, 0, "mOST"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&ctx->flt_mutex, 0, "mFLT"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&ctx->frag_write_mutex, 0, "mFraWrt"), 1u);
    ASSERT_EQ(OS_Mutex_Create(&ctx->reclaim_mutex, 0, "mRclPrg"), 1u);
    mutexes_ = true;
    ASSERT_EQ(LOW_FlashInit(ctx.get(), "kvf1"), 0u);
    // The trackers take their size from the block count, so they come after LOW_FlashInit. Their
    // addresses count from the volume's start, without base_, and begin at the end of a block
    // because payloads are stacked downwards.
    next_data_.assign(ctx->MFM_BlockCount, 0);
    next_header_.assign(ctx->MFM_BlockCount, 0);
    for (uint32_t b = 0; b < ctx->MFM_BlockCount; ++b)
        next_data_[b] = (b + 1) * ctx->MFM_BlockSize;
}

void FlashFsTest::formatted_table() {
    ASSERT_EQ(INT_PBT_Init(ctx.get()), 0u);
    ASSERT_EQ(INT_DLT_Init(ctx.get()), 0u);
    ASSERT_EQ(INT_PBT_SetLastValidBlock(ctx.get()), 0u);
    ctx->MFM_SpareBlock = static_cast<uint16_t>(ctx->MFM_BlockCount - 1);
    ctx->MFM_IsInitializing = 1;
    INT_PBT_CalcAllBlocks(ctx.get());
    ctx->MFM_IsInitializing = 0;
}

// Header numbers count up from 0 while payloads move down from the block's end. If mfm_align turns
// 100 into 112, the first such fragment in block 2 of 0x1000-byte blocks lands at 0x3000 - 0x70 =
// 0x2F90. Nothing here checks that the fragment fits; callers can ask room first.
Placed FlashFsTest::place_only(uint16_t block, uint32_t id, uint32_t edit, uint8_t type, uint32_t size,
                               uint32_t file_offset) {
    Placed p{};
    p.header = make_header(id, edit, type, size, file_offset);
    p.header_number = next_header_[block]++;
    if (size != 0) {
        next_data_[block] -= mfm_align(ctx.get(), size);
        p.data_address = next_data_[block];
    } else {
        p.data_address = block * ctx->MFM_BlockSize;
    }
    INT_PBT_AddHeader(ctx.get(), size, block, 1, 0);
    return p;
}

// With 0x1000-byte blocks, three headers in block 1 put slots_end at 0x1000 + 16 + 16 * 5 =
// 0x1060. If the lowest payload is at 0x1800, 1952 bytes remain, which an alignment of 64 cuts to
// 1920. The comparison keeps the unsigned subtraction from wrapping once the block is full.
uint32_t FlashFsTest::room(uint16_t block) const {
    const uint32_t slots_end = block * ctx->MFM_BlockSize + 16 + 16 * (next_header_[block] + 2u);
    const uint32_t room = next_data_[block] > slots_end ? next_data_[block] - slots_end : 0;
    return room / ctx->MFM_Alignment * ctx->MFM_Alignment;
}

Placed FlashFsTest::place(uint16_t block, uint32_t id, uint32_t edit, uint8_t type, uint32_t size,
                          uint32_t file_offset) {
    Placed p = place_only(block, id, edit, type, size, file_offset);
    EXPECT_EQ(INT_DLT_AddLink(ctx.get(), &p.header, p.data_address, p.header_number), 0u);
    return p;
}

// Unused slots are skipped rather than ending the walk, which stops when the index lookup fails.
// FFS_StatusNotFound from an entry is tolerated; another error returns at once and leaves the
// later entries unbuilt.
uint32_t FlashFsTest::build_all() {
    FfsLock lock(&ctx->dlt_mutex);
    for (uint16_t index = 0;; ++index) {
        DLT_ENTRY* e;
        if (INT_DLT_FindDLTId(ctx.get(), index, &e) != 0) break;
        if (!dlt_in_use(e)) continue;
        const uint32_t status = INT_DLT_BuildLinks(ctx.get(), e, DLT_NO_RECLAIM, 1);
        if (status != 0 && status != FFS_StatusNotFound) return status;
    }
    return 0;
}

DLT_ENTRY* FlashFsTest::entry_of(uint32_t id) {
    uint16_t index;
    DLT_ENTRY* e;
    INT_DLT_FindMatchingDLTId(ctx.get(), id, &index, &e);
    return e;
}

// A reserved head is a marker and must not be followed, so it gives an empty list just as null
// does. The fifth value is how far the link starts inside its fragment: data at 0x2F40 of a
// fragment at 0x2F00 gives 64.
std::vector<LinkView> view(const DLT_LINK* head) {
    std::vector<LinkView> out;
    if (dlt_is_reserved(head)) return out;
    for (const DLT_LINK* l = head; l; l = l->next_link_ptr)
        out.push_back(LinkView{l->file_offset, l->size, l->orig_size, l->edit_num,
                               l->data_address_ptr - l->orig_data_addr_ptr, l->link_type});
    return out;
}

std::string describe(const std::vector<LinkView>& links) {
    std::string s;
    char item[96];
    for (const auto& l : links) {
        snprintf(item, sizeof item, "[off %u size %u orig %u e%u in %u t%02x] ", l.file_offset, l.size, l.orig_size,
                 l.edit, l.inside, l.type);
        s += item;
    }
    return s;
}

std::string snapshot(MFM_CONTEXT* context) {
    std::string s;
    char line[160];
    uint16_t index = 0;
    for (DLT_CHUNK* chunk = &context->dlt_first_chunk; chunk; chunk = chunk->next) {
        for (const DLT_ENTRY& e : chunk->entries) {
            // Entries not in use still appear when an id or a total size is left in them, so a
            // comparison notices such remains.
            if (dlt_in_use(&e) || e.id || e.total_size) {
                snprintf(line, sizeof line, "#%u id %u total %u next %u ibc %u fic %u reserved %d\n", index, e.id,
                         e.total_size, e.next_edit_num, e.invalid_byte_count, e.file_info_cnt,
                         dlt_is_reserved(e.head_link) ? 1 : 0);
                s += line + describe(view(e.head_link)) + "| " + describe(view(e.trunc_link)) + "\n";
            }
            // Counted for omitted entries too, so the printed number is the entry's position
            // across all chunks.
            ++index;
        }
        s += "chunk\n";
    }
    for (const COMMIT_LINK* c = context->commit_list; c; c = c->next) {
        snprintf(line, sizeof line, "commit %u/%u %u %u %u\n", c->id, c->edit_num, c->hdr_blk_num, c->data_blk_num,
                 c->valid);
        s += line;
    }
    for (const PLR_WIP_LINK* w = context->wip_list; w; w = w->next) {
        snprintf(line, sizeof line, "wip %u/%u %u %u %u\n", w->id, w->edit_num, w->orig_size, w->blk_num,
                 w->valid_count);
        s += line;
    }
    if (context->MFM_PhysBlkTbl) {
        for (uint32_t b = 0; b < context->MFM_BlockCount; ++b) {
            const MFM_PHYS_BLK& p = context->MFM_PhysBlkTbl[b];
            const MFM_NOR_PHYS_BLK& n = context->MFM_NOR_PhysBlkTbl[b];
            snprintf(line, sizeof line,
                     "blk %u free %u dirty %u used %u repl %u res %u hc %u dds %u fhc %u dhc %u rhc %u\n", b,
                     p.free_space, p.dirty_space, p.used_space, p.replaced_data_space, p.reserved_space, p.header_count,
                     n.dirty_data_space, n.free_hdr_count, n.dirty_hdr_count, n.reserved_hdr_count);
            s += line;
        }
    }
    return s;
}

} // namespace tqtest
