// Overlap resolution: newer fragments replace older bytes, original regions tile the byte stream,
// superseded bytes are charged to the region's block; plus the write-size limit and edit removal.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

namespace {

void charge_replaced(MFM_CONTEXT* context, uint16_t block, uint32_t bytes) {
    FfsLock pbt(&context->pbt_mutex);
    pbt_add_replaced(context, block, bytes);
}

uint32_t damaged(MFM_CONTEXT* context, const char* reason) {
    mfm_mark_damaged(context, reason);
    return FFS_StatusDamaged;
}

// True when no link after `link` that starts before its fragment's end is another piece of it.
bool no_later_piece(const DLT_LINK* link) {
    const uint32_t fe = frag_end(link);
    for (const DLT_LINK* p = link->next_link_ptr; p && p->file_offset < fe; p = p->next_link_ptr) {
        if (same_fragment(p, link)) return false;
    }
    return true;
}

// Settles N, just linked in front of the old original X, against the links behind it. The first
// loop deletes the links N supersedes and keeps the others; outside the mount, a second pass trims
// N to the gaps the kept links leave. `before` is the link in front of N, null at the head.
uint32_t merge_links(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* before, DLT_LINK* n, uint8_t power_loss_check,
                     uint16_t reclaim_block, bool* n_deleted) {
    *n_deleted = false;
    const uint32_t s = n->file_offset;
    const uint32_t m = s + n->orig_size;
    const uint32_t e = n->edit_num;
    DLT_LINK* x = n->next_link_ptr; // the old original link
    if (!x) return 0;

    // N is an older copy of X's fragment range.
    if (frag_start(x) == s && frag_end(x) == m && x->edit_num > e) {
        *n_deleted = true;
        // The caller must drop its pointer to N once n_deleted is set; X then stands behind
        // `before` again.
        return INT_DLT_DeleteLink(context, n, slot_after(entry, before), entry, MFM_NO_BLOCK, 0, reclaim_block);
    }

    // The tracker names the old original whose region holds l, so charges reach the right block.
    // It moves on when a link begins exactly at tracker_end: with X at 0..100 and a link at 100 of
    // orig_size 50, it takes over that link and tracker_end becomes 150.
    uint32_t tracker_addr = x->orig_data_addr_ptr;
    uint16_t tracker_block = link_block(context, x);
    uint32_t tracker_end = x->file_offset + x->orig_size;
    bool marked = false;
    DLT_LINK* q = n;
    DLT_LINK* l = x;
    // The walk ends at the first link that reaches past N's region or lacks FRAG_NO_COMMIT. The
    // test against m also stops an empty link sitting exactly at m, which the end test alone would
    // let through.
    while (l && link_end(l) <= m && l->file_offset != m && (l->link_type & FRAG_NO_COMMIT)) {
        if (same_fragment(l, n)) {
            q = l;
            l = l->next_link_ptr;
            continue;
        }
        if (l->file_offset == tracker_end) {
            tracker_end += l->orig_size;
            tracker_addr = l->orig_data_addr_ptr;
            tracker_block = link_block(context, l);
        }
        // A link outlives N when its edit is newer, or when it starts no later and its original
        // fragment is longer. An emptied link goes in both cases.
        const bool survives = (l->edit_num > e || (l->file_offset <= s && l->orig_size > n->orig_size)) && l->size != 0;
        if (survives) {
            if (!power_loss_check) {
                marked = true;
                // A split fragment appears as several links; waiting for its last piece moves the
                // charge to N's block once, not once per piece. The tracked original itself is not
                // subtracted from its old block.
                if (no_later_piece(l)) {
                    FfsLock pbt(&context->pbt_mutex);
                    if (l->orig_data_addr_ptr != tracker_addr) pbt_sub_replaced(context, tracker_block, l->orig_size);
                    pbt_add_replaced(context, link_block(context, n), l->orig_size);
                }
            }
            q = l;
            l = l->next_link_ptr;
        } else {
            if (power_loss_check && l->orig_data_addr_ptr != tracker_addr)
                charge_replaced(context, tracker_block, l->size);
            const uint32_t status = INT_DLT_DeleteLink(context, l, &q->next_link_ptr, entry, tracker_block,
                                                       l->orig_data_addr_ptr != tracker_addr, reclaim_block);
            if (status != 0) return status;
            l = q->next_link_ptr;
        }
    }
    if (!l) entry->end_link = q;

    // Outside the mount, N gives way to the surviving newer links and fills the gaps between them.
    if (marked) {
        // Example: N covers 0..100 and one newer link covers 30..50. N shrinks to 30 bytes and 70
        // are counted invalid; the loop below adds a copy for 50..100 and takes 50 back, which
        // leaves the 20 bytes hidden by the newer link.
        DLT_LINK* next = n->next_link_ptr;
        if (next && next->file_offset >= s) {
            const uint32_t size = next->file_offset - s;
            if (size < n->size) {
                entry->invalid_byte_count += n->size - size;
                n->size = size;
            }
        }
        DLT_LINK* passed = n;
        l = n->next_link_ptr;
        while (l && link_visible(l) && l->file_offset < m) {
            DLT_LINK* g = l->next_link_ptr && link_visible(l->next_link_ptr) ? l->next_link_ptr : nullptr;
            if (link_end(l) < m && (!g || link_end(l) < g->file_offset)) {
                const uint32_t size = (g ? g->file_offset : m) - link_end(l);
                // The copy's data address comes out right although N has shrunk, because N's own
                // file_offset and data_address_ptr did not move.
                DLT_LINK* copy = create_new_link(n, link_end(l), size);
                if (!copy) return FFS_StatusNoMemory;
                if (entry->invalid_byte_count < size) {
                    mfm_mark_damaged(context, "invalid byte count below zero");
                    entry->invalid_byte_count = 0;
                } else {
                    entry->invalid_byte_count -= size;
                }
                insert_new_link(copy, l);
                passed = copy;
                l = copy->next_link_ptr;
            } else {
                passed = l;
                l = l->next_link_ptr;
            }
        }
        if (!l) entry->end_link = passed;
    }
    return 0;
}

} // namespace

