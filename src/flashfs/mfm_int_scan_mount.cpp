// Mount scan: the block-header pass that finds the spare and an interrupted reclaim, and the
// fragment-header pass that fills the block table and builds every id's links.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace {

uint32_t damaged(MFM_CONTEXT* context, const char* reason) {
    mfm_mark_damaged(context, reason);
    return FFS_StatusDamaged;
}

// Ids and edit numbers a mount cannot take in: the root has no fragments, the next file id must stay
// representable, and 0xFFFFFFFF is the edit number of a delete alone.
bool header_plausible(const MFM_FRAG_HEADER& h) {
    if (h.id == MFM_ROOT_ID || h.id >= 0xFFFFFFFEu) return false;
    if (h.edit_num == 0xFFFFFFFFu && frag_kind(h.type) != FRAG_DELETE) return false;
    return true;
}

} // namespace

uint32_t INT_BlockInit(MFM_CONTEXT* context, uint32_t* bitmap, uint16_t* reclaim_target) {
    (void)bitmap; // names blocks to reclaim again on NAND flash only
    assert(context != nullptr);
    const uint32_t n = context->MFM_BlockCount;
    const uint32_t b = context->MFM_BlockSize;
    uint32_t spare = MFM_NO_BLOCK, target = MFM_NO_BLOCK;
    // A block in a state that no write of the file system produces, a spare whose header lost bits it did not
    // clear itself: the spare when the volume has no other.
    uint32_t damaged_spare = MFM_NO_BLOCK;
    bool recover = false, formatted = false;
    *reclaim_target = MFM_NO_BLOCK;
    if (context->MFM_GoodBlockCount < 1) return FFS_StatusBadBlockTable;

    for (uint32_t i = 0; i < n; ++i) {
        uint8_t raw[MFM_HEADER_BYTES];
        const uint32_t status = FLASH_Read(context->flash_device_index, raw, i * b, sizeof raw);
        if (status != 0) return status;
        const uint16_t signature = static_cast<uint16_t>(raw[0] | raw[1] << 8);
        if (signature == MFM_BLOCK_SIGNATURE) {
            formatted = true;
            const bool in_service = raw[4] != 0xFF, begun = raw[5] != 0xFF, done = raw[6] != 0xFF;
            // Format and reclaim give every block that holds fragments a number; only the spare and a copy
            // just begun have none.
            const bool unnumbered = raw[2] == 0xFF && raw[3] == 0xFF;
            const bool unwritten_state =
                (in_service && unnumbered) || (!begun && done) || (begun && done && unnumbered);
            if (unwritten_state && damaged_spare == MFM_NO_BLOCK) damaged_spare = i;
            if (in_service) continue;
            if (!begun && !done) {
                if (spare != MFM_NO_BLOCK && spare != i) return FFS_StatusSpareConflict;
                spare = i;
            } else if (begun && !done) {
                if (spare != MFM_NO_BLOCK) return FFS_StatusSpareConflict;
                spare = i;
                recover = true;
            } else if (begun && done && !unnumbered) {
                // The copy is complete; the block it names as its source becomes the spare. A source
                // outside the volume or the block itself would have the recovery erase live data.
                const uint32_t s = static_cast<uint32_t>(raw[2] | raw[3] << 8);
                if (s >= n || s == i) return FFS_StatusSpareMismatch;
                if (spare != MFM_NO_BLOCK && spare != s) return FFS_StatusSpareMismatch;
                if (target != MFM_NO_BLOCK) return FFS_StatusTargetConflict;
                spare = s;
                target = i;
                recover = true;
            }
        } else {
            if (signature != 0xFFFF) formatted = true;
            if (spare == MFM_NO_BLOCK || spare == i) {
                spare = i;
                recover = true;
            } else if (formatted) {
                return FFS_StatusSpareConflict;
            }
        }
    }
    if (!formatted) {
        context->MFM_SpareBlock = MFM_NO_BLOCK;
        return FFS_StatusUnformatted;
    }
    if (INT_PBT_SetLastValidBlock(context) != 0) return FFS_StatusBadBlockTable;
    // A damaged spare costs the spare, never the files: it is erased as after an interrupted reclaim (a bit
    // that survives the erase keeps any reclaim out of it), or, with no block to take, the volume goes on
    // without a spare and without reclaim.
    if (spare == MFM_NO_BLOCK && damaged_spare != MFM_NO_BLOCK) {
        TQ_LOG(5, "flash volume: block %u is the spare with a damaged header: erased at this mount\n",
               static_cast<unsigned>(damaged_spare));
        spare = damaged_spare;
        recover = true;
    }
    if (spare == MFM_NO_BLOCK) {
        TQ_LOG(5, "flash volume: no spare block: mounted without reclaim, full once its free space is used\n");
        context->MFM_SpareBlock = MFM_NO_BLOCK;
        context->spare_unusable = 1;
        return 0;
    }
    {
        FfsLock pbt(&context->pbt_mutex);
        context->MFM_SpareBlock = static_cast<uint16_t>(spare);
        context->MFM_PhysBlkTbl[spare].free_space = 0;
        context->MFM_NOR_PhysBlkTbl[spare].free_hdr_count = 0;
    }
    *reclaim_target = static_cast<uint16_t>(target);
    return recover ? FFS_StatusRecover : 0;
}

