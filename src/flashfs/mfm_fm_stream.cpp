// File manager streams: open (and create) files and directories, close with the commit of a new file,
// read, write with its commit, seek, tell, truncate and stat through a stream.
#include <cassert>
#include <cstring>

#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_int.h"
#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs/os_api.h"

// Sets flags and clears none, so k must arrive with all of them false. Modes outside the list are
// refused with k untouched. For example, 0x34 gives read, write and create, and 0x4A gives write
// and truncate. Append is set for 0x0A and 0x0C alone.
bool mfm_decode_open_mode(int mode, MfmOpenKind* k) {
    if (mode == MFM_OPEN_DIRECTORY) {
        k->directory = true;
        return true;
    }
    switch (mode) {
    case 0x01:
        k->read = true;
        return true;
    case 0x02:
        k->write = true;
        return true;
    case 0x04:
        k->read = k->write = true;
        return true;
    case 0x0A:
        k->write = k->append = true;
        return true;
    case 0x0C:
        k->read = k->write = k->append = true;
        return true;
    case 0x12:
    case 0x1A:
    case 0x32:
    case 0x3A:
        k->write = k->create = true;
        // The creating modes break out instead of returning, so that the exclusive bit is read for
        // them and for no others.
        break;
    case 0x14:
    case 0x1C:
    case 0x34:
    case 0x3C:
        k->read = k->write = k->create = true;
        break;
    case 0x42:
    case 0x4A:
        k->write = k->truncate = true;
        return true;
    case 0x44:
    case 0x4C:
        k->read = k->write = k->truncate = true;
        return true;
    case 0x52:
    case 0x5A:
    case 0x72:
    case 0x7A:
        k->write = k->create = k->truncate = true;
        break;
    case 0x54:
    case 0x5C:
    case 0x74:
    case 0x7C:
        k->read = k->write = k->create = k->truncate = true;
        break;
    default:
        return false;
    }
    k->exclusive = (mode & MFM_OPEN_EXCLUSIVE) != 0;
    return true;
}

namespace {

// The stream row of a stream number, or none.
MFM_OST_ENTRY* row_of(MFM_CONTEXT* context, uint32_t stream) {
    // Stream numbers are the row index plus one, which leaves 0 free as the failure result of
    // MFM_Open. Stream 1 is row 0, and the highest valid number is max_open_streams itself.
    if (stream == 0 || stream > context->max_open_streams || !context->MFM_OpenStreamTable) return nullptr;
    return &context->MFM_OpenStreamTable[stream - 1];
}

// The callers here hold dlt_mutex and treat nullptr as a file that is gone.
DLT_ENTRY* entry_at(MFM_CONTEXT* context, uint16_t dlt_index) {
    DLT_ENTRY* e = nullptr;
    if (INT_DLT_FindDLTId(context, dlt_index, &e) != 0) return nullptr;
    return e;
}

// A new file whose writes or commit failed leaves no trace a remount would not show: its name, its
// links and its reserved commit go; its fragments on flash are dirty. Readers of it are shut out.
// The caller holds "mFLT" and "mOST".
void drop_new_file(MFM_CONTEXT* context, uint16_t dlt_index, uint32_t closing_stream) {
    INT_FLT_DeleteEntryByID(context, dlt_index);
    FfsLock dlt(&context->dlt_mutex);
    DLT_ENTRY* e = entry_at(context, dlt_index);
    if (!e || !dlt_in_use(e)) return;
    DLT_LINK* info = dlt_first(e);
    // The reservation is released by way of the information link, so this must happen before the
    // loop below deletes that link.
    if (info && frag_kind(info->link_type) == FRAG_FILE_INFO) alloc_release_commit_reservation(context, e->id, info);
    // Every fragment of the file is uncommitted: none of them survives a mount.
    uint32_t running = 0, noted = 0;
    // Deletes from the head until no link is left. A link that starts at the running total begins
    // a new fragment: its address is noted and the total grows by its orig_size. Other links are
    // deleted against the address noted last. With fragments of 100 and 50 bytes, links at 0 and
    // 100 are noted, while one at 40 still goes with the first.
    while (DLT_LINK* l = dlt_first(e)) {
        if (l->file_offset == running) {
            noted = l->orig_data_addr_ptr;
            running += l->orig_size;
        }
        INT_DLT_DeleteLink(context, l, &e->head_link, e, mfm_block_of(context, noted), l->orig_data_addr_ptr != noted,
                           DLT_NO_RECLAIM);
    }
    while (DLT_LINK* t = e->trunc_link) {
        // The list head moves on before t is given up, because t's next pointer must not be read
        // afterwards.
        e->trunc_link = t->next_link_ptr;
        INT_DLT_DeleteTruncateLink(context, t);
    }
    // Needs the id, so it comes before the entry is cleared.
    INT_DLT_PlrWipList_DeleteId(context, e->id);
    memset(e, 0, sizeof *e);
    // Other streams on this file lose their cursor, whose link has just been deleted, and are
    // refused by read, write and seek from now on. They can still be closed. The closing stream is
    // passed over because MFM_Close frees its row.
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        MFM_OST_ENTRY& s = context->MFM_OpenStreamTable[i];
        if (i + 1 != closing_stream && s.mode > OST_RESERVED && s.dlt_index == dlt_index) {
            s.mode |= OST_RB_CLOSE;
            s.current_link = nullptr;
        }
    }
}

} // namespace

