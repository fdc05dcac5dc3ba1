// Flash file manager link table: links, entries, floating commits and the work-in-progress list, and
// the INT_DLT_* operations that build, resolve, commit, truncate and delete them.
#pragma once

#include <cstdint>

#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;

// One live piece of one fragment.
struct DLT_LINK {
    DLT_LINK* next_link_ptr;
    uint32_t data_address_ptr;   // volume address of the first live byte
    uint32_t orig_data_addr_ptr; // volume address of the fragment's payload (block start if header-only)
    uint32_t size;               // live bytes
    uint32_t orig_size;          // payload bytes of the fragment, less what was cut off
    uint32_t file_offset;        // byte-stream offset of the first live byte; new total size of a truncate
    uint32_t edit_num;
    uint16_t hdr_number; // position of the fragment's header among its block's header slots
    uint8_t link_type;   // the fragment's type byte (write marks clear)
};

// One per id; a zeroed entry is free.
struct DLT_ENTRY {
    DLT_LINK* head_link; // data, file-information, commit and delete links; may hold dlt_reserved_mark()
    DLT_LINK* end_link;
    DLT_LINK* trunc_link; // FRAG_TRUNCATE and FRAG_RESET links
    uint32_t total_size;  // bytes of the byte stream (files: the 48-byte information record included)
    uint32_t next_edit_num;
    uint32_t invalid_byte_count;
    uint32_t id;
    uint16_t file_info_cnt;
};

// head_link of an entry reserved for a file being created, or while a delete is taken in at mount.
// The mark is a value, never followed.
inline DLT_LINK* dlt_reserved_mark() {
    return reinterpret_cast<DLT_LINK*>(static_cast<uintptr_t>(0xFFFFFFFFu));
}
inline bool dlt_is_reserved(const DLT_LINK* link) {
    return link == dlt_reserved_mark();
}
// The first real link of an entry's list (none while it holds the reserved mark).
inline DLT_LINK* dlt_first(const DLT_ENTRY* entry) {
    return dlt_is_reserved(entry->head_link) ? nullptr : entry->head_link;
}
inline bool dlt_in_use(const DLT_ENTRY* entry) {
    return entry->head_link || entry->trunc_link;
}

constexpr uint16_t DLT_CHUNK_ENTRIES = 100;
constexpr uint16_t DLT_NO_INDEX = 0xFFFF;
constexpr uint16_t DLT_MAX_INDEX = 0xFFFE;

struct DLT_CHUNK {
    DLT_ENTRY entries[DLT_CHUNK_ENTRIES];
    DLT_CHUNK* next;
};

// A commit header that lies in another block than its edit's first fragment.
struct COMMIT_LINK {
    COMMIT_LINK* next;
    uint32_t id;
    uint32_t edit_num;
    uint16_t hdr_blk_num;  // block holding (or reserved for) the FRAG_COMMIT header
    uint16_t data_blk_num; // block holding the first fragment
    uint8_t valid;         // 1 once the commit header is on flash
};

// An uncommitted edit whose fragments span blocks: its first fragment stays on flash while any
// further fragment does.
struct PLR_WIP_LINK {
    PLR_WIP_LINK* next;
    uint32_t id;
    uint32_t edit_num;
    uint32_t orig_size;   // payload bytes of the first fragment still on flash
    uint16_t blk_num;     // block of the first fragment
    uint16_t valid_count; // further fragments still on flash in other blocks
};

// Reclaim block value "none".
constexpr uint16_t DLT_NO_RECLAIM = 0xFFFF;

uint32_t INT_DLT_Init(MFM_CONTEXT* context);
void INT_DLT_Clear(MFM_CONTEXT* context);
uint32_t INT_DLT_FindDLTId(MFM_CONTEXT* context, uint16_t index, DLT_ENTRY** entry);
void INT_DLT_FindMatchingDLTId(MFM_CONTEXT* context, uint32_t id, uint16_t* index, DLT_ENTRY** entry);
uint32_t INT_DLT_FindUnusedDLTId(MFM_CONTEXT* context, uint16_t* index, DLT_ENTRY** entry);
void INT_DLT_UnreserveNewDLTId(MFM_CONTEXT* context, uint32_t old_id, DLT_ENTRY* entry);
uint32_t INT_DLT_AppendLink(MFM_CONTEXT* context, DLT_LINK* link, const MFM_FRAG_HEADER* header, uint32_t data_address,
                            uint16_t header_number);

