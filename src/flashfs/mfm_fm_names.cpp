// File manager names: name rules, path resolution, stat, delete, move, information replacement, the
// name search behind directory listings, and the path of a file id.
#include <cassert>
#include <cstring>

#include "flashfs/ffs_string.h"
#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

namespace {

// Parent chains are followed at most this far: a damaged chain must not loop.
constexpr uint32_t kMaxDepth = 0x10000;

// Turns a failed lookup into nullptr, so callers have one thing to test. The callers here hold
// dlt_mutex. A non-null result can still be a slot that is not in use, which read_info tests for
// itself.
DLT_ENTRY* entry_at(MFM_CONTEXT* context, uint16_t dlt_index) {
    DLT_ENTRY* e = nullptr;
    if (INT_DLT_FindDLTId(context, dlt_index, &e) != 0) return nullptr;
    return e;
}

// Reads the information record of the entry at a DLT index.
uint32_t read_info(MFM_CONTEXT* context, uint16_t dlt_index, MFM_FILE_INFO* info, DLT_ENTRY** entry) {
    FfsLock dlt(&context->dlt_mutex);
    DLT_ENTRY* e = entry_at(context, dlt_index);
    if (!e || !dlt_in_use(e)) return FFS_StatusNotFound;
    if (entry) *entry = e;
    return INT_ReadInfo(context, info, e, 0, sizeof *info);
}

// Steps through the children of search->parent_id until a name matches the pattern. Each turn
// takes flt_mutex, then dlt_mutex, and drops both before matching, so a long listing does not hold
// up other work. The place reached is kept in search, which lets MFM_FindNext carry on from it.
// Each candidate is read into info, so after a nonzero status info may hold a record that did not
// match.
uint32_t search_loop(MFM_CONTEXT* context, MFM_FILE_INFO* info, MFM_SEARCH* search, uint32_t* file_size, bool first) {
    FLT_ITERATION it{search->parent_id, search->current_index, search->next_index};
    for (;;) {
        uint16_t dlt_index;
        uint32_t size = 0;
        {
            FfsLock flt(&context->flt_mutex);
            // Tested on every turn, because an unmount can come in while the locks are free
            // between two turns.
            if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
            const uint32_t status = first ? INT_FLT_GetFirstEntryID(context, &dlt_index, &it)
                                          : INT_FLT_GetNextEntryID(context, &dlt_index, &it);
            // Stored before the status is looked at, so search follows the iterator even when this
            // step ends the listing.
            search->current_index = it.position;
            search->next_index = it.next_position;
            if (status != 0) return status;
            first = false;
            FfsLock dlt(&context->dlt_mutex);
            DLT_ENTRY* e = entry_at(context, dlt_index);
            if (!e) return FFS_StatusNotFound;
            const uint32_t read = INT_ReadInfo(context, info, e, 0, sizeof *info);
            if (read != 0) return read;
            // total_size includes the information record; a file without content has exactly
            // MFM_FILE_INFO_BYTES and is reported as 0.
            size = e->total_size - MFM_FILE_INFO_BYTES;
        }
        char name[MFM_NAME_BYTES];
        flt_name_of(*info, name);
        if (file_name_match(name, search->pattern)) {
            if (file_size) *file_size = size;
            return 0;
        }
    }
}

} // namespace

// One child is enough to decide, and its index is not wanted, hence the nullptr. MFM_Delete and
// MFM_Move ask this while their MfmPathOp holds flt_mutex, so no name can be added between the
// answer and the removal.
bool mfm_directory_has_entries(MFM_CONTEXT* context, uint32_t id) {
    FLT_ITERATION it{id, 0, 1};
    return INT_FLT_GetFirstEntryID(context, nullptr, &it) == 0;
}

