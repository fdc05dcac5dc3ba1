// Reclaim relink pass: the id array of links saved for the copies, truncations that reach them while
// a reclaim runs, and moving every link list onto the spare block's copies.
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

// Returns the damaged status too, so a caller can mark the context and leave in one statement.
// Code that calls mfm_mark_damaged directly carries on, or has no status to return.
uint32_t damaged(MFM_CONTEXT* context, const char* reason) {
    mfm_mark_damaged(context, reason);
    return FFS_StatusDamaged;
}

void free_chain(DLT_LINK* l) {
    while (l) {
        // The next pointer has to be read before the link that holds it is freed.
        DLT_LINK* next = l->next_link_ptr;
        ffs_free(l);
        l = next;
    }
}

// Counts a copy that no link uses as dirty in the spare block. It takes pbt_mutex itself and holds
// it just for the update.
void obsolete_in_spare(MFM_CONTEXT* context, uint32_t size) {
    FfsLock pbt(&context->pbt_mutex);
    INT_PBT_UpdateDirtySpace(context, size, context->Spare_Block);
}

// Relinks one data or file-information header of the spare block.
uint32_t data_relink(MFM_CONTEXT* context, MFM_FRAG_HEADER* h) {
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, h->id, &index, &entry);
    DLT_LINK* head = entry ? dlt_first(entry) : nullptr;
    const bool gone = !head || frag_kind(head->link_type) == FRAG_DELETE;
    bool found = false;
    constexpr uint8_t committed = FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT;
    // A deleted file needs none of its copies. Its saved links go as well, and because found stays
    // false the bytes of this copy are counted dirty at the end.
    if (gone) {
        dlt_id_array_remove(context, h);
    } else {
        if (h->size != 0) {
            // A truncation may have shortened the saved link since the copy was made. The header
            // is cut to match first, so that the comparisons below use the length that is still
            // live.
            dlt_id_array_sync_header(context, h);
            if (h->size == 0) return 0; // its bytes were counted dirty
        }
        // Every header walks the list, size 0 included: a commit may be due for it too.
        bool chain_broken = false, commit_due = false;
        uint32_t chain_off = 0;
        // The anchor is the last link at or before the header's offset in the run of
        // FRAG_NO_COMMIT links that joins up from offset 0. With links at 0 (size 100) and 100
        // (size 50), a header at 120 gets the link at 100. One link without that bit ends the run
        // for good.
        DLT_LINK *anchor = nullptr, *anchor_prev = nullptr, *prev = nullptr;
        for (DLT_LINK* l = head; l; prev = l, l = l->next_link_ptr) {
            if (!(l->link_type & FRAG_NO_COMMIT)) chain_broken = true;
            if (!chain_broken && l->file_offset == chain_off) {
                if (chain_off <= h->file_offset) {
                    anchor_prev = prev;
                    anchor = l;
                }
                chain_off += l->orig_size;
            }
            // This test must come before the match below, which may rewrite link_type on the very
            // link that shows the commit is due.
            if (l->edit_num == h->edit_num && (l->link_type & (committed | FRAG_FLOATING)) == committed)
                commit_due = true;
            if (l->file_offset == h->file_offset && l->size == h->size && l->orig_size == h->size &&
                l->edit_num == h->edit_num) {
                found = true;
                if (l->data_address_ptr != l->orig_data_addr_ptr) mfm_mark_damaged(context, "a copied piece");
                // A matching link keeps its place in the list and only its position in flash
                // changes, so no merge is needed.
                l->hdr_number = context->Spare_Blk_Hdr_Num;
                l->data_address_ptr = l->orig_data_addr_ptr = context->Spare_Blk_Data_Addr;
                if ((h->type & FRAG_NO_COMMIT) && (l->link_type & committed) == committed)
                    l->link_type = static_cast<uint8_t>(frag_kind(l->link_type) | FRAG_NO_COMMIT);
                break;
            }
        }
        if (commit_due && (h->type & FRAG_NEEDS_COMMIT)) {
            // The edit was committed while its copy still waited for the commit.
            MFM_FRAG_HEADER commit{h->id, h->edit_num, FRAG_COMMIT, 0, 0xFFFFFFFFu};
            const uint16_t spare = context->Spare_Block;
            // The commit goes into the slot after the headers counted so far. With spare 2, blocks
            // of 65536, a first header offset of 32, headers of 32 bytes and slot 5, the address
            // is 131072 + 32 + 160 = 131264. The table counts the header only once the write has
            // succeeded.
            const uint32_t slot = context->MFM_PhysBlkTbl[spare].header_count;
            const uint32_t status = INT_WriteHdr_NOR(context, &commit,
                                                     spare * context->MFM_BlockSize + context->first_header_offset +
                                                         slot * context->MFM_SizeOfFragHeader);
            if (status != 0) return status;
            INT_PBT_AddHeader(context, 0, spare, 1, 0);
            INT_PBT_UpdateCommitSpace(context, spare, 0);
        }
        if (!found) {
            if (h->size == 0) {
                found = true; // a header kept for an edit in progress
            } else if (frag_kind(h->type) == FRAG_DATA) {
                // Only the header in memory changes. The link made from it below, in the list or
                // in the id array, takes over this type.
                h->type |= FRAG_NO_COMMIT;
                // The copy cannot be placed now if the run has no link at its exact offset, or if
                // it is shorter than that link. It is then saved for the end of the pass, provided
                // some link that is not newer overlaps or touches its range.
                if (!anchor || anchor->file_offset != h->file_offset || h->size < anchor->orig_size) {
                    for (DLT_LINK* l = anchor ? anchor : head; l && l->file_offset <= h->file_offset + h->size;
                         l = l->next_link_ptr) {
                        if (link_end(l) >= h->file_offset && l->edit_num <= h->edit_num) {
                            found = true;
                            break;
                        }
                    }
                    if (found) {
                        // Removal must come before the insert. The new link lies within its own
                        // range and has an equal edit number, so the other order would drop it
                        // again and count it dirty.
                        dlt_id_array_remove_older(context, h);
                        const uint32_t status = dlt_id_array_insert(context, h);
                        if (status != 0) return status;
                    }
                } else if (anchor->orig_size < h->size || anchor->edit_num <= h->edit_num) {
                    found = true;
                    auto* link = ffs_new<DLT_LINK>();
                    if (!link) return FFS_StatusNoMemory;
                    link->data_address_ptr = link->orig_data_addr_ptr = context->Spare_Blk_Data_Addr;
                    link->hdr_number = context->Spare_Blk_Hdr_Num;
                    link->edit_num = h->edit_num;
                    link->file_offset = h->file_offset;
                    link->link_type = h->type;
                    link->size = link->orig_size = h->size;
                    // The new link takes the anchor's slot and points to the anchor, so the merge
                    // starts with the copy in front of the link it competes with.
                    DLT_LINK** slot = slot_after(entry, anchor_prev);
                    link->next_link_ptr = *slot;
                    *slot = link;
                    const uint32_t status =
                        INT_DLT_BuildLinks_Merge(context, entry, anchor_prev, link, 0, context->Reclaim_Block);
                    if (status != 0) return status;
                    // The merge may have changed which link is last, so the end is looked up
                    // again.
                    entry->end_link = list_tail(entry->head_link);
                    INT_OST_UpdateEntries(context, index, entry);
                    dlt_id_array_remove_older(context, h);
                }
            }
        }
    }
    // If the header was shortened above, its lost bytes are already counted, and h->size adds just
    // the rest.
    if (!found) obsolete_in_spare(context, h->size);
    return 0;
}

} // namespace