// Mount intake and build.
uint32_t INT_DLT_AddLink(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header, uint32_t data_address,
                         uint16_t header_number);
uint32_t INT_DLT_BuildLinks(MFM_CONTEXT* context, DLT_ENTRY* entry, uint16_t reclaim_block, uint8_t power_loss_check);
void INT_DLT_ValidateTruncateLink(MFM_CONTEXT* context, DLT_ENTRY* entry);
void link_list_sort(DLT_LINK** head, uint8_t by_edit);
// The "a belongs after b" relation of the sort.
bool link_compare(const DLT_LINK* a, const DLT_LINK* b, uint8_t by_edit);

// Overlap resolution.
uint32_t INT_DLT_BuildLinks_Merge(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* before, DLT_LINK* link,
                                  uint8_t power_loss_check, uint16_t reclaim_block);
uint8_t INT_DLT_RealignLink(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* original);
DLT_LINK* create_new_link(DLT_LINK* link, uint32_t file_offset, uint32_t size);
void insert_new_link(DLT_LINK* link, DLT_LINK* start);
uint32_t INT_DLT_CalcMaxWriteSize(MFM_CONTEXT* context, uint32_t size, uint32_t file_offset, DLT_ENTRY* entry);
void INT_DLT_RemoveEdit(MFM_CONTEXT* context, uint32_t edit_num, DLT_ENTRY* entry);
// The resolution pass on an entry sorted by file offset (part of INT_DLT_BuildLinks).
uint32_t dlt_resolve_overlaps(MFM_CONTEXT* context, DLT_ENTRY* entry, uint16_t reclaim_block, uint8_t power_loss_check);

// Commit, truncate and delete links. A link's "slot" is the pointer that leads to it: the predecessor's
// next_link_ptr or the entry's head_link; nullptr when the link is already unlinked.
void INT_DLT_InsertCommitLink(MFM_CONTEXT* context, COMMIT_LINK* link);
void INT_DLT_RemoveCommitLink(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num);
void INT_DLT_ValidateFloatingCommitLink(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num);
void INT_DLT_UpdateCommitList(MFM_CONTEXT* context, uint16_t reclaimed_block);
uint32_t INT_DLT_DeleteLink(MFM_CONTEXT* context, DLT_LINK* link, DLT_LINK** slot, DLT_ENTRY* entry,
                            uint16_t replace_block, uint8_t replacement, uint16_t reclaim_block);
void INT_DLT_DeleteTruncateLink(MFM_CONTEXT* context, DLT_LINK* link);
uint32_t INT_DLT_Truncate(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t mount);
void link_list_truncate_scan(MFM_CONTEXT* context, DLT_LINK** truncate_head);
uint32_t INT_DLT_ShrinkOrigLinks(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* before, DLT_LINK* start,
                                 DLT_LINK** last, uint32_t truncate_offset, uint32_t fragment_start_limit,
                                 uint32_t truncate_edit, uint8_t mount);

// Power-loss work-in-progress list.
uint32_t plr_wip_list_add_link(MFM_CONTEXT* context, const DLT_LINK* link, uint32_t id, uint16_t count);
uint8_t INT_DLT_PlrWipList_ReclFrag(MFM_CONTEXT* context, uint32_t id, uint32_t edit_num, uint8_t type, uint16_t block);
void INT_DLT_PlrWipList_DeleteId(MFM_CONTEXT* context, uint32_t id);
void plr_wip_list_delete_link(MFM_CONTEXT* context, PLR_WIP_LINK* before, PLR_WIP_LINK* record);
void INT_DLT_PlrWipList_UpdateBlk(MFM_CONTEXT* context, uint16_t old_block, uint16_t new_block);