// Mode 0 is what mfm_reserve_row takes for a free row. dlt_mutex is needed besides ost_mutex
// because MFM_Read and MFM_Seek look at rows under dlt_mutex alone. MFM_Close already holds
// ost_mutex when it comes here, so one thread takes it twice.
void mfm_free_row(MFM_CONTEXT* context, MFM_OST_ENTRY* s) {
    FfsLock ost(&context->ost_mutex);
    FfsLock dlt(&context->dlt_mutex);
    s->mode = 0;
    s->current_link = nullptr;
    s->failed_status = 0;
}

// Takes the first free row, or gives nullptr when there is none. OST_RESERVED keeps the row from a
// second caller while the open is still under way; such a row is not yet a usable stream and must
// end in a real mode or in mfm_free_row.
MFM_OST_ENTRY* mfm_reserve_row(MFM_CONTEXT* context) {
    FfsLock ost(&context->ost_mutex);
    FfsLock dlt(&context->dlt_mutex);
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        MFM_OST_ENTRY* row = &context->MFM_OpenStreamTable[i];
        if (row->mode == 0) {
            row->mode = OST_RESERVED;
            row->failed_status = 0;
            return row;
        }
    }
    return nullptr;
}

// Expects a row from mfm_reserve_row and leaves it to the caller to free it on failure. A file may
// have many readers but one writer: a second open for writing is refused, while opening for
// reading skips that test.
uint32_t mfm_open_existing(MFM_CONTEXT* context, MFM_OST_ENTRY* row, uint16_t dlt_index, const MfmOpenKind& kind) {
    const uint32_t stream = static_cast<uint32_t>(row - context->MFM_OpenStreamTable) + 1;
    if (kind.write) {
        FfsLock ost(&context->ost_mutex);
        if (mfm_stream_has_file(context, dlt_index, true, stream)) return FFS_StatusFileOpen;
    }
    DLT_ENTRY* entry;
    MFM_FILE_INFO info;
    uint32_t total;
    {
        FfsLock dlt(&context->dlt_mutex);
        entry = entry_at(context, dlt_index);
        if (!entry) return FFS_StatusNotFound;
        const uint32_t status = INT_ReadInfo(context, &info, entry, 0, sizeof info);
        if (status != 0) return status;
        // Copied under the lock, because the truncation test below runs after it is released.
        total = entry->total_size;
    }
    {
        FfsLock ost(&context->ost_mutex);
        FfsLock dlt(&context->dlt_mutex);
        row->file_info = info;
        row->dlt_index = dlt_index;
        if (kind.append) {
            // An appending stream starts at the end without a current link; MFM_Read places the
            // cursor when it finds none.
            row->position = row->link_offset = entry->total_size;
            row->current_link = nullptr;
        } else {
            // Positions count from the start of the information record, so the first byte of
            // content lies at MFM_FILE_INFO_BYTES. The cursor starts on the first link, at offset
            // 0.
            row->position = MFM_FILE_INFO_BYTES;
            row->link_offset = 0;
            row->current_link = dlt_first(entry);
        }
        // A writer of an existing file gets OST_COMMIT_WRITES, so each write carries its own
        // commit, unlike a new file, which is committed once at its close.
        row->mode = !kind.write ? OST_READ
                    : kind.read ? (OST_READ | OST_WRITE | OST_COMMIT_WRITES)
                                : (OST_WRITE | OST_COMMIT_WRITES);
    }
    // A file that holds just its record has no content to cut, so nothing is written to flash for
    // it.
    if (kind.truncate && total != MFM_FILE_INFO_BYTES) {
        FfsLock fra(&context->frag_write_mutex);
        // The truncation goes to flash before the links in memory change. If it fails, memory
        // still agrees with the flash; if the links fail after it, memory lags behind and the
        // context is marked damaged.
        uint32_t status = INT_Truncate(context, entry, MFM_FILE_INFO_BYTES, FRAG_TRUNCATE);
        if (status != 0) return status;
        FfsLock dlt(&context->dlt_mutex);
        status = INT_DLT_Truncate(context, entry, 0);
        if (status != 0) mfm_mark_damaged(context, "links left behind a written truncation");
        // Runs before the status is returned, so the streams on this file are brought up to date
        // even if cutting the links failed.
        INT_OST_UpdateEntries(context, dlt_index, entry);
        if (status != 0) return status;
    }
    return 0;
}

