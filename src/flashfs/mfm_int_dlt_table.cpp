// Link table: chunked entries by DLT index, lookup by id, reservation, appending links, clearing.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

// Stops at a reservation marker as well as at null, so a head that merely holds a reservation is
// not passed to ffs_free. The next pointer is read before its link is freed.
void free_list(DLT_LINK* link) {
    while (link && !dlt_is_reserved(link)) {
        DLT_LINK* next = link->next_link_ptr;
        ffs_free(link);
        link = next;
    }
}

} // namespace

// Overwrites the chunk chain and both lists without freeing them, so anything they held must have
// gone through INT_DLT_Clear first. Once the mount is done the call returns 0 and leaves the table
// as it is.
uint32_t INT_DLT_Init(MFM_CONTEXT* context) {
    assert(context != nullptr);
    if (context->state_flags & MFM_STATE_MOUNT_DONE) return 0;
    FfsLock lock(&context->dlt_mutex);
    memset(&context->dlt_first_chunk, 0, sizeof context->dlt_first_chunk);
    context->commit_list = nullptr;
    context->wip_list = nullptr;
    context->next_file_id = MFM_FIRST_FILE_ID;
    return 0;
}

// Takes no lock itself. Links are freed before the chunks, because the entries that lead to them
// live inside the chunks.
void INT_DLT_Clear(MFM_CONTEXT* context) {
    assert(context != nullptr);
    for (DLT_CHUNK* chunk = &context->dlt_first_chunk; chunk; chunk = chunk->next) {
        for (DLT_ENTRY& e : chunk->entries) {
            free_list(e.head_link);
            free_list(e.trunc_link);
        }
    }
    // The first chunk is embedded in the context, so freeing starts with its successor.
    DLT_CHUNK* chunk = context->dlt_first_chunk.next;
    while (chunk) {
        DLT_CHUNK* next = chunk->next;
        ffs_free(chunk);
        chunk = next;
    }
    // Zeroing also drops the pointer to the chunks just freed.
    memset(&context->dlt_first_chunk, 0, sizeof context->dlt_first_chunk);
    for (COMMIT_LINK* c = context->commit_list; c;) {
        COMMIT_LINK* next = c->next;
        ffs_free(c);
        c = next;
    }
    for (PLR_WIP_LINK* w = context->wip_list; w;) {
        PLR_WIP_LINK* next = w->next;
        ffs_free(w);
        w = next;
    }
    context->commit_list = nullptr;
    context->wip_list = nullptr;
    // Other threads test the state flags before they take a lock.
    __atomic_and_fetch(
        &context->state_flags,
        static_cast<uint16_t>(~(MFM_STATE_HEADERS_SCANNED | MFM_STATE_FILES_BUILT | MFM_STATE_PARAMS_BUILT)),
        __ATOMIC_RELEASE);
}

// Walks index / DLT_CHUNK_ENTRIES chunks and takes the remainder as the slot: with 8 entries a
// chunk, index 10 is slot 2 of the second chunk. The entry may be unused, which callers must test
// themselves.
uint32_t INT_DLT_FindDLTId(MFM_CONTEXT* context, uint16_t index, DLT_ENTRY** entry) {
    DLT_CHUNK* chunk = &context->dlt_first_chunk;
    for (uint16_t i = index / DLT_CHUNK_ENTRIES; i > 0; --i) {
        chunk = chunk->next;
        // INT_FLT_Init relies on this failure to notice the end of the table. The output pointer
        // is left untouched.
        if (!chunk) return FFS_StatusBadArgument;
    }
    *entry = &chunk->entries[index % DLT_CHUNK_ENTRIES];
    return 0;
}

// Linear search in which the first entry in use with this id wins. There is no status: a miss
// shows as DLT_NO_INDEX and a null entry, and either output may be null if not wanted.
void INT_DLT_FindMatchingDLTId(MFM_CONTEXT* context, uint32_t id, uint16_t* index, DLT_ENTRY** entry) {
    uint32_t base = 0;
    for (DLT_CHUNK* chunk = &context->dlt_first_chunk; chunk; chunk = chunk->next, base += DLT_CHUNK_ENTRIES) {
        for (uint32_t slot = 0; slot < DLT_CHUNK_ENTRIES; ++slot) {
            DLT_ENTRY* e = &chunk->entries[slot];
            if (dlt_in_use(e) && e->id == id) {
                if (index) *index = static_cast<uint16_t>(base + slot);
                if (entry) *entry = e;
                return;
            }
        }
    }
    if (index) *index = DLT_NO_INDEX;
    if (entry) *entry = nullptr;
}