// Makes another view of the same original fragment with its own visible range. The data address
// moves as far as the file offset: a link at offset 100 with data at 5000 gives a piece at 130
// with data at 5030. The caller must insert the piece and shorten the source. Returns null when
// memory runs out.
DLT_LINK* create_new_link(DLT_LINK* link, uint32_t file_offset, uint32_t size) {
    auto* piece = ffs_new<DLT_LINK>();
    if (!piece) return nullptr;
    piece->orig_data_addr_ptr = link->orig_data_addr_ptr;
    piece->orig_size = link->orig_size;
    piece->hdr_number = link->hdr_number;
    piece->edit_num = link->edit_num;
    piece->link_type = link->link_type;
    piece->file_offset = file_offset;
    piece->size = size;
    piece->data_address_ptr = file_offset + link->data_address_ptr - link->file_offset;
    return piece;
}

// Keeps the order by file offset, then edit number; a link with equal keys ends up behind the new
// one. The search runs forward from start, so start must already belong in front of the new link.
// end_link is left to the caller.
void insert_new_link(DLT_LINK* link, DLT_LINK* start) {
    DLT_LINK* p = start;
    while (p->next_link_ptr && link_visible(p->next_link_ptr)) {
        const DLT_LINK* n = p->next_link_ptr;
        const bool before =
            n->file_offset < link->file_offset || (n->file_offset == link->file_offset && n->edit_num < link->edit_num);
        if (!before) break;
        p = p->next_link_ptr;
    }
    link->next_link_ptr = p->next_link_ptr;
    p->next_link_ptr = link;
}

uint32_t INT_DLT_BuildLinks_Merge(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* before, DLT_LINK* link,
                                  uint8_t power_loss_check, uint16_t reclaim_block) {
    assert(context && entry && link);
    bool deleted;
    return merge_links(context, entry, before, link, power_loss_check, reclaim_block, &deleted);
}

