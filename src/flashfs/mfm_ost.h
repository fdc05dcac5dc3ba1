// Flash file manager open stream table and parameter links: stream rows, their mode bits, and the
// INT_OST_* and PCM_* operations.
#pragma once

#include <cstdint>

#include "flashfs/mfm_dlt.h"
#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;

// Open stream table row; stream number = row + 1.
struct MFM_OST_ENTRY {
    MFM_FILE_INFO file_info; // copy taken at open
    DLT_LINK* current_link;  // link holding the byte at the position; none at or beyond the end
    uint32_t position;       // byte-stream offset (48 = file offset 0)
    uint32_t link_offset;    // byte-stream offset at which current_link's data begins
    uint16_t dlt_index;
    uint8_t mode;
    // A write to the new file of this stream failed: its close drops the file and returns this status.
    uint32_t failed_status;
};

constexpr uint8_t OST_RB_CLOSE = 0x02;
constexpr uint8_t OST_RESERVED = 0x04;
constexpr uint8_t OST_READ = 0x08;
constexpr uint8_t OST_WRITE = 0x10;
constexpr uint8_t OST_COMMIT_WRITES = 0x20;
constexpr uint8_t OST_NEW_FILE = 0x40;

uint32_t INT_OST_Init(MFM_CONTEXT* context, uint16_t count);
void INT_OST_Clear(MFM_CONTEXT* context);
// Recomputes the cursor of every stream on the entry from its position. The caller holds "mDLT".
void INT_OST_UpdateEntries(MFM_CONTEXT* context, uint16_t dlt_index, DLT_ENTRY* entry);
void ost_position_cursor(DLT_ENTRY* entry, MFM_OST_ENTRY* stream);

uint32_t PCM_Init(MFM_CONTEXT* context);
void PCM_Clear(MFM_CONTEXT* context);
void PCM_SetLink(MFM_CONTEXT* context, uint32_t id, DLT_ENTRY* entry);
void PCM_GetLink(MFM_CONTEXT* context, uint32_t id, DLT_ENTRY** entry);
uint8_t PCM_Lock(MFM_CONTEXT* context, uint32_t id);
void PCM_Unlock(MFM_CONTEXT* context, uint32_t id);