// An entry whose chain was emptied is still found, so a result that is not null may have a null
// head.
DLT_ID_ARRAY_ENTRY* dlt_id_array_find(MFM_CONTEXT* context, uint32_t id) {
    for (uint32_t i = 0; i < context->dlt_id_array_count; ++i) {
        if (context->dlt_id_array[i].id == id) return &context->dlt_id_array[i];
    }
    return nullptr;
}

uint32_t dlt_id_array_insert(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header) {
    DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, header->id);
    if (!e) {
        // One entry per fragment the spare can hold at most.
        if (context->dlt_id_array_count >= context->MFM_BlockSize / context->MFM_Alignment)
            return damaged(context, "more saved ids than a block holds");
        e = &context->dlt_id_array[context->dlt_id_array_count++];
        e->head = nullptr;
        e->id = header->id;
    }
    auto* link = ffs_new<DLT_LINK>();
    if (!link) return FFS_StatusNoMemory;
    link->data_address_ptr = link->orig_data_addr_ptr = context->Spare_Blk_Data_Addr;
    link->hdr_number = context->Spare_Blk_Hdr_Num;
    link->edit_num = header->edit_num;
    link->file_offset = header->file_offset;
    link->link_type = header->type;
    link->size = link->orig_size = header->size;
    // The chain is kept sorted by file offset, then by edit number. The loop stops at the first
    // link that is not smaller, which is where an equal one would be.
    DLT_LINK* before = nullptr;
    DLT_LINK** slot = &e->head;
    while (*slot && ((*slot)->file_offset < header->file_offset ||
                     ((*slot)->file_offset == header->file_offset && (*slot)->edit_num < header->edit_num))) {
        before = *slot;
        slot = &(*slot)->next_link_ptr;
    }
    auto same = [&](const DLT_LINK* s) {
        return s && s->file_offset == link->file_offset && s->edit_num == link->edit_num &&
               s->orig_size == link->orig_size && s->size == link->size;
    };
    if (same(*slot) || same(before)) {
        // The new link is not in the chain yet, so it has to be freed here.
        ffs_free(link);
        return damaged(context, "a fragment saved twice by a reclaim");
    }
    link->next_link_ptr = *slot;
    *slot = link;
    return 0;
}