// Climbs from id to the root through the parent_id of each information record. An id counts as
// below itself. Moving /a to /a/b/c asks about the id of b: the first turn reads b's record and
// goes on to a, the second finds the ancestor and returns true.
bool mfm_id_below(MFM_CONTEXT* context, uint32_t id, uint32_t ancestor) {
    FfsLock dlt(&context->dlt_mutex);
    for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
        // Compared before the root test, so that the root as ancestor gives true for the root
        // itself.
        if (id == ancestor) return true;
        if (id == MFM_ROOT_ID) return false;
        uint16_t index;
        DLT_ENTRY* e;
        INT_DLT_FindMatchingDLTId(context, id, &index, &e);
        MFM_FILE_INFO info;
        if (!mfm_entry_is_file(e) || INT_ReadInfo(context, &info, e, 0, sizeof info) != 0) return false;
        id = info.parent_id;
    }
    return true; // a chain this deep is taken as a loop: refuse
}

// Cuts the name at MFM_NAME_BYTES - 1 characters so that the NUL fits. Bytes after the NUL keep
// what the caller put there, 0xFF in MFM_Move.
void mfm_set_info_name(MFM_FILE_INFO* info, const char* name) {
    const size_t length = strnlen(name, MFM_NAME_BYTES - 1);
    memcpy(info->name, name, length);
    info->name[length] = '\0';
}

// The longest accepted name has MFM_NAME_BYTES - 1 characters, which leaves room for the NUL. '?'
// and '*' are refused because file_name_match gives them a meaning, and '/' because it separates
// components. strnlen keeps the scan within MFM_NAME_BYTES even if the text has no NUL there.
uint32_t filename_valid(const char* name) {
    if (!name) return FFS_StatusBadArgument;
    const size_t length = strnlen(name, MFM_NAME_BYTES);
    if (length == 0) return FFS_StatusInvalidName;
    if (length >= MFM_NAME_BYTES) return FFS_StatusNameTooLong;
    if (FFS_strpbrk(name, "?*/")) return FFS_StatusInvalidName;
    return 0;
}

// The result points into path and lives as long as it does. "/a/b" gives "b", "b" gives "b", and
// "/a/" gives an empty name, which filename_valid refuses.
const char* get_name_from_path(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Stops at max_length or at the NUL, whichever comes first, so text needs no NUL within the limit.
// Searching for the NUL itself gives nullptr.
const char* search_character(const char* text, char c, uint32_t max_length) {
    for (uint32_t i = 0; i < max_length && text[i]; ++i)
        if (text[i] == c) return text + i;
    return nullptr;
}

// Looks up each component except the last, starting at the root. For "/a/b/c", a is found under
// the root and b under the id of a; c ends at the NUL, so the result is the id of b. Leading and
// repeated slashes are skipped, so "a//b" equals "/a/b". *parent_id is written on success alone.
// The callers here hold flt_mutex.
uint32_t get_parent_id_from_path(MFM_CONTEXT* context, const char* path, uint32_t* parent_id) {
    if (!context || !path) return FFS_StatusBadArgument;
    uint32_t parent = MFM_ROOT_ID;
    const char* p = path;
    for (;;) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        const size_t length = static_cast<size_t>(p - start);
        // Tested before the break below, so an overlong last component is refused too. It also
        // keeps the copy and its NUL inside component.
        if (length >= MFM_NAME_BYTES) return FFS_StatusComponentTooLong;
        if (*p == '\0') break; // the last component is the name, not looked up here
        char component[MFM_NAME_BYTES];
        memcpy(component, start, length);
        component[length] = '\0';
        uint16_t index, is_directory;
        if (INT_FLT_GetEntryID(context, &index, &is_directory, component, parent) != 0 || !is_directory)
            return FFS_StatusNotFound;
        // The name table yields a DLT index, while children are filed under their parent's id; the
        // entry translates one into the other. The lock lasts for this turn of the loop.
        FfsLock dlt(&context->dlt_mutex);
        DLT_ENTRY* e = entry_at(context, index);
        if (!e) return FFS_StatusNotFound;
        parent = e->id;
    }
    *parent_id = parent;
    return 0;
}

