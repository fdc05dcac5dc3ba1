// Floating commit links, deletion of links and truncate links, and truncation of an id's links.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

namespace {

// Keeps the context's floating commit links in order, releases links and cuts an id's contents at
// a truncate offset, adjusting the per-block space counters along the way. INT_DLT_Truncate
// reduces the truncate links to one and passes its offset to INT_DLT_ShrinkOrigLinks, whose walk
// shortens a fragment that crosses the offset and deletes one that lies beyond it. Deletion goes
// through INT_DLT_DeleteLink, which books the fragment's space with its last piece, drops its
// commit link and frees the link, so a walk must not touch a link it has deleted.
bool commit_below(const COMMIT_LINK* c, uint32_t id, uint32_t edit_num) {
    return c->id < id || (c->id == id && c->edit_num < edit_num);
}

// True when a link after `link` whose start lies below `limit` is another piece of its fragment and
// starts below `below`.
bool later_piece(const DLT_LINK* link, uint32_t limit, uint32_t below) {
    // The walk stops at the first link at or past `limit`, so it needs the list in rising
    // file_offset order.
    for (const DLT_LINK* p = link->next_link_ptr; p && p->file_offset < limit; p = p->next_link_ptr) {
        if (same_fragment(p, link) && p->file_offset < below) return true;
    }
    return false;
}

// The truncation cuts the link's fragment at t: the payload beyond t is given back in whole alignment
// units (or the block is marked shrunk when none is whole).
void shrink_link(MFM_CONTEXT* context, DLT_LINK* link, DLT_LINK* original, DLT_ENTRY* entry, uint32_t original_addr,
                 uint32_t t, uint8_t mount) {
    const uint32_t fs = frag_start(link);
    const uint32_t old_fe = frag_end(link);
    // A fragment over 100..400 cut at t = 250 gives cut = 150 and a new orig_size of 150. A t
    // beyond the end makes the subtraction wrap to a huge value, which the next test rejects
    // together with a t before the fragment's start.
    const uint32_t cut = old_fe - t;
    if (cut == 0 || cut > link->orig_size) return;
    const uint32_t old = link->orig_size;
    link->orig_size = old - cut;
    // The live bytes may end before t even though the fragment does not. With 100..300 live and t
    // = 250, size drops by 50 and 50 bytes turn invalid.
    if (t < link_end(link)) {
        const uint32_t gone = link_end(link) - t;
        link->size -= gone;
        entry->invalid_byte_count += gone;
    }
    // Each piece of a fragment has its own orig_size to shorten, but the block counters change
    // once, with the last piece that starts below t.
    const bool last = !later_piece(link, old_fe, t);
    // With 16-byte units, 300 bytes take up 304, and 100 + 304 - 250 = 154 rounds down to 144: the
    // 304 less the 160 that the kept 150 bytes still need.
    const uint32_t freed = mfm_floor_align(context, fs + mfm_align(context, old) - t);
    FfsLock pbt(&context->pbt_mutex);
    // A link outside the original's fragment is charged as replaced on the block of original_addr.
    // The old size comes off there and the shortened one goes to the current original's block,
    // unless the link now belongs to that original's fragment. At mount the truncation runs before
    // overlaps are resolved, so there is no charge to move yet.
    if (!mount && last && link->orig_data_addr_ptr != original_addr) {
        pbt_sub_replaced(context, mfm_block_of(context, original_addr), old);
        if (original && !same_fragment(link, original))
            pbt_add_replaced(context, link_block(context, original), link->orig_size);
    }
    if (last) pbt_add_shrunk_or_dirty(context, link_block(context, link), freed);
}

// The last pick among the links from `start` below t whose fragment starts at fs and reaches t.
DLT_LINK* find_new_original_link(DLT_LINK* start, uint32_t fs, uint32_t t) {
    DLT_LINK* pick = nullptr;
    for (DLT_LINK* l = start; l; l = l->next_link_ptr) {
        if (l->file_offset >= t) continue;
        // Another piece of the picked fragment does not displace the pick, but a match from a
        // different fragment does. A t of 0xFFFFFFFF switches off the test on the fragment's end.
        if (frag_start(l) == fs && (t == 0xFFFFFFFFu || frag_end(l) >= t) && (!pick || !same_fragment(l, pick)))
            pick = l;
    }
    return pick;
}

// An original link with no live bytes hands its role to a fragment that starts at its offset.
uint32_t shrink_size_zero_link(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* original, DLT_LINK* original_pred,
                               uint8_t* moved, uint32_t original_addr, uint32_t t, uint8_t mount) {
    DLT_LINK* pick = find_new_original_link(original->next_link_ptr, original->file_offset, t);
    if (!pick || same_fragment(pick, original)) {
        // *moved keeps its value: when the role moved to a new empty piece of the pick's fragment, the
        // walk comes back to that piece, and the replacements behind it must still hand their charge
        // over to the new original's block.
        shrink_link(context, original, original, entry, original_addr, t, mount);
        return 0;
    }
    DLT_LINK* piece = nullptr;
    // The pick's live bytes begin after its fragment's start, so an empty piece at that start
    // takes over the original's place. It is allocated before the original is deleted, so that
    // running out of memory leaves the list as it was.
    if (pick->data_address_ptr != pick->orig_data_addr_ptr) {
        piece = create_new_link(pick, frag_start(pick), 0);
        if (!piece) return FFS_StatusNoMemory;
    }
    *moved = 1;
    INT_DLT_DeleteLink(context, original, slot_after(entry, original_pred), entry, MFM_NO_BLOCK, 0, DLT_NO_RECLAIM);
    if (piece) {
        if (original_pred) {
            insert_new_link(piece, original_pred);
        } else {
            piece->next_link_ptr = entry->head_link;
            entry->head_link = piece;
        }
    }
    return 0;
}

// A replacement that now lies wholly below the truncation moves its charge to the new original link.
void transfer_replaced_space(MFM_CONTEXT* context, DLT_LINK* link, DLT_LINK* new_original, uint16_t old_block) {
    // A fragment in several pieces carries one charge, so an earlier piece leaves the move to the
    // last one.
    if (later_piece(link, frag_end(link), 0xFFFFFFFFu)) return;
    FfsLock pbt(&context->pbt_mutex);
    pbt_sub_replaced(context, old_block, link->orig_size);
    if (new_original && !same_fragment(new_original, link))
        pbt_add_replaced(context, link_block(context, new_original), link->orig_size);
}

} // namespace