// Called with dlt_mutex held, once the commit header is on flash. The flags are set first because
// INT_PBT_UpdateCommitSpace is given the finished link_type. A floating edit also has its commit
// link validated by its edit number.
void mfm_commit_bookkeeping(MFM_CONTEXT* context, uint32_t id, DLT_LINK* link) {
    link->link_type |= FRAG_NEEDS_COMMIT | FRAG_NO_COMMIT;
    if (link->link_type & FRAG_FLOATING) INT_DLT_ValidateFloatingCommitLink(context, id, link->edit_num);
    INT_PBT_UpdateCommitSpace(context, link_block(context, link), link->link_type);
}

// Passes over rows that are free, reserved or shut out by OST_RB_CLOSE. except is a stream number,
// not a row index, so 0 excludes none. The callers here hold ost_mutex; dlt_mutex is taken inside.
bool mfm_stream_has_file(MFM_CONTEXT* context, uint16_t dlt_index, bool writers_only, uint32_t except) {
    FfsLock dlt(&context->dlt_mutex);
    for (uint32_t i = 0; i < context->max_open_streams; ++i) {
        const MFM_OST_ENTRY& s = context->MFM_OpenStreamTable[i];
        if (i + 1 == except || s.mode <= OST_RESERVED || (s.mode & OST_RB_CLOSE) || s.dlt_index != dlt_index) continue;
        if (!writers_only || (s.mode & OST_WRITE)) return true;
    }
    return false;
}

