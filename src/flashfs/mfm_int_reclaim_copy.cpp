// Reclaim copy pass: which fragments of the reclaim block are still needed, single copies, and merged
// copies that gather a file's live bytes from several fragments into one.
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

constexpr uint32_t kEmptyMergeRetries = 3;

uint32_t damaged(MFM_CONTEXT* context, const char* reason) {
    mfm_mark_damaged(context, reason);
    return FFS_StatusDamaged;
}

bool in_reclaim_block(const MFM_CONTEXT* context, const DLT_LINK* l) {
    return mfm_block_of(context, l->orig_data_addr_ptr) == context->Reclaim_Block;
}
// Its fragment is the current one or comes later in the copy pass.
bool pending(const MFM_CONTEXT* context, const DLT_LINK* l) {
    return in_reclaim_block(context, l) && l->hdr_number >= context->Recl_Blk_Hdr_Num;
}
bool bit_set(const MFM_CONTEXT* context, uint32_t n) {
    if (n / 32 >= context->Recl_Bitmap_Size / 4u) return false;
    return (context->Recl_Hdr_Bitmap[n / 32] >> (n % 32)) & 1u;
}
void set_bit(MFM_CONTEXT* context, uint32_t n) {
    if (n / 32 < context->Recl_Bitmap_Size / 4u) context->Recl_Hdr_Bitmap[n / 32] |= 1u << (n % 32);
}
// Its live bytes already went into a merged fragment.
bool merged(const MFM_CONTEXT* context, const DLT_LINK* l) {
    return in_reclaim_block(context, l) && bit_set(context, l->hdr_number);
}
bool is_delete(const DLT_LINK* l) {
    return frag_kind(l->link_type) == FRAG_DELETE;
}
// Every live piece of the link's fragment lies inside [from, to). A newer write into the middle of a
// fragment leaves it two pieces; a merged copy that takes one of them must not count the fragment as
// copied, or the other piece is lost with the reclaim block.
bool fragment_inside(const DLT_ENTRY* entry, const DLT_LINK* l, uint32_t from, uint32_t to) {
    for (const DLT_LINK* x = entry ? dlt_first(entry) : nullptr; x; x = x->next_link_ptr) {
        if (same_fragment(x, l) && x->size != 0 && (link_start(x) < from || link_end(x) > to)) return false;
    }
    return true;
}

// The first link from the head that a piece starting at `current` copies from: links that end at
// or before it are passed over, and a passed-over link of size 0 is taken itself.
DLT_LINK* link_at(DLT_ENTRY* entry, uint32_t current, DLT_LINK** passed) {
    DLT_LINK* last = nullptr;
    DLT_LINK* l = dlt_first(entry);
    while (l && (l->link_type & FRAG_NO_COMMIT) && !is_delete(l) && link_end(l) <= current) {
        last = l;
        l = l->next_link_ptr;
    }
    if (passed) *passed = last;
    if (last && last->size == 0) return last;
    return l;
}

// 0 when the fragment is the first fragment of a dead edit whose further fragments are still on
// flash elsewhere: its header must be kept. Reads only; the record changes at copy done.
uint8_t wip_answer(const MFM_CONTEXT* context, uint32_t id, uint32_t edit_num, uint8_t type) {
    for (const PLR_WIP_LINK* r = context->wip_list; r; r = r->next) {
        if (r->id == id && r->edit_num == edit_num) return (type & FRAG_NEEDS_COMMIT) ? 0 : 1;
        if (r->id > id || (r->id == id && r->edit_num > edit_num)) break;
    }
    return 1;
}

// State of one merged copy.
struct MergeVals {
    uint32_t current_offset;
    uint32_t next_frag_offset;
    uint32_t write_address;
    uint32_t size_copy;
    uint32_t size_overflow;
};

uint32_t merge_copy(MFM_CONTEXT* context, MergeVals* mv, uint32_t source) {
    const uint32_t status = FLASH_Copy(context->flash_device_index, mv->write_address, source, mv->size_copy,
                                       context->Recl_Copy_Buf, context->MFM_Alignment);
    if (status != 0) return status;
    mv->write_address += mv->size_copy;
    mv->current_offset += mv->size_copy;
    return 0;
}

