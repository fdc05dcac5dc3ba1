// Flash file manager on-flash format: fragment kinds and flags, block and fragment headers, the file
// information record, the header scan cursor, and the status record of a file.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Status of a file (size without the 48-byte information record).
struct MFM_STAT {
    uint32_t size;
    uint32_t time;
    uint32_t parent_id;
    uint16_t mode;
    uint8_t info_byte;
};