void INT_DLT_InsertCommitLink(MFM_CONTEXT* context, COMMIT_LINK* link) {
    FfsLock lock(&context->dlt_mutex);
    link->next = nullptr;
    COMMIT_LINK** slot = &context->commit_list;
    // With (5, 9) and (6, 1) as id and edit in the list, (5, 12) goes between them. An equal key
    // goes in front of the one already there.
    while (*slot && commit_below(*slot, link->id, link->edit_num))
        slot = &(*slot)->next;
    link->next = *slot;
    *slot = link;
}

void INT_DLT_RemoveCommitLink(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num) {
    COMMIT_LINK** slot = &context->commit_list;
    while (*slot && commit_below(*slot, id, edit_num))
        slot = &(*slot)->next;
    COMMIT_LINK* link = *slot;
    // Only a committed floating fragment comes here, and its pairing made the commit link.
    if (!link || link->id != id || link->edit_num != edit_num) {
        mfm_mark_damaged(context, "a floating first fragment without its commit link");
        return;
    }
    *slot = link->next;
    // Takes the header-sized charge off the data block and books the commit's own header as dirty,
    // with size 0 because it has no payload.
    pbt_sub_replaced(context, link->data_blk_num, context->MFM_SizeOfFragHeader);
    INT_PBT_UpdateDirtySpace(context, 0, link->hdr_blk_num);
    ffs_free(link);
}

