// Power-loss work-in-progress list: dead edits whose fragments span blocks, kept until the reclaim
// has taken their further fragments off the flash.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

bool record_below(const PLR_WIP_LINK* r, uint32_t id, uint32_t edit_num) {
    return r->id < id || (r->id == id && r->edit_num < edit_num);
}

} // namespace

// Files a dead edit by id, then edit number, which lets the searches below stop early. count is
// the number of further fragments outside the record's own block; INT_DLT_PlrWipList_ReclFrag
// counts it down. A null link is refused before memory is taken.
uint32_t plr_wip_list_add_link(MFM_CONTEXT* context, const DLT_LINK* link, uint32_t id, uint16_t count) {
    assert(context != nullptr);
    if (!link) return FFS_StatusBadArgument;
    auto* record = ffs_new<PLR_WIP_LINK>();
    if (!record) return FFS_StatusNoMemory;
    record->id = id;
    record->edit_num = link->edit_num;
    record->orig_size = link->orig_size;
    record->blk_num = mfm_block_of(context, link->orig_data_addr_ptr);
    record->valid_count = count;
    PLR_WIP_LINK** slot = &context->wip_list;
    while (*slot && record_below(*slot, id, record->edit_num))
        slot = &(*slot)->next;
    record->next = *slot;
    *slot = record;
    return 0;
}

// Returns 0 for a recorded edit's fragment that needs a commit and 1 otherwise, also when no
// record exists.
uint8_t INT_DLT_PlrWipList_ReclFrag(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num, uint8_t type,
                                    uint16_t block) {
    PLR_WIP_LINK* pred = nullptr;
    PLR_WIP_LINK* r = context->wip_list;
    while (r && record_below(r, id, edit_num)) {
        pred = r;
        r = r->next;
    }
    if (!r || r->id != id || r->edit_num != edit_num) return 1;
    if (type & FRAG_NEEDS_COMMIT) {
        // The first fragment's header is copied without its payload.
        r->orig_size = 0;
        // With orig_size 0, retiring the record later books no dirty bytes and adds no invalid
        // ones.
        return 0;
    }
    if (!(type & FRAG_NO_COMMIT)) {
        mfm_mark_damaged(context, "a further fragment of a dead edit that needs a commit");
        return 1;
    }
    // Fragments in the record's own block are not counted. With valid_count 2, the first fragment
    // from another block leaves 1; the second leaves 0, credits the entry and removes the record.
    if (block != r->blk_num) {
        if (r->valid_count == 0) {
            mfm_mark_damaged(context, "more fragments of a dead edit than were counted");
            return 1;
        }
        if (--r->valid_count == 0) {
            uint16_t index;
            DLT_ENTRY* entry;
            INT_DLT_FindMatchingDLTId(context, id, &index, &entry);
            if (entry)
                entry->invalid_byte_count += r->orig_size;
            else
                mfm_mark_damaged(context, "a dead edit of an id without entry");
            plr_wip_list_delete_link(context, pred, r);
        }
    }
    return 1;
}

// `before` must be the record directly in front, or null for the head. The record is freed here.
void plr_wip_list_delete_link(MFM_CONTEXT* context, PLR_WIP_LINK* before, PLR_WIP_LINK* record) {
    {
        FfsLock pbt(&context->pbt_mutex);
        INT_PBT_UpdateDirtySpace(context, record->orig_size, record->blk_num);
    }
    if (before)
        before->next = record->next;
    else
        context->wip_list = record->next;
    ffs_free(record);
}

void INT_DLT_PlrWipList_DeleteId(MFM_CONTEXT* context, uint32_t id) {
    PLR_WIP_LINK* pred = nullptr;
    PLR_WIP_LINK* r = context->wip_list;
    while (r && r->id <= id) {
        // Read before the deletion frees r; pred then stays, as its next pointer has been
        // relinked.
        PLR_WIP_LINK* next = r->next;
        if (r->id == id)
            plr_wip_list_delete_link(context, pred, r);
        else
            pred = r;
        r = next;
    }
}

void INT_DLT_PlrWipList_UpdateBlk(MFM_CONTEXT* context, uint16_t old_block, uint16_t new_block) {
    // blk_num is not part of the sort key, so it can change in place.
    for (PLR_WIP_LINK* r = context->wip_list; r; r = r->next) {
        if (r->blk_num == old_block) r->blk_num = new_block;
    }
}