// Gathers an unaligned tail and the bytes that follow it into the copy buffer, so that every write
// of a merged fragment starts at an aligned address.
uint32_t merge_write_align_fill(MFM_CONTEXT* context, uint32_t id, const MFM_FRAG_HEADER* h, MergeVals* mv, bool* stop,
                                uint32_t source) {
    const uint32_t a = context->MFM_Alignment;
    uint8_t* buf = context->Recl_Copy_Buf;
    memset(buf, 0xFF, a);
    uint32_t status = FLASH_Read(context->flash_device_index, buf, source + mv->size_copy, mv->size_overflow);
    if (status != 0) return status;
    mv->current_offset += mv->size_overflow;
    FfsLock dlt(&context->dlt_mutex);
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, id, &index, &entry);
    while (mv->size_overflow < a && mv->current_offset < mv->next_frag_offset) {
        DLT_LINK* passed = nullptr;
        DLT_LINK* l = entry ? dlt_first(entry) : nullptr;
        while (l && (l->link_type & FRAG_NO_COMMIT) && !is_delete(l) && link_end(l) <= mv->current_offset) {
            passed = l;
            l = l->next_link_ptr;
        }
        if (passed && passed->size == 0 && in_reclaim_block(context, passed) && passed->edit_num <= h->edit_num)
            set_bit(context, passed->hdr_number);
        if (!l || is_delete(l) || !(l->link_type & FRAG_NO_COMMIT) || l->file_offset > mv->current_offset) {
            *stop = true;
            break;
        }
        const uint32_t d = mv->current_offset - l->file_offset;
        uint32_t n = l->size - d;
        if (n > a - mv->size_overflow) n = a - mv->size_overflow;
        if (n > mv->next_frag_offset - mv->current_offset) n = mv->next_frag_offset - mv->current_offset;
        status = FLASH_Read(context->flash_device_index, buf + mv->size_overflow, l->data_address_ptr + d, n);
        if (status != 0) return status;
        if (mfm_block_of(context, l->data_address_ptr + d) == context->Reclaim_Block && l->edit_num <= h->edit_num &&
            fragment_inside(entry, l, h->file_offset, mv->next_frag_offset))
            set_bit(context, l->hdr_number);
        mv->size_overflow += n;
        mv->current_offset += n;
    }
    return 0;
}

uint32_t merge_write_align(MFM_CONTEXT* context, MergeVals* mv) {
    const uint32_t status =
        FLASH_Write(context->flash_device_index, context->Recl_Copy_Buf, mv->write_address, mv->size_overflow);
    if (status != 0) return status;
    mv->write_address += mfm_align(context, mv->size_overflow);
    return 0;
}

// Lowers the spare's payload chain for a payload of `size` bytes; the spare never holds more than
// the reclaim block did, so running into its headers means the tables were wrong.
uint32_t place_payload(MFM_CONTEXT* context, uint32_t size) {
    const uint32_t need = mfm_align(context, size);
    const uint32_t headers_end = context->Spare_Block * context->MFM_BlockSize + context->first_header_offset +
                                 (context->Spare_Blk_Hdr_Num + 2u) * context->MFM_SizeOfFragHeader;
    if (context->Spare_Blk_Data_Addr < headers_end + need) return damaged(context, "a reclaim copy that overflows");
    context->Spare_Blk_Data_Addr -= need;
    return 0;
}

// What one attempt at a data or file-information fragment found; a merged copy that copied nothing
// because the links changed is tried again.
struct Attempt {
    bool empty = false;
    DLT_LINK* saved = nullptr; // the link recorded in the id array
};

// The link lies in the payload of the fragment being copied (size bytes at `payload`).
bool in_payload(const DLT_LINK* l, uint32_t payload, uint32_t size) {
    return l->orig_data_addr_ptr >= payload && l->orig_data_addr_ptr < payload + size;
}