// Returns a stream number, or 0 with the reason in the last error. flt_mutex is held by op
// throughout, so the name cannot appear or vanish between lookup and insert. A new file's record
// stays uncommitted until MFM_Close, while a new directory is committed here, because it gets no
// stream to close.
uint32_t MFM_Open(MFM_CONTEXT* context, const char* path, int mode, uint16_t attributes) {
    assert(context != nullptr);
    MFM_OST_ENTRY* row = nullptr;
    // Common way out after an error: gives back the row if one was reserved, so no failing path
    // leaks it.
    auto fail = [&](uint32_t status) -> uint32_t {
        if (row) mfm_free_row(context, row);
        mfm_set_last_error(context, status);
        return 0;
    };
    MfmPathOp op(context, path);
    uint32_t status = op.status();
    if (status != 0) return fail(status);
    const char* name = op.name;
    MfmOpenKind kind;
    if (!mfm_decode_open_mode(mode, &kind)) return fail(FFS_StatusBadArgument);
    // A directory uses no row, so it can be created even when every stream is taken.
    if (!kind.directory) {
        row = mfm_reserve_row(context);
        if (!row) return fail(FFS_StatusNoStream);
    }
    const uint32_t stream = row ? static_cast<uint32_t>(row - context->MFM_OpenStreamTable) + 1 : 0;

    if (op.resolve_parent() != 0) return fail(FFS_StatusNotFound);
    const uint32_t parent = op.parent;
    status = op.lookup(name, parent);
    if (status == 0) {
        // With an existing name, a directory cannot be opened or created again, and exclusive
        // creation fails. A creating mode without the exclusive bit opens the file that is there.
        if (op.is_directory || (kind.create && kind.exclusive) || kind.directory) return fail(FFS_StatusExists);
        status = mfm_open_existing(context, row, op.index, kind);
        return status != 0 ? fail(status) : stream;
    }
    if (status != FFS_StatusNotFound) return fail(status);
    if (!kind.create && !kind.directory) return fail(FFS_StatusNotFound);

    // A new file or directory: a reserved entry, its name, then its information record.
    DLT_ENTRY* entry;
    uint16_t new_index;
    uint32_t id;
    {
        FfsLock dlt(&context->dlt_mutex);
        // The largest id handed out is 0xFFFFFFFD, so the increment below does not wrap to ids
        // already used.
        if (context->next_file_id >= 0xFFFFFFFEu) return fail(FFS_StatusNoMemory);
        status = INT_DLT_FindUnusedDLTId(context, &new_index, &entry);
        if (status != 0) return fail(FFS_StatusNoMemory);
        memset(entry, 0, sizeof *entry);
        // Marked before dlt_mutex is released, so that the slot is not taken as unused while the
        // record is being written.
        entry->head_link = dlt_reserved_mark();
        entry->id = id = context->next_file_id++;
    }
    // Takes back the first link, if one was made, then the reserved entry and the row. It leaves
    // the name table alone: a caller that has already inserted the name must delete it first.
    auto unreserve = [&](uint32_t failure) {
        {
            FfsLock dlt(&context->dlt_mutex);
            DLT_LINK* first = dlt_first(entry);
            if (first) alloc_undo_edit(context, entry, first, true);
        }
        INT_DLT_UnreserveNewDLTId(context, 0, entry);
        return fail(failure);
    };
    MFM_FILE_INFO info;
    memset(&info, 0xFF, sizeof info);
    const size_t length = strlen(name);
    memcpy(info.name, name, length);
    info.name[length] = '\0';
    uint32_t now = 0;
    if (OS_GetSystemTime(&now) != 1) return unreserve(FFS_StatusClockFailed);
    info.time = now;
    info.parent_id = parent;
    // The directory bit follows the kind of open, whatever the caller's attributes say.
    info.mode = kind.directory ? static_cast<uint16_t>(attributes | MFM_MODE_DIRECTORY)
                               : static_cast<uint16_t>(attributes & ~MFM_MODE_DIRECTORY);
    // The name first: nobody can look while "mFLT" is held, and a refused insert leaves nothing on
    // flash to take back.
    status = INT_FLT_InsertEntry(context, name, new_index, parent);
    if (status != 0) return unreserve(status);
    DLT_LINK* link = nullptr;
    uint32_t written = 0;
    status = INT_AllocateFlash(context, &link, &written, reinterpret_cast<const uint8_t*>(&info), 0,
                               MFM_FILE_INFO_BYTES, entry, OST_NEW_FILE, FRAG_FILE_INFO);
    // A record written in part is of no use, so a short write fails as a full medium even with
    // status 0.
    if (status != 0 || written < MFM_FILE_INFO_BYTES) {
        INT_FLT_DeleteEntryByID(context, new_index);
        return unreserve(status != 0 ? status : FFS_StatusMediaFull);
    }
    if (kind.directory) {
        {
            // The inner scope releases frag_write_mutex before the failure path or dlt_mutex is
            // entered.
            FfsLock fra(&context->frag_write_mutex);
            status = INT_AllocateFlashHdr(context, link, id, FRAG_COMMIT);
        }
        if (status != 0) {
            INT_FLT_DeleteEntryByID(context, new_index);
            return unreserve(status);
        }
        FfsLock dlt(&context->dlt_mutex);
        mfm_commit_bookkeeping(context, id, link);
        entry->total_size = MFM_FILE_INFO_BYTES;
        // This 1 reports success and is not a stream number; no row was reserved for the
        // directory.
        return 1;
    }
    {
        FfsLock ost(&context->ost_mutex);
        FfsLock dlt(&context->dlt_mutex);
        // Marks the record as not yet waiting for a commit. mfm_commit_bookkeeping sets
        // FRAG_NEEDS_COMMIT again when MFM_Close has written the commit.
        link->link_type = static_cast<uint8_t>((link->link_type | FRAG_NO_COMMIT) & ~FRAG_NEEDS_COMMIT);
        entry->total_size = MFM_FILE_INFO_BYTES;
        row->file_info = info;
        row->dlt_index = new_index;
        row->position = MFM_FILE_INFO_BYTES;
        row->link_offset = 0;
        row->current_link = link;
        // Without OST_COMMIT_WRITES, writes to this stream add fragments but no commits; the one
        // commit at close covers the file.
        row->mode = kind.read ? (OST_READ | OST_WRITE | OST_NEW_FILE) : (OST_WRITE | OST_NEW_FILE);
    }
    return stream;
}

