// Building the links at mount: header intake, commit and delete scan, commit pairing, the power-loss
// scan, and INT_DLT_BuildLinks, which runs them and the overlap resolution for one id.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

namespace {

// Collects the fragment headers of each id as links and settles which of them still count.
// INT_DLT_AddLink takes in one header at a time and drops at once what a deletion or a parameter
// reset makes obsolete. INT_DLT_BuildLinks then works on one id: with power_loss_check set it
// splits off the commits, pairs them with first fragments, removes edits left without a commit and
// applies the truncation, and in either mode it sorts the links and resolves overlaps. Each step
// relies on the sort order and the cleanup of the one before, and space given up is booked per
// block under pbt_mutex.
void release_fragment(MFM_CONTEXT* context, uint32_t size, uint16_t block) {
    FfsLock pbt(&context->pbt_mutex);
    INT_PBT_UpdateDirtySpace(context, size, block);
}

// Frees memory only; no flash space is booked as dirty.
void free_links(DLT_LINK* link) {
    while (link) {
        DLT_LINK* next = link->next_link_ptr;
        ffs_free(link);
        link = next;
    }
}

// The newest truncate link (highest edit, the earlier one on a tie).
const DLT_LINK* newest_truncate(const DLT_ENTRY* entry) {
    const DLT_LINK* newest = nullptr;
    for (const DLT_LINK* t = entry->trunc_link; t; t = t->next_link_ptr) {
        if (!newest || t->edit_num > newest->edit_num) newest = t;
    }
    return newest;
}

uint32_t delete_id(MFM_CONTEXT* context, DLT_ENTRY* entry) {
    const uint32_t status = INT_DeAllocateFlash(context, entry, 1);
    // A successful deletion is reported as not found, so that the caller stops working on the id;
    // a failed one keeps its own status.
    return status != 0 ? status : FFS_StatusNotFound;
}

// Moves the id's commit links into a private list. A delete link, or a list left without contents,
// deletes the id (*deleted is set and the result is the deletion's).
uint32_t link_list_commit_delete_scan(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK** commits, bool* deleted) {
    *commits = nullptr;
    *deleted = false;
    DLT_LINK** commit_tail = commits;
    DLT_LINK** slot = &entry->head_link;
    DLT_LINK* last = nullptr;
    while (*slot) {
        DLT_LINK* l = *slot;
        const uint8_t kind = frag_kind(l->link_type);
        if (kind == FRAG_COMMIT) {
            *slot = l->next_link_ptr;
            // Cutting the link off here keeps the private list terminated after each move. The
            // slot does not advance, because it already leads to the next link.
            l->next_link_ptr = nullptr;
            *commit_tail = l;
            commit_tail = &l->next_link_ptr;
            continue;
        }
        if (kind == FRAG_DELETE) {
            // The commits go back behind the list so that the deletion releases them too.
            DLT_LINK* tail = list_tail(entry->head_link);
            if (tail)
                tail->next_link_ptr = *commits;
            else
                entry->head_link = *commits;
            entry->end_link = list_tail(entry->head_link);
            *commits = nullptr;
            *deleted = true;
            return delete_id(context, entry);
        }
        last = l;
        slot = &l->next_link_ptr;
    }
    entry->end_link = last;
    if (!entry->head_link) {
        const DLT_LINK* t = newest_truncate(entry);
        // An id without contents survives only if its newest truncation is to offset 0, which
        // describes an empty file. With no truncation, or one to 512, the id is deleted, and its
        // commits go back on the list to be released with it.
        if (!t || t->file_offset != 0) {
            entry->head_link = *commits;
            entry->end_link = list_tail(*commits);
            *commits = nullptr;
            *deleted = true;
            return delete_id(context, entry);
        }
    }
    return 0;
}

// Pairs each first fragment that still needs its commit with the commit of its edit; commits
// without a first fragment are orphans whose headers become obsolete.
uint32_t link_list_validate(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* commits) {
    FfsLock pbt(&context->pbt_mutex);
    // Both lists must be in rising edit order, since the merge only moves forward. With first
    // fragments of edits 3, 5 and 8 and commits 4 and 5, edit 3 gets nothing, commit 4 is dropped
    // as an orphan, commit 5 pairs with edit 5, and edits 3 and 8 are left for link_list_plr_scan.
    for (DLT_LINK* l = dlt_first(entry); l && commits; l = l->next_link_ptr) {
        if (l->link_type & FRAG_NO_COMMIT) continue;
        while (commits) {
            DLT_LINK* c = commits;
            if (c->edit_num < l->edit_num) {
                commits = c->next_link_ptr;
                INT_PBT_UpdateDirtySpace(context, 0, link_block(context, c));
                ffs_free(c);
                continue;
            }
            if (c->edit_num == l->edit_num) {
                // A floating fragment may lie in another block than its commit, so both block
                // numbers are kept in a commit link and the commit's space is charged to the
                // data's block. Otherwise the commit's own block is charged.
                if (l->link_type & FRAG_FLOATING) {
                    auto* floating = ffs_new<COMMIT_LINK>();
                    if (!floating) {
                        // The commits left belong to this function by now, so they are freed
                        // before the error is returned.
                        free_links(commits);
                        return FFS_StatusNoMemory;
                    }
                    floating->id = entry->id;
                    floating->edit_num = l->edit_num;
                    floating->data_blk_num = link_block(context, l);
                    floating->hdr_blk_num = link_block(context, c);
                    floating->valid = 1;
                    INT_DLT_InsertCommitLink(context, floating);
                    INT_PBT_UpdateCommitSpace(context, link_block(context, l), c->link_type);
                } else {
                    INT_PBT_UpdateCommitSpace(context, link_block(context, c), c->link_type);
                }
                // From here on the fragment passes as committed, which saves its edit in
                // link_list_plr_scan.
                l->link_type |= FRAG_NO_COMMIT;
                commits = c->next_link_ptr;
                ffs_free(c);
            }
            break; // a later commit waits for a later link
        }
    }
    while (commits) {
        DLT_LINK* c = commits;
        commits = c->next_link_ptr;
        INT_PBT_UpdateDirtySpace(context, 0, link_block(context, c));
        ffs_free(c);
    }
    return 0;
}

bool ranges_overlap(const DLT_LINK* r, const DLT_LINK* q) {
    // 64-bit sums cannot wrap for 32-bit offsets and sizes. For r = 100..200 and q = 150..250,
    // ends_inside holds. Ranges that only touch, such as 0..100 and 100..200, do not overlap,
    // while an empty q inside r counts as covered.
    const uint64_t rs = r->file_offset, re = rs + r->orig_size;
    const uint64_t qs = q->file_offset, qe = qs + q->orig_size;
    const bool covers = rs <= qs && re >= qe;
    const bool starts_inside = rs >= qs && rs < qe;
    const bool ends_inside = re > qs && re <= qe;
    return covers || starts_inside || ends_inside;
}

// Drops every edit whose first fragment found no commit. When the dead edit left fragments in other
// blocks, its first fragment stays on flash under a work-in-progress record.
uint32_t link_list_plr_scan(MFM_CONTEXT* context, DLT_ENTRY* entry) {
    bool any_superseded = false;
    DLT_LINK* pred = nullptr;
    DLT_LINK* q = dlt_first(entry);
    while (q) {
        if (q->link_type & FRAG_NO_COMMIT) {
            pred = q;
            q = q->next_link_ptr;
            continue;
        }
        bool superseded = false;
        if (q->link_type & FRAG_FLOATING) {
            // A floating fragment is superseded when a committed link of the same or a newer edit
            // overlaps its whole fragment range. The other links of its edit then stay in the
            // list.
            for (const DLT_LINK* r = dlt_first(entry); r && !superseded; r = r->next_link_ptr) {
                superseded =
                    r != q && (r->link_type & FRAG_NO_COMMIT) && r->edit_num >= q->edit_num && ranges_overlap(r, q);
            }
        }
        uint32_t count = 0;
        if (!superseded) {
            DLT_LINK* p = q;
            while (p->next_link_ptr) {
                DLT_LINK* n = p->next_link_ptr;
                if (n->edit_num != q->edit_num) {
                    p = n;
                    continue;
                }
                // Only fragments outside the first fragment's block are counted. If they all share
                // its block the count stays 0 and the first fragment is deleted outright below.
                if (link_block(context, n) != link_block(context, q)) ++count;
                // p stays where it is, because its next pointer now leads to the link after the
                // deleted one.
                INT_DLT_DeleteLink(context, n, &p->next_link_ptr, entry, 0, 0, DLT_NO_RECLAIM);
            }
        } else {
            any_superseded = true;
        }
        // An uncommitted information fragment stays counted: it is still on flash, and the reclaim
        // that drops it counts it off again. Counting it off twice would let a delete go while an
        // older committed information record of the id is still on flash.
        DLT_LINK** slot = slot_after(entry, pred);
        if (count == 0) {
            INT_DLT_DeleteLink(context, q, slot, entry, 0, 0, DLT_NO_RECLAIM);
        } else {
            // The record takes a 16-bit count, so 70000 fragments are entered as 65535 instead of
            // wrapping to 4464.
            const uint16_t valid = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
            const uint32_t status = plr_wip_list_add_link(context, q, entry->id, valid);
            if (status != 0) return status;
            // The first fragment's space stays in use while its record exists.
            *slot = q->next_link_ptr;
            ffs_free(q);
        }
        // pred is the last link kept, so this finds the successor of the link just removed, or the
        // new head.
        q = link_after(entry, pred);
    }
    if (any_superseded) link_list_sort(&entry->head_link, 0);
    return 0;
}

} // namespace

