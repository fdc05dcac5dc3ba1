// On-flash format: block and fragment header bytes, volume format, header write and scan-order read.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/mfm_low_kv77.h"
#include "platform/byte_order.h"

namespace {

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

bool all_erased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Moves the scan to the next block it may enter. The block number is advanced even past the last
// valid block, so the caller sees that the scan left the block.
bool next_block(MFM_CONTEXT* context, uint16_t* block, const HDR_DATA_ADDR* cursor) {
    uint32_t b = static_cast<uint32_t>(*block) + 1;
    if (!cursor->include_spare && b == context->MFM_SpareBlock) ++b;
    *block = static_cast<uint16_t>(b > 0xFFFF ? 0xFFFF : b);
    return b <= context->MFM_LastValidBlock;
}

} // namespace

void pack_frag_header(const MFM_FRAG_HEADER& header, uint8_t out[MFM_HEADER_BYTES]) {
    put_u32(out, header.id);
    put_u32(out + 4, header.edit_num);
    put_u32(out + 8, static_cast<uint32_t>(header.type) << 24 | (header.size & MFM_MAX_U24));
    put_u32(out + 12, header.file_offset);
}

void unpack_frag_header(const uint8_t in[MFM_HEADER_BYTES], MFM_FRAG_HEADER& header) {
    header.id = read_le32(in);
    header.edit_num = read_le32(in + 4);
    const uint32_t word = read_le32(in + 8);
    header.type = static_cast<uint8_t>(word >> 24);
    header.size = word & MFM_MAX_U24;
    header.file_offset = read_le32(in + 12);
}

uint32_t INT_Format(MFM_CONTEXT* context, const char* volume_name) {
    if (!context) return FFS_StatusBadArgument;
    uint32_t status = LOW_FlashInit(context, volume_name);
    if (status != 0) return status;

    const uint32_t device = context->flash_device_index;
    const uint32_t b = context->MFM_BlockSize;
    uint8_t header[MFM_HEADER_BYTES];
    memset(header, 0xFF, sizeof header);
    header[0] = header[1] = 0xB4;
    header[4] = header[5] = header[6] = 0x00; // in service
    static const uint8_t signature[2] = {0xB4, 0xB4};

    uint32_t formatted = 0;
    for (uint32_t j = 0; j < context->MFM_BlockCount; ++j) {
        status = FLASH_Erase(device, j * b);
        if (status != 0) {
            FLASH_Shutdown(device);
            return status;
        }
        if (formatted >= context->MFM_GoodBlockCount) continue;
        if (formatted + 1 < context->MFM_GoodBlockCount) {
            header[2] = static_cast<uint8_t>(formatted);
            header[3] = static_cast<uint8_t>(formatted >> 8);
            status = FLASH_Write(device, header, j * b, sizeof header);
            if (status != 0) {
                FLASH_Shutdown(device);
                return status;
            }
        } else {
            // The last good block becomes the spare: its signature alone. A failure here leaves an
            // erased block, which the mount also takes as the spare.
            (void)FLASH_Write(device, signature, j * b, sizeof signature);
        }
        ++formatted;
    }
    FLASH_Shutdown(device);
    return formatted < context->MFM_GoodBlockCount ? FFS_StatusTooFewBlocks : 0;
}

uint32_t INT_WriteHdr_NOR(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint32_t address) {
    assert(context && header);
    uint8_t bytes[MFM_HEADER_BYTES];
    // First with both write marks set: a header cut short reads back as incomplete.
    header->type |= FRAG_WRITE_MARKS;
    pack_frag_header(*header, bytes);
    uint32_t status = FLASH_Write(context->flash_device_index, bytes, address, sizeof bytes);
    header->type &= static_cast<uint8_t>(~FRAG_WRITE_MARKS);
    if (status != 0) return status;
    pack_frag_header(*header, bytes);
    status = FLASH_Write(context->flash_device_index, bytes, address, sizeof bytes);
    if (status == 0) return 0;
    // The second program only clears the marks, so what it left decides what the next scan reads: a
    // header with at most one mark left is complete (the scan finishes it), so it is written; one
    // with both marks is not. Reporting anything else would leave memory and flash apart.
    uint8_t type_byte = 0xFF;
    if (FLASH_Read(context->flash_device_index, &type_byte, address + 11, 1) != 0) return status;
    if ((type_byte & FRAG_WRITE_MARKS) == FRAG_WRITE_MARKS) return status;
    (void)FLASH_Write(context->flash_device_index, bytes + 8, address + 8, 4);
    return 0;
}

