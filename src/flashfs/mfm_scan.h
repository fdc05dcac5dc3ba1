// Flash file manager format and scan: formatting a volume, reading and writing fragment headers, and
// the mount scan of block and fragment headers.
#pragma once

#include <cstdint>

#include "flashfs/mfm_format.h"

struct MFM_CONTEXT;

uint32_t INT_Format(MFM_CONTEXT* context, const char* volume_name);
uint32_t INT_WriteHdr_NOR(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint32_t address);
uint32_t INT_ReadHdr(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor);
uint32_t readhdr_nor(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor);

// Reads every block header: spare, last valid block, and the block whose reclaim copy was complete
// but not in service (MFM_NO_BLOCK when none). FFS_StatusRecover when a reclaim was interrupted.
uint32_t INT_BlockInit(MFM_CONTEXT* context, uint32_t* bitmap, uint16_t* reclaim_target);
// Scans every fragment header into the block table and the link table, then builds the links.
uint32_t INT_DataInit(MFM_CONTEXT* context, uint8_t which);
