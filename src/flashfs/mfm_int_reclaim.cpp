// Block reclaim: choosing the block, the order of its flash writes, the copy pass with its deferred
// bookkeeping, the switch-over of the tables, and bringing a dirty spare back to a clean state.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

void (*mfm_reclaim_piece_hook)(MFM_CONTEXT* context, uint32_t piece) = nullptr;

namespace {

uint32_t write_image(MFM_CONTEXT* context, const uint8_t image[MFM_HEADER_BYTES], uint16_t block) {
    return FLASH_Write(context->flash_device_index, image, block * context->MFM_BlockSize, MFM_HEADER_BYTES);
}

void recompute(MFM_CONTEXT* context, uint16_t block) {
    INT_PBT_SetFreeSpace(context, block, 1);
    INT_PBT_NOR_SetDirtySpace(context, block);
}

DLT_ENTRY* entry_of(MFM_CONTEXT* context, uint32_t id) {
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, id, &index, &entry);
    return entry;
}

// 0 when the spare reads as freshly prepared (its signature, then nothing but 0xFF); FFS_StatusDamaged
// when any bit is clear; a read failure as it came.
uint32_t recl_check_spare_erased(MFM_CONTEXT* context) {
    const uint32_t b = context->MFM_BlockSize;
    const uint32_t a = context->MFM_Alignment;
    const uint32_t start = context->MFM_SpareBlock * b;
    uint8_t* buffer = context->Recl_Copy_Buf; // free: the caller holds "mRclPrg" and no copy runs
    for (uint32_t offset = 0; offset < b; offset += a) {
        const uint32_t n = b - offset < a ? b - offset : a;
        const uint32_t status = FLASH_Read(context->flash_device_index, buffer, start + offset, n);
        if (status != 0) return status;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t expected = offset + i < 2 ? 0xB4 : 0xFF;
            if (buffer[i] != expected) return FFS_StatusDamaged;
        }
    }
    return 0;
}

// Verifies that the spare reads erased, preparing it once more if it does not. A spare that keeps
// its 0 bits makes the volume full for this mount rather than let a copy into it damage the volume.
uint32_t recl_ensure_spare_erased(MFM_CONTEXT* context) {
    if (context->spare_unusable) return FFS_StatusMediaFull;
    uint32_t status = recl_check_spare_erased(context);
    if (status != FFS_StatusDamaged) return status;
    context->spare_needs_prepare |= RECL_PREPARE_SPARE;
    if (recl_prepare(context) != 0) return FFS_StatusMediaFull;
    status = recl_check_spare_erased(context);
    if (status != FFS_StatusDamaged) return status;
    context->spare_unusable = 1;
    TQ_LOG(5, "flash volume: spare block %u keeps 0 bits after an erase; no reclaim until the next mount\n",
           static_cast<unsigned>(context->MFM_SpareBlock));
    return FFS_StatusMediaFull;
}

// Outcome of one attempt at reclaiming a block.
enum class Attempt { Done, Failed, CutShort };

// The copy pass: every complete header of the reclaim block goes to its handler. Holds "mFraWrt"
// on return, as the steps after it need.
uint32_t copy_pass(MFM_CONTEXT* context, FfsLock& fra, Attempt* outcome) {
    const uint16_t block = context->Reclaim_Block;
    memset(context->Recl_Hdr_Bitmap, 0, context->Recl_Bitmap_Size);
    HDR_DATA_ADDR cursor{};
    cursor.first_read = 1;
    cursor.include_spare = 1;
    uint16_t scan_block = block;
    MFM_FRAG_HEADER h{};
    uint32_t status = INT_ReadHdr(context, &h, &scan_block, &cursor);
    context->Recl_Blk_Hdr_Num = 0;
    while ((status == 0 || status == FFS_StatusIncompleteHeader) && scan_block == block) {
        // Writers may go on between two fragments.
        fra.release();
        if (status == 0) {
            context->Recl_Blk_Data_Addr = cursor.curr_data_addr;
            uint32_t handled;
            switch (frag_kind(h.type)) {
            case FRAG_DATA:
            case FRAG_FILE_INFO:
                handled = reclaim_data_frag(context, &h);
                break;
            case FRAG_DELETE:
            case FRAG_TRUNCATE:
            case FRAG_RESET:
                handled = reclaim_delete_or_truncate_frag(context, &h);
                break;
            default:
                handled = reclaim_commit_frag(context, &h);
                break;
            }
            if (handled != 0) {
                *outcome = handled == FFS_StatusReclaimAgain ? Attempt::CutShort : Attempt::Failed;
                fra.acquire();
                return handled;
            }
        }
        context->Recl_Blk_Hdr_Num++;
        fra.acquire();
        status = INT_ReadHdr(context, &h, &scan_block, &cursor);
    }
    if (status != 0 && status != FFS_StatusIncompleteHeader && status != FFS_StatusEndOfScan) {
        *outcome = Attempt::Failed;
        return status;
    }
    return 0;
}