uint32_t INT_DataInit(MFM_CONTEXT* context, uint8_t which) {
    assert(context != nullptr);
    const uint16_t both = MFM_STATE_FILES_BUILT | MFM_STATE_PARAMS_BUILT;
    if ((mfm_state(context) & both) == both) return 0;

    if (!(mfm_state(context) & MFM_STATE_HEADERS_SCANNED)) {
        HDR_DATA_ADDR cursor{};
        cursor.first_read = 1;
        cursor.include_spare = 0;
        uint16_t block = 0;
        uint16_t header_block = 0xFFFF;
        uint16_t header_number = 0;
        uint32_t status;
        for (;;) {
            MFM_FRAG_HEADER h{};
            status = INT_ReadHdr(context, &h, &block, &cursor);
            if (status != 0 && status != FFS_StatusIncompleteHeader) break;
            if (block != header_block) {
                header_block = block;
                header_number = 0;
            }
            if (status == 0) {
                if (!header_plausible(h)) return damaged(context, "a fragment header with an impossible id or edit");
                INT_PBT_AddHeader(context, h.size, block, 1, 0);
                if (h.id >= context->next_file_id) context->next_file_id = h.id + 1;
                const uint32_t address = h.size != 0 ? cursor.curr_data_addr : block * context->MFM_BlockSize;
                status = INT_DLT_AddLink(context, &h, address, header_number);
                if (status != 0) return status;
            } else {
                INT_PBT_AddHeader(context, 0, block, 0, 0);
            }
            if (header_number == 0xFFFF) return damaged(context, "more headers than a block holds");
            ++header_number;
        }
        if (status != FFS_StatusEndOfScan) return status;
        __atomic_or_fetch(&context->state_flags, MFM_STATE_HEADERS_SCANNED, __ATOMIC_RELEASE);
    }

    FfsLock dlt(&context->dlt_mutex);
    const bool files = which == 0 && !(mfm_state(context) & MFM_STATE_FILES_BUILT);
    const bool params = which <= 1 && !(mfm_state(context) & MFM_STATE_PARAMS_BUILT);
    for (uint32_t index = 0; index <= DLT_MAX_INDEX; ++index) {
        DLT_ENTRY* e;
        if (INT_DLT_FindDLTId(context, static_cast<uint16_t>(index), &e) != 0) break;
        if (!dlt_in_use(e)) continue;
        const bool param = e->id < MFM_PARAM_ID_COUNT;
        if ((param && params) || (!param && files)) {
            const uint32_t status = INT_DLT_BuildLinks(context, e, DLT_NO_RECLAIM, 1);
            if (status == FFS_StatusNotFound) continue;
            if (status != 0) return status;
        }
        if (param && params) PCM_SetLink(context, e->id, e);
    }
    __atomic_or_fetch(&context->state_flags, static_cast<uint16_t>(which == 0 ? both : MFM_STATE_PARAMS_BUILT),
                      __ATOMIC_RELEASE);
    return 0;
}