// Frees the chain but keeps the entry and its id. Entries are not moved, the count stays the same,
// and a later insert for this id reuses the slot.
void dlt_id_array_remove(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header) {
    DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, header->id);
    if (!e) return;
    free_chain(e->head);
    e->head = nullptr;
}

void dlt_id_array_remove_older(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header) {
    DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, header->id);
    if (!e) return;
    // The end is computed in 64 bits so that offset plus size cannot wrap. A header at 100 with
    // size 50 ends at 150: an older saved link at 110 to 130 is dropped, while one at 140 to 160
    // stays.
    const uint64_t end = static_cast<uint64_t>(header->file_offset) + header->size;
    DLT_LINK** slot = &e->head;
    while (*slot) {
        DLT_LINK* s = *slot;
        if (s->file_offset >= header->file_offset && s->edit_num <= header->edit_num &&
            static_cast<uint64_t>(s->file_offset) + s->orig_size <= end) {
            obsolete_in_spare(context, s->orig_size);
            *slot = s->next_link_ptr;
            ffs_free(s);
        } else {
            slot = &s->next_link_ptr;
        }
    }
}

// Consumes the saved link of this copy and cuts the header to its length. If the id has an entry
// but no link fits, the whole copy counts as dead and the size becomes 0. Without an entry the
// header is left as it is.
void dlt_id_array_sync_header(MFM_CONTEXT* context, MFM_FRAG_HEADER* header) {
    DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, header->id);
    if (!e) return;
    uint32_t live_end = header->file_offset;
    uint32_t rest = header->size;
    for (DLT_LINK** slot = &e->head; *slot; slot = &(*slot)->next_link_ptr) {
        DLT_LINK* s = *slot;
        if (s->edit_num != header->edit_num || s->file_offset != header->file_offset) continue;
        if (s->orig_size > header->size) {
            mfm_mark_damaged(context, "a saved link longer than its copy");
            return;
        }
        live_end = s->file_offset + s->orig_size;
        rest = header->size - s->orig_size;
        *slot = s->next_link_ptr;
        ffs_free(s);
        break;
    }
    if (rest == 0) return;
    const uint32_t old = header->size;
    header->size -= rest;
    // Only whole aligned units are counted. With alignment 4, a copy at offset 100 cut from 30 to
    // 10 bytes has live_end 110, and 100 + 32 - 110 = 22 rounds down to 20: 32 bytes were taken
    // and 12 are still needed.
    const uint32_t dead = mfm_floor_align(context, header->file_offset + mfm_align(context, old) - live_end);
    FfsLock pbt(&context->pbt_mutex);
    if (dead != 0 && rest == old)
        INT_PBT_UpdateDirtySpace(context, old, context->Spare_Block);
    else
        pbt_add_shrunk_or_dirty(context, context->Spare_Block, dead);
}

// Forgets the chains without freeing them, so it fits only when no entry owns links any more. Use
// dlt_id_array_clear to free them.
void dlt_id_array_reset(MFM_CONTEXT* context) {
    for (uint32_t i = 0; i < context->dlt_id_array_count; ++i)
        context->dlt_id_array[i].head = nullptr;
    context->dlt_id_array_count = 0;
}

void dlt_id_array_clear(MFM_CONTEXT* context) {
    for (uint32_t i = 0; i < context->dlt_id_array_count; ++i) {
        free_chain(context->dlt_id_array[i].head);
        context->dlt_id_array[i].head = nullptr;
    }
    context->dlt_id_array_count = 0;
}

