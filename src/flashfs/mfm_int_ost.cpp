// Open stream table: allocation at mount, closing the writers at unmount, and keeping every stream's
// cursor on its file's links when they change.
#include <cassert>

#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

uint32_t INT_OST_Init(MFM_CONTEXT* context, uint16_t count) {
    assert(context != nullptr);
    FfsLock ost(&context->ost_mutex);
    FfsLock dlt(&context->dlt_mutex);
    ffs_free(context->MFM_OpenStreamTable);
    context->MFM_OpenStreamTable =
        static_cast<MFM_OST_ENTRY*>(ffs_alloc_zeroed(static_cast<uint32_t>(count) * sizeof(MFM_OST_ENTRY)));
    return context->MFM_OpenStreamTable ? 0 : FFS_StatusNoMemory;
}

void INT_OST_Clear(MFM_CONTEXT* context) {
    MFM_OST_ENTRY* table = context->MFM_OpenStreamTable;
    if (!table) return;
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        // Closing a new file writes its commit: it survives the unmount.
        if (table[i].mode & OST_WRITE) MFM_Close(context, i + 1);
    }
    FfsLock ost(&context->ost_mutex);
    FfsLock dlt(&context->dlt_mutex);
    ffs_free(context->MFM_OpenStreamTable);
    context->MFM_OpenStreamTable = nullptr;
}

void ost_position_cursor(DLT_ENTRY* entry, MFM_OST_ENTRY* stream) {
    const uint32_t pos = stream->position;
    const uint32_t total = entry->total_size;
    if (pos >= total) {
        stream->current_link = nullptr;
        stream->link_offset = total;
        return;
    }
    uint32_t offset = 0;
    DLT_LINK* l = dlt_first(entry);
    while (l && link_visible(l) && offset + l->size <= pos) {
        offset += l->size;
        l = l->next_link_ptr;
    }
    stream->current_link = l && link_visible(l) ? l : nullptr;
    stream->link_offset = offset;
}

void INT_OST_UpdateEntries(MFM_CONTEXT* context, uint16_t dlt_index, DLT_ENTRY* entry) {
    // Cursors are guarded by "mDLT" (held by the caller) and every stream's mode changes under both
    // "mOST" and "mDLT", so "mOST" is not needed here: it must not be taken after "mDLT".
    MFM_OST_ENTRY* table = context->MFM_OpenStreamTable;
    if (!table) return;
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        MFM_OST_ENTRY& s = table[i];
        if (s.mode > OST_RESERVED && s.dlt_index == dlt_index) ost_position_cursor(entry, &s);
    }
}
