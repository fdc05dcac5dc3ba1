// File manager: the volume, stream, name and information operations over one volume context.
#pragma once

#include <cstdint>
#include <optional>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

// Open modes (bits 0x01 read, 0x02 write, 0x04 read and write, 0x08 append, 0x10 create, 0x20 exclusive,
// 0x40 truncate); MFM_OPEN_DIRECTORY creates a directory and takes no stream.
constexpr int MFM_OPEN_READ = 0x01;
constexpr int MFM_OPEN_WRITE = 0x02;
constexpr int MFM_OPEN_READ_WRITE = 0x04;
constexpr int MFM_OPEN_APPEND = 0x08;
constexpr int MFM_OPEN_CREATE = 0x10;
constexpr int MFM_OPEN_EXCLUSIVE = 0x20;
constexpr int MFM_OPEN_TRUNCATE = 0x40;
constexpr int MFM_OPEN_DIRECTORY = static_cast<int>(0x80000000u);
constexpr uint16_t MFM_MODE_DIRECTORY = 0x200;

// ---- Volume (mfm_fm_volume) ----------------------------------------------------------------------------

uint32_t MFM_Init(MFM_CONTEXT* context, const IM_INIT_OPTS* request);
uint32_t MFM_Terminate(MFM_CONTEXT* context);
uint32_t MFM_Format(MFM_CONTEXT* context, const char* volume_name);
uint32_t MFM_Statistics(MFM_CONTEXT* context, uint32_t* free_bytes, uint32_t* dirty_bytes, uint32_t* used_bytes);
uint32_t MFM_Reclaim(MFM_CONTEXT* context);
uint32_t MFM_Flush(MFM_CONTEXT* context, uint32_t stream);
uint32_t MFM_MountCheck(MFM_CONTEXT* context);

// ---- Streams (mfm_fm_stream) ---------------------------------------------------------------------------

uint32_t MFM_Open(MFM_CONTEXT* context, const char* path, int mode, uint16_t attributes);
uint32_t MFM_Close(MFM_CONTEXT* context, uint32_t stream);
uint32_t MFM_Read(MFM_CONTEXT* context, void* buffer, uint32_t* count_out, uint32_t count, uint32_t stream);
uint32_t MFM_Write(MFM_CONTEXT* context, const void* buffer, uint32_t* count_out, uint32_t count, uint32_t stream);
int32_t MFM_Seek(MFM_CONTEXT* context, uint32_t stream, int32_t offset, uint32_t origin);
int32_t MFM_Tell(MFM_CONTEXT* context, uint32_t stream);
uint32_t MFM_Truncate(MFM_CONTEXT* context, uint32_t stream, uint32_t new_size);
uint32_t MFM_FileStat(MFM_CONTEXT* context, uint32_t stream, MFM_STAT* status);

// What an open mode asks for; false for a mode that is not accepted.
struct MfmOpenKind {
    bool read = false;
    bool write = false;
    bool create = false;
    bool exclusive = false;
    bool truncate = false;
    bool append = false;
    bool directory = false;
};
bool mfm_decode_open_mode(int mode, MfmOpenKind* kind);
// Takes the first free stream row (marked reserved), or none.
MFM_OST_ENTRY* mfm_reserve_row(MFM_CONTEXT* context);
void mfm_free_row(MFM_CONTEXT* context, MFM_OST_ENTRY* row);
// Opens the existing file at a DLT index into a reserved row: position, cursor, mode and the truncation
// of the truncating kinds. On failure the row stays reserved for the caller to free. The caller holds
// "mFLT".
uint32_t mfm_open_existing(MFM_CONTEXT* context, MFM_OST_ENTRY* row, uint16_t dlt_index, const MfmOpenKind& kind);

// ---- Names, paths, directories, information (mfm_fm_names) ---------------------------------------------

uint32_t MFM_Stat(MFM_CONTEXT* context, const char* path, MFM_STAT* status);
uint32_t MFM_Delete(MFM_CONTEXT* context, const char* path, uint8_t directory);
uint32_t MFM_Move(MFM_CONTEXT* context, const char* old_path, const char* new_path);
uint32_t MFM_UpdateInfo(MFM_CONTEXT* context, const char* path, const MFM_FILE_INFO* info);
uint32_t MFM_FindFirst(MFM_CONTEXT* context, const char* path, MFM_FILE_INFO* info, MFM_SEARCH* search,
                       uint32_t* file_size);
uint32_t MFM_FindNext(MFM_CONTEXT* context, MFM_FILE_INFO* info, MFM_SEARCH* search, uint32_t* file_size);

// ---- Access by file id (mfm_fm_fat; the path of an id in mfm_fm_names) -----------------------------------