// Whether the block has anything to give back; if so its shrunk flag is taken into `old_shrunk` and
// cleared, and the reclaim state names the block and the spare.
bool worth_reclaiming(MFM_CONTEXT* context, uint16_t block, uint8_t* old_shrunk) {
    FfsLock pbt(&context->pbt_mutex);
    context->Reclaim_Block = block;
    context->Spare_Block = context->MFM_SpareBlock;
    if (block == context->MFM_SpareBlock || block > context->MFM_LastValidBlock || !pbt_block_valid(context, block) ||
        context->MFM_PhysBlkTbl[block].bad_block)
        return false;
    MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
    if (static_cast<uint64_t>(e.dirty_space) + e.replaced_data_space + e.shrunk +
            context->MFM_NOR_PhysBlkTbl[block].dirty_hdr_count ==
        0)
        return false;
    *old_shrunk = e.shrunk;
    e.shrunk = 0;
    return true;
}

// Copy begun, then the source block's number, into the spare's header image.
uint32_t mark_copy_begun(MFM_CONTEXT* context, uint8_t image[MFM_HEADER_BYTES], uint16_t block, uint16_t spare) {
    memset(image, 0xFF, MFM_HEADER_BYTES);
    image[0] = image[1] = 0xB4;
    image[5] = 0x00;
    context->spare_needs_prepare |= RECL_PREPARE_SPARE;
    uint32_t status = write_image(context, image, spare);
    if (status == 0) {
        image[2] = static_cast<uint8_t>(block);
        image[3] = static_cast<uint8_t>(block >> 8);
        status = write_image(context, image, spare);
    }
    return status;
}

// The spare's table entry takes over the block's reservations and counts what the copy wrote. The
// caller holds "mDLT".
void account_copy(MFM_CONTEXT* context, uint16_t block, uint16_t spare) {
    const uint32_t b = context->MFM_BlockSize;
    FfsLock pbt(&context->pbt_mutex);
    MFM_PHYS_BLK& s = context->MFM_PhysBlkTbl[spare];
    MFM_NOR_PHYS_BLK& sn = context->MFM_NOR_PhysBlkTbl[spare];
    memset(&s, 0, sizeof s);
    memset(&sn, 0, sizeof sn);
    s.reserved_space = context->MFM_PhysBlkTbl[block].reserved_space;
    s.header_count = context->Spare_Blk_Hdr_Num;
    sn.reserved_hdr_count = context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count;
    const uint32_t rest = context->Spare_Blk_Data_Addr % b;
    s.used_space = b - (rest == 0 ? b : rest);
    recompute(context, spare);
}

// The tables stop naming the old block: it becomes the spare and the copy takes its reservations.
// The caller holds "mDLT".
void switch_over(MFM_CONTEXT* context, uint16_t block, uint16_t spare) {
    FfsLock pbt(&context->pbt_mutex);
    memset(&context->MFM_PhysBlkTbl[block], 0, sizeof(MFM_PHYS_BLK));
    memset(&context->MFM_NOR_PhysBlkTbl[block], 0, sizeof(MFM_NOR_PHYS_BLK));
    context->MFM_SpareBlock = block;
    if (context->MFM_ResrvdFileInfoBlock == block) context->MFM_ResrvdFileInfoBlock = spare;
    if (context->MFM_ResrvdCommitBlock == block) context->MFM_ResrvdCommitBlock = spare;
    if (context->MFM_ResrvdFileInfoBlock == MFM_NO_BLOCK || context->MFM_ResrvdCommitBlock == MFM_NO_BLOCK)
        INT_PBT_SetResrvdFileInfoCommitBlock(context);
}