// No link reaches the fragment's payload: the first fragment of a dead edit keeps its header alone,
// and the fragment's bytes leave the id's counts once the copy is done. The caller holds "mDLT".
uint32_t drop_obsolete(MFM_CONTEXT* context, MFM_FRAG_HEADER* h, const DLT_ENTRY* entry, bool head_deleted, bool dead,
                       uint32_t old_size) {
    if (!entry) return 0;
    if (!head_deleted) {
        const uint32_t status = recl_defer(context, RECL_DEFER_WIP, h->id, h->edit_num, 0, 0, h->type);
        if (status != 0) return status;
        if (wip_answer(context, h->id, h->edit_num, h->type) == 0) {
            h->size = 0;
            old_size = 0;
            const uint32_t written = recl_write_spare_header(context, h);
            if (written != 0) return written;
        }
    }
    if (frag_kind(h->type) == FRAG_FILE_INFO) return recl_defer(context, RECL_DEFER_INFO_GONE, h->id, 0, 0, 0, 0);
    if (!dead) return recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, -static_cast<int64_t>(old_size), 0);
    return 0;
}

// What the group walk found: the links that form one merged fragment with the one being copied.
struct Group {
    DLT_LINK* start = nullptr; // first link of the merged fragment; none for a single copy
    DLT_LINK* last = nullptr;
    DLT_LINK* live = nullptr;      // the fragment's live link as the walk met it
    DLT_LINK* prev_orig = nullptr; // the original link of the region before the live link's
    uint32_t next_frag_offset = 0; // where the merged fragment ends
};

// Walks the file's links (data fragments only) and decides which neighbours of the live link go into
// one merged fragment with it. The caller holds "mDLT".
Group group_walk(MFM_CONTEXT* context, const MFM_FRAG_HEADER* h, const DLT_ENTRY* entry, DLT_LINK* head,
                 uint32_t payload) {
    Group g;
    bool fnd_is_orig = false;
    uint32_t reach = 0, orig_off = 0, orig_len = 0;
    DLT_LINK* first_any = nullptr;
    DLT_LINK* first_orig = nullptr;
    DLT_LINK* cur_orig = nullptr;
    const DLT_ID_ARRAY_ENTRY* ida = dlt_id_array_find(context, h->id);
    uint64_t sum = 0;
    for (DLT_LINK* l = head; l && sum != entry->total_size; l = l->next_link_ptr) {
        if (g.last && pending(context, g.last) && frag_end(g.last) > reach) reach = frag_end(g.last);
        bool starts = l->file_offset == orig_off + orig_len;
        if (starts) {
            orig_off = l->file_offset;
            orig_len = l->orig_size;
            g.prev_orig = cur_orig;
            cur_orig = l;
            if (ida) {
                for (const DLT_LINK* s = ida->head; s && s->file_offset <= orig_off; s = s->next_link_ptr) {
                    if (s->file_offset == orig_off && s->orig_size > orig_len) {
                        orig_len = s->orig_size;
                        if (!g.live) {
                            first_orig = first_any = nullptr;
                            g.next_frag_offset = 0;
                            starts = false;
                        }
                    }
                }
            }
        }
        const uint32_t l_end = (starts && ida) ? orig_off + orig_len : link_end(l);
        const bool in_r = in_reclaim_block(context, l);
        // Taken as written: any link with a lower header number ends a group that starts inside
        // a region, which only makes single copies more frequent.
        const bool before_current = l->hdr_number < context->Recl_Blk_Hdr_Num;
        if (!g.live) {
            if (!first_any) {
                if (!starts && pending(context, l) && !merged(context, l)) first_any = l;
            } else if (starts || (l_end > reach && !in_r) || before_current || merged(context, l)) {
                first_any = nullptr;
                g.next_frag_offset = 0;
            }
            if (first_any) {
                g.last = l;
                if (in_r && frag_end(l) > g.next_frag_offset) g.next_frag_offset = frag_end(l);
            }
            if (starts) {
                if (!first_orig) {
                    if (frag_kind(l->link_type) != FRAG_FILE_INFO && pending(context, l) && !merged(context, l))
                        first_orig = l;
                } else if (!in_r || l->hdr_number < context->Recl_Blk_Hdr_Num || merged(context, l)) {
                    first_orig = nullptr;
                    g.next_frag_offset = 0;
                }
            }
            if (in_payload(l, payload, h->size)) {
                g.live = l;
                g.last = l;
                if (in_r && frag_end(l) > g.next_frag_offset) g.next_frag_offset = frag_end(l);
                fnd_is_orig = starts;
            }
        } else if (fnd_is_orig) {
            if (starts) {
                if (!in_r || l->hdr_number < context->Recl_Blk_Hdr_Num) break;
                if (orig_off + orig_len == l->file_offset + l->orig_size) {
                    g.last = l;
                    if (frag_end(l) > g.next_frag_offset) g.next_frag_offset = frag_end(l);
                }
            }
        } else {
            if (starts || merged(context, l) || (l_end > reach && (!in_r || l->hdr_number < context->Recl_Blk_Hdr_Num)))
                break;
            g.last = l;
            if (in_r && frag_end(l) > g.next_frag_offset) g.next_frag_offset = frag_end(l);
        }
        sum += l->size;
    }
    g.start = fnd_is_orig ? first_orig : first_any;
    return g;
}

