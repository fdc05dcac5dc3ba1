// Flash file manager block reclaim: the saved-link id array, the deferred bookkeeping of a copy pass, and
// the reclaim, copy and relink operations.
#pragma once

#include <cstdint>

#include "flashfs/mfm_dlt.h"
#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;

// Saved links of one id during a reclaim.
struct DLT_ID_ARRAY_ENTRY {
    DLT_LINK* head;
    uint32_t id;
};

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

// Copy pass handlers; reclaim_data_frag returns FFS_StatusReclaimAgain when its merged copy was cut short.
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