// Brings the flash in line with tables that already treat the old block as the spare and the copy as
// in service: the old block is zeroed, erased and signed, then the copy's in-service byte is cleared.
uint32_t retire_old_block(MFM_CONTEXT* context, uint8_t image[MFM_HEADER_BYTES], uint16_t block, uint16_t spare) {
    const uint32_t b = context->MFM_BlockSize;
    context->spare_needs_prepare = RECL_PREPARE_SPARE | RECL_PREPARE_IN_SERVICE;
    static const uint8_t zeros[MFM_HEADER_BYTES] = {};
    static const uint8_t signature[2] = {0xB4, 0xB4};
    uint32_t status = FLASH_Write(context->flash_device_index, zeros, block * b, sizeof zeros);
    if (status == 0) status = FLASH_Erase(context->flash_device_index, block * b);
    if (status == 0) status = FLASH_Write(context->flash_device_index, signature, block * b, sizeof signature);
    if (status != 0) return status;
    context->spare_needs_prepare = RECL_PREPARE_IN_SERVICE;
    image[4] = 0x00;
    status = write_image(context, image, spare);
    if (status != 0) return status;
    context->spare_needs_prepare = 0;
    return 0;
}

uint32_t reclaim_once(MFM_CONTEXT* context, uint16_t block, Attempt* outcome) {
    *outcome = Attempt::Failed;
    FfsLock rcl(&context->reclaim_mutex);
    if (mfm_is_damaged(context)) return FFS_StatusDamaged;
    if (context->spare_needs_prepare) {
        // Never program into a spare that is not freshly prepared.
        if (recl_prepare(context) != 0) return FFS_StatusMediaFull;
    }
    uint8_t old_shrunk = 0;
    if (!worth_reclaiming(context, block, &old_shrunk)) {
        *outcome = Attempt::Done;
        return 0;
    }
    const uint16_t spare = context->Spare_Block;
    auto restore_shrunk = [&]() {
        FfsLock pbt(&context->pbt_mutex);
        context->MFM_PhysBlkTbl[block].shrunk |= old_shrunk;
    };

    // A spare that reads clean at mount may still hold 0 bits (retention, disturb, an erase that
    // reported success): programmed over, they would corrupt the copied headers.
    uint32_t status = recl_ensure_spare_erased(context);
    uint8_t image[MFM_HEADER_BYTES];
    if (status == 0) status = mark_copy_begun(context, image, block, spare);
    if (status != 0) {
        restore_shrunk();
        return status;
    }
    context->Spare_Blk_Data_Addr = (spare + 1) * context->MFM_BlockSize;
    context->Spare_Blk_Hdr_Num = 0;
    context->dlt_id_array_count = 0;
    recl_discard_deferred(context);

    FfsLock fra(&context->frag_write_mutex);
    status = copy_pass(context, fra, outcome);
    if (status != 0) {
        // The old block keeps everything; the deferred bookkeeping is dropped with the copy.
        dlt_id_array_clear(context);
        recl_discard_deferred(context);
        restore_shrunk();
        return status;
    }

    // Copy done.
    image[6] = 0x00;
    status = write_image(context, image, spare);
    if (status != 0) {
        dlt_id_array_clear(context);
        recl_discard_deferred(context);
        restore_shrunk();
        // The copy-done byte may have reached the flash, and a mount would then finish this reclaim
        // and drop whatever goes into the old block from now on: bring the spare back at once.
        if (recl_prepare(context) != 0) mfm_mark_damaged(context, "a spare that cannot be prepared again");
        return status;
    }

    FfsLock dlt(&context->dlt_mutex);
    recl_apply_deferred(context);
    account_copy(context, block, spare);
    INT_DLT_UpdateCommitList(context, block);
    INT_DLT_PlrWipList_UpdateBlk(context, block, spare);
    status = recl_relink_pass(context);
    if (status != 0) {
        // The copy is complete on flash and the next mount finishes this reclaim; memory is half
        // moved and must not be written from.
        dlt_id_array_clear(context);
        mfm_mark_damaged(context, "a reclaim that could not move its links");
        return status;
    }
    dlt_id_array_reset(context);
    switch_over(context, block, spare);
    dlt.release();
    fra.release();
    *outcome = Attempt::Done;
    return retire_old_block(context, image, block, spare);
}

} // namespace

uint32_t INT_RECL_Init(MFM_CONTEXT* context) {
    assert(context != nullptr);
    INT_RECL_Clear(context);
    const uint32_t b = context->MFM_BlockSize;
    const uint32_t a = context->MFM_Alignment;
    context->Recl_Bitmap_Size = static_cast<uint16_t>(((b / context->MFM_SizeOfFragHeader) / 32 + 1) * 4);
    context->Recl_Hdr_Bitmap = static_cast<uint32_t*>(ffs_alloc_zeroed(context->Recl_Bitmap_Size));
    context->Recl_Copy_Buf = static_cast<uint8_t*>(ffs_alloc_zeroed(a));
    context->dlt_id_array = static_cast<DLT_ID_ARRAY_ENTRY*>(ffs_alloc_zeroed(b / a * sizeof(DLT_ID_ARRAY_ENTRY)));
    context->dlt_id_array_count = 0;
    context->spare_needs_prepare = 0;
    context->spare_unusable = 0;
    if (!context->Recl_Hdr_Bitmap || !context->Recl_Copy_Buf || !context->dlt_id_array) {
        INT_RECL_Clear(context);
        return FFS_StatusNoMemory;
    }
    return 0;
}

