// Fragment allocation: writes split into fragments, block search with commit reservation, header-only
// fragments, the reclaim when no block has room, and undoing an edit that cannot be committed.
#include <cassert>

#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

uint32_t damaged(MFM_CONTEXT* context, const char* reason) {
    mfm_mark_damaged(context, reason);
    return FFS_StatusDamaged;
}

void recompute(MFM_CONTEXT* context, uint16_t block) {
    INT_PBT_SetFreeSpace(context, block, 1);
    INT_PBT_NOR_SetDirtySpace(context, block);
}

// Gives one reserved header slot of the block back. The caller holds "mPBT".
void unreserve_slot(MFM_CONTEXT* context, uint16_t block) {
    if (!pbt_block_valid(context, block)) return;
    uint16_t& reserved = context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count;
    if (reserved == 0) {
        mfm_mark_damaged(context, "a commit reservation released twice");
        return;
    }
    --reserved;
    recompute(context, block);
}

// A reclaim bounded per fragment: one that frees nothing usable must not run again and again.
uint32_t reclaim_budget(const MFM_CONTEXT* context) {
    return context->MFM_BlockCount;
}

// Reclaims a block that a failed write sealed before a commit reserved in it is written. The caller
// holds "mFraWrt" and not "mPBT".
uint32_t reclaim_sealed_block(MFM_CONTEXT* context, uint16_t block) {
    OS_MutexRelease_FuncPtr(&context->frag_write_mutex);
    const uint32_t status = INT_RECL_ReclaimBlock(context, block, 0);
    OS_MutexPend_FuncPtr(&context->frag_write_mutex, OS_WAIT_FOREVER);
    return status;
}

bool block_sealed(MFM_CONTEXT* context, uint16_t block) {
    FfsLock pbt(&context->pbt_mutex);
    return pbt_block_valid(context, block) && context->MFM_PhysBlkTbl[block].sealed;
}

// The block that holds (or is reserved for) the commit of the edit that `link` begins.
uint32_t commit_block(MFM_CONTEXT* context, const DLT_LINK* link, uint32_t id, uint16_t* block) {
    FfsLock dlt(&context->dlt_mutex);
    if (!(link->link_type & FRAG_FLOATING)) {
        *block = link_block(context, link);
        return 0;
    }
    for (const COMMIT_LINK* c = context->commit_list; c; c = c->next) {
        if (c->id == id && c->edit_num == link->edit_num) {
            *block = c->hdr_blk_num;
            return 0;
        }
    }
    return damaged(context, "a floating edit without its commit link");
}

} // namespace

void (*mfm_alloc_reclaim_hook)(MFM_CONTEXT* context) = nullptr;

void pbt_seal_block(MFM_CONTEXT* context, uint16_t block) {
    FfsLock pbt(&context->pbt_mutex);
    if (!pbt_block_valid(context, block)) return;
    context->MFM_PhysBlkTbl[block].sealed = 1;
    recompute(context, block);
    // The standing reservations leave a sealed block: nothing may be written there any more.
    bool moved = false;
    if (context->MFM_ResrvdFileInfoBlock == block) {
        MFM_PHYS_BLK& e = context->MFM_PhysBlkTbl[block];
        const uint32_t fi = mfm_align(context, MFM_FILE_INFO_BYTES);
        e.reserved_space = e.reserved_space >= fi ? e.reserved_space - fi : 0;
        unreserve_slot(context, block);
        context->MFM_ResrvdFileInfoBlock = MFM_NO_BLOCK;
        moved = true;
    }
    if (context->MFM_ResrvdCommitBlock == block) {
        unreserve_slot(context, block);
        context->MFM_ResrvdCommitBlock = MFM_NO_BLOCK;
        moved = true;
    }
    if (moved) INT_PBT_SetResrvdFileInfoCommitBlock(context);
}

void alloc_release_commit_reservation(MFM_CONTEXT* context, uint32_t id, const DLT_LINK* first_link) {
    if (!(first_link->link_type & FRAG_FLOATING)) {
        FfsLock pbt(&context->pbt_mutex);
        unreserve_slot(context, link_block(context, first_link));
        return;
    }
    for (COMMIT_LINK** slot = &context->commit_list; *slot; slot = &(*slot)->next) {
        COMMIT_LINK* c = *slot;
        if (c->id != id || c->edit_num != first_link->edit_num) continue;
        {
            FfsLock pbt(&context->pbt_mutex);
            if (!c->valid) unreserve_slot(context, c->hdr_blk_num);
        }
        *slot = c->next;
        ffs_free(c);
        return;
    }
}