uint32_t INT_DLT_AddLink(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header, uint32_t data_address,
                         uint16_t header_number) {
    assert(context && header);
    if (header->size > context->MFM_BlockSize) {
        mfm_mark_damaged(context, "a fragment larger than its block");
        return FFS_StatusDamaged;
    }
    // Taken first, so that a failed allocation leaves the table as it was.
    auto* link = ffs_new<DLT_LINK>();
    if (!link) return FFS_StatusNoMemory;

    FfsLock dlt(&context->dlt_mutex);
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, header->id, &index, &entry);
    const uint8_t kind = frag_kind(header->type);
    const uint16_t data_block = mfm_block_of(context, data_address);
    // A delete header empties the id at once: the links found so far are booked as dirty at full
    // fragment size, and the truncate links go too.
    if (entry && kind == FRAG_DELETE) {
        for (DLT_LINK* l = dlt_first(entry); l;) {
            DLT_LINK* next = l->next_link_ptr;
            release_fragment(context, l->orig_size, link_block(context, l));
            ffs_free(l);
            l = next;
        }
        entry->head_link = dlt_reserved_mark();
        entry->end_link = nullptr;
        for (DLT_LINK* t = entry->trunc_link; t;) {
            DLT_LINK* next = t->next_link_ptr;
            INT_DLT_DeleteTruncateLink(context, t);
            t = next;
        }
        entry->trunc_link = nullptr;
    } else if (entry && header->id < MFM_PARAM_ID_COUNT) {
        // Stays 0 when the id has no reset yet, and then no header can count as older than it.
        uint32_t reset_edit = 0;
        for (const DLT_LINK* t = entry->trunc_link; t; t = t->next_link_ptr) {
            if (frag_kind(t->link_type) == FRAG_RESET && t->edit_num > reset_edit) reset_edit = t->edit_num;
        }
        if (kind == FRAG_RESET && header->edit_num > reset_edit) {
            // A parameter reset makes every older edit obsolete.
            if (!dlt_is_reserved(entry->head_link)) {
                DLT_LINK** slot = &entry->head_link;
                while (*slot) {
                    DLT_LINK* l = *slot;
                    // With a reset of edit 20, links of edits 18 and 19 are released, while those
                    // of edits 20 and 25 stay.
                    if (l->edit_num >= header->edit_num) {
                        slot = &l->next_link_ptr;
                        continue;
                    }
                    release_fragment(context, l->orig_size, link_block(context, l));
                    if (frag_kind(l->link_type) == FRAG_DATA) entry->invalid_byte_count += l->size;
                    *slot = l->next_link_ptr;
                    ffs_free(l);
                }
                entry->end_link = list_tail(entry->head_link);
            }
            DLT_LINK** slot = &entry->trunc_link;
            while (*slot) {
                DLT_LINK* t = *slot;
                if (t->edit_num >= header->edit_num) {
                    slot = &t->next_link_ptr;
                    continue;
                }
                *slot = t->next_link_ptr;
                INT_DLT_DeleteTruncateLink(context, t);
            }
        } else if (header->edit_num < reset_edit) {
            // Older than the newest reset: obsolete as soon as it is found.
            ffs_free(link);
            // A truncation to offset 0 is counted in file_info_cnt like an information fragment,
            // even though it is obsolete and gets no link.
            const bool truncate_to_zero = kind == FRAG_TRUNCATE && header->file_offset == 0;
            // Checked before any counter changes, because one more increment would wrap the 16-bit
            // count to 0.
            if (truncate_to_zero && entry->file_info_cnt == 0xFFFF) {
                mfm_mark_damaged(context, "more file-information fragments than can be counted");
                return FFS_StatusDamaged;
            }
            if (kind == FRAG_DATA) {
                release_fragment(context, header->size, data_block);
                entry->invalid_byte_count += header->size;
            } else {
                release_fragment(context, 0, data_block);
                if (truncate_to_zero) entry->file_info_cnt++;
            }
            return 0;
        }
    } else if (entry && entry->head_link && !dlt_is_reserved(entry->head_link) &&
               frag_kind(entry->head_link->link_type) == FRAG_DELETE) {
        // A fragment of a deleted file.
        ffs_free(link);
        if (kind == FRAG_FILE_INFO && entry->file_info_cnt == 0xFFFF) {
            mfm_mark_damaged(context, "more file-information fragments than can be counted");
            return FFS_StatusDamaged;
        }
        release_fragment(context, header->size, data_block);
        if (kind == FRAG_FILE_INFO) entry->file_info_cnt++;
        return 0;
    }
    // The link belongs to the table once this succeeds; on failure it is still ours to free.
    const uint32_t status = INT_DLT_AppendLink(context, link, header, data_address, header_number);
    if (status != 0) ffs_free(link);
    return status;
}