// Commits a new file through its information record, or drops it if an earlier write or this
// commit failed, and returns that status. The row is freed either way once the stream number
// proved valid. flt_mutex is taken first because dropping the file also removes its name.
uint32_t MFM_Close(MFM_CONTEXT* context, uint32_t stream) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock flt(&context->flt_mutex);
    FfsLock ost(&context->ost_mutex);
    if (!ost.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    MFM_OST_ENTRY* s = row_of(context, stream);
    if (!s) return FFS_StatusBadStream;
    uint8_t mode;
    uint16_t dlt_index;
    uint32_t status;
    {
        FfsLock dlt(&context->dlt_mutex);
        mode = s->mode;
        dlt_index = s->dlt_index;
        status = s->failed_status;
    }
    if (mode <= OST_RESERVED) return FFS_StatusBadStream;
    // A stream marked OST_RB_CLOSE has already lost its file, so there is nothing to commit or
    // drop, and its row is just freed.
    if ((mode & OST_NEW_FILE) && !(mode & OST_RB_CLOSE)) {
        if (status == 0) {
            DLT_LINK* info = nullptr;
            uint32_t id = 0;
            {
                FfsLock dlt(&context->dlt_mutex);
                DLT_ENTRY* e = entry_at(context, dlt_index);
                if (e) {
                    info = dlt_first(e);
                    id = e->id;
                }
            }
            if (!info) {
                status = FFS_StatusDamaged;
            } else {
                FfsLock fra(&context->frag_write_mutex);
                status = INT_AllocateFlashHdr(context, info, id, FRAG_COMMIT);
                if (status == 0) {
                    FfsLock dlt(&context->dlt_mutex);
                    mfm_commit_bookkeeping(context, id, info);
                }
            }
        }
        // A file that a remount would not show is not shown now either.
        if (status != 0) drop_new_file(context, dlt_index, stream);
    }
    mfm_free_row(context, s);
    return status;
}

// Reads from the stream position up to the end of the file and moves the position by what was
// read, even if the status is nonzero. With 10 bytes left, a count of 50 reads 10; at the end the
// result is status 0 and a count of 0. count_out may be null.
uint32_t MFM_Read(MFM_CONTEXT* context, void* buffer, uint32_t* count_out, uint32_t count, uint32_t stream) {
    assert(context != nullptr);
    uint32_t dummy;
    if (!count_out) count_out = &dummy;
    *count_out = 0;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!buffer) return FFS_StatusBadArgument;
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    MFM_OST_ENTRY* s = row_of(context, stream);
    if (!s || !(s->mode & OST_READ) || (s->mode & OST_RB_CLOSE)) return FFS_StatusBadStream;
    DLT_ENTRY* e = entry_at(context, s->dlt_index);
    if (!e) return FFS_StatusBadStream;
    // A seek may have left the position past the end; without this test the subtraction below
    // would wrap to a huge count.
    if (s->position >= e->total_size) return 0;
    const uint32_t n = count < e->total_size - s->position ? count : e->total_size - s->position;
    // INT_ReadData is handed the cursor to go on from. If there is none, or the position lies
    // before its link_offset, the cursor has to be placed again from the entry.
    if (!s->current_link || s->position < s->link_offset) ost_position_cursor(e, s);
    uint32_t read = 0;
    const uint32_t status =
        INT_ReadData(context, static_cast<uint8_t*>(buffer), &s->current_link, &s->link_offset, &read, n, s->position);
    s->position += read;
    *count_out = read;
    return status;
}

