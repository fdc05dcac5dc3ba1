// Flash file manager internals: status codes, on-flash records, link-table records, the volume context
// and the INT_* operations of the scan, block table and link engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// ---- Status codes (unsigned 32-bit, 0 = success) -------------------------------------------------------

constexpr uint32_t FFS_StatusSuccess = 0;
constexpr uint32_t FFS_StatusBadArgument = 2;       // also: an access outside a sub-array
constexpr uint32_t FFS_StatusNotAvailable = 4;      // NAND page operations
constexpr uint32_t FFS_StatusClockFailed = 4;       // the clock could not be read
constexpr uint32_t FFS_StatusNameTooLong = 10;      // a name or pattern longer than 32 characters
constexpr uint32_t FFS_StatusComponentTooLong = 11; // a path component longer than 32 characters
constexpr uint32_t FFS_StatusReadFailed = 0x8900;   // flash read callback failed or missing
constexpr uint32_t FFS_StatusWriteFailed = 0x8901;  // flash program callback failed or missing
constexpr uint32_t FFS_StatusEraseFailed = 0x8902;  // flash erase callback failed or missing
constexpr uint32_t FFS_StatusBadDevice = 0x8903;    // device index outside 0..2 or not initialised
constexpr uint32_t FFS_StatusFormatMounted = 0x8907;
constexpr uint32_t FFS_StatusNoSubArray = 0x8909;
constexpr uint32_t FFS_StatusNoMemory = 0x8911;
constexpr uint32_t FFS_StatusIncompleteHeader = 0x891F; // both write marks still set
constexpr uint32_t FFS_StatusBadBlockTable = 0xBA00;
constexpr uint32_t FFS_StatusRecover = 0xBA01;
constexpr uint32_t FFS_StatusMediaFull = 0xBA02;
constexpr uint32_t FFS_StatusSpareMismatch = 0xBA03;
constexpr uint32_t FFS_StatusReclaimFull = 0xEF00;
constexpr uint32_t FFS_StatusNotFound = 0xEF02;
constexpr uint32_t FFS_StatusDamaged = 0xEF03; // flash content that cannot be right (also: no spare block)
constexpr uint32_t FFS_StatusTargetConflict = 0xEF04;
constexpr uint32_t FFS_StatusSpareConflict = 0xEF05;
constexpr uint32_t FFS_StatusTableFull = 0xEF06;
constexpr uint32_t FFS_StatusEndOfScan = 0xEF07;
constexpr uint32_t FFS_StatusReclaimAgain = 0xEF09;
constexpr uint32_t FFS_StatusTooFewBlocks = 0xEF0A;
constexpr uint32_t FFS_StatusNotEmpty = 0xF001;
constexpr uint32_t FFS_StatusExists = 0xF004;
constexpr uint32_t FFS_StatusFileOpen = 0xF007;
constexpr uint32_t FFS_StatusInvalidName = 0xF00A;
constexpr uint32_t FFS_StatusBadStream = 0xF00B;
constexpr uint32_t FFS_StatusFileDirMismatch = 0xF012;
constexpr uint32_t FFS_StatusMutexCreate = 0xF014;
constexpr uint32_t FFS_StatusParentNotFound = 0xF005;
constexpr uint32_t FFS_StatusNotMounted = 0xF01A;
constexpr uint32_t FFS_StatusNoStream = 0xF01C;
constexpr uint32_t FFS_StatusUnformatted = 0xF026;

// ---- On-flash format -----------------------------------------------------------------------------------

// Fragment type byte: bits 7 and 6 are the write marks, bits 5 to 3 the kind, bits 2 to 0 the flags.
constexpr uint8_t FRAG_NEEDS_COMMIT = 0x01; // first fragment of an edit that its FRAG_COMMIT completes
constexpr uint8_t FRAG_NO_COMMIT = 0x02;    // needs no commit of its own
constexpr uint8_t FRAG_FLOATING = 0x04;     // the commit slot lies in another block
constexpr uint8_t FRAG_DATA = 0x08;
constexpr uint8_t FRAG_FILE_INFO = 0x10;
constexpr uint8_t FRAG_COMMIT = 0x18;
constexpr uint8_t FRAG_DELETE = 0x20;
constexpr uint8_t FRAG_TRUNCATE = 0x28;
constexpr uint8_t FRAG_RESET = 0x30;
constexpr uint8_t FRAG_KIND_MASK = 0x38;
constexpr uint8_t FRAG_FLAG_MASK = 0x07;
constexpr uint8_t FRAG_WRITE_MARKS = 0xC0;

inline uint8_t frag_kind(uint8_t type) {
    return type & FRAG_KIND_MASK;
}
inline bool frag_is_truncate_kind(uint8_t type) {
    return frag_kind(type) == FRAG_TRUNCATE || frag_kind(type) == FRAG_RESET;
}