void alloc_undo_edit(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* first_link, bool commit_reserved,
                     uint16_t extra_block) {
    FfsLock dlt(&context->dlt_mutex);
    const uint32_t edit = first_link->edit_num; // the link may go before the rest of its edit
    if (commit_reserved) {
        alloc_release_commit_reservation(context, entry->id, first_link);
        // The edit's first fragment needs a commit that will never come, so the next mount drops the
        // edit, but only while that fragment is on flash: with further fragments in other blocks it
        // stays, under a work-in-progress record, exactly as the mount would keep it.
        const uint16_t first_block = link_block(context, first_link);
        uint32_t elsewhere = extra_block != MFM_NO_BLOCK && extra_block != first_block ? 1 : 0;
        for (const DLT_LINK* l = dlt_first(entry); l; l = l->next_link_ptr) {
            if (l != first_link && l->edit_num == first_link->edit_num && link_block(context, l) != first_block)
                ++elsewhere;
        }
        if (elsewhere != 0) {
            const uint16_t count = static_cast<uint16_t>(elsewhere > 0xFFFF ? 0xFFFF : elsewhere);
            if (plr_wip_list_add_link(context, first_link, entry->id, count) != 0) {
                mfm_mark_damaged(context, "a dead edit that cannot be recorded");
            } else {
                for (DLT_LINK** slot = &entry->head_link; *slot && !dlt_is_reserved(*slot);
                     slot = &(*slot)->next_link_ptr) {
                    if (*slot == first_link) {
                        *slot = first_link->next_link_ptr;
                        ffs_free(first_link);
                        break;
                    }
                }
            }
        }
    }
    INT_DLT_RemoveEdit(context, edit, entry);
    uint16_t index;
    DLT_ENTRY* found;
    INT_DLT_FindMatchingDLTId(context, entry->id, &index, &found);
    if (found == entry) INT_OST_UpdateEntries(context, index, entry);
}

uint32_t allocate_nor_flash_data(MFM_CONTEXT* context, MFM_WRITE_REQUEST* request, FfsLock* pbt_hold) {
    const uint16_t block = request->blk_num;
    const uint32_t b = context->MFM_BlockSize;
    const uint32_t size = request->frag_header.size;
    const uint16_t h = context->MFM_PhysBlkTbl[block].header_count;
    request->data_address =
        size != 0 ? (block + 1) * b - (context->MFM_PhysBlkTbl[block].used_space + mfm_align(context, size))
                  : block * b;
    // Slot and payload are accounted before anything is written.
    INT_PBT_AddHeader(context, size, block, 1, 0);
    pbt_hold->release();

    const uint32_t header_address = block * b + context->first_header_offset + h * context->MFM_SizeOfFragHeader;
    uint32_t status = INT_WriteHdr_NOR(context, &request->frag_header, header_address);
    request->header_written = status == 0;
    if (status == 0 && request->data && request->blank_size < size) {
        status = FLASH_Write(context->flash_device_index, request->data, request->data_address + request->blank_size,
                             size - request->blank_size);
    }
    return status;
}

uint32_t get_reclaim_space(MFM_CONTEXT* context, uint8_t header_only) {
    OS_MutexRelease_FuncPtr(&context->pbt_mutex);
    OS_MutexRelease_FuncPtr(&context->frag_write_mutex);
    uint16_t block;
    uint32_t status = INT_RECL_SelectBlock(context, &block, header_only ? 2 : 0);
    if (status == FFS_StatusReclaimFull) {
        status = FFS_StatusMediaFull;
    } else if (status == 0) {
        status = INT_RECL_ReclaimBlock(context, block, 0);
    }
    OS_MutexPend_FuncPtr(&context->frag_write_mutex, OS_WAIT_FOREVER);
    OS_MutexPend_FuncPtr(&context->pbt_mutex, OS_WAIT_FOREVER);
    return status;
}