// The whole name must match, with case counting. For "abcbd" against "a*bd", the star first tries
// "bcbd" and fails at c, then "cbd" fails at once, then "bd" matches to the end and gives 1.
int file_name_match(const char* name, const char* pattern) {
    // Greedy with one backtrack point: the last '*' and where its run began. Gives the results of
    // trying every split recursively, in time linear in name length × pattern length.
    const char* n = name;
    const char* p = pattern;
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            // A star at the end of the pattern takes the rest of the name, whatever it is.
            if (!*p) return 1;
            star = p;
            resume = n;
            continue;
        }
        if (*p && (*p == '?' || *p == *n)) {
            ++p;
            ++n;
            continue;
        }
        // Without an earlier star there is no other way to split the name.
        if (!star) return 0;
        // The last star swallows one more character and the rest of the pattern is tried again.
        // Earlier stars need no retry, since the last one can absorb whatever they would have.
        p = star;
        n = ++resume;
    }
    // With the name used up, the remaining pattern may hold nothing but stars: "ab" matches "ab**"
    // but not "ab?".
    while (*p == '*')
        ++p;
    return *p == '\0';
}

// Expects parent_id and pattern to be filled in and the position fields to be zero, as
// MFM_FindFirst leaves them.
uint32_t file_name_search(MFM_CONTEXT* context, MFM_FILE_INFO* info, MFM_SEARCH* search, uint32_t* file_size) {
    return search_loop(context, info, search, file_size, true);
}

// Writes the new record at offset 0 of the file, then its commit, then rebuilds the links over it.
// Until the commit is written, a failure is taken back with alloc_undo_edit. After it the flash
// holds the new record, so a failed rebuild cannot be undone and the context is marked damaged
// instead.
uint32_t replace_file_info(MFM_CONTEXT* context, const MFM_FILE_INFO* info, DLT_ENTRY* entry) {
    DLT_LINK* link = nullptr;
    uint32_t written = 0;
    uint32_t status = INT_AllocateFlash(context, &link, &written, reinterpret_cast<const uint8_t*>(info), 0,
                                        MFM_FILE_INFO_BYTES, entry, OST_COMMIT_WRITES, FRAG_FILE_INFO);
    // A short write with status 0 counts as a full medium, since part of a record must not be
    // committed. link stays null if no fragment was made, and then there is nothing to undo.
    if (status != 0 || written < MFM_FILE_INFO_BYTES) {
        if (link) alloc_undo_edit(context, entry, link, true);
        return status != 0 ? status : FFS_StatusMediaFull;
    }
    FfsLock fra(&context->frag_write_mutex);
    status = INT_AllocateFlashHdr(context, link, entry->id, FRAG_COMMIT);
    if (status != 0) {
        alloc_undo_edit(context, entry, link, true);
        return status;
    }
    FfsLock dlt(&context->dlt_mutex);
    mfm_commit_bookkeeping(context, entry->id, link);
    status = INT_DLT_BuildLinks(context, entry, DLT_NO_RECLAIM, 0);
    if (status != 0) mfm_mark_damaged(context, "a written information record whose links could not be built");
    return status;
}

// Keeps the path pointer, so the caller's string must outlive the object. On success flt_mutex
// stays held for the object's life, which makes a lookup and the table change that follows one
// step for other threads. Callers must look at status() before any other step.
MfmPathOp::MfmPathOp(MFM_CONTEXT* context, const char* path, bool arguments_ok) : context_(context), path_(path) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) {
        status_ = FFS_StatusNotMounted;
        return;
    }
    if (!path || !arguments_ok) {
        status_ = FFS_StatusBadArgument;
        return;
    }
    name = get_name_from_path(path);
    status_ = filename_valid(name);
    if (status_ != 0) return;
    flt_.emplace(&context->flt_mutex);
    // The mount is tested again because an unmount may have run before the lock was obtained. The
    // reset lets the lock go, so an operation that failed here holds nothing.
    if (!flt_->held() || !mfm_mounted(context)) {
        flt_.reset();
        status_ = FFS_StatusNotMounted;
    }
}

uint32_t MfmPathOp::resolve_parent() {
    return get_parent_id_from_path(context_, path_, &parent);
}

// Overwrites index and is_directory; a caller that needs the values of an earlier lookup must copy
// them first, as MFM_Move does.
uint32_t MfmPathOp::lookup(const char* looked_up, uint32_t in) {
    return INT_FLT_GetEntryID(context_, &index, &is_directory, looked_up, in);
}