void INT_RECL_Clear(MFM_CONTEXT* context) {
    if (context->dlt_id_array) dlt_id_array_clear(context);
    recl_discard_deferred(context);
    ffs_free(context->Recl_Hdr_Bitmap);
    ffs_free(context->Recl_Copy_Buf);
    ffs_free(context->dlt_id_array);
    context->Recl_Hdr_Bitmap = nullptr;
    context->Recl_Copy_Buf = nullptr;
    context->dlt_id_array = nullptr;
    context->dlt_id_array_count = 0;
}

uint32_t INT_RECL_SelectBlock(MFM_CONTEXT* context, uint16_t* block, uint8_t mode) {
    if (!context) return FFS_StatusBadArgument;
    FfsLock pbt(&context->pbt_mutex);
    uint64_t best_dirty = 0, best_total = 0;
    uint32_t dirty_block = MFM_NO_BLOCK, total_block = MFM_NO_BLOCK, shrunk_block = MFM_NO_BLOCK;
    const uint32_t last = context->MFM_LastValidBlock;
    for (uint32_t b = 0; b <= last && b < context->MFM_BlockCount; ++b) {
        if (b == context->MFM_SpareBlock) continue;
        const MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[b];
        if (e.bad_block) continue;
        uint64_t dirty = e.dirty_space;
        if (mode == 2) dirty += context->MFM_NOR_PhysBlkTbl[b].dirty_hdr_count;
        const uint64_t total = dirty + e.replaced_data_space;
        // Strictly greater wins: the lowest block number wins a tie.
        if (dirty > best_dirty) {
            best_dirty = dirty;
            dirty_block = b;
        }
        if (total > best_total) {
            best_total = total;
            total_block = b;
        }
        if (e.shrunk) shrunk_block = b;
    }
    if (best_dirty == 0 && best_total == 0 && shrunk_block == MFM_NO_BLOCK) return FFS_StatusReclaimFull;
    if ((mode == 0 || mode == 2) && best_dirty > 0)
        *block = static_cast<uint16_t>(dirty_block);
    else if (best_total == 0)
        *block = static_cast<uint16_t>(shrunk_block);
    else
        *block = static_cast<uint16_t>(total_block);
    return 0;
}

uint32_t INT_RECL_ReclaimBlock(MFM_CONTEXT* context, uint16_t block, uint8_t mode) {
    (void)mode; // NOR flash knows mode 0 only
    if (!context) return FFS_StatusBadArgument;
    if (mfm_is_damaged(context)) return FFS_StatusDamaged;
    for (uint32_t attempt = 0;; ++attempt) {
        Attempt outcome;
        const uint32_t status = reclaim_once(context, block, &outcome);
        if (outcome != Attempt::CutShort) return status;
        // A merged copy was cut short by a change of the file's links: the old block keeps
        // everything and the reclaim starts again on a freshly prepared spare.
        if (attempt + 1 >= RECL_MAX_RESTARTS) return FFS_StatusMediaFull;
    }
}

uint32_t recl_prepare(MFM_CONTEXT* context) {
    FfsLock rcl(&context->reclaim_mutex);
    const uint32_t b = context->MFM_BlockSize;
    const uint32_t device = context->flash_device_index;
    if (context->spare_needs_prepare & RECL_PREPARE_SPARE) {
        const uint16_t spare = context->MFM_SpareBlock;
        // The header first, so that an erase cut short is never taken for a valid block.
        static const uint8_t zeros[MFM_HEADER_BYTES] = {};
        static const uint8_t signature[2] = {0xB4, 0xB4};
        (void)FLASH_Write(device, zeros, spare * b, sizeof zeros);
        uint32_t status = FLASH_Erase(device, spare * b);
        if (status == 0) status = FLASH_Write(device, signature, spare * b, sizeof signature);
        if (status != 0) return status;
        context->spare_needs_prepare &= static_cast<uint8_t>(~RECL_PREPARE_SPARE);
    }
    if (context->spare_needs_prepare & RECL_PREPARE_IN_SERVICE) {
        static const uint8_t in_service = 0x00;
        const uint32_t status = FLASH_Write(device, &in_service, context->Spare_Block * b + 4, 1);
        if (status != 0) return status;
        context->spare_needs_prepare &= static_cast<uint8_t>(~RECL_PREPARE_IN_SERVICE);
    }
    return 0;
}