// Copies the fragment (or, when a truncation cut it, its live prefix) as it is. Lets go of "mDLT"
// for the flash copy.
uint32_t single_copy(MFM_CONTEXT* context, MFM_FRAG_HEADER* h, const Group& g, uint32_t old_size, bool* needs_commit,
                     FfsLock& dlt) {
    const uint32_t payload = context->Recl_Blk_Data_Addr;
    uint32_t status;
    if (g.live && g.start) {
        status = recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, g.start->size, 0);
        if (status == 0) status = recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, -static_cast<int64_t>(old_size), 0);
        if (status != 0) return status;
        if (g.start->size != h->size) {
            // Only the live prefix is copied (a truncation cut the fragment).
            h->size = g.start->size;
            *needs_commit = true;
        }
    }
    if (h->size == 0) return 0; // nothing of it is live
    status = place_payload(context, h->size);
    if (status == 0) status = dlt_id_array_insert(context, h);
    if (status != 0) return status;
    dlt.release();
    return FLASH_Copy(context->flash_device_index, context->Spare_Blk_Data_Addr, payload, h->size,
                      context->Recl_Copy_Buf, static_cast<uint16_t>(context->MFM_Alignment));
}

// The first link a merged copy copies from: the start, or, when the start does not begin at its
// fragment's start, the link where that fragment's bytes begin. `cur_off` takes the merged fragment's
// file offset.
DLT_LINK* first_link_to_copy(MFM_CONTEXT* context, DLT_LINK* start, DLT_LINK* prev_orig, DLT_LINK* head,
                             uint32_t* cur_off) {
    *cur_off = frag_start(start);
    DLT_LINK* first = start;
    if (start->data_address_ptr == start->orig_data_addr_ptr) return first;
    DLT_LINK* target = start;
    for (uint32_t round = 0; round < 1024; ++round) {
        bool again = false;
        DLT_LINK* l = prev_orig ? prev_orig : head;
        for (; l; l = l->next_link_ptr) {
            if (same_fragment(l, target)) break;
            // Only a fragment still waiting for its copy is taken whole. One copied already
            // (alone or merged) has its bytes in the spare, as a fragment of another block
            // has them elsewhere: reaching back over it would copy it a second time.
            const bool takes = pending(context, l) && !merged(context, l);
            if (!takes && link_end(l) > frag_start(target) && link_end(l) <= target->file_offset) break;
            if (takes && l->edit_num > target->edit_num && frag_end(l) > frag_start(target) &&
                frag_end(l) <= target->file_offset) {
                *cur_off = frag_start(l);
                target = l;
                again = true;
                break;
            }
        }
        first = l ? l : start;
        if (!again) break;
    }
    return first;
}