// Cuts fragments until none behind O straddles the end of O's region, and returns 1 if something
// was cut. A round moves either the other fragment's start up to the region's end or the region's
// end down to that start, then scans again from O.
uint8_t INT_DLT_RealignLink(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* o) {
    assert(context && entry && o);
    uint8_t cut_any = 0;
    uint32_t end = o->file_offset + o->orig_size;
    for (;;) {
        // A later fragment that straddles the end of O's region.
        DLT_LINK* q = o;
        DLT_LINK* l = o->next_link_ptr;
        DLT_LINK* found = nullptr;
        while (l && (l->link_type & FRAG_NO_COMMIT)) {
            if (frag_start(l) >= end) break;
            // Fragments that start with O are left alone. With O at 0..100, a fragment at 80..140
            // is found and amount becomes 20.
            if (frag_start(l) != o->file_offset && frag_end(l) > end) {
                found = l;
                break;
            }
            q = l;
            l = l->next_link_ptr;
        }
        if (!found) break;
        l = found;
        const uint32_t amount = o->file_offset + o->orig_size - frag_start(l);
        uint16_t block;
        uint32_t freed;
        if (l->edit_num < o->edit_num) {
            // The older fragment loses its front.
            if (l->orig_size <= amount) {
                mfm_mark_damaged(context, "a fragment cut to nothing by realignment");
                break;
            }
            entry->invalid_byte_count += amount;
            const uint32_t old_addr = l->orig_data_addr_ptr;
            l->file_offset = end;
            l->orig_size -= amount;
            l->orig_data_addr_ptr += amount;
            // The visible part may begin before the new fragment start; it is moved up by the
            // difference, and its size stops at zero instead of wrapping.
            if (l->data_address_ptr < l->orig_data_addr_ptr) {
                const uint32_t d = l->orig_data_addr_ptr - l->data_address_ptr;
                l->data_address_ptr = l->orig_data_addr_ptr;
                l->size = l->size > d ? l->size - d : 0;
            }
            // The start grew, so the link may now belong behind others; q is still in front of its
            // new place.
            q->next_link_ptr = l->next_link_ptr;
            insert_new_link(l, q);
            block = link_block(context, l);
            freed = mfm_floor_align(context, l->orig_data_addr_ptr) - mfm_floor_align(context, old_addr);
        } else {
            // O's fragment loses its end.
            if (o->orig_size < amount || o->size < amount) {
                mfm_mark_damaged(context, "an original fragment cut below zero by realignment");
                break;
            }
            entry->invalid_byte_count += amount;
            const uint32_t old_size = o->orig_size;
            o->orig_size -= amount;
            o->size -= amount;
            end = o->file_offset + o->orig_size;
            block = link_block(context, o);
            freed = mfm_floor_align(context, frag_start(o) + mfm_align(context, old_size) - l->file_offset);
        }
        {
            FfsLock pbt(&context->pbt_mutex);
            if (o->orig_size == 0)
                INT_PBT_UpdateDirtySpace(context, amount, block);
            else
                pbt_add_shrunk_or_dirty(context, block, freed);
        }
        cut_any = 1;
    }
    return cut_any;
}

namespace {

// The resolution pass over one entry sorted by file offset. A region is the span of one original
// fragment (its address, block and size in o_addr, o_block, o_size); c is the link being resolved,
// off its file offset, prev the link before it (none at the head).
class OverlapWalk {
  public:
    OverlapWalk(MFM_CONTEXT* context, DLT_ENTRY* entry, uint16_t reclaim_block, uint8_t power_loss_check)
        : context(context), entry(entry), reclaim_block(reclaim_block), power_loss_check(power_loss_check),
          outside_reclaim(reclaim_block == DLT_NO_RECLAIM), c(dlt_first(entry)) {}