// ---- Deferred bookkeeping ------------------------------------------------------------------------------

uint32_t recl_defer(MFM_CONTEXT* context, uint8_t kind, uint32_t id, uint32_t edit_num, uint32_t address,
                    int64_t amount, uint8_t type) {
    auto* d = ffs_new<RECL_DEFERRED>();
    if (!d) return FFS_StatusNoMemory;
    d->kind = kind;
    d->id = id;
    d->edit_num = edit_num;
    d->address = address;
    d->amount = amount;
    d->type = type;
    if (!context->recl_deferred_end) context->recl_deferred_end = &context->recl_deferred;
    *context->recl_deferred_end = d;
    context->recl_deferred_end = &d->next;
    return 0;
}

void recl_discard_deferred(MFM_CONTEXT* context) {
    RECL_DEFERRED* d = context->recl_deferred;
    while (d) {
        RECL_DEFERRED* next = d->next;
        ffs_free(d);
        d = next;
    }
    context->recl_deferred = nullptr;
    context->recl_deferred_end = &context->recl_deferred;
}

void ibc_decrement(MFM_CONTEXT* context, DLT_ENTRY* entry, uint32_t size) {
    if (entry->invalid_byte_count < size) {
        mfm_mark_damaged(context, "invalid byte count below zero");
        entry->invalid_byte_count = 0;
    } else {
        entry->invalid_byte_count -= size;
    }
    INT_DLT_ValidateTruncateLink(context, entry);
}

void recl_apply_deferred(MFM_CONTEXT* context) {
    for (RECL_DEFERRED* d = context->recl_deferred; d; d = d->next) {
        DLT_ENTRY* entry = entry_of(context, d->id);
        switch (d->kind) {
        case RECL_DEFER_IBC:
            if (!entry) break;
            if (d->amount >= 0)
                entry->invalid_byte_count += static_cast<uint32_t>(d->amount);
            else
                ibc_decrement(context, entry, static_cast<uint32_t>(-d->amount));
            break;
        case RECL_DEFER_DROP_FLOATING: {
            bool listed = false;
            for (const COMMIT_LINK* c = context->commit_list; c && !listed; c = c->next)
                listed = c->id == d->id && c->edit_num == d->edit_num;
            if (listed) {
                FfsLock pbt(&context->pbt_mutex);
                INT_DLT_RemoveCommitLink(context, d->id, d->edit_num);
            }
            if (!entry) break;
            for (DLT_LINK* l = dlt_first(entry); l; l = l->next_link_ptr) {
                if (l->orig_data_addr_ptr == d->address)
                    l->link_type = static_cast<uint8_t>(l->link_type & ~FRAG_FLOATING);
            }
            break;
        }
        case RECL_DEFER_WIP:
            (void)INT_DLT_PlrWipList_ReclFrag(context, d->id, d->edit_num, d->type, context->Reclaim_Block);
            break;
        case RECL_DEFER_INFO_GONE: {
            if (!entry) break;
            if (entry->file_info_cnt > 0) entry->file_info_cnt--;
            if (entry->file_info_cnt != 0) break;
            DLT_LINK* head = dlt_first(entry);
            if (!head || frag_kind(head->link_type) != FRAG_DELETE || head->next_link_ptr || entry->trunc_link) {
                if (head && frag_kind(head->link_type) != FRAG_DELETE)
                    mfm_mark_damaged(context, "a file that lost its last information record");
                break;
            }
            // The deleted file is gone from the flash: its delete need not outlive it.
            if (link_block(context, head) != context->Reclaim_Block) {
                FfsLock pbt(&context->pbt_mutex);
                INT_PBT_UpdateDirtySpace(context, head->orig_size, link_block(context, head));
            }
            ffs_free(head);
            memset(entry, 0, sizeof *entry);
            break;
        }
        case RECL_DEFER_PARAM_TRUNCATE:
            if (!entry) break;
            if (entry->file_info_cnt > 0) entry->file_info_cnt--;
            if (entry->file_info_cnt == 0) INT_DLT_ValidateTruncateLink(context, entry);
            break;
        default:
            break;
        }
    }
    recl_discard_deferred(context);
}
