// Reading a file through its links, reading its information record, deleting an id (written delete
// fragment or replayed at mount), and changing a file's length.
#include <cassert>
#include <cstring>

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

// The link after `l` that holds bytes, or none; a link that is not part of the contents ends the walk.
DLT_LINK* next_with_bytes(DLT_LINK* l) {
    for (l = l->next_link_ptr; l && link_visible(l); l = l->next_link_ptr) {
        if (l->size != 0) return l;
    }
    return nullptr;
}

} // namespace

uint32_t INT_ReadData(MFM_CONTEXT* context, uint8_t* buffer, DLT_LINK** current_link, uint32_t* link_offset,
                      uint32_t* bytes_read, uint32_t count, uint32_t file_offset) {
    DLT_LINK* link = *current_link;
    uint32_t offset = *link_offset;
    uint32_t done = 0;
    *bytes_read = 0;
    while (count > 0) {
        if (!link || file_offset < offset) return damaged(context, "a read position outside its link");
        const uint32_t end = offset + link->size;
        if (file_offset < end) {
            const uint32_t n = count < end - file_offset ? count : end - file_offset;
            const uint32_t status = FLASH_Read(context->flash_device_index, buffer + done,
                                               link->data_address_ptr + (file_offset - offset), n);
            if (status != 0) {
                *bytes_read = done;
                return status;
            }
            done += n;
            count -= n;
            file_offset += n;
            // A read that ends at the end of a link leaves that link current.
            if (count == 0) break;
        }
        DLT_LINK* next = next_with_bytes(link);
        if (!next) {
            *current_link = link;
            *link_offset = offset;
            *bytes_read = done;
            return damaged(context, "a file shorter than its size");
        }
        offset = end;
        link = next;
        *current_link = link;
        *link_offset = offset;
    }
    *current_link = link;
    *link_offset = offset;
    *bytes_read = done;
    return 0;
}

uint32_t INT_ReadInfo(MFM_CONTEXT* context, void* buffer, DLT_ENTRY* entry, uint16_t offset, uint16_t size) {
    const DLT_LINK* head = dlt_first(entry);
    if (!head) return FFS_StatusNotFound;
    if (frag_kind(head->link_type) != FRAG_FILE_INFO || head->file_offset != 0 ||
        static_cast<uint32_t>(offset) + size > MFM_FILE_INFO_BYTES || head->size < MFM_FILE_INFO_BYTES)
        return damaged(context, "a file whose first link is not its information record");
    return FLASH_Read(context->flash_device_index, buffer, head->data_address_ptr + offset, size);
}

uint32_t INT_DeAllocateFlash(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t replay) {
    assert(context && entry);
    if (!replay) {
        // The delete fragment first: without it on flash nothing may change.
        FfsLock fra(&context->frag_write_mutex);
        DLT_LINK* first = dlt_first(entry);
        if (!first) return damaged(context, "a delete of an id without links");
        const uint32_t status = INT_AllocateFlashHdr(context, first, entry->id, FRAG_DELETE);
        if (status != 0) return status;
    }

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

uint32_t INT_Truncate(MFM_CONTEXT* context, DLT_ENTRY* entry, uint32_t new_total_size, uint8_t kind) {
    auto* link = ffs_new<DLT_LINK>();
    if (!link) return FFS_StatusNoMemory;
    {
        FfsLock dlt(&context->dlt_mutex);
        link->edit_num = entry->next_edit_num++;
    }
    link->file_offset = new_total_size;
    // The header write appends the link to the entry's truncate links, or frees it on failure.
    return INT_AllocateFlashHdr(context, link, entry->id, kind);
}

uint32_t INT_ProcessTruncate(MFM_CONTEXT* context, uint16_t ost_index, uint32_t new_size, uint8_t stream_mode) {
    const uint16_t dlt_index = context->MFM_OpenStreamTable[ost_index].dlt_index;
    DLT_ENTRY* entry;
    uint32_t total;
    {
        FfsLock dlt(&context->dlt_mutex);
        if (INT_DLT_FindDLTId(context, dlt_index, &entry) != 0) return damaged(context, "a stream without its file");
        total = entry->total_size;
    }
    if (total < MFM_FILE_INFO_BYTES) return damaged(context, "a file shorter than its information record");
    const uint32_t size = total - MFM_FILE_INFO_BYTES;
    if (new_size == size) return 0;

    if (new_size < size) {
        FfsLock fra(&context->frag_write_mutex);
        uint32_t status = INT_Truncate(context, entry, new_size + MFM_FILE_INFO_BYTES, FRAG_TRUNCATE);
        if (status != 0) return status;
        FfsLock dlt(&context->dlt_mutex);
        status = INT_DLT_Truncate(context, entry, 0);
        // The truncation is on flash; links that could not follow it cannot be trusted until a remount.
        if (status != 0) mfm_mark_damaged(context, "links left behind a written truncation");
        INT_OST_UpdateEntries(context, dlt_index, entry);
        return status;
    }

    // Lengthening: fragments without payload, so the new bytes read as 0xFF.
    DLT_LINK* first = nullptr;
    uint32_t written = 0;
    uint32_t status =
        INT_AllocateFlash(context, &first, &written, nullptr, total, new_size - size, entry, stream_mode, FRAG_DATA);
    if (status == FFS_StatusMediaFull) {
        if (first) alloc_undo_edit(context, entry, first, (stream_mode & OST_COMMIT_WRITES) != 0);
        return FFS_StatusMediaFull;
    }
    if (status != 0) return status;
    if (!first) return damaged(context, "an extension without its first link");

    FfsLock fra(&context->frag_write_mutex);
    if (stream_mode & OST_COMMIT_WRITES) {
        // An extension whose commit is not on flash is taken back: memory never shows what a remount
        // would not.
        status = INT_AllocateFlashHdr(context, first, entry->id, FRAG_COMMIT);
        if (status != 0) {
            alloc_undo_edit(context, entry, first, true);
            return status;
        }
    }
    FfsLock dlt(&context->dlt_mutex);
    first->link_type = static_cast<uint8_t>((first->link_type | FRAG_NO_COMMIT) & ~FRAG_NEEDS_COMMIT);
    if (stream_mode & OST_COMMIT_WRITES) mfm_commit_bookkeeping(context, entry->id, first);
    entry->total_size = total + (new_size - size);
    INT_OST_UpdateEntries(context, dlt_index, entry);
    return 0;
}