    // The order of steps matters: region_step sets the offset and region the later steps use,
    // same_offset_step may swap c, and cover_step removes older bytes before follower_step looks
    // at what is left. Bytes gathered in `replaced` are charged once, to the region current at the
    // end of the turn. An error returns without refreshing end_link.
    uint32_t run() {
        while (c && link_visible(c)) {
            off = c->file_offset;
            bool c_original = false;
            uint32_t status = region_step(&c_original);
            if (status != 0) return status;
            uint32_t replaced = 0;
            status = same_offset_step(c_original, &replaced);
            if (status != 0) return status;
            cover_step(&replaced);
            bool from_prev = false;
            status = follower_step(c_original, &replaced, &from_prev);
            if (status != 0) return status;
            if (replaced != 0) charge_replaced(context, o_block, replaced);

            if (from_prev) {
                c = link_after(entry, prev);
                continue;
            }
            prev = c;
            c = c->next_link_ptr;
        }
        // The steps insert, move and delete links without tracking the tail, so it is looked up
        // again, including invisible links behind the last resolved one.
        entry->end_link = list_tail(prev ? prev : dlt_first(entry));
        return 0;
    }

  private:
    void take_region_of(DLT_LINK* original) {
        o_addr = original->orig_data_addr_ptr;
        o_block = link_block(context, original);
        o_size = original->orig_size;
    }

    // A link that starts where the region ends opens the next region; one beyond it is a hole.
    uint32_t region_step(bool* c_original) {
        if (off == region_end) {
            if (power_loss_check && c->next_link_ptr) {
                // This must come before take_region_of, because it can shorten c's orig_size, from
                // which the region's end is computed.
                INT_DLT_RealignLink(context, entry, c);
                off = c->file_offset;
            }
            take_region_of(c);
            // With originals at 0..100 and 100..150, region_end goes 0, 100, 150; a link at 160
            // would then be a hole.
            region_end += o_size;
            *c_original = true;
        } else if (off > region_end) {
            if (power_loss_check) {
                // A hole in the byte stream: the id cannot be trusted.
                const uint32_t status = INT_DeAllocateFlash(context, entry, 1);
                // Even a successful release gives a non-zero status, so run() stops and does not
                // touch the entry again.
                return status != 0 ? status : FFS_StatusNotFound;
            }
            return damaged(context, "a hole in an id's byte stream");
        }
        return 0;
    }

    // Links at c's offset: shorter originals empty c, a longer original takes c's place, and newer
    // links that cover c delete it.
    uint32_t same_offset_step(bool c_original, uint32_t* replaced) {
        DLT_LINK* p = c;
        DLT_LINK* n = c->next_link_ptr;
        while (n && link_visible(n) && n->file_offset == off) {
            if (c_original) {
                if (n->orig_size < o_size) {
                    // If N covers the visible part of C, C is emptied but stays linked, because it
                    // still stands for the region. The test for size 0 keeps a second such link
                    // from counting the same bytes again.
                    if (n->size >= c->size && c->size != 0) {
                        *replaced += c->size;
                        if (outside_reclaim) entry->invalid_byte_count += c->size;
                        c->size = 0;
                    }
                    p = n;
                    n = n->next_link_ptr;
                } else {
                    // N takes C's place as the region's original link.
                    p->next_link_ptr = n->next_link_ptr;
                    // C has to follow N directly, because merge_links takes N's successor as the
                    // old original.
                    n->next_link_ptr = c;
                    *slot_after(entry, prev) = n;
                    bool n_deleted;
                    const uint32_t status =
                        merge_links(context, entry, prev, n, power_loss_check, reclaim_block, &n_deleted);
                    if (status != 0) return status;
                    if (n_deleted) {
                        n = p->next_link_ptr;
                        continue;
                    }
                    if (power_loss_check && n->next_link_ptr) {
                        INT_DLT_RealignLink(context, entry, n);
                        off = n->file_offset;
                    }
                    take_region_of(n);
                    region_end = n->file_offset + n->orig_size;
                    c = n;
                    p = n;
                    n = n->next_link_ptr;
                }
            } else {
                // C stays when N is shorter or sits in the block being reclaimed. It also stays
                // when N is older and C is outside that block, unless C needs a commit and N does
                // not. Two 40-byte links outside the reclaim block, C with edit 7 and N with edit
                // 9, meet none of these, so C is deleted.
                const bool survives = n->size < c->size || link_block(context, n) == reclaim_block ||
                                      (n->edit_num < c->edit_num && link_block(context, c) != reclaim_block &&
                                       (!(c->link_type & FRAG_NEEDS_COMMIT) || (n->link_type & FRAG_NEEDS_COMMIT)));
                if (survives) {
                    p = n;
                    n = n->next_link_ptr;
                } else {
                    // N covers C.
                    charge_replaced(context, o_block, c->size);
                    INT_DLT_DeleteLink(context, c, slot_after(entry, prev), entry, o_block,
                                       c->orig_data_addr_ptr != o_addr, reclaim_block);
                    // The link now behind prev can be a survivor passed earlier, so the comparison
                    // starts over from it with its own offset.
                    c = link_after(entry, prev);
                    off = c->file_offset;
                    p = c;
                    n = c->next_link_ptr;
                }
            }
        }
        return 0;
    }