uint32_t MfmPathOp::find(const char* looked_up, uint32_t in) {
    const uint32_t status = lookup(looked_up, in);
    return status != 0 ? status : load_entry();
}

// Needs the index left by lookup. The entry pointer is used after dlt_mutex is released here,
// while the operation still holds flt_mutex.
uint32_t MfmPathOp::load_entry() {
    FfsLock dlt(&context_->dlt_mutex);
    entry = entry_at(context_, index);
    if (!entry) return FFS_StatusNotFound;
    id = entry->id;
    return 0;
}

// Readers count as well as writers. The 0 excludes no stream, because stream numbers start at 1.
uint32_t MfmPathOp::check_not_open() const {
    FfsLock ost(&context_->ost_mutex);
    return mfm_stream_has_file(context_, index, false, 0) ? FFS_StatusFileOpen : 0;
}

// Each step runs if the one before gave 0, and the first failure is returned with status_out
// untouched.
uint32_t MFM_Stat(MFM_CONTEXT* context, const char* path, MFM_STAT* status_out) {
    MfmPathOp op(context, path, status_out != nullptr);
    uint32_t status = op.status();
    if (status == 0) status = op.resolve_parent();
    if (status == 0) status = op.lookup(op.name, op.parent);
    if (status != 0) return status;
    MFM_FILE_INFO info;
    DLT_ENTRY* e;
    status = read_info(context, op.index, &info, &e);
    if (status != 0) return status;
    FfsLock dlt(&context->dlt_mutex);
    status_out->size = e->total_size - MFM_FILE_INFO_BYTES;
    status_out->time = info.time;
    status_out->parent_id = info.parent_id;
    status_out->mode = info.mode;
    status_out->info_byte = info.info_byte;
    return 0;
}

// The entry must be of the kind asked for, have no children and be open in no stream. The name
// leaves the table before the flash is changed, and a failure there puts it back under the same
// index and parent.
uint32_t MFM_Delete(MFM_CONTEXT* context, const char* path, uint8_t directory) {
    MfmPathOp op(context, path);
    uint32_t status = op.status();
    if (status == 0) status = op.resolve_parent();
    if (status == 0) status = op.find(op.name, op.parent);
    if (status != 0) return status;
    if ((op.is_directory != 0) != (directory != 0)) return FFS_StatusNotFound;
    if (op.is_directory && mfm_directory_has_entries(context, op.id)) return FFS_StatusNotEmpty;
    status = op.check_not_open();
    if (status != 0) return status;
    INT_FLT_DeleteEntryByID(context, op.index);
    status = INT_DeAllocateFlash(context, op.entry, 0);
    // The name stays while the file does: a delete that did not reach the flash changed nothing.
    if (status != 0) INT_FLT_InsertEntry(context, op.name, op.index, op.parent);
    return status;
}