namespace {

// Where the next fragment of an edit goes.
struct FragmentPlace {
    uint8_t mode;
    uint32_t free_bytes = 0;
    uint16_t data_block = MFM_NO_BLOCK;
    uint16_t commit_block = MFM_NO_BLOCK;
};

// The block-search mode of the next fragment: an information record, the first fragment of an edit
// that needs a commit, or a fragment that needs none.
uint8_t fragment_mode(uint8_t kind, bool first, uint8_t stream_mode, uint32_t offset) {
    if (kind == FRAG_FILE_INFO) return PBT_MODE_FILE_INFO;
    if (first && ((stream_mode & OST_COMMIT_WRITES) || offset == 0)) return PBT_MODE_DATA;
    return PBT_MODE_NO_COMMIT;
}

// Finds a block with room for the fragment (and its commit slot), reclaiming blocks while none has
// any. The caller holds "mPBT" and "mFraWrt"; a reclaim lets both go for its run.
uint32_t find_space(MFM_CONTEXT* context, uint8_t kind, uint8_t stream_mode, FragmentPlace* place) {
    uint32_t reclaims = 0;
    for (;;) {
        INT_PBT_GetFreeDataSpace(context, &place->free_bytes, &place->data_block, &place->commit_block, place->mode,
                                 kind);
        if (place->data_block != MFM_NO_BLOCK && place->free_bytes != 0 &&
            (place->mode == PBT_MODE_NO_COMMIT || place->commit_block != MFM_NO_BLOCK))
            return 0;
        uint32_t status = INT_DataInit(context, 0);
        if (status != 0) return status;
        if (kind == FRAG_FILE_INFO && (stream_mode & OST_COMMIT_WRITES) &&
            context->MFM_ResrvdFileInfoBlock != MFM_NO_BLOCK && context->MFM_ResrvdCommitBlock != MFM_NO_BLOCK) {
            // Replacing an information record may use the standing reservations.
            place->data_block = INT_PBT_GetReservedFileInfo(context);
            place->commit_block = INT_PBT_GetReservedCommit(context);
            place->free_bytes = mfm_align(context, MFM_FILE_INFO_BYTES);
            return 0;
        }
        if (place->data_block != MFM_NO_BLOCK && place->free_bytes != 0 && (place->mode & PBT_MODE_SPLIT) &&
            context->MFM_ResrvdCommitBlock != MFM_NO_BLOCK) {
            place->commit_block = INT_PBT_GetReservedCommit(context);
            return 0;
        }
        if (++reclaims > reclaim_budget(context)) return FFS_StatusMediaFull;
        status = get_reclaim_space(context, 0);
        if (mfm_alloc_reclaim_hook) mfm_alloc_reclaim_hook(context);
        if (status != 0) {
            if (place->mode == PBT_MODE_NO_COMMIT || (place->mode & PBT_MODE_SPLIT)) return status;
            place->mode |= PBT_MODE_SPLIT;
        }
    }
}

// A fragment that took its place but will get no link: its slot and payload stay dirty, and its commit
// slot (`commit_block`, none for a fragment without one) is given back.
void leave_fragment_dirty(MFM_CONTEXT* context, uint32_t size, uint16_t data_block, uint16_t commit_block) {
    FfsLock pbt(&context->pbt_mutex);
    INT_PBT_UpdateDirtySpace(context, size, data_block);
    if (commit_block != MFM_NO_BLOCK) unreserve_slot(context, commit_block);
}

// A complete header on flash without a link: its bytes belong to the id and hold nothing live, and an
// information record is counted, until a reclaim drops them.
void count_unlinked_fragment(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t kind, uint32_t size) {
    FfsLock dlt(&context->dlt_mutex);
    if (kind == FRAG_FILE_INFO)
        entry->file_info_cnt++;
    else
        entry->invalid_byte_count += size;
}

// The commit of an edit whose first fragment lies in another block than its commit slot.
bool add_floating_commit(MFM_CONTEXT* context, uint32_t id, uint32_t edit, const FragmentPlace& place) {
    auto* floating = ffs_new<COMMIT_LINK>();
    if (!floating) return false;
    floating->id = id;
    floating->edit_num = edit;
    floating->hdr_blk_num = place.commit_block;
    floating->data_blk_num = place.data_block;
    floating->valid = 0;
    INT_DLT_InsertCommitLink(context, floating);
    return true;
}

// The write of one fragment at its place: its type carries the commit marks its mode asks for, and
// its first `blank` bytes (a gap before the write) are left erased.
MFM_WRITE_REQUEST fragment_request(MFM_FRAG_HEADER header, const FragmentPlace& place, const uint8_t* source,
                                   uint32_t blank) {
    if (place.mode != PBT_MODE_NO_COMMIT)
        header.type |= FRAG_NEEDS_COMMIT | (place.data_block != place.commit_block ? FRAG_FLOATING : 0);
    else
        header.type |= FRAG_NO_COMMIT;
    MFM_WRITE_REQUEST request{};
    request.frag_header = header;
    request.data = source;
    request.blk_num = place.data_block;
    request.blank_size = blank < header.size ? blank : header.size;
    return request;
}

} // namespace

