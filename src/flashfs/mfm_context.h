// Flash file manager volume context: the per-volume state that every table hangs from, its state flags,
// the damaged flag and the alignment helpers.
#pragma once

#include <cstdint>

#include "flashfs/mfm_dlt.h"
#include "flashfs/mfm_flt.h"
#include "flashfs/mfm_format.h"
#include "flashfs/mfm_pbt.h"
#include "flashfs/mfm_status.h"
#include "platform/platform.h"

struct MFM_OST_ENTRY;
struct DLT_ID_ARRAY_ENTRY;

// State bits.
constexpr uint16_t MFM_STATE_MOUNT_DONE = 0x0001;
constexpr uint16_t MFM_STATE_MOUNTED = 0x0002;
constexpr uint16_t MFM_STATE_HEADERS_SCANNED = 0x0008;
constexpr uint16_t MFM_STATE_FILES_BUILT = 0x0010;
constexpr uint16_t MFM_STATE_PARAMS_BUILT = 0x0020;

// One per volume, static, zeroed once per process. The tables it points to are allocated through the
// operating-system port at mount and freed at unmount.
struct MFM_CONTEXT {
    uint8_t option_byte;
    uint32_t last_error;
    uint16_t max_open_streams;
    HANDLE frag_write_mutex; // "mFraWrt"
    uint32_t flash_device_index;

    // Geometry (LOW_FlashInit).
    uint32_t MFM_BlockSize;
    uint16_t MFM_BlockCount;
    uint16_t MFM_Alignment;
    uint16_t MFM_GoodBlockCount;
    uint16_t MFM_SizeOfFragHeader;
    uint16_t first_header_offset;
    uint16_t nand_page_size;
    uint16_t nand_spare_size;
    uint8_t flash_type; // 0 NOR
    uint8_t alignment_shift;
    uint8_t MFM_BlockSizeShift;

    // Link table.
    DLT_CHUNK dlt_first_chunk;
    COMMIT_LINK* commit_list;
    PLR_WIP_LINK* wip_list;
    HANDLE dlt_mutex; // "mDLT"
    uint32_t next_file_id;

    // File lookup table.
    HANDLE flt_mutex; // "mFLT"
    FLT_CHUNK flt_first_chunk;
    uint16_t flt_count;

    // Open streams.
    HANDLE ost_mutex; // "mOST"
    MFM_OST_ENTRY* MFM_OpenStreamTable;

    // Block table.
    uint16_t MFM_ResrvdFileInfoBlock;
    uint16_t MFM_ResrvdCommitBlock;
    uint16_t MFM_SpareBlock;
    uint16_t MFM_LastValidBlock;
    HANDLE pbt_mutex; // "mPBT"
    MFM_PHYS_BLK* MFM_PhysBlkTbl;
    MFM_NOR_PHYS_BLK* MFM_NOR_PhysBlkTbl;

    // Reclaim.
    HANDLE reclaim_mutex; // "mRclPrg"
    uint16_t Reclaim_Block;
    uint16_t Spare_Block;
    uint32_t Spare_Blk_Data_Addr;
    uint16_t Spare_Blk_Hdr_Num;
    uint16_t Recl_Blk_Hdr_Num;
    uint32_t Recl_Blk_Data_Addr;
    uint32_t* Recl_Hdr_Bitmap;
    uint16_t Recl_Bitmap_Size;
    uint8_t* Recl_Copy_Buf;
    DLT_ID_ARRAY_ENTRY* dlt_id_array;
    uint16_t dlt_id_array_count;
    uint8_t spare_needs_prepare;              // RECL_PREPARE_* bits: what the next reclaim must bring in order first
    uint8_t spare_unusable;                   // the spare kept 0 bits through an erase: no reclaim until a remount
    struct RECL_DEFERRED* recl_deferred;      // bookkeeping of the running copy pass, applied at copy done
    struct RECL_DEFERRED** recl_deferred_end; // where the next deferred record is appended

    // State.
    uint16_t state_flags;
    uint8_t MFM_IsInitializing;
    uint8_t damaged; // flash content failed a consistency check: mount fails, writes are refused

    // Parameter links (ids 0..999).
    DLT_ENTRY* pcm_links[MFM_PARAM_ID_COUNT];
    uint32_t* param_bitmap; // 128 bytes, one lock bit per parameter id
    HANDLE pcm_link_mutex;
    HANDLE pcm_bitmap_mutex;
};

// Marks the volume damaged (once: logs the reason the first time).
void mfm_mark_damaged(MFM_CONTEXT* context, const char* reason);
inline bool mfm_is_damaged(const MFM_CONTEXT* context) {
    return __atomic_load_n(&context->damaged, __ATOMIC_ACQUIRE) != 0;
}
// The status of the last failed open, seek or tell; any thread may set it.
inline void mfm_set_last_error(MFM_CONTEXT* context, uint32_t status) {
    __atomic_store_n(&context->last_error, status, __ATOMIC_RELAXED);
}

// align(x): x rounded up to a multiple of MFM_Alignment.
inline uint32_t mfm_align(const MFM_CONTEXT* context, uint32_t x) {
    const uint64_t a = context->MFM_Alignment;
    return static_cast<uint32_t>((static_cast<uint64_t>(x) + a - 1) / a * a);
}
inline uint32_t mfm_floor_align(const MFM_CONTEXT* context, uint32_t x) {
    return x / context->MFM_Alignment * context->MFM_Alignment;
}
inline uint16_t mfm_block_of(const MFM_CONTEXT* context, uint32_t address) {
    return static_cast<uint16_t>(address >> context->MFM_BlockSizeShift);
}

// The state flags are read without a lock before an operation takes its first mutex.
inline uint16_t mfm_state(const MFM_CONTEXT* context) {
    return __atomic_load_n(&context->state_flags, __ATOMIC_ACQUIRE);
}
inline void mfm_set_state(MFM_CONTEXT* context, uint16_t flags) {
    __atomic_store_n(&context->state_flags, flags, __ATOMIC_RELEASE);
}
inline bool mfm_mounted(const MFM_CONTEXT* context) {
    return (mfm_state(context) & MFM_STATE_MOUNTED) != 0;
}