// Copies the merged fragment's bytes piece by piece from the file's current links into the spare.
// Links may change whenever "mDLT" is let go, so the next link is always found again by offset; the
// copy stops early at a link that is deleted or still being written. Returns with "mDLT" let go.
uint32_t copy_merged_pieces(MFM_CONTEXT* context, MFM_FRAG_HEADER* h, MergeVals* mv, FfsLock& dlt) {
    const uint32_t a = context->MFM_Alignment;
    uint16_t index;
    DLT_ENTRY* entry;
    bool stop = false;
    uint32_t piece = 0;
    dlt.release();
    if (mfm_reclaim_piece_hook) mfm_reclaim_piece_hook(context, piece);
    ++piece;
    dlt.acquire();
    INT_DLT_FindMatchingDLTId(context, h->id, &index, &entry);
    DLT_LINK* l = entry ? link_at(entry, mv->current_offset, nullptr) : nullptr;
    while (mv->current_offset != mv->next_frag_offset) {
        if (!l || is_delete(l) || !(l->link_type & FRAG_NO_COMMIT) || stop || l->file_offset > mv->current_offset)
            break;
        if (in_reclaim_block(context, l) && l->edit_num <= h->edit_num &&
            fragment_inside(entry, l, h->file_offset, mv->next_frag_offset))
            set_bit(context, l->hdr_number);
        if (l->size == 0) {
            l = l->next_link_ptr;
            continue;
        }
        uint32_t inside = mv->current_offset - l->file_offset;
        if (inside > l->size) return damaged(context, "a link smaller than the offset into it");
        const uint32_t source = l->data_address_ptr + inside;
        mv->size_copy = l->size - inside;
        if (link_end(l) < mv->next_frag_offset) {
            mv->size_overflow = mv->size_copy % a;
            mv->size_copy -= mv->size_overflow;
        } else {
            if (mv->size_copy > mv->next_frag_offset - mv->current_offset)
                mv->size_copy = mv->next_frag_offset - mv->current_offset;
            mv->size_overflow = 0;
        }
        dlt.release();
        if (mfm_reclaim_piece_hook) mfm_reclaim_piece_hook(context, piece);
        ++piece;
        uint32_t status;
        if (mv->size_copy > 0) {
            status = merge_copy(context, mv, source);
            if (status != 0) return status;
        }
        if (mv->current_offset != mv->next_frag_offset && mv->size_overflow > 0) {
            status = merge_write_align_fill(context, h->id, h, mv, &stop, source);
            if (status == 0) status = merge_write_align(context, mv);
            if (status != 0) return status;
        }
        if (mv->current_offset != mv->next_frag_offset) {
            dlt.acquire();
            INT_DLT_FindMatchingDLTId(context, h->id, &index, &entry);
            l = entry ? link_at(entry, mv->current_offset, nullptr) : nullptr;
        }
    }
    dlt.release();
    return 0;
}

// Plans one merged fragment from the group (its offset, size and newest edit), records it, and copies
// its bytes. The caller holds "mDLT"; it is let go on return.
uint32_t merged_copy(MFM_CONTEXT* context, MFM_FRAG_HEADER* h, const Group& g, DLT_LINK* head, uint32_t old_size,
                     Attempt* attempt, FfsLock& dlt) {
    const uint8_t kind = frag_kind(h->type);
    uint32_t cur_off;
    DLT_LINK* first = first_link_to_copy(context, g.start, g.prev_orig, head, &cur_off);
    const uint32_t next_frag_offset = g.next_frag_offset;
    if (next_frag_offset <= cur_off) return damaged(context, "a merged fragment that ends before it starts");
    // The merged fragment carries the newest edit it holds bytes of. A write that is still open
    // (this reclaim may run in the middle of it) has its links behind its first one, which has no
    // FRAG_NO_COMMIT yet: the walk stops there, as every walk for contents does.
    uint32_t edit = 0;
    for (const DLT_LINK* l = first; l && link_visible(l); l = l->next_link_ptr) {
        if (l->file_offset < next_frag_offset && l->edit_num > edit) edit = l->edit_num;
    }
    h->edit_num = edit;
    h->file_offset = cur_off;
    h->size = next_frag_offset - cur_off;
    h->type = static_cast<uint8_t>(kind | FRAG_NO_COMMIT);
    uint32_t status = recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, h->size, 0);
    if (status == 0) status = recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, -static_cast<int64_t>(old_size), 0);
    if (status == 0) status = place_payload(context, h->size);
    if (status == 0) status = dlt_id_array_insert(context, h);
    if (status != 0) return status;
    DLT_ID_ARRAY_ENTRY* saved_entry = dlt_id_array_find(context, h->id);
    for (DLT_LINK* s = saved_entry ? saved_entry->head : nullptr; s; s = s->next_link_ptr) {
        if (s->edit_num == h->edit_num && s->file_offset == h->file_offset && s->size == h->size) attempt->saved = s;
    }

    MergeVals mv{cur_off, next_frag_offset, context->Spare_Blk_Data_Addr, 0, 0};
    status = copy_merged_pieces(context, h, &mv, dlt);
    if (status != 0) return status;
    if (mv.current_offset != mv.next_frag_offset) {
        if (mv.current_offset == cur_off) {
            // Nothing was written: the fragment is tried again on the links as they are now.
            attempt->empty = true;
            return 0;
        }
        return FFS_StatusReclaimAgain;
    }
    return 0;
}