constexpr uint16_t MFM_BLOCK_SIGNATURE = 0xB4B4;
constexpr uint16_t MFM_NO_BLOCK = 0xFFFF; // "none" for every block number
constexpr uint32_t MFM_HEADER_BYTES = 16; // NOR header slot and block header
constexpr uint32_t MFM_FILE_INFO_BYTES = 48;
constexpr uint32_t MFM_NAME_BYTES = 33; // 32 characters and the NUL
constexpr uint32_t MFM_MAX_U24 = 0xFFFFFF;

// Ids: 0..999 parameters, 1000 the root directory, 1001 and above files and directories.
constexpr uint32_t MFM_PARAM_ID_COUNT = 1000;
constexpr uint32_t MFM_ROOT_ID = 1000;
constexpr uint32_t MFM_FIRST_FILE_ID = 1001;

// The 16 bytes at the start of every block. Bytes 4 to 6 are cleared (set = 0xFF) as the block moves
// through its states; the rest of the header is 0xFF.
struct MFM_BLOCK_HEADER {
    uint16_t signature;
    uint16_t block_number;
    uint8_t in_service;
    uint8_t copy_begun;
    uint8_t copy_done;
    uint8_t reserved[9];
};
static_assert(sizeof(MFM_BLOCK_HEADER) == 16);
static_assert(offsetof(MFM_BLOCK_HEADER, block_number) == 2);
static_assert(offsetof(MFM_BLOCK_HEADER, in_service) == 4);
static_assert(offsetof(MFM_BLOCK_HEADER, copy_begun) == 5);
static_assert(offsetof(MFM_BLOCK_HEADER, copy_done) == 6);
static_assert(offsetof(MFM_BLOCK_HEADER, reserved) == 7);

// A fragment header as held in memory. On flash (16 bytes, little-endian): id, edit_num, a u32 of
// type << 24 | size (u24), file_offset.
struct MFM_FRAG_HEADER {
    uint32_t id;
    uint32_t edit_num;
    uint8_t type;
    uint32_t size;
    uint32_t file_offset;
};

void pack_frag_header(const MFM_FRAG_HEADER& header, uint8_t out[MFM_HEADER_BYTES]);
void unpack_frag_header(const uint8_t in[MFM_HEADER_BYTES], MFM_FRAG_HEADER& header);

// The first 48 bytes of every file's byte stream.
struct MFM_FILE_INFO {
    uint32_t time; // seconds since 1970 (low 32 bits)
    uint32_t parent_id;
    uint16_t mode; // 0x200 = directory
    uint8_t info_byte;
    uint8_t reserved[4];
    char name[MFM_NAME_BYTES]; // NUL-terminated, 0xFF after the NUL
} __attribute__((packed));
static_assert(sizeof(MFM_FILE_INFO) == 48);
static_assert(offsetof(MFM_FILE_INFO, parent_id) == 4);
static_assert(offsetof(MFM_FILE_INFO, mode) == 8);
static_assert(offsetof(MFM_FILE_INFO, info_byte) == 10);
static_assert(offsetof(MFM_FILE_INFO, reserved) == 11);
static_assert(offsetof(MFM_FILE_INFO, name) == 15);

// Scan cursor of INT_ReadHdr.
struct HDR_DATA_ADDR {
    uint32_t curr_hdr_addr;  // address of the header just read
    uint32_t curr_data_addr; // payload address of that header
    uint32_t next_hdr_addr;
    uint32_t next_data_addr;
    uint8_t first_read;    // 1: start at the first header slot of the given block
    uint8_t include_spare; // 0: step over the spare block
};

// ---- Link table ----------------------------------------------------------------------------------------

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

// ---- Block table ---------------------------------------------------------------------------------------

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

// ---- File lookup table, open streams, reclaim ids ------------------------------------------------------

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

// Name search position, kept by the caller between two searches (44 bytes).
struct MFM_SEARCH {
    uint32_t parent_id;
    uint16_t current_index;
    uint16_t next_index;
    char pattern[MFM_NAME_BYTES];
    uint8_t unused[3];
};
static_assert(sizeof(MFM_SEARCH) == 44);

// Status of a file (size without the 48-byte information record).
struct MFM_STAT {
    uint32_t size;
    uint32_t time;
    uint32_t parent_id;
    uint16_t mode;
    uint8_t info_byte;
};

// Saved links of one id during a reclaim.
struct DLT_ID_ARRAY_ENTRY {
    DLT_LINK* head;
    uint32_t id;
};

// ---- Volume context ------------------------------------------------------------------------------------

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

// ---- On-flash format (mfm_int_scan) --------------------------------------------------------------------

uint32_t INT_Format(MFM_CONTEXT* context, const char* volume_name);
uint32_t INT_WriteHdr_NOR(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint32_t address);
uint32_t INT_ReadHdr(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor);
uint32_t readhdr_nor(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor);

// ---- Block table (mfm_int_pbt) -------------------------------------------------------------------------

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

// ---- Link table (mfm_int_dlt_*) ------------------------------------------------------------------------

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

// ---- Volume layer pieces used by the link engine -------------------------------------------------------

