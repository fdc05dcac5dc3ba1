// Flash file manager block table: the per-block space records and the INT_PBT_* accounting.
#pragma once

#include <cstdint>

struct MFM_CONTEXT;

struct MFM_PHYS_BLK {
    uint32_t free_space;
    uint32_t dirty_space;
    uint32_t used_space;          // sum of align(size) over the payloads of complete headers
    uint32_t replaced_data_space; // replaced bytes whose release waits on the link lists
    uint32_t reserved_space;
    uint16_t header_count;
    uint8_t bad_block;
    uint8_t shrunk; // a fragment was shortened without freeing a whole alignment unit
    uint8_t sealed; // a write into the block failed: no further fragment goes there before a reclaim
};

struct MFM_NOR_PHYS_BLK {
    uint32_t dirty_data_space;
    uint16_t free_hdr_count; // free 16-byte units between header slots and payloads
    uint16_t dirty_hdr_count;
    uint16_t reserved_hdr_count;
};

// Block-search modes.
constexpr uint8_t PBT_MODE_SPLIT = 0x01;     // data and commit may lie in two blocks
constexpr uint8_t PBT_MODE_DATA = 0x02;      // data fragment with commit
constexpr uint8_t PBT_MODE_FILE_INFO = 0x04; // file-information fragment with commit
constexpr uint8_t PBT_MODE_NO_COMMIT = 0x08;

uint32_t INT_PBT_Init(MFM_CONTEXT* context);
void INT_PBT_Clear(MFM_CONTEXT* context);
uint32_t INT_PBT_SetLastValidBlock(MFM_CONTEXT* context);
void INT_PBT_CalcAllBlocks(MFM_CONTEXT* context);
void INT_PBT_AddHeader(MFM_CONTEXT* context, uint32_t size, uint16_t block, uint8_t complete, uint8_t reserved);
void INT_PBT_UpdateDirtySpace(MFM_CONTEXT* context, uint32_t size, uint16_t block);
void INT_PBT_UpdateCommitSpace(MFM_CONTEXT* context, uint16_t block, uint8_t type);
void INT_PBT_UpdateBadBlock(MFM_CONTEXT* context, uint16_t block);
void INT_PBT_SetFreeSpace(MFM_CONTEXT* context, uint16_t block, uint16_t extra_headers);
void INT_PBT_NOR_SetDirtySpace(MFM_CONTEXT* context, uint16_t block);
void INT_PBT_GetFreeDataSpace(MFM_CONTEXT* context, uint32_t* free_bytes, uint16_t* data_block, uint16_t* commit_block,
                              uint8_t mode, uint8_t type);
uint16_t INT_PBT_NOR_GetFreeHdrSpace(MFM_CONTEXT* context);
void INT_PBT_SetResrvdFileInfoCommitBlock(MFM_CONTEXT* context);
uint16_t INT_PBT_GetReservedFileInfo(MFM_CONTEXT* context);
uint16_t INT_PBT_GetReservedCommit(MFM_CONTEXT* context);
// Adds to or takes from one block-table field; a block outside the volume or a field that would go
// below zero marks the volume damaged instead. The caller holds "mPBT".
void pbt_add_replaced(MFM_CONTEXT* context, uint16_t block, uint32_t bytes);
void pbt_sub_replaced(MFM_CONTEXT* context, uint16_t block, uint32_t bytes);
void pbt_add_shrunk_or_dirty(MFM_CONTEXT* context, uint16_t block, uint32_t freed);
bool pbt_block_valid(MFM_CONTEXT* context, uint16_t block);