uint32_t data_frag_attempt(MFM_CONTEXT* context, MFM_FRAG_HEADER* h, Attempt* attempt) {
    const uint8_t kind = frag_kind(h->type);
    const uint32_t old_size = h->size;
    FfsLock dlt(&context->dlt_mutex);
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, h->id, &index, &entry);
    DLT_LINK* head = entry ? dlt_first(entry) : nullptr;
    const bool head_deleted = head && is_delete(head);
    const bool dead = !entry || h->size == 0 || !dlt_in_use(entry) || head_deleted;

    if (bit_set(context, context->Recl_Blk_Hdr_Num)) {
        // Its live bytes already went into a merged fragment.
        if (!dead) return recl_defer(context, RECL_DEFER_IBC, h->id, 0, 0, -static_cast<int64_t>(old_size), 0);
        return 0;
    }

    // The live link: the first link whose fragment is this one.
    const uint32_t payload = context->Recl_Blk_Data_Addr;
    DLT_LINK* live = nullptr;
    for (DLT_LINK* l = head; l && !live; l = l->next_link_ptr)
        if (in_payload(l, payload, h->size)) live = l;
    if (!live) return drop_obsolete(context, h, entry, head_deleted, dead, old_size);
    bool needs_commit = false;
    constexpr uint8_t committed = FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT;
    if ((live->link_type & committed) == committed) {
        // The copy carries no commit marks, so a floating commit of the edit is no longer needed.
        needs_commit = true;
        if (live->link_type & FRAG_FLOATING) {
            const uint32_t status =
                recl_defer(context, RECL_DEFER_DROP_FLOATING, h->id, h->edit_num, live->orig_data_addr_ptr, 0, 0);
            if (status != 0) return status;
        }
    }

    const Group g = kind == FRAG_DATA ? group_walk(context, h, entry, head, payload) : Group{};
    const bool single =
        !g.live || (g.last == g.live &&
                    (!g.start || (g.start->orig_data_addr_ptr == payload && g.start->size == g.start->orig_size)));
    const uint32_t status = single ? single_copy(context, h, g, old_size, &needs_commit, dlt)
                                   : merged_copy(context, h, g, head, old_size, attempt, dlt);
    if (status != 0 || attempt->empty) return status;

    if (h->size == 0) return 0;
    if (needs_commit) h->type = static_cast<uint8_t>(kind | FRAG_NO_COMMIT);
    return recl_write_spare_header(context, h);
}

} // namespace

uint32_t recl_write_spare_header(MFM_CONTEXT* context, MFM_FRAG_HEADER* header) {
    const uint32_t address = context->Spare_Block * context->MFM_BlockSize + context->first_header_offset +
                             context->Spare_Blk_Hdr_Num * context->MFM_SizeOfFragHeader;
    if (address + 2u * context->MFM_SizeOfFragHeader > context->Spare_Blk_Data_Addr)
        return damaged(context, "a reclaim copy whose headers reach its payloads");
    const uint32_t status = INT_WriteHdr_NOR(context, header, address);
    if (status != 0) return status;
    context->Spare_Blk_Hdr_Num++;
    return 0;
}