// Writes the data, then the commit if the stream commits its writes, then updates links, size and
// position. The position and *count_out change on the success path at the end, so after any early
// return the stream stands where it was.
uint32_t MFM_Write(MFM_CONTEXT* context, const void* buffer, uint32_t* count_out, uint32_t count, uint32_t stream) {
    assert(context != nullptr);
    uint32_t dummy;
    if (!count_out) count_out = &dummy;
    *count_out = 0;
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!buffer) return FFS_StatusBadArgument;
    // A write lets every other lock go between its fragments; holding "mFLT" throughout keeps an
    // unmount from freeing the tables under it.
    FfsLock flt(&context->flt_mutex);
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    MFM_OST_ENTRY* s;
    DLT_ENTRY* e;
    uint32_t p, t;
    uint8_t mode;
    uint16_t dlt_index;
    {
        FfsLock dlt(&context->dlt_mutex);
        s = row_of(context, stream);
        if (!s || !(s->mode & OST_WRITE) || (s->mode & OST_RB_CLOSE)) return FFS_StatusBadStream;
        if (count == 0) return 0;
        // Once a write to a new file has failed, later writes return the same status, and
        // MFM_Close will drop the file.
        if (s->failed_status != 0) return s->failed_status;
        e = entry_at(context, s->dlt_index);
        if (!e) return FFS_StatusBadStream;
        p = s->position;
        t = e->total_size;
        mode = s->mode;
        dlt_index = s->dlt_index;
    }
    DLT_LINK* link = nullptr;
    uint32_t written = 0;
    const uint32_t status =
        INT_AllocateFlash(context, &link, &written, static_cast<const uint8_t*>(buffer), p, count, e, mode, FRAG_DATA);
    // A full medium with a link means that part of the data was written. That part is kept and
    // committed like any other write, and the caller gets FFS_StatusMediaFull along with the
    // smaller count.
    if (status != 0 && !(status == FFS_StatusMediaFull && link)) {
        // A new file whose write failed may hold uncommitted fragments that its commit would bring
        // to life at the next mount: it will not be committed.
        if ((mode & OST_NEW_FILE) && status != FFS_StatusMediaFull) {
            FfsLock dlt(&context->dlt_mutex);
            s->failed_status = status;
        }
        return status;
    }

    FfsLock fra(&context->frag_write_mutex);
    if (mode & OST_COMMIT_WRITES) {
        const uint32_t commit = INT_AllocateFlashHdr(context, link, e->id, FRAG_COMMIT);
        if (commit != 0) {
            // An edit without its commit is not shown: a remount would not show it either.
            alloc_undo_edit(context, e, link, true);
            return commit;
        }
    }
    FfsLock dlt(&context->dlt_mutex);
    s->position = p + written;
    // A write to a new file stays in this state; for a committed one the next line sets
    // FRAG_NEEDS_COMMIT again, so the order of the two matters.
    link->link_type = static_cast<uint8_t>((link->link_type | FRAG_NO_COMMIT) & ~FRAG_NEEDS_COMMIT);
    if (mode & OST_COMMIT_WRITES) mfm_commit_bookkeeping(context, e->id, link);
    // Data added exactly at the end lies over nothing older. A write anywhere else has to be
    // worked into the existing links.
    if (p != t) {
        const uint32_t build = INT_DLT_BuildLinks(context, e, DLT_NO_RECLAIM, 0);
        if (build != 0) {
            mfm_mark_damaged(context, "a written edit whose links could not be built");
            return build;
        }
    }
    const uint32_t end = p + written;
    // Overwriting inside the file does not shrink it. With a total of 200, 20 bytes at 100 end at
    // 120 and leave 200; 150 bytes at 100 end at 250 and raise it.
    if (end > e->total_size) e->total_size = end;
    INT_OST_UpdateEntries(context, dlt_index, e);
    *count_out = written;
    return status;
}

// Offsets and results leave out the information record; origin 0 counts from the start, 1 from the
// position and 2 from the end. With 100 bytes of content, offset -10 from the end gives 90. On
// failure it returns -1, sets the last error and leaves the position alone.
int32_t MFM_Seek(MFM_CONTEXT* context, uint32_t stream, int32_t offset, uint32_t origin) {
    assert(context != nullptr);
    auto fail = [&](uint32_t status) {
        mfm_set_last_error(context, status);
        return -1;
    };
    if (!mfm_mounted(context)) return fail(FFS_StatusNotMounted);
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) return fail(FFS_StatusNotMounted);
    MFM_OST_ENTRY* s = row_of(context, stream);
    if (!s || s->mode <= OST_RESERVED || (s->mode & OST_RB_CLOSE)) return fail(FFS_StatusBadStream);
    DLT_ENTRY* e = entry_at(context, s->dlt_index);
    if (!e) return fail(FFS_StatusBadStream);
    // 64 bits wide, so that adding a signed offset to a large position neither overflows nor wraps
    // before the range test.
    int64_t target;
    switch (origin) {
    case 0:
        target = static_cast<int64_t>(offset) + MFM_FILE_INFO_BYTES;
        break;
    case 1:
        // Asking for the current position leaves the cursor where it is.
        if (offset == 0) return static_cast<int32_t>(s->position - MFM_FILE_INFO_BYTES);
        target = static_cast<int64_t>(s->position) + offset;
        break;
    case 2:
        target = static_cast<int64_t>(e->total_size) + offset;
        break;
    default:
        return fail(FFS_StatusBadArgument);
    }
    // A position past the end is allowed; one before the start, or beyond what a result can say, is not.
    if (target < MFM_FILE_INFO_BYTES || target - MFM_FILE_INFO_BYTES > 0x7FFFFFFF) return fail(FFS_StatusBadArgument);
    s->position = static_cast<uint32_t>(target);
    // The cursor is moved under the same lock as the position, so no read can see one without the
    // other.
    ost_position_cursor(e, s);
    return static_cast<int32_t>(target - MFM_FILE_INFO_BYTES);
}