// Deletes an id. With replay = 1 (a delete fragment found at mount) nothing is written to flash.
uint32_t INT_DeAllocateFlash(MFM_CONTEXT* context, DLT_ENTRY* entry, uint8_t replay);
// Applies a truncation to the links a running reclaim has saved for the id.
void INT_RECL_Truncate(MFM_CONTEXT* context, DLT_LINK* truncate_link, uint32_t id);

// ---- Mount scan (mfm_int_scan_mount) -------------------------------------------------------------------

// Reads every block header: spare, last valid block, and the block whose reclaim copy was complete
// but not in service (MFM_NO_BLOCK when none). FFS_StatusRecover when a reclaim was interrupted.
uint32_t INT_BlockInit(MFM_CONTEXT* context, uint32_t* bitmap, uint16_t* reclaim_target);
// Scans every fragment header into the block table and the link table, then builds the links.
uint32_t INT_DataInit(MFM_CONTEXT* context, uint8_t which);

// ---- File lookup table (mfm_int_flt) -------------------------------------------------------------------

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

// ---- Open streams and parameter links (mfm_int_ost, mfm_int_pcm) ---------------------------------------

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

// ---- Reading, deleting, truncating (mfm_int_system) ----------------------------------------------------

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

// ---- Reclaim (mfm_int_reclaim*, mfm_int_recover) -------------------------------------------------------

constexpr uint8_t RECL_PREPARE_SPARE = 0x01;      // the spare holds a partial copy: zero, erase, sign
constexpr uint8_t RECL_PREPARE_IN_SERVICE = 0x02; // Spare_Block still waits for its in-service byte
constexpr uint32_t RECL_MAX_RESTARTS = 3;         // restarts of one reclaim whose merged copy was cut short

// Bookkeeping of the copy pass, applied only once the copy is complete: a reclaim that is abandoned
// leaves the link lists, the commit list and the work-in-progress list as they were.
struct RECL_DEFERRED {
    RECL_DEFERRED* next;
    uint8_t kind;
    uint32_t id;
    uint32_t edit_num;
    uint32_t address;
    int64_t amount;
    uint8_t type;
};
constexpr uint8_t RECL_DEFER_IBC = 1;            // invalid_byte_count += amount, then the truncate check
constexpr uint8_t RECL_DEFER_DROP_FLOATING = 2;  // the copy carries no commit marks: drop its floating commit
constexpr uint8_t RECL_DEFER_WIP = 3;            // a fragment of a dead edit left the flash
constexpr uint8_t RECL_DEFER_INFO_GONE = 4;      // a file-information fragment left the flash
constexpr uint8_t RECL_DEFER_PARAM_TRUNCATE = 5; // a parameter's truncation to zero left the flash

uint32_t INT_RECL_Init(MFM_CONTEXT* context);
void INT_RECL_Clear(MFM_CONTEXT* context);
uint32_t INT_RECL_SelectBlock(MFM_CONTEXT* context, uint16_t* block, uint8_t mode);
uint32_t INT_RECL_ReclaimBlock(MFM_CONTEXT* context, uint16_t block, uint8_t mode);
uint32_t INT_RECL_FinishReclaim(MFM_CONTEXT* context, uint16_t reclaim_target, uint32_t* bitmap);
// Zeroes the spare's header, erases it and writes its signature; then the pending in-service byte.
uint32_t recl_prepare(MFM_CONTEXT* context);

// Copy pass handlers; each returns FFS_StatusReclaimAgain when its merged copy was cut short.
uint32_t reclaim_data_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header);
uint32_t reclaim_delete_or_truncate_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header);
uint32_t reclaim_commit_frag(MFM_CONTEXT* context, MFM_FRAG_HEADER* header);
uint32_t recl_write_spare_header(MFM_CONTEXT* context, MFM_FRAG_HEADER* header);
uint32_t recl_defer(MFM_CONTEXT* context, uint8_t kind, uint32_t id, uint32_t edit_num, uint32_t address,
                    int64_t amount, uint8_t type);
void recl_apply_deferred(MFM_CONTEXT* context);
void recl_discard_deferred(MFM_CONTEXT* context);
void ibc_decrement(MFM_CONTEXT* context, DLT_ENTRY* entry, uint32_t size);
// Called between the pieces of a merged copy with "mDLT" released (piece 0: before the first). Tests
// set it to change a file's links while a reclaim copies them.
extern void (*mfm_reclaim_piece_hook)(MFM_CONTEXT* context, uint32_t piece);

// Id array and relink pass.
uint32_t dlt_id_array_insert(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header);
void dlt_id_array_remove(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header);
void dlt_id_array_remove_older(MFM_CONTEXT* context, const MFM_FRAG_HEADER* header);
void dlt_id_array_sync_header(MFM_CONTEXT* context, MFM_FRAG_HEADER* header);
void dlt_id_array_reset(MFM_CONTEXT* context);
void dlt_id_array_clear(MFM_CONTEXT* context);
DLT_ID_ARRAY_ENTRY* dlt_id_array_find(MFM_CONTEXT* context, uint32_t id);
uint32_t recl_relink_pass(MFM_CONTEXT* context);

// ---- Volume state --------------------------------------------------------------------------------------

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
