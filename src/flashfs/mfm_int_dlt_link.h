// Geometry of one link inside its fragment and its id's byte stream, shared by the link-engine files.
#pragma once

#include "flashfs/mfm_int.h"

// start(L) and end(L): the live bytes in the byte stream.
inline uint32_t link_start(const DLT_LINK* l) {
    return l->file_offset;
}
inline uint32_t link_end(const DLT_LINK* l) {
    return l->file_offset + l->size;
}
// fs(L) and fe(L): where the link's whole fragment lies in the byte stream.
inline uint32_t frag_start(const DLT_LINK* l) {
    return l->file_offset - (l->data_address_ptr - l->orig_data_addr_ptr);
}
inline uint32_t frag_end(const DLT_LINK* l) {
    return frag_start(l) + l->orig_size;
}
inline uint16_t link_block(const MFM_CONTEXT* context, const DLT_LINK* l) {
    return mfm_block_of(context, l->orig_data_addr_ptr);
}
// Part of the id's visible contents.
inline bool link_visible(const DLT_LINK* l) {
    return (l->link_type & FRAG_NO_COMMIT) && frag_kind(l->link_type) != FRAG_DELETE;
}
// Another piece of the same fragment.
inline bool same_fragment(const DLT_LINK* a, const DLT_LINK* b) {
    return a->orig_data_addr_ptr == b->orig_data_addr_ptr;
}
// The pointer that leads to the link after `before` (the entry's head_link when there is none).
inline DLT_LINK** slot_after(DLT_ENTRY* entry, DLT_LINK* before) {
    return before ? &before->next_link_ptr : &entry->head_link;
}
inline DLT_LINK* link_after(DLT_ENTRY* entry, DLT_LINK* before) {
    return before ? before->next_link_ptr : dlt_first(entry);
}
inline DLT_LINK* list_tail(DLT_LINK* link) {
    if (!link || dlt_is_reserved(link)) return nullptr;
    while (link->next_link_ptr)
        link = link->next_link_ptr;
    return link;
}