uint32_t MFM_FAT_GetFileId(MFM_CONTEXT* context, const char* path, uint32_t* file_id);
uint32_t MFM_FAT_GetPathname(MFM_CONTEXT* context, uint32_t file_id, char* buffer, uint32_t buffer_size);
uint32_t MFM_FAT_Open(MFM_CONTEXT* context, uint32_t file_id, int mode);
uint32_t MFM_FAT_Delete(MFM_CONTEXT* context, uint32_t file_id);
uint32_t MFM_FAT_Move(MFM_CONTEXT* context, uint32_t source_id, uint32_t target_id);
uint32_t MFM_FAT_UpdateInfo(MFM_CONTEXT* context, uint32_t file_id, const MFM_FILE_INFO* info);
uint32_t MFM_FAT_Stat(MFM_CONTEXT* context, uint32_t file_id, MFM_STAT* status);

uint32_t filename_valid(const char* name);
const char* get_name_from_path(const char* path);
// The caller holds "mFLT".
uint32_t get_parent_id_from_path(MFM_CONTEXT* context, const char* path, uint32_t* parent_id);
// 1 when the name matches the pattern ('*' any run, '?' one character), else 0. Linear in
// name length × pattern length.
int file_name_match(const char* name, const char* pattern);
uint32_t file_name_search(MFM_CONTEXT* context, MFM_FILE_INFO* info, MFM_SEARCH* search, uint32_t* file_size);
uint32_t replace_file_info(MFM_CONTEXT* context, const MFM_FILE_INFO* info, DLT_ENTRY* entry);
const char* search_character(const char* text, char c, uint32_t max_length);

// The entry holds a file or directory: its first link is its information record (an id that was
// deleted may keep only its delete fragment).
inline bool mfm_entry_is_file(const DLT_ENTRY* entry) {
    const DLT_LINK* first = entry ? dlt_first(entry) : nullptr;
    return first && frag_kind(first->link_type) == FRAG_FILE_INFO;
}
// The directory with this id holds an entry. The caller holds "mFLT".
bool mfm_directory_has_entries(MFM_CONTEXT* context, uint32_t id);
// The directory `id` is `ancestor` or lies below it, following parent ids on flash (a chain too deep
// to be real counts as below).
bool mfm_id_below(MFM_CONTEXT* context, uint32_t id, uint32_t ancestor);
// Puts a name (cut at 32 characters) and its NUL into an information record.
void mfm_set_info_name(MFM_FILE_INFO* info, const char* name);

// Commit bookkeeping of a link whose FRAG_COMMIT header is on flash. The caller holds "mDLT".
void mfm_commit_bookkeeping(MFM_CONTEXT* context, uint32_t id, DLT_LINK* link);
// A stream other than `except` (0: none) has the DLT index open; with `writers_only`, open for writing.
// The caller holds "mOST".
bool mfm_stream_has_file(MFM_CONTEXT* context, uint16_t dlt_index, bool writers_only, uint32_t except);

// The start that the operations on a path share: the volume is mounted, the path is there and its last
// component is a valid name; then "mFLT" is taken and held for the whole operation (an unmount takes it
// first) and the mount is checked again. The steps after it find the path's directory, its lookup-table
// entry, its link-table entry, and whether a stream has it open.
class MfmPathOp {
  public:
    // `arguments_ok` false answers FFS_StatusBadArgument as a missing path does.
    MfmPathOp(MFM_CONTEXT* context, const char* path, bool arguments_ok = true);
    // 0, or the first check that failed; "mFLT" is held only when it is 0.
    uint32_t status() const { return status_; }
    // The id of the directory that holds the path's last component (into `parent`).
    uint32_t resolve_parent();
    // The lookup-table entry of `name` in `parent` (into `index` and `is_directory`).
    uint32_t lookup(const char* name, uint32_t parent);
    // The link-table entry at `index` (into `entry` and `id`), under "mDLT".
    uint32_t load_entry();
    // lookup, then load_entry.
    uint32_t find(const char* name, uint32_t parent);
    // FFS_StatusFileOpen while any stream has the entry at `index` open.
    uint32_t check_not_open() const;

    const char* name = nullptr; // the path's last component
    uint32_t parent = 0;
    uint16_t index = 0;
    uint16_t is_directory = 0;
    DLT_ENTRY* entry = nullptr;
    uint32_t id = 0;

  private:
    MFM_CONTEXT* context_;
    const char* path_;
    uint32_t status_ = 0;
    std::optional<FfsLock> flt_;
};

// Holds the context's six mutexes in their order for a scope (mount and unmount).
class MfmAllLocks {
  public:
    explicit MfmAllLocks(MFM_CONTEXT* context)
        : flt_(&context->flt_mutex), ost_(&context->ost_mutex), rcl_(&context->reclaim_mutex),
          fra_(&context->frag_write_mutex), dlt_(&context->dlt_mutex), pbt_(&context->pbt_mutex) {}
    bool held() const { return flt_.held() && ost_.held() && rcl_.held() && fra_.held() && dlt_.held() && pbt_.held(); }

  private:
    FfsLock flt_, ost_, rcl_, fra_, dlt_, pbt_;
};
