// File manager access by file id: find an id, open, delete, move, restat and update a file given its id,
// over the rules and locks of the path operations.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

// Room for a path built from an id (the longest path the file interface passes on).
constexpr uint32_t kPathBuffer = 255;

struct IdFile {
    uint16_t index = DLT_NO_INDEX;
    DLT_ENTRY* entry = nullptr;
    MFM_FILE_INFO info{};
    bool directory() const { return (info.mode & MFM_MODE_DIRECTORY) != 0; }
};

// The file or directory with an id and its information record. The root and the parameter ids have no
// record: not found. The caller holds "mDLT".
uint32_t find_by_id(MFM_CONTEXT* context, uint32_t id, IdFile* file) {
    if (id < MFM_FIRST_FILE_ID) return FFS_StatusNotFound;
    INT_DLT_FindMatchingDLTId(context, id, &file->index, &file->entry);
    if (!mfm_entry_is_file(file->entry)) return FFS_StatusNotFound;
    return INT_ReadInfo(context, &file->info, file->entry, 0, sizeof file->info);
}

uint32_t find_locked(MFM_CONTEXT* context, uint32_t id, IdFile* file) {
    FfsLock dlt(&context->dlt_mutex);
    return find_by_id(context, id, file);
}

bool is_open(MFM_CONTEXT* context, uint16_t index) {
    FfsLock ost(&context->ost_mutex);
    return mfm_stream_has_file(context, index, false, 0);
}

// Path buffers of a move, freed on every path.
struct PathBuffers {
    char* source = static_cast<char*>(OS_Mem_Malloc_FuncPtr(kPathBuffer));
    char* target = static_cast<char*>(OS_Mem_Malloc_FuncPtr(kPathBuffer));
    ~PathBuffers() {
        ffs_free(source);
        ffs_free(target);
    }
    PathBuffers() = default;
    PathBuffers(const PathBuffers&) = delete;
    PathBuffers& operator=(const PathBuffers&) = delete;
};

} // namespace

uint32_t MFM_FAT_GetFileId(MFM_CONTEXT* context, const char* path, uint32_t* file_id) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!path || !file_id) return FFS_StatusBadArgument;
    const char* name = get_name_from_path(path);
    const uint32_t status = filename_valid(name);
    if (status != 0) return status;
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    uint32_t parent;
    uint16_t index, is_directory;
    if (get_parent_id_from_path(context, path, &parent) != 0 ||
        INT_FLT_GetEntryID(context, &index, &is_directory, name, parent) != 0)
        return FFS_StatusNotFound;
    FfsLock dlt(&context->dlt_mutex);
    DLT_ENTRY* entry = nullptr;
    if (INT_DLT_FindDLTId(context, index, &entry) != 0 || !entry) return FFS_StatusNotFound;
    *file_id = entry->id;
    return 0;
}

uint32_t MFM_FAT_Open(MFM_CONTEXT* context, uint32_t file_id, int mode) {
    if (!context) return 0;
    MFM_OST_ENTRY* row = nullptr;
    auto fail = [&](uint32_t status) -> uint32_t {
        if (row) mfm_free_row(context, row);
        mfm_set_last_error(context, status);
        return 0;
    };
    if (!mfm_mounted(context)) return fail(FFS_StatusNotMounted);
    // Nothing is created by id: the creating kinds open the existing file, and a directory cannot be made.
    MfmOpenKind kind;
    if (!mfm_decode_open_mode(mode, &kind)) return fail(FFS_StatusBadArgument);
    if (kind.directory) return fail(FFS_StatusExists);
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return fail(FFS_StatusNotMounted);
    row = mfm_reserve_row(context);
    if (!row) return fail(FFS_StatusNoStream);
    IdFile file;
    uint32_t status = find_locked(context, file_id, &file);
    if (status != 0) return fail(status);
    if (file.directory() || (kind.create && kind.exclusive)) return fail(FFS_StatusExists);
    status = mfm_open_existing(context, row, file.index, kind);
    if (status != 0) return fail(status);
    return static_cast<uint32_t>(row - context->MFM_OpenStreamTable) + 1;
}

