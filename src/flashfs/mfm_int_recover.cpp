// Finishing at mount a reclaim that power loss interrupted: the spare is made clean again and a
// complete copy is put in service.
#include <cassert>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_low_kv77.h"

uint32_t INT_RECL_FinishReclaim(MFM_CONTEXT* context, uint16_t reclaim_target, uint32_t* bitmap) {
    (void)bitmap; // blocks to reclaim again exist on NAND flash only
    assert(context != nullptr);
    const uint32_t b = context->MFM_BlockSize;
    const uint32_t device = context->flash_device_index;
    const uint16_t spare = context->MFM_SpareBlock;
    // The spare's header goes first, so that an erase cut short is never taken for a valid block.
    static const uint8_t zeros[MFM_HEADER_BYTES] = {};
    static const uint8_t signature[2] = {0xB4, 0xB4};
    (void)FLASH_Write(device, zeros, spare * b, sizeof zeros);
    uint32_t status = FLASH_Erase(device, spare * b);
    if (status != 0) return status;
    status = FLASH_Write(device, signature, spare * b, sizeof signature);
    if (status != 0) return status;
    if (reclaim_target == MFM_NO_BLOCK) return 0;
    static const uint8_t in_service = 0x00;
    return FLASH_Write(device, &in_service, reclaim_target * b + 4, 1);
}