    // Older links that start inside c are cut behind it or deleted.
    void cover_step(uint32_t* replaced) {
        if (c->size == 0) return;
        const uint32_t e = off + c->size;
        DLT_LINK* p = c;
        DLT_LINK* n = c->next_link_ptr;
        while (n && n->file_offset < e) {
            if (n->edit_num > c->edit_num) {
                p = n;
                n = n->next_link_ptr;
            } else if (link_end(n) > e) {
                // With c at 0..100 and an older link at 80..140, cut is 20 and the link becomes
                // 100..140. The orig fields stay as they are, unlike in INT_DLT_RealignLink.
                const uint32_t cut = e - n->file_offset;
                *replaced += cut;
                n->data_address_ptr += cut;
                n->size -= cut;
                n->file_offset = e;
                if (outside_reclaim) entry->invalid_byte_count += cut;
                p->next_link_ptr = n->next_link_ptr;
                insert_new_link(n, p);
                n = p->next_link_ptr;
            } else {
                charge_replaced(context, o_block, n->size);
                INT_DLT_DeleteLink(context, n, &p->next_link_ptr, entry, o_block, n->orig_data_addr_ptr != o_addr,
                                   reclaim_block);
                n = p->next_link_ptr;
            }
        }
    }

    // A newer link right behind c takes its part of c. `from_prev` is set when c moved behind it.
    uint32_t follower_step(bool c_original, uint32_t* replaced, bool* from_prev) {
        // After cover_step, links that start inside c are newer than c, so the nearest one decides
        // how much of c stays visible.
        if (c->size == 0) return 0;
        const uint32_t size = c->size;
        const uint32_t e = off + size;
        DLT_LINK* f = c->next_link_ptr;
        uint32_t t = 0;
        if (f && link_visible(f)) {
            if (f->file_offset == off) {
                t = f->size;
                if (c_original) {
                    if (t >= size) return damaged(context, "a follower as long as its original link");
                    // The region's original must keep its place, so it is emptied and a piece
                    // takes the rest: C at 0..100 with a follower at 0..40 gives a piece for
                    // 40..100.
                    DLT_LINK* piece = create_new_link(c, off + t, size - t);
                    if (!piece) return FFS_StatusNoMemory;
                    if (outside_reclaim) entry->invalid_byte_count += t;
                    c->size = 0;
                    insert_new_link(piece, f);
                } else {
                    if (e <= link_end(f)) return damaged(context, "a follower covering its link");
                    if (outside_reclaim) entry->invalid_byte_count += t;
                    *slot_after(entry, prev) = f;
                    // C itself moves, without a new link: C at 20..80 with a follower at 20..50
                    // becomes 50..80, its data address up by 30.
                    c->file_offset = link_end(f);
                    c->size = e - link_end(f);
                    c->data_address_ptr += t;
                    insert_new_link(c, f);
                    *from_prev = true;
                }
            } else if (link_end(f) < e) {
                // A follower in the middle splits c: 0..100 with 30..50 inside keeps 30 bytes in
                // c, makes a piece for 50..100 and counts 20 as replaced.
                const uint32_t tail = e - link_end(f);
                t = f->size;
                if (t + tail > c->size) return damaged(context, "a link inside a shorter link");
                DLT_LINK* piece = create_new_link(c, link_end(f), tail);
                if (!piece) return FFS_StatusNoMemory;
                insert_new_link(piece, f);
                c->size -= t + tail;
                if (outside_reclaim) entry->invalid_byte_count += t;
            } else if (f->file_offset < e) {
                // The follower reaches c's end or passes it: 0..100 against 70..130 gives t = 30
                // and leaves c 70 bytes.
                t = e - f->file_offset;
                if (t >= c->size) return damaged(context, "a link overlapping all of its predecessor");
                c->size -= t;
                if (outside_reclaim) entry->invalid_byte_count += t;
            }
        }
        *replaced += t;
        return 0;
    }