uint32_t INT_AllocateFlash(MFM_CONTEXT* context, DLT_LINK** first_link, uint32_t* bytes_written, const uint8_t* data,
                           uint32_t file_offset, uint32_t count, DLT_ENTRY* entry, uint8_t stream_mode, uint8_t kind) {
    assert(context && first_link && bytes_written);
    *first_link = nullptr;
    *bytes_written = 0;
    if (mfm_is_damaged(context)) return FFS_StatusDamaged;

    uint32_t edit, total, id;
    {
        // The edit number is spent even if the write fails: its fragments may be on flash, and a later
        // edit with the same number would pair with their commit at the next mount.
        FfsLock dlt(&context->dlt_mutex);
        edit = entry->next_edit_num;
        if (edit >= 0xFFFFFFFEu) return FFS_StatusMediaFull;
        entry->next_edit_num = edit + 1;
        total = entry->total_size;
        id = entry->id;
    }
    uint32_t offset = file_offset;
    uint32_t blank = 0;
    uint64_t unwritten64 = count;
    if (offset > total) {
        // The gap is part of the first fragments and is never programmed: it reads back as 0xFF.
        blank = offset - total;
        offset = total;
        unwritten64 += blank;
    }
    if (unwritten64 > 0xFFFFFFFFull || static_cast<uint64_t>(offset) + unwritten64 > 0xFFFFFFFFull)
        return FFS_StatusBadArgument;
    uint32_t unwritten = static_cast<uint32_t>(unwritten64);
    const uint8_t* source = data;
    bool first = true;
    bool commit_reserved = false;

    // Any failure but a full volume takes back what the call wrote: 0 bytes.
    uint16_t failed_block = MFM_NO_BLOCK; // a fragment whose header reached the flash but has no link
    auto fail = [&](uint32_t status) {
        if (*first_link) alloc_undo_edit(context, entry, *first_link, commit_reserved, failed_block);
        *first_link = nullptr;
        *bytes_written = 0;
        return status;
    };

    while (unwritten > 0) {
        uint32_t max = INT_DLT_CalcMaxWriteSize(context, unwritten, offset, entry);
        while (max > 0) {
            auto* link = ffs_new<DLT_LINK>();
            if (!link) return fail(FFS_StatusNoMemory);

            FfsLock fra(&context->frag_write_mutex);
            FfsLock pbt(&context->pbt_mutex);
            FragmentPlace place;
            place.mode = fragment_mode(kind, first, stream_mode, offset);
            uint32_t status = find_space(context, kind, stream_mode, &place);
            if (status != 0) {
                ffs_free(link);
                pbt.release();
                fra.release();
                if (status != FFS_StatusMediaFull) return fail(status);
                *bytes_written = unwritten < count ? count - unwritten : 0;
                if (*bytes_written == 0 && *first_link) {
                    // Only gap bytes were written: the edit begun is taken back.
                    alloc_undo_edit(context, entry, *first_link, commit_reserved, MFM_NO_BLOCK);
                    *first_link = nullptr;
                }
                return status;
            }
            const uint8_t mode = place.mode;
            const uint16_t data_block = place.data_block;
            const uint16_t commit_slot = mode != PBT_MODE_NO_COMMIT ? place.commit_block : MFM_NO_BLOCK;

            const uint32_t size = place.free_bytes < max ? place.free_bytes : max;
            MFM_WRITE_REQUEST request =
                fragment_request(MFM_FRAG_HEADER{id, edit, kind, size, offset}, place, source, blank);
            const uint8_t type = request.frag_header.type;
            const uint16_t header_number = context->MFM_PhysBlkTbl[data_block].header_count;
            status = allocate_nor_flash_data(context, &request, &pbt);
            if (status != 0) {
                // The block takes nothing more until it is reclaimed: the next scan may end its
                // headers at the failed slot.
                leave_fragment_dirty(context, size, data_block, commit_slot);
                if (request.header_written) {
                    failed_block = data_block;
                    count_unlinked_fragment(context, entry, kind, size);
                }
                pbt_seal_block(context, data_block);
                ffs_free(link);
                fra.release();
                return fail(status);
            }
            if ((type & FRAG_FLOATING) && !add_floating_commit(context, id, edit, place)) {
                leave_fragment_dirty(context, size, data_block, commit_slot);
                failed_block = data_block;
                count_unlinked_fragment(context, entry, kind, size);
                ffs_free(link);
                fra.release();
                return fail(FFS_StatusNoMemory);
            }
            status = INT_DLT_AppendLink(context, link, &request.frag_header, request.data_address, header_number);
            if (status != 0) {
                ffs_free(link);
                mfm_mark_damaged(context, "a written fragment without its link");
                fra.release();
                return fail(status);
            }
            if (first) {
                // The edit stays invisible until the caller completes or commits it.
                FfsLock dlt(&context->dlt_mutex);
                link->link_type = static_cast<uint8_t>((link->link_type | FRAG_NEEDS_COMMIT) & ~FRAG_NO_COMMIT);
                *first_link = link;
                commit_reserved = mode != PBT_MODE_NO_COMMIT;
                first = false;
            }
            fra.release();

            unwritten -= size;
            max -= size;
            if (unwritten > 0) {
                // The next fragment follows; the gap's bytes come first and take no source bytes.
                offset += size;
                if (blank < size) {
                    if (source) source += size - blank;
                    blank = 0;
                } else {
                    blank -= size;
                }
            }
        }
    }
    *bytes_written = count;
    return 0;
}