void INT_DLT_ValidateFloatingCommitLink(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num) {
    FfsLock lock(&context->dlt_mutex);
    for (COMMIT_LINK* c = context->commit_list; c; c = c->next) {
        if (c->id == id && c->edit_num == edit_num) {
            c->valid = 1;
            return;
        }
    }
    mfm_mark_damaged(context, "a commit written for an edit without a commit link");
}

void INT_DLT_UpdateCommitList(MFM_CONTEXT* context, uint16_t reclaimed_block) {
    const uint16_t spare = context->MFM_SpareBlock;
    for (COMMIT_LINK* c = context->commit_list; c; c = c->next) {
        if (c->hdr_blk_num == reclaimed_block) c->hdr_blk_num = spare;
        if (c->data_blk_num == reclaimed_block) c->data_blk_num = spare;
        // Tested after the block numbers are rewritten, so data moved just now counts too. A link
        // whose header alone moved adds nothing, because a floating commit's space is charged to
        // the data's block.
        if (c->data_blk_num == spare && c->valid) INT_PBT_UpdateCommitSpace(context, spare, FRAG_FLOATING);
    }
}

// Live bytes turn invalid piece by piece, but the block counters wait for the last piece. A
// 300-byte data fragment with live pieces of 100 and 50 bytes adds 100 and then 50 to
// invalid_byte_count, and books all 300 bytes as dirty with the second deletion. A null slot
// leaves the list pointers alone.
uint32_t INT_DLT_DeleteLink(MFM_CONTEXT* context, DLT_LINK* link, DLT_LINK** slot, DLT_ENTRY* entry,
                            uint16_t replace_block, uint8_t replacement, uint16_t reclaim_block) {
    assert(context && link && entry);
    if (link->data_address_ptr < link->orig_data_addr_ptr) mfm_mark_damaged(context, "a link before its fragment");
    if (slot) *slot = link->next_link_ptr;

    const uint8_t kind = frag_kind(link->link_type);
    bool other_piece = false;
    if (kind == FRAG_DATA || kind == FRAG_FILE_INFO) {
        const uint32_t fe = frag_end(link);
        // A link that begins at its fragment's start is the first piece, so others can only follow
        // it. For a later piece the search has to begin at the head.
        DLT_LINK* p = link->data_address_ptr == link->orig_data_addr_ptr ? link->next_link_ptr : dlt_first(entry);
        for (; p; p = p->next_link_ptr) {
            const uint8_t pk = frag_kind(p->link_type);
            if (p != link && same_fragment(p, link) && (pk == FRAG_DATA || pk == FRAG_FILE_INFO)) {
                other_piece = true;
                break;
            }
            if (p->file_offset >= fe) break;
        }
    }
    if (reclaim_block == DLT_NO_RECLAIM && kind == FRAG_DATA) entry->invalid_byte_count += link->size;
    if (!other_piece) {
        FfsLock pbt(&context->pbt_mutex);
        if (replacement) pbt_sub_replaced(context, replace_block, link->orig_size);
        constexpr uint8_t committed_floating = FRAG_FLOATING | FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT;
        // All three bits are needed: a floating fragment still waiting for its commit has no
        // commit link to remove.
        if ((link->link_type & committed_floating) == committed_floating)
            INT_DLT_RemoveCommitLink(context, entry->id, link->edit_num);
        INT_PBT_UpdateDirtySpace(context, link->orig_size, link_block(context, link));
    }
    ffs_free(link);
    return 0;
}

void INT_DLT_DeleteTruncateLink(MFM_CONTEXT* context, DLT_LINK* link) {
    assert(context && link);
    {
        FfsLock pbt(&context->pbt_mutex);
        INT_PBT_UpdateDirtySpace(context, 0, link_block(context, link));
    }
    ffs_free(link);
}