uint32_t MFM_FAT_Delete(MFM_CONTEXT* context, uint32_t file_id) {
    if (!context) return FFS_StatusBadArgument;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    IdFile file;
    uint32_t status = find_locked(context, file_id, &file);
    if (status != 0) return status;
    if (file.directory() && mfm_directory_has_entries(context, file_id)) return FFS_StatusNotEmpty;
    if (is_open(context, file.index)) return FFS_StatusFileOpen;
    char name[MFM_NAME_BYTES];
    flt_name_of(file.info, name);
    INT_FLT_DeleteEntryByID(context, file.index);
    status = INT_DeAllocateFlash(context, file.entry, 0);
    // The name stays while the file does: a delete that did not reach the flash changed nothing.
    if (status != 0) INT_FLT_InsertEntry(context, name, file.index, file.info.parent_id);
    return status;
}

uint32_t MFM_FAT_Move(MFM_CONTEXT* context, uint32_t source_id, uint32_t target_id) {
    if (!context) return FFS_StatusBadArgument;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    PathBuffers paths;
    if (!paths.source || !paths.target) return FFS_StatusNoMemory;
    // "mFLT" is held throughout, so that the checks, the target's delete and the move see one table.
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    uint32_t status = MFM_FAT_GetPathname(context, source_id, paths.source, kPathBuffer);
    if (status != 0) return status;
    // The target is deleted first; onto itself that would delete the file being moved.
    if (source_id == target_id) return 0;
    status = MFM_FAT_GetPathname(context, target_id, paths.target, kPathBuffer);
    if (status != 0) return status;

    // Everything that would refuse the move is checked before the target goes.
    IdFile source, target;
    if ((status = find_locked(context, source_id, &source)) != 0) return status;
    if ((status = find_locked(context, target_id, &target)) != 0) return status;
    if (source.directory() != target.directory()) return FFS_StatusFileDirMismatch;
    if (is_open(context, source.index)) return FFS_StatusFileOpen;
    if (source.directory() && mfm_id_below(context, target_id, source_id)) return FFS_StatusBadArgument;

    status = MFM_FAT_Delete(context, target_id);
    if (status != 0) return status;
    return MFM_Move(context, paths.source, paths.target);
}

uint32_t MFM_FAT_UpdateInfo(MFM_CONTEXT* context, uint32_t file_id, const MFM_FILE_INFO* info) {
    if (!context || !info) return FFS_StatusBadArgument;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    IdFile file;
    uint32_t status = find_locked(context, file_id, &file);
    if (status != 0) return status;
    if (is_open(context, file.index)) return FFS_StatusFileOpen;
    char old_name[MFM_NAME_BYTES];
    flt_name_of(file.info, old_name);
    char new_name[MFM_NAME_BYTES + 1];
    memcpy(new_name, info->name, MFM_NAME_BYTES);
    new_name[MFM_NAME_BYTES] = '\0';
    const uint32_t parent = file.info.parent_id;
    const bool renaming = strcmp(new_name, old_name) != 0;
    if (renaming) {
        status = filename_valid(new_name);
        if (status != 0) return status;
        // Two entries of one name under one parent could never be told apart again.
        uint16_t other, other_is_directory;
        if (INT_FLT_GetEntryID(context, &other, &other_is_directory, new_name, parent) != FFS_StatusNotFound)
            return FFS_StatusExists;
        INT_FLT_DeleteEntryByID(context, file.index);
        status = INT_FLT_InsertEntry(context, new_name, file.index, parent);
        if (status != 0) {
            INT_FLT_InsertEntry(context, old_name, file.index, parent);
            return status;
        }
    }
    MFM_FILE_INFO record = *info;
    mfm_set_info_name(&record, new_name);
    record.parent_id = parent;
    record.mode = static_cast<uint16_t>((record.mode & ~MFM_MODE_DIRECTORY) | (file.info.mode & MFM_MODE_DIRECTORY));
    status = replace_file_info(context, &record, file.entry);
    if (status != 0 && renaming) {
        // The old name comes back: the table must say what the flash says.
        INT_FLT_DeleteEntryByID(context, file.index);
        INT_FLT_InsertEntry(context, old_name, file.index, parent);
    }
    return status;
}

uint32_t MFM_FAT_Stat(MFM_CONTEXT* context, uint32_t file_id, MFM_STAT* status_out) {
    if (!context || !status_out) return FFS_StatusBadArgument;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    IdFile file;
    const uint32_t status = find_by_id(context, file_id, &file);
    if (status != 0) return status;
    status_out->size = file.entry->total_size - MFM_FILE_INFO_BYTES;
    status_out->time = file.info.time;
    status_out->parent_id = file.info.parent_id;
    status_out->mode = file.info.mode;
    status_out->info_byte = file.info.info_byte;
    return 0;
}