// Applies a truncation to the saved links of one id. No space is counted here:
// dlt_id_array_sync_header does that later, when it finds the link shortened or gone.
void INT_RECL_Truncate(MFM_CONTEXT* context, DLT_LINK* truncate_link, uint32_t id) {
    if (!context || !truncate_link || context->dlt_id_array_count == 0) return;
    DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, id);
    if (!e) return;
    const uint32_t t = truncate_link->file_offset;
    DLT_LINK** slot = &e->head;
    while (*slot) {
        DLT_LINK* s = *slot;
        // Links of the same or a newer edit are left alone. For a truncation at 120, an older link
        // at 100 with size 50 is cut to 20, and one at 130 is freed.
        if (s->edit_num < truncate_link->edit_num) {
            if (s->file_offset >= t) {
                *slot = s->next_link_ptr;
                ffs_free(s);
                continue;
            }
            if (s->file_offset + s->orig_size > t) s->size = s->orig_size = t - s->file_offset;
        }
        slot = &s->next_link_ptr;
    }
}

// Walks the spare's headers in order and repoints the links to them, then merges the copies that
// had to wait. On an error it returns at once and leaves the remaining saved chains in the id
// array.
uint32_t recl_relink_pass(MFM_CONTEXT* context) {
    const uint16_t spare = context->Spare_Block;
    const uint32_t b = context->MFM_BlockSize;
    context->Spare_Blk_Hdr_Num = 0;
    HDR_DATA_ADDR cursor{};
    cursor.first_read = 1;
    cursor.include_spare = 1;
    uint16_t block = spare;
    MFM_FRAG_HEADER h{};
    uint32_t status = INT_ReadHdr(context, &h, &block, &cursor);
    while (status == 0 && block == spare) {
        // data_relink and dlt_id_array_insert take the address and header number from the context,
        // so both must describe the current header before the switch.
        context->Spare_Blk_Data_Addr = cursor.curr_data_addr;
        uint16_t index;
        DLT_ENTRY* entry;
        switch (frag_kind(h.type)) {
        case FRAG_DATA:
        case FRAG_FILE_INFO:
            status = data_relink(context, &h);
            if (status != 0) return status;
            break;
        case FRAG_DELETE: {
            INT_DLT_FindMatchingDLTId(context, h.id, &index, &entry);
            DLT_LINK* d = entry ? dlt_first(entry) : nullptr;
            while (d && frag_kind(d->link_type) != FRAG_DELETE)
                d = d->next_link_ptr;
            if (d) {
                d->hdr_number = context->Spare_Blk_Hdr_Num;
                // A delete is given the start of the spare block as its data address.
                d->data_address_ptr = d->orig_data_addr_ptr = spare * b;
            } else {
                // The deleted file left the flash while its delete was being copied.
                obsolete_in_spare(context, 0);
            }
            break;
        }
        case FRAG_TRUNCATE:
        case FRAG_RESET: {
            INT_DLT_FindMatchingDLTId(context, h.id, &index, &entry);
            DLT_LINK* t = entry ? entry->trunc_link : nullptr;
            // Truncations are matched by edit number, since one file can have several in this
            // list.
            while (t && t->edit_num != h.edit_num)
                t = t->next_link_ptr;
            if (t && frag_is_truncate_kind(t->link_type)) {
                t->hdr_number = context->Spare_Blk_Hdr_Num;
                t->data_address_ptr = t->orig_data_addr_ptr = spare * b;
            } else {
                obsolete_in_spare(context, h.size);
            }
            break;
        }
        default:
            break;
        }
        context->Spare_Blk_Data_Addr = cursor.next_data_addr;
        status = INT_ReadHdr(context, &h, &block, &cursor);
        // The number advances even when the read ends the scan. Three headers are handled as 0, 1
        // and 2, and the value is then 3.
        context->Spare_Blk_Hdr_Num++;
    }
    // Moving on to another block or reaching the end of the scan is the normal way out. Only a
    // failed read within the spare is an error.
    if (block == spare && status != 0 && status != FFS_StatusEndOfScan) return status;

    // This waits until the scan is over, when the links that matched a copy already point into the
    // spare.
    for (uint32_t i = 0; i < context->dlt_id_array_count; ++i) {
        DLT_ID_ARRAY_ENTRY& saved = context->dlt_id_array[i];
        if (!saved.head) continue;
        uint16_t index;
        DLT_ENTRY* entry;
        INT_DLT_FindMatchingDLTId(context, saved.id, &index, &entry);
        if (!entry) return damaged(context, "saved links of an id without entry");
        DLT_LINK* tail = list_tail(entry->head_link);
        if (tail)
            tail->next_link_ptr = saved.head;
        else
            entry->head_link = saved.head;
        // The entry's list owns the links from here on. Clearing the head before the build keeps a
        // later dlt_id_array_clear from freeing them a second time if the build fails.
        saved.head = nullptr;
        status = INT_DLT_BuildLinks(context, entry, context->Reclaim_Block, 0);
        if (status != 0) return status;
        INT_OST_UpdateEntries(context, index, entry);
    }
    return 0;
}