// Does not mark the slot as taken. The caller must fill it before letting go of dlt_mutex, or the
// next search could hand out the same one.
uint32_t INT_DLT_FindUnusedDLTId(MFM_CONTEXT* context, uint16_t* index, DLT_ENTRY** entry) {
    uint32_t base = 0;
    DLT_CHUNK* last = nullptr;
    for (DLT_CHUNK* chunk = &context->dlt_first_chunk; chunk; chunk = chunk->next, base += DLT_CHUNK_ENTRIES) {
        for (uint32_t slot = 0; slot < DLT_CHUNK_ENTRIES; ++slot) {
            if (!dlt_in_use(&chunk->entries[slot]) && base + slot <= DLT_MAX_INDEX) {
                *index = static_cast<uint16_t>(base + slot);
                *entry = &chunk->entries[slot];
                return 0;
            }
        }
        // Keeps the tail at hand so that a new chunk can be linked without a second walk.
        last = chunk;
    }
    // DLT indexes are 16-bit and 0xFFFF means "none": the table cannot grow past that.
    if (base > DLT_MAX_INDEX) return FFS_StatusNoMemory;
    auto* chunk = ffs_new<DLT_CHUNK>();
    if (!chunk) return FFS_StatusNoMemory;
    last->next = chunk;
    *index = static_cast<uint16_t>(base);
    *entry = &chunk->entries[0];
    return 0;
}

// Drops the reservation marker from the head and gives the slot back the id passed in by the
// caller.
void INT_DLT_UnreserveNewDLTId(MFM_CONTEXT* context, uint32_t old_id, DLT_ENTRY* entry) {
    FfsLock lock(&context->dlt_mutex);
    entry->head_link = nullptr;
    entry->id = old_id;
}

// On success the table owns the link and INT_DLT_Clear frees it. Each failure returns before the
// link is attached, so it then still belongs to the caller.
uint32_t INT_DLT_AppendLink(MFM_CONTEXT* context, DLT_LINK* link, const MFM_FRAG_HEADER* header, uint32_t data_address,
                            uint16_t header_number) {
    assert(context && link && header);
    link->file_offset = header->file_offset;
    link->size = link->orig_size = header->size;
    link->edit_num = header->edit_num;
    link->link_type = header->type;
    link->data_address_ptr = link->orig_data_addr_ptr = data_address;
    link->hdr_number = header_number;
    link->next_link_ptr = nullptr;

    FfsLock lock(&context->dlt_mutex);
    uint16_t index;
    DLT_ENTRY* entry;
    INT_DLT_FindMatchingDLTId(context, header->id, &index, &entry);
    const bool truncate_kind = frag_is_truncate_kind(header->type);
    const uint8_t kind = frag_kind(header->type);
    const bool counts_info = kind == FRAG_FILE_INFO ||
                             (kind == FRAG_TRUNCATE && header->file_offset == 0 && header->id < MFM_PARAM_ID_COUNT);
    // Tested before anything is attached, so a full counter leaves the chain unchanged.
    if (entry && counts_info && entry->file_info_cnt == 0xFFFF) {
        mfm_mark_damaged(context, "more file-information fragments than can be counted");
        return FFS_StatusDamaged;
    }
    if (!entry) {
        const uint32_t status = INT_DLT_FindUnusedDLTId(context, &index, &entry);
        if (status != 0) return status;
        if (truncate_kind)
            entry->trunc_link = link;
        else
            entry->head_link = link;
        entry->id = header->id;
    } else if (truncate_kind) {
        // Walking the address of the pointer lets an empty chain and a filled one end in the same
        // store.
        DLT_LINK** slot = &entry->trunc_link;
        while (*slot)
            slot = &(*slot)->next_link_ptr;
        *slot = link;
    } else if (dlt_is_reserved(entry->head_link) || !entry->head_link) {
        // A reservation marker is replaced here by the first real link.
        entry->head_link = link;
    } else {
        // end_link is the tail; walking on from it keeps the list whole should it lag behind.
        DLT_LINK* tail = entry->end_link ? entry->end_link : entry->head_link;
        while (tail->next_link_ptr)
            tail = tail->next_link_ptr;
        tail->next_link_ptr = link;
    }
    if (counts_info) entry->file_info_cnt++;
    // Stays one above the highest edit number seen, whatever the order of arrival: 4 followed by 2
    // leaves 5.
    if (header->edit_num + 1u > entry->next_edit_num) entry->next_edit_num = header->edit_num + 1u;
    // Truncation links have their own chain, so they must not move the tail of the main one.
    if (!truncate_kind) entry->end_link = link;
    return 0;
}