uint32_t INT_AllocateFlashHdr(MFM_CONTEXT* context, DLT_LINK* link, uint32_t id, uint8_t type) {
    assert(context && link);
    const uint8_t kind = frag_kind(type);
    DLT_LINK* new_link = frag_is_truncate_kind(type) ? link : nullptr;
    if (mfm_is_damaged(context)) {
        ffs_free(new_link);
        return FFS_StatusDamaged;
    }
    MFM_WRITE_REQUEST request{};
    request.frag_header = MFM_FRAG_HEADER{id, 0xFFFFFFFFu, kind, 0, 0xFFFFFFFFu};

    uint16_t block = MFM_NO_BLOCK;
    if (kind == FRAG_COMMIT) {
        request.frag_header.edit_num = link->edit_num;
        if (link->link_type & FRAG_FLOATING) request.frag_header.type |= FRAG_FLOATING;
        // A commit goes into the slot its edit reserved; a block sealed by a failed write is
        // reclaimed first, and the reservation moves with its contents.
        for (uint32_t tries = 0;; ++tries) {
            const uint32_t status = commit_block(context, link, id, &block);
            if (status != 0) return status;
            if (!block_sealed(context, block)) break;
            if (tries >= RECL_MAX_RESTARTS) return FFS_StatusMediaFull;
            const uint32_t reclaim = reclaim_sealed_block(context, block);
            if (reclaim != 0) return reclaim;
        }
    } else if (kind == FRAG_DELETE) {
        new_link = ffs_new<DLT_LINK>();
        if (!new_link) return FFS_StatusNoMemory;
    } else {
        request.frag_header.edit_num = link->edit_num;
        request.frag_header.file_offset = link->file_offset;
    }

    FfsLock pbt(&context->pbt_mutex);
    if (kind == FRAG_COMMIT) {
        if (!pbt_block_valid(context, block) || context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count == 0) {
            pbt.release();
            return damaged(context, "a commit without its reserved slot");
        }
        context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count--;
    } else {
        uint32_t reclaims = 0;
        for (;;) {
            block = INT_PBT_NOR_GetFreeHdrSpace(context);
            if (block <= context->MFM_LastValidBlock) break;
            uint32_t status = INT_DataInit(context, 0);
            if (status == 0 && context->MFM_ResrvdCommitBlock != MFM_NO_BLOCK) {
                block = INT_PBT_GetReservedCommit(context);
                context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count--;
                break;
            }
            if (status == 0 && ++reclaims > reclaim_budget(context)) status = FFS_StatusMediaFull;
            if (status == 0) {
                status = get_reclaim_space(context, 1);
                if (mfm_alloc_reclaim_hook) mfm_alloc_reclaim_hook(context);
            }
            if (status != 0) {
                pbt.release();
                ffs_free(new_link);
                return status;
            }
        }
    }

    request.blk_num = block;
    const uint16_t header_number = context->MFM_PhysBlkTbl[block].header_count;
    uint32_t status = allocate_nor_flash_data(context, &request, &pbt);
    if (status != 0) {
        {
            FfsLock pbt_again(&context->pbt_mutex);
            INT_PBT_UpdateDirtySpace(context, 0, block);
            // A commit's reservation is given back; it belongs to its edit until that is undone.
            if (kind == FRAG_COMMIT && pbt_block_valid(context, block)) {
                context->MFM_NOR_PhysBlkTbl[block].reserved_hdr_count++;
                recompute(context, block);
            }
        }
        pbt_seal_block(context, block);
        ffs_free(new_link);
        return status;
    }
    if (new_link) {
        if (kind != FRAG_DELETE) request.frag_header.type |= FRAG_NEEDS_COMMIT;
        status =
            INT_DLT_AppendLink(context, new_link, &request.frag_header, block * context->MFM_BlockSize, header_number);
        if (status != 0) {
            ffs_free(new_link);
            // The header is on flash but the table cannot show it.
            mfm_mark_damaged(context, "a written header without its link");
            return status;
        }
    }
    return 0;
}