uint32_t reclaim_commit_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header) {
    bool listed = false;
    {
        FfsLock dlt(&context->dlt_mutex);
        for (const COMMIT_LINK* c = context->commit_list; c && !listed; c = c->next)
            listed = c->id == header->id && c->edit_num == header->edit_num;
    }
    // A commit survives only while a first fragment in another block depends on it.
    if (!listed) return 0;
    return recl_write_spare_header(context, header);
}

uint32_t reclaim_delete_or_truncate_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header) {
    const uint8_t kind = frag_kind(header->type);
    bool copy = false;
    {
        FfsLock dlt(&context->dlt_mutex);
        uint16_t index;
        DLT_ENTRY* entry;
        INT_DLT_FindMatchingDLTId(context, header->id, &index, &entry);
        // The counts as they will be once this copy pass is done: its bookkeeping waits for copy done.
        int64_t info_count = entry ? entry->file_info_cnt : 0;
        int64_t invalid = entry ? entry->invalid_byte_count : 0;
        for (const RECL_DEFERRED* d = context->recl_deferred; d; d = d->next) {
            if (d->id != header->id) continue;
            if (d->kind == RECL_DEFER_INFO_GONE) --info_count;
            if (d->kind == RECL_DEFER_IBC) invalid += d->amount;
        }
        if (kind == FRAG_DELETE) {
            copy = entry && entry->head_link && info_count > 0;
        } else if (entry) {
            bool linked = false;
            for (const DLT_LINK* t = entry->trunc_link; t && !linked; t = t->next_link_ptr)
                linked = t->edit_num == header->edit_num;
            copy = linked && (invalid > 0 || (header->id < MFM_PARAM_ID_COUNT && entry->total_size == 0) ||
                              (kind == FRAG_RESET && info_count > 0));
        }
        if (!copy) {
            if (kind == FRAG_TRUNCATE && header->file_offset == 0 && entry && header->id < MFM_PARAM_ID_COUNT)
                return recl_defer(context, RECL_DEFER_PARAM_TRUNCATE, header->id, 0, 0, 0, 0);
            return 0;
        }
    }
    return recl_write_spare_header(context, header);
}

uint32_t reclaim_data_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header) {
    const MFM_FRAG_HEADER original = *header;
    for (uint32_t attempt_no = 0; attempt_no < kEmptyMergeRetries; ++attempt_no) {
        // What an empty merged copy must give back: its deferred bookkeeping, its saved link, the
        // payload space it took and the merged marks it set.
        RECL_DEFERRED** mark = context->recl_deferred_end ? context->recl_deferred_end : &context->recl_deferred;
        const uint32_t data_addr = context->Spare_Blk_Data_Addr;
        uint32_t bitmap[4096 / 32 + 1];
        const uint32_t words = context->Recl_Bitmap_Size / 4u;
        const bool keep_bitmap = words <= sizeof bitmap / sizeof bitmap[0];
        if (keep_bitmap) memcpy(bitmap, context->Recl_Hdr_Bitmap, words * 4u);

        Attempt attempt;
        *header = original;
        const uint32_t status = data_frag_attempt(context, header, &attempt);
        if (status != 0 || !attempt.empty) return status;

        FfsLock dlt(&context->dlt_mutex);
        RECL_DEFERRED* d = *mark;
        *mark = nullptr;
        context->recl_deferred_end = mark;
        while (d) {
            RECL_DEFERRED* next = d->next;
            ffs_free(d);
            d = next;
        }
        if (attempt.saved) {
            DLT_ID_ARRAY_ENTRY* e = dlt_id_array_find(context, original.id);
            for (DLT_LINK** slot = e ? &e->head : nullptr; slot && *slot; slot = &(*slot)->next_link_ptr) {
                if (*slot == attempt.saved) {
                    *slot = attempt.saved->next_link_ptr;
                    ffs_free(attempt.saved);
                    break;
                }
            }
        }
        context->Spare_Blk_Data_Addr = data_addr;
        if (keep_bitmap)
            memcpy(context->Recl_Hdr_Bitmap, bitmap, words * 4u);
        else
            return FFS_StatusReclaimAgain;
    }
    *header = original;
    return FFS_StatusReclaimAgain;
}