// Gives a file or directory a new name, a new parent or both by writing one new information
// record; its index and id stay. An existing file at the new path is refused, while an empty
// directory there is replaced when a directory is moved.
uint32_t MFM_Move(MFM_CONTEXT* context, const char* old_path, const char* new_path) {
    // The operation's path is the new one: its name must be valid; the old one is only looked up.
    MfmPathOp op(context, new_path, old_path != nullptr);
    uint32_t status = op.status();
    if (status != 0) return status;
    const char* new_name = op.name;
    const char* old_name = get_name_from_path(old_path);
    uint32_t old_parent, new_parent;
    status = get_parent_id_from_path(context, old_path, &old_parent);
    if (status != 0) return status;
    status = op.resolve_parent();
    if (status != 0) return status;
    new_parent = op.parent;
    // Must come before the lookup of the new name, which would find the file itself and report
    // FFS_StatusExists.
    if (old_parent == new_parent && strcmp(old_name, new_name) == 0) return 0;
    status = op.find(old_name, old_parent);
    if (status == 0) status = op.check_not_open();
    if (status != 0) return status;
    // Saved because the lookup of the new name, and load_entry after it, overwrite these members
    // of op.
    const uint16_t index = op.index;
    const uint16_t is_directory = op.is_directory;
    DLT_ENTRY* e = op.entry;
    // Into its own subtree, however the path is spelled: decided by ids, not by text.
    if (mfm_id_below(context, new_parent, op.id)) return FFS_StatusBadArgument;

    status = op.lookup(new_name, new_parent);
    if (status == 0) {
        if ((op.is_directory != 0) != (is_directory != 0)) return FFS_StatusFileDirMismatch;
        if (!op.is_directory) return FFS_StatusExists;
        status = op.load_entry();
        if (status != 0) return status;
        if (mfm_directory_has_entries(context, op.id)) return FFS_StatusExists;
        INT_FLT_DeleteEntryByID(context, op.index);
        status = INT_DeAllocateFlash(context, op.entry, 0);
        if (status != 0) {
            INT_FLT_InsertEntry(context, new_name, op.index, new_parent);
            return status;
        }
    } else if (status != FFS_StatusNotFound) {
        // FFS_StatusNotFound is the one failure that means the new name is free.
        return status;
    }

    MFM_FILE_INFO old_info;
    status = read_info(context, index, &old_info, nullptr);
    if (status != 0) return status;
    MFM_FILE_INFO info;
    memset(&info, 0xFF, sizeof info);
    mfm_set_info_name(&info, new_name);
    uint32_t now = 0;
    if (OS_GetSystemTime(&now) != 1) return FFS_StatusClockFailed;
    // The time becomes that of the move, while mode and info_byte are carried over from the old
    // record.
    info.time = now;
    info.mode = old_info.mode;
    info.info_byte = old_info.info_byte;
    info.parent_id = new_parent;

    // The old name goes first, so that the index does not stand under two names. The table is
    // changed before the flash, because a refused insert then leaves nothing written.
    INT_FLT_DeleteEntryByID(context, index);
    status = INT_FLT_InsertEntry(context, new_name, index, new_parent);
    if (status == 0) {
        status = replace_file_info(context, &info, e);
        if (status != 0) INT_FLT_DeleteEntryByID(context, index);
    }
    // A move that did not reach the flash leaves the old name in the table.
    if (status != 0) INT_FLT_InsertEntry(context, old_name, index, old_parent);
    return status;
}

// Can rename within the directory but not move out of it: parent_id comes from the path and the
// directory bit from the table, whatever info says. Time, info_byte and the other mode bits are
// taken from info.
uint32_t MFM_UpdateInfo(MFM_CONTEXT* context, const char* path, const MFM_FILE_INFO* info) {
    MfmPathOp op(context, path, info != nullptr);
    uint32_t status = op.status();
    if (status != 0) return status;
    const char* name = op.name;
    if (op.resolve_parent() != 0) return FFS_StatusParentNotFound;
    const uint32_t parent = op.parent;
    // One byte longer than the name field, which may be full and without a NUL. Such a name then
    // reaches filename_valid at full length and is refused as too long instead of being cut.
    char new_name[MFM_NAME_BYTES + 1];
    memcpy(new_name, info->name, MFM_NAME_BYTES);
    new_name[MFM_NAME_BYTES] = '\0';
    const bool renaming = strcmp(new_name, name) != 0;
    if (renaming) {
        status = filename_valid(new_name);
        if (status != 0) return status;
        // Done before the file itself is looked up: both lookups write op.index, and the later one
        // must leave it on the file being updated.
        if (op.lookup(new_name, parent) != FFS_StatusNotFound) return FFS_StatusExists;
    }
    status = op.find(name, parent);
    if (status == 0) status = op.check_not_open();
    if (status != 0) return status;
    const uint16_t index = op.index;
    MFM_FILE_INFO record = *info;
    mfm_set_info_name(&record, new_name);
    record.parent_id = parent;
    record.mode =
        static_cast<uint16_t>((record.mode & ~MFM_MODE_DIRECTORY) | (op.is_directory ? MFM_MODE_DIRECTORY : 0));
    if (renaming) {
        INT_FLT_DeleteEntryByID(context, index);
        status = INT_FLT_InsertEntry(context, new_name, index, parent);
        if (status != 0) {
            INT_FLT_InsertEntry(context, name, index, parent);
            return status;
        }
    }
    status = replace_file_info(context, &record, op.entry);
    if (status != 0 && renaming) {
        // The old name comes back: the table must say what the flash says.
        INT_FLT_DeleteEntryByID(context, index);
        INT_FLT_InsertEntry(context, name, index, parent);
    }
    return status;
}