    MFM_CONTEXT* context;
    DLT_ENTRY* entry;
    const uint16_t reclaim_block;
    const uint8_t power_loss_check;
    // When false, the steps after region_step do not add to invalid_byte_count themselves, but
    // still charge replaced bytes to the block.
    const bool outside_reclaim;
    uint32_t region_end = 0;
    DLT_LINK* prev = nullptr;
    DLT_LINK* c;
    uint32_t off = 0;
    uint32_t o_addr = 0;
    uint16_t o_block = MFM_NO_BLOCK;
    uint32_t o_size = 0;
};

} // namespace

// The entry's links must already be sorted. After a non-zero status the list may be partly
// resolved, or, for a hole met with power_loss_check set, handed to INT_DeAllocateFlash.
uint32_t dlt_resolve_overlaps(MFM_CONTEXT* context, DLT_ENTRY* entry, uint16_t reclaim_block,
                              uint8_t power_loss_check) {
    return OverlapWalk(context, entry, reclaim_block, power_loss_check).run();
}

// Keeps a write inside the original region that holds file_offset, found by adding up the regions
// from 0. With regions 0..100 and 100..150, a write of 50 bytes at 120 is limited to 30. If the
// regions end at or before the offset, size comes back unchanged.
uint32_t INT_DLT_CalcMaxWriteSize(MFM_CONTEXT* context, uint32_t size, uint32_t file_offset, DLT_ENTRY* entry) {
    FfsLock lock(&context->dlt_mutex);
    if (file_offset == entry->total_size) return size;
    uint64_t end = 0;
    for (const DLT_LINK* l = dlt_first(entry); l && end <= file_offset; l = l->next_link_ptr) {
        if (l->file_offset == end) end += l->orig_size;
    }
    if (end > file_offset && end - file_offset < size) return static_cast<uint32_t>(end - file_offset);
    return size;
}

// Holds both locks throughout, dlt_mutex first, since the list and the block's dirty space change
// together.
void INT_DLT_RemoveEdit(MFM_CONTEXT* context, uint32_t edit_num, DLT_ENTRY* entry) {
    FfsLock dlt(&context->dlt_mutex);
    FfsLock pbt(&context->pbt_mutex);
    if (dlt_is_reserved(entry->head_link)) return;
    DLT_LINK** slot = &entry->head_link;
    DLT_LINK* last = nullptr;
    while (*slot) {
        DLT_LINK* l = *slot;
        if (l->edit_num == edit_num) {
            INT_PBT_UpdateDirtySpace(context, l->orig_size, mfm_block_of(context, l->data_address_ptr));
            entry->invalid_byte_count += l->size;
            *slot = l->next_link_ptr;
            ffs_free(l);
        } else {
            last = l;
            slot = &l->next_link_ptr;
        }
    }
    // The tail is now the last link that was kept, or null when the edit owned the whole list.
    entry->end_link = last;
}