void INT_DLT_ValidateTruncateLink(MFM_CONTEXT* context, DLT_ENTRY* entry) {
    DLT_LINK* t = entry->trunc_link;
    if (!t || !(t->link_type & FRAG_NO_COMMIT)) return;
    // Without invalid bytes the link survives only for a parameter id truncated to 0 with
    // total_size 0, and a reset also needs file_info_cnt above 0. With invalid bytes it goes only
    // if no links are left and its offset is not 0. So a file cut to 512 loses its truncate link
    // at 0 invalid bytes, but keeps it at 40 while it still has links.
    const bool no_invalid = entry->invalid_byte_count == 0;
    const bool drop =
        (no_invalid && ((frag_kind(t->link_type) == FRAG_RESET && entry->file_info_cnt == 0) ||
                        entry->id >= MFM_PARAM_ID_COUNT || t->file_offset != 0 || entry->total_size != 0)) ||
        (!no_invalid && !entry->head_link && t->file_offset != 0);
    if (!drop) return;
    entry->trunc_link = t->next_link_ptr;
    INT_DLT_DeleteTruncateLink(context, t);
}

uint32_t INT_DLT_BuildLinks(MFM_CONTEXT* context, DLT_ENTRY* entry, uint16_t reclaim_block, uint8_t power_loss_check) {
    assert(context && entry);
    if (!dlt_in_use(entry)) {
        entry->end_link = nullptr;
        return FFS_StatusNotFound;
    }
    uint32_t status;
    if (power_loss_check) {
        // link_list_commit_delete_scan follows head_link directly, so the reserved mark has to
        // become a plain null first.
        if (dlt_is_reserved(entry->head_link)) entry->head_link = nullptr;
        DLT_LINK* commits;
        bool deleted;
        status = link_list_commit_delete_scan(context, entry, &commits, &deleted);
        if (deleted) return status;
        // The pairing merges links and commits by edit, so both lists are sorted the same way
        // before it.
        link_list_sort(&entry->head_link, 1);
        link_list_sort(&commits, 1);
        // Frees or consumes the whole commit list, on failure too, so nothing is left to release
        // here.
        status = link_list_validate(context, entry, commits);
        if (status != 0) return status;
    }
    link_list_sort(&entry->head_link, 0);
    if (power_loss_check) {
        status = link_list_plr_scan(context, entry);
        if (status != 0) return status;
        // Runs after the uncommitted edits are gone, because the shrink walk stops at the first
        // link without its commit bit, and before the overlaps are resolved, because its mount
        // mode assumes that no replaced space is charged yet.
        if (entry->trunc_link) {
            status = INT_DLT_Truncate(context, entry, 1);
            if (status != 0) return status;
        }
    }
    // The scan and the truncation may have removed the last link.
    if (!dlt_in_use(entry)) {
        entry->end_link = nullptr;
        return FFS_StatusNotFound;
    }
    status = dlt_resolve_overlaps(context, entry, reclaim_block, power_loss_check);
    if (status != 0) return status;
    if (power_loss_check) {
        // Summed after overlaps are resolved, when size holds only live bytes; this overwrites the
        // total set by INT_DLT_Truncate.
        uint32_t total = 0;
        for (const DLT_LINK* l = dlt_first(entry); l; l = l->next_link_ptr)
            total += l->size;
        entry->end_link = list_tail(entry->head_link);
        entry->total_size = total;
        // Comes after total_size is set, since that value helps decide whether the truncate link
        // is dropped.
        INT_DLT_ValidateTruncateLink(context, entry);
    }
    // Dropping the truncate link may have taken the last thing that kept the entry in use.
    if (!dlt_in_use(entry)) {
        entry->end_link = nullptr;
        return FFS_StatusNotFound;
    }
    return 0;
}