void link_list_truncate_scan(MFM_CONTEXT* context, DLT_LINK** truncate_head) {
    DLT_LINK* keep = nullptr;
    for (DLT_LINK* t = *truncate_head; t; t = t->next_link_ptr) {
        if (!keep || t->edit_num > keep->edit_num) keep = t;
    }
    DLT_LINK** slot = truncate_head;
    while (*slot) {
        DLT_LINK* t = *slot;
        if (t == keep) {
            slot = &t->next_link_ptr;
            continue;
        }
        *slot = t->next_link_ptr;
        INT_DLT_DeleteTruncateLink(context, t);
    }
}

uint32_t INT_DLT_Truncate(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t mount) {
    assert(context && entry);
    if (!entry->trunc_link) return 0;
    link_list_truncate_scan(context, &entry->trunc_link);
    DLT_LINK* t = entry->trunc_link;
    // Marks the truncation as committed; INT_DLT_ValidateTruncateLink ignores a link without this
    // bit.
    t->link_type |= FRAG_NO_COMMIT;
    const uint32_t status = INT_DLT_ShrinkOrigLinks(context, entry, nullptr, dlt_first(entry), &entry->end_link,
                                                    t->file_offset, 0xFFFFFFFFu, t->edit_num, mount);
    INT_RECL_Truncate(context, t, entry->id);
    entry->total_size = t->file_offset;
    return status;
}

uint32_t INT_DLT_ShrinkOrigLinks(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* before, DLT_LINK* start,
                                 DLT_LINK** last, uint32_t t, uint32_t fragment_start_limit, uint32_t truncate_edit,
                                 uint8_t mount) {
    uint32_t status = 0;
    DLT_LINK* p = before;
    DLT_LINK* l = start;
    uint32_t region_end = start ? start->file_offset : 0;
    DLT_LINK* original = nullptr;
    DLT_LINK* original_pred = nullptr;
    uint32_t original_addr = 0;
    uint16_t original_block = MFM_NO_BLOCK;
    uint8_t moved = 0;

    while (l && (l->link_type & FRAG_NO_COMMIT) && frag_start(l) < fragment_start_limit) {
        // A link that starts where the previous original's fragment ended is the next original.
        // After an original of 300 bytes at offset 0, links below 300 belong to its region and the
        // link at 300 opens a new one.
        if (l->file_offset == region_end) {
            original = l;
            original_pred = p;
            original_addr = l->orig_data_addr_ptr;
            original_block = link_block(context, l);
            region_end += l->orig_size;
            moved = 0;
        }
        if (l->edit_num < truncate_edit) {
            const uint32_t s = l->file_offset;
            if (s < t && t < frag_end(l)) {
                if (l->size == 0 && original && original->size == 0 && original->next_link_ptr) {
                    status =
                        shrink_size_zero_link(context, entry, original, original_pred, &moved, original_addr, t, mount);
                    if (status != 0) break;
                    if (moved) {
                        // The old original is freed, so the walk resumes behind its predecessor,
                        // at the new original. A piece that was shortened now ends exactly at t
                        // and takes the next branch on the second visit, so the walk moves on.
                        l = original_pred;
                        original = link_after(entry, original_pred);
                    }
                } else {
                    shrink_link(context, l, original, entry, original_addr, t, mount);
                }
            } else if (s < t) {
                if (moved && !mount) transfer_replaced_space(context, l, original, original_block);
            } else {
                // Wholly beyond the new end.
                if (mount && l->orig_data_addr_ptr != original_addr) {
                    FfsLock pbt(&context->pbt_mutex);
                    pbt_add_replaced(context, original_block, l->size);
                }
                if (l == original) original = nullptr;
                INT_DLT_DeleteLink(context, l, slot_after(entry, p), entry, original_block,
                                   l->orig_data_addr_ptr != original_addr, DLT_NO_RECLAIM);
                // The link is gone, so the walk steps back and finds the successor through p, or
                // through the head when p is null.
                l = p;
            }
        }
        p = l;
        l = link_after(entry, p);
    }
    if (last) *last = p ? p : nullptr;
    return status;
}
