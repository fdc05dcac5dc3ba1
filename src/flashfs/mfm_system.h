// Flash file manager reading, deleting, truncating and fragment allocation.
#pragma once

#include <cstdint>

#include "flashfs/mfm_dlt.h"
#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;
class FfsLock;

uint32_t INT_ReadData(MFM_CONTEXT* context, uint8_t* buffer, DLT_LINK** current_link, uint32_t* link_offset,
                      uint32_t* bytes_read, uint32_t count, uint32_t file_offset);
uint32_t INT_ReadInfo(MFM_CONTEXT* context, void* buffer, DLT_ENTRY* entry, uint16_t offset, uint16_t size);
uint32_t INT_Truncate(MFM_CONTEXT* context, DLT_ENTRY* entry, uint32_t new_total_size, uint8_t kind);
uint32_t INT_ProcessTruncate(MFM_CONTEXT* context, uint16_t ost_index, uint32_t new_size, uint8_t stream_mode);

// ---- Fragment allocation (mfm_int_alloc) ---------------------------------------------------------------

// One fragment to write.
struct MFM_WRITE_REQUEST {
    MFM_FRAG_HEADER frag_header;
    const uint8_t* data; // caller's payload bytes; none for header-only fragments and reserved space
    uint32_t data_address;
    uint16_t blk_num;
    uint32_t blank_size; // leading payload bytes left erased
    bool header_written; // the header is complete on flash (set by allocate_nor_flash_data)
};

uint32_t INT_AllocateFlash(MFM_CONTEXT* context, DLT_LINK** first_link, uint32_t* bytes_written, const uint8_t* data,
                           uint32_t file_offset, uint32_t count, DLT_ENTRY* entry, uint8_t stream_mode, uint8_t kind);
// The caller holds "mFraWrt".
uint32_t INT_AllocateFlashHdr(MFM_CONTEXT* context, DLT_LINK* link, uint32_t id, uint8_t type);
// Places one fragment in its block and writes header and payload. Takes over the caller's hold of
// "mPBT" (released once the fragment is accounted).
uint32_t allocate_nor_flash_data(MFM_CONTEXT* context, MFM_WRITE_REQUEST* request, class FfsLock* pbt_hold);
// The caller holds "mPBT" and "mFraWrt" once each; both are let go for the reclaim and taken again.
uint32_t get_reclaim_space(MFM_CONTEXT* context, uint8_t header_only);
// An edit that will never be committed gives its reserved commit slot back. The caller holds "mDLT".
void alloc_release_commit_reservation(MFM_CONTEXT* context, uint32_t id, const DLT_LINK* first_link);
// Undoes an edit that was written but will not be committed: its reservation and its links.
void alloc_undo_edit(MFM_CONTEXT* context, DLT_ENTRY* entry, DLT_LINK* first_link, bool commit_reserved,
                     uint16_t extra_block = MFM_NO_BLOCK);
// A write into the block failed: it takes no further fragment until it is reclaimed.
void pbt_seal_block(MFM_CONTEXT* context, uint16_t block);
// Called after every reclaim an allocation asks for, with "mPBT" and "mFraWrt" held. Tests set it to
// stand in for a reclaim that frees nothing usable.
extern void (*mfm_alloc_reclaim_hook)(MFM_CONTEXT* context);

// Deletes an id. With replay = 1 (a delete fragment found at mount) nothing is written to flash.
uint32_t INT_DeAllocateFlash(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t replay);
// Applies a truncation to the links a running reclaim has saved for the id.
void INT_RECL_Truncate(MFM_CONTEXT* context, DLT_LINK* truncate_link, uint32_t id);
