// Flash file manager lookup table: name-hash entries, the name search position and the INT_FLT_*
// operations.
#pragma once

#include <cstdint>

#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;

struct FLT_ENTRY {
    uint32_t hash;
    uint32_t parent_id;
    uint16_t dlt_index;
};

constexpr uint16_t FLT_CHUNK_ENTRIES = 100;

struct FLT_CHUNK {
    FLT_ENTRY entries[FLT_CHUNK_ENTRIES];
    FLT_CHUNK* prev;
    FLT_CHUNK* next;
};

// Name search position, kept by the caller between two searches (44 bytes).
struct MFM_SEARCH {
    uint32_t parent_id;
    uint16_t current_index;
    uint16_t next_index;
    char pattern[MFM_NAME_BYTES];
    uint8_t unused[3];
};
static_assert(sizeof(MFM_SEARCH) == 44);

constexpr uint32_t FLT_MAX_ENTRIES = 0xFFFF;

// Iteration of one directory's entries in table order.
struct FLT_ITERATION {
    uint32_t parent_id;
    uint16_t position;
    uint16_t next_position;
};

uint32_t compute_hash(const char* name, uint16_t length);
uint32_t INT_FLT_Init(MFM_CONTEXT* context);
void INT_FLT_Clear(MFM_CONTEXT* context);
void INT_FLT_Sort(MFM_CONTEXT* context);
uint32_t INT_FLT_AppendEntry(MFM_CONTEXT* context, const char* name, uint16_t dlt_index, uint32_t parent_id);
uint32_t INT_FLT_InsertEntry(MFM_CONTEXT* context, const char* name, uint16_t dlt_index, uint32_t parent_id);
uint32_t INT_FLT_GetEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, uint16_t* is_directory, const char* name,
                            uint32_t parent_id);
uint32_t INT_FLT_DeleteEntryByID(MFM_CONTEXT* context, uint16_t dlt_index);
uint32_t INT_FLT_GetFirstEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, FLT_ITERATION* iteration);
uint32_t INT_FLT_GetNextEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, FLT_ITERATION* iteration);
// The entry at table position k (nullptr beyond the count).
FLT_ENTRY* flt_entry_at(MFM_CONTEXT* context, uint32_t k);
// A name as stored on flash, cut at 32 characters when it carries no NUL.
void flt_name_of(const MFM_FILE_INFO& info, char out[MFM_NAME_BYTES]);
