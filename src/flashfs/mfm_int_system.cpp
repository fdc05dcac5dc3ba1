// Deleting an id from the link table: its links and truncate links are released, its dead edits
// forgotten; a delete link stays while older file-information fragments of the id remain on flash.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

uint32_t INT_DeAllocateFlash(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t replay) {
    assert(context && entry);
    // Outside a replay the delete fragment must be written first, by the allocator's header write;
    // without it the id cannot be deleted.
    if (!replay) return FFS_StatusNotAvailable;

    FfsLock dlt(&context->dlt_mutex);
    if (dlt_is_reserved(entry->head_link)) entry->head_link = nullptr;
    uint32_t running = 0;
    uint32_t noted = 0;
    DLT_LINK* delete_link = nullptr;
    while (DLT_LINK* l = entry->head_link) {
        if (l->file_offset == running) {
            noted = l->orig_data_addr_ptr;
            running += l->orig_size;
        }
        if (frag_kind(l->link_type) == FRAG_DELETE && !delete_link) {
            entry->head_link = l->next_link_ptr;
            l->next_link_ptr = nullptr;
            delete_link = l;
            continue;
        }
        const uint32_t status = INT_DLT_DeleteLink(context, l, &entry->head_link, entry, mfm_block_of(context, noted),
                                                   !replay && l->orig_data_addr_ptr != noted, DLT_NO_RECLAIM);
        if (status != 0) return status;
    }
    while (DLT_LINK* t = entry->trunc_link) {
        entry->trunc_link = t->next_link_ptr;
        INT_DLT_DeleteTruncateLink(context, t);
    }
    const uint16_t file_info_cnt = entry->file_info_cnt;
    const uint32_t id = entry->id;
    entry->invalid_byte_count = 0;
    INT_DLT_PlrWipList_DeleteId(context, id);
    memset(entry, 0, sizeof *entry);
    if (delete_link) {
        entry->file_info_cnt = file_info_cnt;
        if (file_info_cnt != 0) {
            // Older information fragments of the id are still on flash: the delete must outlive them.
            entry->head_link = entry->end_link = delete_link;
            entry->id = id;
        } else {
            FfsLock pbt(&context->pbt_mutex);
            INT_PBT_UpdateDirtySpace(context, delete_link->orig_size, link_block(context, delete_link));
            ffs_free(delete_link);
        }
    }
    return 0;
}