uint32_t readhdr_nor(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor) {
    const uint32_t b = context->MFM_BlockSize;
    if (!cursor->include_spare && *block == context->MFM_SpareBlock && *block != MFM_NO_BLOCK) ++*block;
    if (*block > context->MFM_LastValidBlock) return FFS_StatusEndOfScan;

    uint32_t hdr_addr, data_addr;
    if (cursor->first_read) {
        hdr_addr = *block * b + context->first_header_offset;
        data_addr = (*block + 1) * b;
        cursor->first_read = 0;
    } else {
        hdr_addr = cursor->next_hdr_addr;
        data_addr = cursor->next_data_addr;
    }

    // A slot ends the block's headers when it is erased, or when it would reach into the payloads
    // below it or past the block: the space accounting always leaves an erased slot, but damaged
    // flash need not.
    uint8_t raw[MFM_HEADER_BYTES];
    for (;;) {
        const uint64_t block_start = static_cast<uint64_t>(*block) * b;
        const uint64_t block_end = block_start + b;
        const bool slot_inside = hdr_addr >= block_start + context->first_header_offset &&
                                 static_cast<uint64_t>(hdr_addr) + MFM_HEADER_BYTES <= data_addr &&
                                 data_addr <= block_end;
        if (slot_inside) {
            const uint32_t status = FLASH_Read(context->flash_device_index, raw, hdr_addr, sizeof raw);
            if (status != 0) return status;
            if (!all_erased(raw, sizeof raw)) break;
        }
        if (!next_block(context, block, cursor)) return FFS_StatusEndOfScan;
        hdr_addr = *block * b + context->first_header_offset;
        data_addr = (*block + 1) * b;
    }

    MFM_FRAG_HEADER h;
    unpack_frag_header(raw, h);
    const uint8_t marks = h.type & FRAG_WRITE_MARKS;
    uint32_t status = 0;
    if (marks == FRAG_WRITE_MARKS) {
        status = FFS_StatusIncompleteHeader;
        header->size = 0;
    } else {
        const uint8_t kind = frag_kind(h.type);
        const uint32_t room = data_addr - (hdr_addr + MFM_HEADER_BYTES);
        const bool known_kind = kind >= FRAG_DATA && kind <= FRAG_RESET;
        const bool fits = mfm_align(context, h.size) <= room;
        const bool offset_ok = static_cast<uint64_t>(h.file_offset) + h.size <= 0xFFFFFFFFull;
        cursor->curr_hdr_addr = hdr_addr;
        cursor->curr_data_addr = data_addr;
        cursor->next_hdr_addr = hdr_addr + MFM_HEADER_BYTES;
        cursor->next_data_addr = data_addr;
        if (!known_kind || !fits || !offset_ok) {
            mfm_mark_damaged(context, !known_kind ? "fragment header of unknown kind"
                                      : !fits     ? "fragment payload reaches below its header"
                                                  : "fragment offset and size overflow");
            return FFS_StatusDamaged;
        }
        if (marks != 0) {
            // One mark cleared: the second program of the header was cut; finish it.
            uint8_t fixed[4] = {raw[8], raw[9], raw[10], static_cast<uint8_t>(raw[11] & ~FRAG_WRITE_MARKS)};
            status = FLASH_Write(context->flash_device_index, fixed, hdr_addr + 8, sizeof fixed);
            if (status != 0) return status;
        }
        header->id = h.id;
        header->edit_num = h.edit_num;
        header->type = static_cast<uint8_t>(h.type & ~FRAG_WRITE_MARKS);
        header->size = h.size;
        header->file_offset = h.file_offset;
        data_addr -= mfm_align(context, h.size);
    }
    cursor->curr_hdr_addr = hdr_addr;
    cursor->curr_data_addr = data_addr;
    cursor->next_hdr_addr = hdr_addr + MFM_HEADER_BYTES;
    cursor->next_data_addr = data_addr;
    return status;
}

uint32_t INT_ReadHdr(MFM_CONTEXT* context, MFM_FRAG_HEADER* header, uint16_t* block, HDR_DATA_ADDR* cursor) {
    assert(context != nullptr);
    // No flash of this system is NAND; its spare-area reads do not exist here.
    if (context->flash_type != 0) return FFS_StatusNotAvailable;
    return readhdr_nor(context, header, block, cursor);
}