// The position in content bytes: 0 for a stream just opened, or the file size if it was opened for
// append.
int32_t MFM_Tell(MFM_CONTEXT* context, uint32_t stream) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) {
        mfm_set_last_error(context, FFS_StatusNotMounted);
        return -1;
    }
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) {
        mfm_set_last_error(context, FFS_StatusNotMounted);
        return -1;
    }
    MFM_OST_ENTRY* s = row_of(context, stream);
    if (!s || s->mode <= OST_RESERVED || (s->mode & OST_RB_CLOSE)) {
        mfm_set_last_error(context, FFS_StatusBadStream);
        return -1;
    }
    return static_cast<int32_t>(s->position - MFM_FILE_INFO_BYTES);
}

// new_size counts content bytes, without the information record. The locks other than flt_mutex
// are left to INT_ProcessTruncate, so the row is checked and its mode copied beforehand.
uint32_t MFM_Truncate(MFM_CONTEXT* context, uint32_t stream, uint32_t new_size) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    FfsLock flt(&context->flt_mutex); // held throughout, as for a write
    if (!flt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    uint8_t mode;
    MFM_OST_ENTRY* s;
    {
        FfsLock dlt(&context->dlt_mutex);
        s = row_of(context, stream);
        if (!s || !(s->mode & OST_WRITE) || (s->mode & OST_RB_CLOSE)) return FFS_StatusBadStream;
        if (s->failed_status != 0) return s->failed_status;
        mode = s->mode;
    }
    // Keeps new_size plus the information record within 32 bits.
    if (new_size > 0xFFFFFFFFu - MFM_FILE_INFO_BYTES) return FFS_StatusBadArgument;
    // The callee takes the row index, one less than the stream number, which row_of has already
    // checked.
    const uint32_t status = INT_ProcessTruncate(context, static_cast<uint16_t>(stream - 1), new_size, mode);
    // As with a write, a full medium does not condemn a new file; any other failure is remembered,
    // and MFM_Close then drops the file.
    if (status != 0 && status != FFS_StatusMediaFull && (mode & OST_NEW_FILE)) {
        FfsLock dlt(&context->dlt_mutex);
        s->failed_status = status;
    }
    return status;
}

// The size comes from the entry and so includes writes not yet committed. The other fields come
// from the copy of the information record made when the stream was opened.
uint32_t MFM_FileStat(MFM_CONTEXT* context, uint32_t stream, MFM_STAT* status) {
    assert(context != nullptr);
    if (!mfm_mounted(context)) return FFS_StatusNotMounted;
    if (!status) return FFS_StatusBadArgument;
    FfsLock dlt(&context->dlt_mutex);
    if (!dlt.held() || !mfm_mounted(context)) return FFS_StatusNotMounted;
    MFM_OST_ENTRY* s = row_of(context, stream);
    if (!s || s->mode <= OST_RESERVED || (s->mode & OST_RB_CLOSE)) return FFS_StatusBadStream;
    DLT_ENTRY* e = entry_at(context, s->dlt_index);
    if (!e) return FFS_StatusBadStream;
    status->size = e->total_size - MFM_FILE_INFO_BYTES;
    status->time = s->file_info.time;
    status->parent_id = s->file_info.parent_id;
    status->mode = s->file_info.mode;
    status->info_byte = s->file_info.info_byte;
    return 0;
}