uint32_t MFM_FindFirst(MFM_CONTEXT* context, const char* path, MFM_FILE_INFO* info, MFM_SEARCH* search,
                       uint32_t* file_size) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!path || !*path || !info || !search) return FFS_StatusBadArgument;
    const char* pattern = get_name_from_path(path);
    const size_t length = strnlen(pattern, MFM_NAME_BYTES);
    if (length >= MFM_NAME_BYTES) return FFS_StatusNameTooLong;
    memset(search, 0, sizeof *search);
    memcpy(search->pattern, pattern, length);
    search->pattern[length] = '\0';
    {
        // This scope ends before the search starts, since search_loop takes flt_mutex itself for
        // each step.
        FfsLock flt(&context->flt_mutex);
        if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
        uint32_t parent;
        const uint32_t status = get_parent_id_from_path(context, path, &parent);
        if (status != 0) return status;
        search->parent_id = parent;
    }
    return file_name_search(context, info, search, file_size);
}

// Goes on from the position held in search, which must have been set up by MFM_FindFirst.
uint32_t MFM_FindNext(MFM_CONTEXT* context, MFM_FILE_INFO* info, MFM_SEARCH* search, uint32_t* file_size) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!info || !search) return FFS_StatusBadArgument;
    // The structure was in the caller's hands between calls; the NUL is put back so that matching
    // stays inside the field.
    search->pattern[MFM_NAME_BYTES - 1] = '\0';
    return search_loop(context, info, search, file_size, false);
}

// Climbs from the file to the root and writes each name in front of the last, then moves the
// result to the start. For "/a/bc" in 10 bytes, pos goes from 9 to 6 after "/bc" and to 4 after
// "/a"; the length is 10 - 1 - 4 = 5. The smallest buffer for it is 6 bytes. On failure the buffer
// may hold part of a path.
uint32_t MFM_FAT_GetPathname(MFM_CONTEXT* context, uint32_t file_id, char* buffer, uint32_t buffer_size) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!buffer || buffer_size == 0) return FFS_StatusBadArgument;
    if (file_id == MFM_ROOT_ID) {
        if (buffer_size < 2) return FFS_StatusNameTooLong;
        buffer[0] = '/';
        buffer[1] = '\0';
        return 0;
    }
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    // Built from its end, one byte kept for the NUL.
    uint32_t pos = buffer_size - 1;
    uint32_t id = file_id;
    for (uint32_t depth = 0; id != MFM_ROOT_ID; ++depth) {
        if (depth >= kMaxDepth) return FFS_StatusNotFound;
        uint16_t index;
        DLT_ENTRY* e;
        INT_DLT_FindMatchingDLTId(context, id, &index, &e);
        if (!mfm_entry_is_file(e)) return FFS_StatusNotFound;
        MFM_FILE_INFO info;
        const uint32_t status = INT_ReadInfo(context, &info, e, 0, sizeof info);
        if (status != 0) return status;
        char name[MFM_NAME_BYTES];
        flt_name_of(info, name);
        const uint32_t length = static_cast<uint32_t>(strlen(name));
        // Asks for room for the name and its slash before subtracting, so pos cannot wrap below
        // zero.
        if (pos < length + 1) return FFS_StatusNameTooLong;
        pos -= length;
        memcpy(buffer + pos, name, length);
        buffer[--pos] = '/';
        id = info.parent_id;
    }
    const uint32_t length = buffer_size - 1 - pos;
    // The two ranges can overlap, which memmove allows and memcpy does not.
    memmove(buffer, buffer + pos, length);
    buffer[length] = '\0';
    return 0;
}
